// The lists the window shows (meetings, conversations, the library's
// sources) and the counts of the stats page read beside them.
//
// Each list is the file's rows as last read, brought to the state after
// the store's waiting writes, and the window changes it in place as it
// asks for a write. The meetings and conversations are read through the
// store on the window's thread, which lists them with its waiting writes.
// The library's sources and the counts grow with the user's data (every
// line is read for the words), so a job reads them on a connection of its
// own, which sees the file only; the store's count of changes to each
// (Store::changes) when the read began tells whether what it brings is
// still true when it arrives, or would undo a change made meanwhile.
#include <time.h>

#include <chrono>

#include "app/app.h"
#include "base/log.h"

namespace brindlemark {

void App::reload_threads() {
  threads.clear();
  if (!store) return;
  // The store's list already shows what its waiting writes change.
  if (auto list = store->list_threads()) threads = std::move(*list);
}

void App::retitle_meeting_source(const Uuid& meeting, const std::string& title) {
  if (!store) return;
  const std::string location = "meeting:" + meeting.to_string();
  auto renamed = store->rename_sources_at(location, title);
  bool listed = false;
  for (LibrarySource& s : sources)
    if (s.location == location) {
      s.title = title;
      listed = true;
    }
  // The file holds the transcript while the list, read before it was
  // stored, does not show it yet: it is read again, with its new title.
  if (renamed && *renamed > 0 && !listed) request_counts();
}

void App::request_counts() {
  if (!store) return;
  counts_reads.asked = true;
  if (counts_off) return;
  if (counts_reads.running) {
    counts_reads.again = true;
    return;
  }
  // What a damaged file still holds is copied into the store in memory in
  // one transaction, which a reader there would see half done (a tenth of
  // the words, part of the library). It is read once that is committed:
  // the copy's end asks again.
  if (damage.reading) return;
  const std::optional<Store::ReadPlace> place = counts_in_frame ? std::nullopt : store->read_place();
  if (!place) {
    // A private database in memory holds this run's work only.
    auto list = store->list_sources();
    auto counted = store->stats();
    sources = list ? std::move(*list) : std::vector<LibrarySource>{};
    stats = counted ? *counted : StoreStats{};
    store->apply_waiting(stats);
    count_from_lists();
    return;
  }
  const MonoTime t = now();
  if (counts_reads.started > 0 && t - counts_reads.last_start < kCountsGap) {
    counts_reads.due = true;
    return;
  }
  counts_reads.due = false;
  counts_reads.last_start = t;
  counts_reads.running = true;
  ++counts_reads.started;
  counts_reads.changes = store->changes();
  counts_reads.place = place->uri;
  const bool count = counts_reads.counted_at != counts_reads.changes.beyond_library ||
                     counts_reads.counted_place != counts_reads.place;
  if (count) {
    ++counts_reads.counted;
    log::get("app")->debug("counting the stats and the library (read {}, full count {})", counts_reads.started,
                           counts_reads.counted);
  } else {
    log::get("app")->debug("reading the library's list, the other counts as they were (read {})", counts_reads.started);
  }
  spawn_job([r = reporter(), place = *place, count, n = counts_reads.started] {
    const auto began = std::chrono::steady_clock::now();
    JobMsg::CountsRead msg{Err(std::string("the count stopped unexpectedly")),
                           Err(std::string("the list stopped unexpectedly"))};
    msg.counted = count;
    try {
      if (auto reader = Store::open_reader(place); !reader) {
        msg.stats = Err(reader.error().display());
        msg.sources = Err(reader.error().display());
      } else {
        if (auto list = reader->list_sources()) {
          msg.sources = std::move(*list);
          msg.sources_showed = reader->last_read_showed();
        } else {
          msg.sources = Err(list.error().display());
          msg.sources_damaged = list.error().code == StoreError::kLibraryDamaged;
        }
        if (count) {
          if (auto counted = reader->stats()) {
            msg.stats = *counted;
            msg.stats_showed = reader->last_read_showed();
          } else {
            msg.stats = Err(counted.error().display());
          }
        }
      }
    } catch (...) {
      msg.stats = Err(current_exception_text());
    }
    r.report(JobMsg{std::move(msg)});
    // Then the search's copy in memory is made, off the window's thread,
    // rather than by the first question of the run (later reads only bring
    // it up to date).
    try {
      if (auto reader = Store::open_reader(place))
        if (auto prepared = reader->prepare_search(); !prepared)
          log::get("app")->warn("could not read the library's passages: {}", prepared.error().display());
    } catch (...) {
      log::get("app")->warn("could not read the library's passages: {}", current_exception_text());
    }
    // What a read costs the machine, for a look at what runs beside a
    // folder's embedding.
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    log::get("app")->debug("read {} done in {:.0f} ms, {:.0f} ms of CPU", n,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
                           double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6);
  });
}

std::optional<double> App::start_due_counts() {
  if (!counts_reads.due || counts_reads.running) return std::nullopt;
  const auto since = now() - counts_reads.last_start;
  if (since >= kCountsGap) {
    request_counts();
    return std::nullopt;
  }
  return std::chrono::duration<double>(kCountsGap - since).count();
}

void App::apply(JobMsg::CountsRead msg) {
  counts_reads.running = false;
  // A read of a store since replaced (the file left for memory, or made
  // whole again) tells nothing of the one in its place.
  const bool same_store = store && store->read_place() && store->read_place()->uri == counts_reads.place;
  // What the writer put in the file meanwhile is taken first: the read may
  // have seen it already, so it must count as a change since the read
  // began, not be added again from the queue.
  if (store) (void)store->retry_waiting();
  const Store::Changes changes = store ? store->changes() : Store::Changes{};
  // What could not be read keeps showing as last read. The reader's
  // connection sees the file only: what waits for it is added here.
  if (!same_store) {
    counts_reads.again = true;
  } else if (!msg.sources) {
    log::get("app")->warn("could not read the library's list: {}", msg.sources.error());
    if (msg.sources_damaged) library_damage_seen = true;
  } else if (changes.library != counts_reads.changes.library) {
    // Read before the last change made here: it would undo that change in
    // the list until the next read.
    counts_reads.again = true;
  } else {
    sources = std::move(*msg.sources);
    store->apply_waiting(sources, msg.sources_showed);
    find_refused_again();
  }
  if (!same_store || !msg.counted) {
  } else if (!msg.stats) {
    log::get("app")->warn("could not count the stats: {}", msg.stats.error());
  } else if (changes.counted != counts_reads.changes.counted) {
    // A meeting deleted meanwhile would still lend its words.
    counts_reads.again = true;
  } else {
    stats = *msg.stats;
    store->apply_waiting(stats, msg.stats_showed);
    // A delete on its way: counted again once it is in.
    if (store->counts_miss_waiting(msg.stats_showed)) {
      counts_reads.after_writes = true;
      after_writes_due = true;
    }
    counts_reads.counted_at = counts_reads.changes.beyond_library;
    counts_reads.counted_place = counts_reads.place;
  }
  count_from_lists();
  if (std::exchange(counts_reads.again, false)) request_counts();
}

void App::count_from_lists() {
  // The library's count is its list's, as the rail, the Library page and
  // the Stats page show it: the file's rows and the additions and removals
  // on their way, one number everywhere. (The meetings counted are the
  // file's: a meeting whose save the file refused is shown, not counted.)
  stats.sources = int64_t(sources.size());
}

}  // namespace brindlemark
