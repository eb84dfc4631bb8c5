// The lists the window shows (meetings, conversations, the library's
// sources) and the counts of the stats page read beside them.
//
// Each list is the file's rows as last read, brought to the state after
// the store's waiting writes, and the window changes it in place as it
// asks for a write. Every list and count grows with the user's data (a
// meeting's row holds its notes and summary, every line is read for the
// words), so for a file a job reads them on a connection of its own, which
// sees the file only: the writes still on their way are added here, from
// the last write the read found in the file on. The store's count of
// changes to each (Store::changes) when the read began tells whether what
// it brings is still true when it arrives, or would undo a change made
// meanwhile; the meetings, which change at every key typed in the notes,
// keep the window's own version of each meeting it changed instead.
#include <time.h>

#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "base/log.h"

namespace brindlemark {

namespace {

// A read's result as a job message carries it: the error as its text.
template <class T>
Result<T, std::string> as_told(StoreResult<T> read) {
  if (!read) return Err(read.error().display());
  return std::move(*read);
}

}  // namespace

void App::reload_threads() {
  if (!store) {
    threads.clear();
    return;
  }
  // The change just asked for shows at once; the read confirms it.
  store->apply_waiting(threads);
  request_lists(false, true);
}

void App::note_meeting_changed(const Uuid& meeting) { lists_reads.changed.insert(meeting); }

void App::request_lists(bool want_meetings, bool want_threads) {
  if (!store || !(want_meetings || want_threads)) return;
  const std::optional<Store::ReadPlace>& place = store->read_place();
  if (!place || place->memory || env_.reads_in_frame) {
    // A database in memory waits on no disk: read here, waiting writes
    // included.
    bool first_meetings = false, first_threads = false;
    if (want_meetings) {
      if (auto list = store->list_meetings()) take_meetings(std::move(*list));
      first_meetings = !std::exchange(lists_reads.meetings_known, true);
    }
    if (want_threads) {
      if (auto list = store->list_threads()) threads = std::move(*list);
      first_threads = !std::exchange(lists_reads.threads_known, true);
    }
    if (first_meetings || first_threads) lists_arrived(first_meetings, first_threads);
    return;
  }
  if (lists_reads.running) {
    lists_reads.again_meetings |= want_meetings;
    lists_reads.again_threads |= want_threads;
    return;
  }
  // A change whose write has left the queue is in the file this read sees
  // (or was refused, as the file will show): only those still on their
  // way, and the ones made from now on, keep the window's version.
  if (want_meetings)
    std::erase_if(lists_reads.changed,
                  [&](const Uuid& id) { return !store->waiting_for(id) && !store->deleting(id); });
  lists_reads.landing = want_meetings ? store->watch_landing_in(writes::kMeetings) : nullptr;
  lists_reads.running = true;
  lists_reads.meetings = want_meetings;
  lists_reads.threads = want_threads;
  lists_reads.changes = store->changes();
  lists_reads.place = place->uri;
  ++lists_reads.started;
  spawn_read([r = reporter(), place = *place, want_meetings, want_threads] {
    JobMsg::ListsRead msg;
    msg.place = place.uri;
    auto failed = [&](const std::string& why) {
      if (want_meetings) msg.meetings = Err(why);
      if (want_threads) msg.threads = Err(why);
    };
    try {
      if (auto reader = Store::open_reader(place); !reader) {
        failed(reader.error().display());
      } else {
        if (want_meetings) {
          msg.meetings = as_told(reader->list_meetings());
          msg.meetings_showed = reader->last_read_showed();
        }
        if (want_threads) {
          msg.threads = as_told(reader->list_threads());
          msg.threads_showed = reader->last_read_showed();
        }
        msg.skipped = reader->skipped_by_list();
        msg.damage = reader->damage();
      }
    } catch (...) {
      failed(current_exception_text());
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::take_meetings(std::vector<Meeting> list) {
  // What the window changed since the last list it took, and notes typed
  // and not saved yet, are shown as the window has them: the read may
  // have begun before them, and the queue no longer holds what the writer
  // took meanwhile. The meeting being recorded stays on screen whatever
  // the file says; its saves tell what became of them.
  std::set<Uuid> own = std::exchange(lists_reads.changed, {});
  for (const auto& [id, _] : typed_notes) own.insert(id);
  if (recording) own.insert(recording->meeting_id);
  std::vector<Meeting> gone;
  if (std::exchange(lists_reads.outside, false))
    for (const Meeting& m : meetings)
      if (!own.count(m.id) && std::none_of(list.begin(), list.end(), [&](const Meeting& l) { return l.id == m.id; }))
        gone.push_back(m);
  for (const Uuid& id : own) {
    const Meeting* mine = find_meeting(id);
    auto listed = std::find_if(list.begin(), list.end(), [&](const Meeting& l) { return l.id == id; });
    if (mine && listed != list.end())
      *listed = *mine;
    else if (mine)
      list.push_back(*mine);
    else if (listed != list.end())
      list.erase(listed);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
  meetings = std::move(list);
  for (const Meeting& m : gone) {
    log::get("app")->warn("the meeting {} was deleted by another program", m.id.to_string());
    // What the user typed in it last is lost with it: that is said too.
    const bool typed_lost = refused_saves.erase(m.id) > 0;
    if (selected_meeting != m.id) continue;
    set_status("\"" + (m.title.empty() ? std::string("Untitled meeting") : m.title) +
                   "\" was deleted by another program, so it is no longer here" +
                   (typed_lost ? "; what you typed in it last wasn't saved." : "."),
               StatusKind::Warning);
  }
  if (selected_meeting && !find_meeting(*selected_meeting) && !recording) select_first_unarchived();
}

void App::apply(JobMsg::ListsRead msg) {
  lists_reads.running = false;
  const std::shared_ptr<Store::Landing> landing = std::move(lists_reads.landing);
  bool again_meetings = std::exchange(lists_reads.again_meetings, false);
  bool again_threads = std::exchange(lists_reads.again_threads, false);
  bool first_meetings = false, first_threads = false;
  // A read of a store since replaced tells nothing of the one in its place.
  if (!store || !store->read_place() || store->read_place()->uri != msg.place) {
    again_meetings |= msg.meetings.has_value();
    again_threads |= msg.threads.has_value();
  } else {
    // What the writer put in the file meanwhile is taken first: the read
    // may have seen it already.
    (void)store->retry_waiting();
    // Damage the read met goes as damage met on the window's thread.
    if (msg.damage && !store->damage()) store->note_damage(*msg.damage);
    store->note_skipped_by_list(msg.skipped);
    if (msg.meetings) {
      if (!*msg.meetings) {
        log::get("app")->warn("could not read the meetings: {}", msg.meetings->error());
      } else {
        std::vector<Meeting> list = std::move(**msg.meetings);
        store->note_meetings_in_file(list);
        store->apply_waiting(list, msg.meetings_showed, landing.get());
        take_meetings(std::move(list));
      }
      first_meetings = !std::exchange(lists_reads.meetings_known, true);
    }
    if (msg.threads) {
      if (!*msg.threads) {
        log::get("app")->warn("could not read the conversations: {}", msg.threads->error());
        first_threads = !std::exchange(lists_reads.threads_known, true);
      } else if (store->changes().conversations != lists_reads.changes.conversations) {
        // Read before the last change made here: it would undo it.
        again_threads = true;
      } else {
        threads = std::move(**msg.threads);
        store->apply_waiting(threads, msg.threads_showed);
        first_threads = !std::exchange(lists_reads.threads_known, true);
      }
    }
  }
  if (first_meetings || first_threads) lists_arrived(first_meetings, first_threads);
  request_lists(again_meetings, again_threads);
}

void App::lists_arrived(bool meetings_first, bool threads_first) {
  (void)threads_first;
  if (meetings_first) {
    // Each recording the last run cut off says so at the top of its page,
    // in this run and the next ones: the note is stored with it. A
    // recording file's transcription gets its own note once the file is
    // measured. A live recording's note may already say when a side
    // wasn't heard: the mark goes before it.
    for (const Uuid& id : std::exchange(start_cut_off, {}))
      if (Meeting* m = find_meeting(id);
          m && std::find(start_files_measured.begin(), start_files_measured.end(), id) == start_files_measured.end() &&
          !(m->outcome && m->outcome->starts_with(kCutOffNote))) {
        m->outcome = std::string(kCutOffNote) + (m->outcome && !m->outcome->empty() ? " " + *m->outcome : "");
        save_meeting(id);
      }
    start_files_measured.clear();
    if (!selected_meeting && !recording) select_first_unarchived();
  }
  if (models_work_due && lists_reads.meetings_known && lists_reads.threads_known) models_work();
}

void App::read_off_window(OffWindowRead read) {
  if (!store) return;
  const std::optional<Store::ReadPlace>& place = store->read_place();
  if (!place || place->memory || env_.reads_in_frame) {
    if (auto then = read(*store)) then(*this, false);
    return;
  }
  spawn_read([r = reporter(), place = *place, read = std::move(read)] {
    JobMsg::ReadDone msg{place.uri, {}};
    try {
      if (auto reader = Store::open_reader(place)) {
        msg.then = read(*reader);
      } else {
        // What could not be read is read as nothing, so that what waits
        // for the read ends all the same.
        log::get("app")->warn("could not read the database: {}", reader.error().display());
        if (auto nothing = Store::open_in_memory()) msg.then = read(*nothing);
      }
    } catch (...) {
      log::get("app")->warn("could not read the database: {}", current_exception_text());
      try {
        if (auto nothing = Store::open_in_memory()) msg.then = read(*nothing);
      } catch (...) {
      }
    }
    if (msg.then) r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::ReadDone msg) {
  if (!msg.then) return;
  // Whatever became of the store meanwhile, the step runs: it may end a
  // state that waits for it.
  const bool same = store && store->read_place() && store->read_place()->uri == msg.place;
  if (same) (void)store->retry_waiting();
  msg.then(*this, same);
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
    counts_reads.listed = counts_reads.counted_known = true;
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
    counts_reads.listed = true;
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
    counts_reads.counted_known = true;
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
