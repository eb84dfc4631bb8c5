// Adding documents and meetings to the library, and applying the results.
#include <algorithm>
#include <unordered_set>

#include "app/app.h"
#include "app/names.h"
#include "app/source_text.h"
#include "app/user_text.h"
#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/utf8.h"
#include "core/prompts.h"
#include "library/folders.h"

#include <fmt/format.h>
#include "library/watcher.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// "10 files couldn't be read; 3 files of kinds Brindlemark doesn't read:
// .rtf, .doc": what a folder add left out; empty when nothing.
std::string left_out_text(size_t refused, const std::string& passed_over) {
  std::string out;
  if (refused > 0) out = std::to_string(refused) + (refused == 1 ? " file" : " files") + " couldn't be read";
  if (!passed_over.empty()) out += (out.empty() ? "" : "; ") + passed_over;
  return out;
}

// "; 10 files couldn't be read." after what a folder add did store.
std::string refused_tail(size_t refused, const std::string& passed_over) {
  const std::string left_out = left_out_text(refused, passed_over);
  return left_out.empty() ? std::string(".") : "; " + left_out + ".";
}

std::string model_tag(const Embedder& search) { return search.name() + "/" + std::to_string(search.dim()); }

// The meeting a transcript's library location names.
std::optional<Uuid> transcript_meeting(SourceKind kind, std::string_view location) {
  constexpr std::string_view prefix = "meeting:";
  if (kind != SourceKind::Transcript || location.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return Uuid::parse(location.substr(prefix.size()));
}

}  // namespace

std::string cut_off_add_text(const std::vector<std::string>& folders) {
  // Kept as the path's own bytes, shown as the user knows the name.
  if (folders.size() == 1)
    return "Adding " + path_shown(fs::path(folders[0])) +
           " to the library was cut off when the program last stopped, so part of it may be missing.";
  return fmt::format(
      "Adding {} folders to the library was cut off when the program last stopped, so part of them may be missing.",
      folders.size());
}

namespace {

// The addition shown as `label` (path_shown's words for its path) ended:
// its mark, kept under the path's own bytes, goes.
void add_ended(App& app, const std::string& label) {
  for (auto it = app.folders_adding.begin(); it != app.folders_adding.end(); ++it)
    if (path_shown(fs::path(*it)) == label) {
      if (app.store) (void)app.store->folder_add_ended(*it);
      app.folders_adding.erase(it);
      return;
    }
}

}  // namespace

std::string cut_off_sources_text(const std::vector<std::string>& titles) {
  if (titles.size() == 1)
    return "\"" + (titles[0].empty() ? std::string("Untitled") : titles[0]) +
           "\" was still being added to the library when the program last stopped, so it was taken out again; "
           "add it once more to search it.";
  return fmt::format(
      "{} library items were still being added when the program last stopped, so they were taken out again; add "
      "them once more to search them.",
      titles.size());
}

void App::start_indexing(std::shared_ptr<Embedder> search, std::string label, std::vector<IndexItem> items,
                         uint64_t refresh) {
  // A meeting's transcript stays owed to the library until it is stored
  // there, across a close or a crash in between. A refresh re-embeds what
  // the library holds already, so a refresh cut short owes nothing.
  if (store && !store_notice && refresh == 0)
    for (const IndexItem& item : items)
      if (auto id = transcript_meeting(item.kind, item.location))
        if (auto marked = store->mark_library_pending(*id); !marked)
          log::get("app")->warn("could not note the transcript owed to the library: {}", marked.error().display());
  ++jobs_in_flight;
  spawn_job([r = reporter(), search = std::move(search), label = std::move(label), items = std::move(items),
             queued_at = library_removals, refresh]() mutable {
    cpu::enter_background();
    JobMsg::SourcesAdded msg{label, std::vector<PreparedSource>{}, search ? model_tag(*search) : std::string(),
                             queued_at, refresh};
    try {
      if (!search) throw std::runtime_error("no search model");
      std::vector<PreparedSource> out;
      for (IndexItem& item : items) {
        auto prepared = embed_for_library(std::move(item), *search);
        if (!prepared) {
          const LibraryError& e = prepared.error();
          msg.result = Err(e.kind == LibraryError::Kind::Model ? e.reason_text() : e.display());
          r.report(JobMsg{std::move(msg)});
          return;
        }
        out.push_back(std::move(prepared).value());
      }
      msg.result = std::move(out);
    } catch (...) {
      msg.result = Err(current_exception_text());
    }
    r.report(JobMsg{std::move(msg)});
  });
}

uint64_t App::begin_library_refresh(size_t jobs, size_t expected) {
  static uint64_t serial = 0;
  library_refresh.emplace();
  library_refresh->serial = ++serial;
  library_refresh->waiting = jobs;
  library_refresh->expected = expected;
  library_refresh->after = std::exchange(repair_told, std::nullopt);
  reindexing = true;
  return serial;
}

void App::start_library_add(std::shared_ptr<Embedder> search, fs::path path, uint64_t refresh) {
  bool start_worker = false;
  if (!library_queue->add(std::move(path), std::move(search), library_removals, start_worker, refresh))
    return;  // already waiting
  ++jobs_in_flight;
  if (!start_worker) return;
  const std::shared_ptr<LibraryQueue>& queue = library_queue;
  LibraryPreparer prepare =
      prepare_library_path ? prepare_library_path : LibraryPreparer([q = queue.get()](const fs::path& p, Embedder& e) {
        return prepare_library_documents(p, e, &q->stop_flag());
      });
  spawn_job([r = reporter(), queue = library_queue, prepare = std::move(prepare)] {
    cpu::enter_background();
    while (auto entry = queue->take()) {
      JobMsg::SourcesAdded msg{path_shown(entry->path), Err(std::string("no search model")),
                               entry->search ? model_tag(*entry->search) : std::string(), entry->queued_at,
                               entry->refresh};
      try {
        if (entry->search) {
          auto prepared = prepare(entry->path, *entry->search);
          if (prepared) {
            msg.result = std::move(prepared->sources);
            msg.refused = std::move(prepared->refused);
            msg.stopped = prepared->stopped;
            msg.passed_over = std::move(prepared->passed_over);
          } else {
            msg.result = Err(std::move(prepared).error());
          }
        }
      } catch (...) {
        msg.result = Err(current_exception_text());
      }
      // A file of its own that fails is refused like a folder's file; a
      // folder that fails as a whole is not one file's fault.
      std::error_code ec;
      if (!msg.result && entry->search && !fs::is_directory(entry->path, ec))
        msg.refused.push_back(refused_file(entry->path, msg.result.error()));
      r.report(JobMsg{std::move(msg)});
    }
  });
}

void App::add_pending_transcripts() {
  // While writes wait the file lacks the marks still on their way; the
  // queue's emptying asks again.
  if (pending_library_checked || !store || store_notice) return;
  if (writes_waiting()) {
    after_writes_due = true;
    return;
  }
  // The meetings they belong to are found in the list, once it is read.
  if (!lists_reads.meetings_known) {
    models_work_due = true;
    return;
  }
  pending_library_checked = true;
  // The transcripts are read off the window's thread; nothing waits for
  // the file now, so the file alone holds what is owed.
  read_off_window([](Store& from) -> OffWindowStep {
    using Owed = std::vector<std::pair<Uuid, std::optional<std::vector<TranscriptLine>>>>;
    auto pending = from.library_pending();
    Owed owed;
    if (pending)
      for (const Uuid& id : *pending) {
        auto lines = from.segments(id);
        owed.emplace_back(id, lines ? std::optional(std::move(*lines)) : std::nullopt);
      }
    std::optional<std::string> failed;
    if (!pending) failed = pending.error().display();
    return [owed = std::move(owed), failed](App& app, bool) {
      if (failed) {
        log::get("app")->warn("could not read the transcripts owed to the library: {}", *failed);
        return;
      }
      if (!app.store) return;
      std::vector<IndexItem> items;
      for (const auto& [id, lines] : owed) {
        if (app.files_measuring.count(id)) continue;  // added once dated (apply(FileMeasured))
        const Meeting* m = app.find_meeting(id);
        if (!m || !lines || lines->empty()) {
          (void)app.store->clear_library_pending(id);
          continue;
        }
        items.push_back(
            IndexItem{m->title, "meeting:" + id.to_string(), prompts::transcript_text(*lines), SourceKind::Transcript});
      }
      // One job each, as their meetings' stops would have started them.
      for (IndexItem& item : items) app.start_indexing(app.models.search, "the transcript", {std::move(item)});
    };
  });
}

void App::add_to_library(const fs::path& path) {
  const std::string shown = path_shown(path);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Several paths come at once from a drop or a dialog: each refusal is
  // listed as well, since the next path's status replaces this one.
  if (ec || !fs::exists(st)) {
    set_status("Couldn't find " + shown + ".", StatusKind::Error);
    note_refused({refused_file(path, "the file isn't there any more")});
    return;
  }
  if (fs::is_directory(st) || prepare::is_supported_file(path)) {
    // A file the user took out comes back when the user adds it again.
    if (!fs::is_directory(st))
      if (const std::string at = prepare::source_location(path); left_out_files.erase(at) && store)
        (void)store->take_back(at);
    set_status("Adding " + shown + " to the library…", StatusKind::Info);
    // Noted under the path's own bytes (a name need not be UTF-8), a folder
    // or a single document alike: one cut off by a close is offered again.
    if (store && folders_adding.insert(path.native()).second) (void)store->folder_add_begun(path.native());
    start_library_add(models.search, path);
    return;
  }
  set_status(shown +
                 " can't be added. The library takes text, Markdown, CSV, JSON, web pages, PDF, Word, "
                 "PowerPoint, Excel and OpenDocument files.",
             StatusKind::Warning);
  note_refused({refused_file(path, "the library doesn't take this kind of file")});
}

namespace {

// A location below the folder's, as the library writes locations.
bool below_folder(const std::string& location, const fs::path& folder) {
  std::string root = prepare::source_location(folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return location.size() > root.size() && location.compare(0, root.size(), root) == 0 &&
         (location[root.size()] == '/' || root == "/");
}

}  // namespace

void App::note_earlier_runs() {
  if (!store || demo) return;
  if (auto out = store->left_out())
    left_out_files = std::set<std::string>(out->begin(), out->end());
  else
    log::get("app")->warn("could not read the files left out of the library: {}", out.error().display());
  std::string said;
  if (auto told = store->take_told())
    for (const std::string& text : *told) said += (said.empty() ? "" : " ") + text;
  if (auto cut = store->folder_adds_cut_off(); cut && !cut->empty()) {
    cut_off_adds = std::move(*cut);
    log::get("app")->warn("{} folder additions to the library were cut off in an earlier run", cut_off_adds.size());
    said += (said.empty() ? "" : " ") + cut_off_add_text(cut_off_adds) + " Finish adding on the Library page.";
  }
  if (const auto cut = store->take_cut_off_sources(); !cut.empty()) {
    log::get("app")->warn("{} library items cut off while being added were taken out", cut.size());
    said += (said.empty() ? "" : " ") + cut_off_sources_text(cut);
  }
  if (!said.empty()) set_status(said, StatusKind::Warning);
}

void App::finish_folder_add(const std::string& folder) {
  std::erase(cut_off_adds, folder);
  add_to_library(fs::path(folder));
}

void App::stop_library_add() {
  if (!library_queue->adding()) return;
  library_queue->stop_current();
  set_status("Stopping after the file being read…", StatusKind::Info);
}

void App::respawn_watcher(std::optional<fs::path> fresh) {
  // The old thread is not waited for: a listing of a slow drive would hold
  // the window; it reads only, and ends at its next look at the flag.
  if (watcher) watcher->let_go();
  watcher.reset();
  if (config.watched_folders.empty()) return;
  // Files added, changed or removed while no watch ran are told as the
  // watch tells them, against what the library holds; the library is read
  // on the watcher's thread where it can be.
  WatchCatchUp catch_up;
  if (fresh) catch_up.fresh.push_back(std::move(*fresh));
  if (store && !store_notice && store->read_place()) {
    catch_up.read = [place = *store->read_place()]() -> std::optional<watch::StoredFiles> {
      auto reader = Store::open_reader(place);
      if (!reader) return std::nullopt;
      auto held = reader->file_sources_stored();
      if (!held) return std::nullopt;
      return std::move(*held);
    };
  } else if (store && !store_notice) {
    if (auto held = store->file_sources_stored())
      catch_up.read = [held = std::make_shared<watch::StoredFiles>(std::move(*held))]() { return *held; };
  }
  // The user's removals hold against the catch-up.
  if (catch_up.read && !left_out_files.empty())
    catch_up.read = [read = std::move(catch_up.read),
                     out = std::make_shared<const std::set<std::string>>(left_out_files)]() {
      std::optional<watch::StoredFiles> held = read();
      if (held)
        for (const std::string& at : *out) (*held)[at] = watch::kLeftOut;
      return held;
    };
  watcher = FolderWatcher::spawn(config.watched_folders, watch_interval, false, std::move(catch_up));
}

std::vector<std::string> App::left_out_below(const fs::path& folder) const {
  std::vector<std::string> out;
  for (const std::string& at : left_out_files)
    if (below_folder(at, folder)) out.push_back(at);
  return out;
}

void App::take_back_left_out(const fs::path& folder) {
  const std::vector<std::string> back = left_out_below(folder);
  if (back.empty()) return;
  for (const std::string& at : back) {
    left_out_files.erase(at);
    if (store) (void)store->take_back(at);
    std::error_code ec;
    if (fs::is_regular_file(fs::path(at), ec) && prepare::is_supported_file(fs::path(at)))
      start_library_add(models.search, fs::path(at));
  }
  set_status(back.size() == 1 ? "Adding the file you had removed back to the library…"
                              : fmt::format("Adding the {} files you had removed back to the library…", back.size()),
             StatusKind::Info);
}

void App::stop_watching(const std::filesystem::path& folder) {
  const auto it = std::find(config.watched_folders.begin(), config.watched_folders.end(), folder);
  if (it == config.watched_folders.end()) return;
  config.watched_folders.erase(it);
  respawn_watcher();
  save_config();
}

void App::remove_source(const Uuid& source) {
  if (!store) return;
  std::optional<std::string> watched_file;
  for (const LibrarySource& s : sources) {
    if (s.id != source || s.kind != SourceKind::File || s.location.empty()) continue;
    for (const fs::path& folder : config.watched_folders)
      if (below_folder(s.location, folder)) watched_file = s.location;
  }
  if (auto removed = store->delete_source(source)) {
    // Out of a watched folder's documents it stays out, also across a
    // restart, a rescan and the other folders' changes.
    if (watched_file && left_out_files.insert(*watched_file).second)
      if (auto kept = store->leave_out(*watched_file); !kept)
        log::get("app")->warn("could not note the file left out of the library: {}", kept.error().display());
    // Gone from the list at once; the counts follow when read again.
    std::erase_if(sources, [&](const LibrarySource& s) { return s.id == source; });
    (void)store->give_space_back();
    say_once_in_library({"Removed from your library.", StatusKind::Success}, source, "Removing it from your library…",
                        "Its removal", false);
  } else {
    set_status("That couldn't be removed from your library: " + store_failure_text(removed.error()), StatusKind::Error);
  }
  request_counts();
}

bool App::apply_watch_changes() {
  if (!watcher) return false;
  // A folder of thousands of changing files (a build tree, a downloads
  // folder) is taken a frame's share at a time, since each removal is a
  // write; the rest stays in the watcher's channel, in order, for the next
  // frame.
  const auto until = std::chrono::steady_clock::now() + kWatchStep;
  // The frame's removals are written together, at the cost of one commit.
  // They are written when the batch ends, past the clock's check, so their
  // number bounds that part: a removal with its passages costs about a
  // quarter of a millisecond.
  constexpr int kMostChanges = 16;
  const uint64_t removals = library_removals;
  bool more = true;
  {
    std::optional<Store::Batch> batch;
    if (store) batch.emplace(*store);
    for (int n = 0; n < kMostChanges && std::chrono::steady_clock::now() < until; ++n) {
      auto c = watcher->try_next();
      if (!c) {
        more = false;
        break;
      }
      apply_watch_change(*c);
    }
  }
  // Asked once the batch is written: a read started before would miss it.
  // The pages the removals free go back to the disk, as a Remove's do.
  if (library_removals != removals) {
    request_counts();
    if (store) (void)store->give_space_back();
  }
  return more;
}

void App::apply_watch_change(const WatchChange& c) {
  if (c.kind == WatchChange::Kind::Changed) {
    if (prepare::is_supported_file(c.path) && !left_out_files.count(prepare::source_location(c.path)))
      start_library_add(models.search, c.path);
    return;
  }
  // A file removed while its addition waits or is being read must not
  // come back when that addition ends.
  if (auto dropped = library_queue->remove(c.path)) {
    job_answered();
    // Its sources leave the library below: nothing stale stays behind.
    if (library_refresh && dropped->refresh == library_refresh->serial) {
      ++library_refresh->brought;
      refresh_job_reported();
    }
  }
  const std::string location = prepare::source_location(c.path);
  removed_locations[location] = ++library_removals;
  forget_refused(location);
  if (!store) return;
  auto deleted = store->delete_sources_at(location);
  if (!deleted || *deleted == 0) return;
  std::erase_if(sources, [&](const LibrarySource& s) { return s.location == location; });
  const std::string name = path_display_name(c.path);
  say_once_in_library({name + " was removed, so it's out of the library too.", StatusKind::Info}, location,
                      name + " was removed; taking it out of the library…", "Its removal from the library", false);
}

namespace {

JobMsg::LibraryRead read_library(Store& store) {
  JobMsg::LibraryRead out{std::vector<IndexItem>{}, {}, 0};
  auto list = store.list_sources();
  if (!list) {
    out.items = Err(list.error().display());
    return out;
  }
  for (const LibrarySource& s : *list) {
    if (auto text = source_text(store, s))
      out.items->push_back(IndexItem{s.title, s.location, std::move(*text), s.kind, s.read_note});
    else if (s.kind == SourceKind::File && !s.location.empty())
      // A document stored without its text (by an older version) is read
      // from disk again on the library's worker.
      out.files.emplace_back(s.location);
    else
      ++out.failed;
  }
  return out;
}

}  // namespace

void App::refresh_library() {
  if (!store || reindexing) return;
  // Pages of the library that no longer read cannot be written over: the
  // file is made whole first, and the refresh follows.
  if (library_damaged()) {
    start_library_repair();
    return;
  }
  const std::optional<Store::ReadPlace> place = counts_in_frame ? std::nullopt : store->read_place();
  if (!place) {
    apply(read_library(*store));
    return;
  }
  // The button stays off from the click on.
  reindexing = true;
  ++jobs_in_flight;
  spawn_job([r = reporter(), place = *place] {
    JobMsg::LibraryRead msg{Err(std::string("the reading stopped unexpectedly")), {}, 0};
    try {
      if (auto reader = Store::open_reader(place))
        msg = read_library(*reader);
      else
        msg.items = Err(reader.error().display());
    } catch (...) {
      msg.items = Err(current_exception_text());
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::LibraryRead msg) {
  if (reindexing && !library_refresh) {
    job_answered();
    reindexing = false;
  }
  if (!msg.items) {
    repair_told.reset();
    set_status("The library couldn't be read again: " + msg.items.error(), StatusKind::Error);
    return;
  }
  if (msg.failed > 0)
    set_status(std::to_string(msg.failed) + " items couldn't be read again, so search uses what it had for them.",
               StatusKind::Warning);
  // One job for the texts in hand and one per file read again: the
  // refresh is over when all of them have reported. A file named twice
  // is queued once, so it is counted once.
  std::vector<fs::path>& files = msg.files;
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  const uint64_t refresh = begin_library_refresh(1 + files.size(), msg.items->size() + files.size());
  start_indexing(models.search, "the library", std::move(*msg.items), refresh);
  for (fs::path& f : files) start_library_add(models.search, std::move(f), refresh);
}

void App::find_refused_again() {
  if (std::exchange(refused_found_again, true) || config.watched_folders.empty()) return;
  std::unordered_set<std::string> known;
  for (const LibrarySource& s : sources) known.insert(s.location);
  ++jobs_in_flight;
  spawn_job([r = reporter(), roots = config.watched_folders, known = std::move(known), queued_at = library_removals] {
    cpu::enter_background();
    JobMsg::SourcesAdded msg{"", std::vector<PreparedSource>{}, {}, queued_at, 0};
    msg.quiet = true;
    try {
      for (const fs::path& root : roots) {
        std::error_code ec;
        const std::vector<fs::path> files =
            fs::is_directory(root, ec) ? prepare::walk_folder(root).files : std::vector<fs::path>{root};
        for (const fs::path& f : files) {
          if (known.count(prepare::source_location(f)) || !prepare::is_supported_file(f)) continue;
          // Read only: a file that reads well waits for its next change, as
          // any other file of the folder does.
          if (auto doc = prepare::read_document(f); !doc && doc.error().kind != LibraryError::Kind::Io)
            msg.refused.push_back(refused_file(f, doc.error().reason_text()));
        }
      }
    } catch (...) {
      log::get("app")->warn("could not look at the watched folders again: {}", current_exception_text());
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::note_refused(std::vector<RefusedFile> files) {
  for (RefusedFile& f : files) {
    forget_refused(f.location);
    refused_files.push_back(std::move(f));
  }
}

void App::forget_refused(const std::string& location) {
  std::erase_if(refused_files, [&](const RefusedFile& f) { return f.location == location; });
}

void App::take_into_list(std::vector<LibrarySource> taken) {
  if (taken.empty()) return;
  // As if each went to the top in turn, replacing what stood at its
  // location, in one pass over the list: a folder of thousands would
  // otherwise move the whole list once for each of its files.
  std::unordered_set<std::string> places;
  std::vector<LibrarySource> top;
  top.reserve(taken.size() + sources.size());
  for (auto it = taken.rbegin(); it != taken.rend(); ++it)
    if (it->location.empty() || places.insert(it->location).second) top.push_back(std::move(*it));
  std::erase_if(refused_files, [&](const RefusedFile& f) { return places.count(f.location) > 0; });
  for (LibrarySource& l : sources)
    if (l.location.empty() || !places.count(l.location)) top.push_back(std::move(l));
  sources = std::move(top);
}

App::LibraryRefresh* App::refresh_of(uint64_t serial) {
  return library_refresh && serial != 0 && serial == library_refresh->serial ? &*library_refresh : nullptr;
}

void App::refresh_job_reported() {
  LibraryRefresh& r = *library_refresh;
  if (r.waiting > 0) --r.waiting;
  if (r.waiting > 0) return;
  const LibraryRefresh done = std::move(r);
  library_refresh.reset();
  reindexing = false;
  if (!done.failed && done.brought >= done.expected && !done.embedded_with.empty() &&
      config.indexed_with != done.embedded_with) {
    config.indexed_with = done.embedded_with;
    save_config();
  }
  // A later job's success does not hide that an earlier one failed.
  if (done.failure)
    set_status(done.failure->text, done.failure->kind);
  else if (done.after)
    set_status(done.after->text, done.after->kind);
}

void App::apply(JobMsg::SourcesAdded msg) {
  LibraryRefresh* refresh = refresh_of(msg.refresh);
  if (refresh) {
    if (refresh->embedded_with.empty()) refresh->embedded_with = msg.embedded_with;
    if (msg.embedded_with != refresh->embedded_with) refresh->failed = true;
  }
  const size_t refused_now = msg.refused.size();
  // Stale when a removal came since: what it removed stays forgotten.
  if (msg.quiet) {
    job_answered();
    if (msg.queued_at == library_removals) note_refused(std::move(msg.refused));
    return;
  }
  note_refused(std::move(msg.refused));
  if (!msg.result) {
    job_answered();
    // A folder that failed as a whole is told now, not cut off.
    add_ended(*this, msg.label);
    set_status(msg.label + " couldn't be added to the library: " + msg.result.error(), StatusKind::Error);
    if (refresh) {
      refresh->failed = true;
      if (!refresh->failure) refresh->failure = status;
      refresh_job_reported();
    }
    return;
  }
  // The job counts as running until its last source is stored.
  intake.emplace(SourcesIntake{std::move(msg), 0, sources.size(), refused_now, 0, false, {}, std::nullopt});
}

bool App::continue_intake(std::optional<std::chrono::steady_clock::time_point> until) {
  SourcesIntake& in = *intake;
  std::vector<PreparedSource>& all = *in.msg.result;
  // A refresh started meanwhile is another one: this job's is looked up by
  // its serial at each step.
  LibraryRefresh* refresh = refresh_of(in.msg.refresh);
  // The list follows each write at once; the counts follow when read again.
  // A folder's sources go to the writer together, a frame's share at a
  // time.
  std::optional<Store::Batch> batch;
  if (store && all.size() > 1) batch.emplace(*store);
  std::vector<LibrarySource> taken;  // in the order written
  if (until) until = std::min(*until, std::chrono::steady_clock::now() + kIntakeStep);
  for (bool first = true; in.next < all.size(); first = false) {
    if (!first && until && std::chrono::steady_clock::now() >= *until) break;
    PreparedSource& s = all[in.next++];
    // A file removed from a watched folder after this job was queued, or a
    // meeting deleted while its transcript was embedded, stays out.
    if (auto it = removed_locations.find(s.location); it != removed_locations.end() && it->second > in.msg.queued_at) {
      if (refresh) ++refresh->brought;
      continue;
    }
    // A file the user took out stays out of a folder's addition (a rescan).
    if (s.kind == SourceKind::File && left_out_files.count(s.location)) {
      if (refresh) ++refresh->brought;
      continue;
    }
    if (auto id = transcript_meeting(s.kind, s.location)) {
      const Meeting* meeting = find_meeting(*id);
      if (!meeting) {
        if (refresh) ++refresh->brought;
        continue;
      }
      // Named as the meeting is now: a title given since the job started
      // renamed only what was stored already.
      s.title = meeting->title;
    }
    auto added = store ? store->add_source_taking(s) : StoreResult<Uuid>(Err(StoreError::sqlite(1, "no database")));
    if (!added) {
      set_status(s.title + " couldn't be saved in your library: " + store_failure_text(added.error()),
                 StatusKind::Error);
      in.refused = true;
      continue;
    }
    if (auto id = transcript_meeting(s.kind, s.location)) (void)store->clear_library_pending(*id);
    taken.push_back(LibrarySource{*added, s.kind, s.title, s.location, s.read_note});
    ++in.stored;
    if (refresh) ++refresh->brought;
    in.last_title = s.title;
    in.last_added = *added;
  }
  batch.reset();
  take_into_list(std::move(taken));
  if (in.next < all.size()) return false;
  end_intake(std::move(in));
  return true;
}

void App::end_intake(SourcesIntake done) {
  intake.reset();
  job_answered();
  // Behind its sources in the queue: the file notes the end once they are in.
  add_ended(*this, done.msg.label);
  // The first step of what it wrote tells whether the file takes it.
  if (store && store->waiting_writes() > 0) {
    retry_waiting_writes();
    write_step_done = true;
  }
  const JobMsg::SourcesAdded& msg = done.msg;
  LibraryRefresh* refresh = refresh_of(msg.refresh);
  const size_t stored = done.stored;
  const bool refused = done.refused;
  const std::string& last_title = done.last_title;
  // The library is known to be embedded with the job's own model only when
  // it held nothing else; a refresh decides once all its jobs reported.
  if (refresh && refused) refresh->failed = true;
  if (!refresh && done.sources_before == 0 && !refused && !msg.embedded_with.empty() &&
      config.indexed_with != msg.embedded_with) {
    config.indexed_with = msg.embedded_with;
    save_config();
  }
  request_counts();
  // The files refused stay listed on the Library page; the status names
  // how many.
  const size_t unread = done.refused_now;
  const StatusKind done_kind = unread > 0 || !msg.passed_over.empty() ? StatusKind::Warning : StatusKind::Success;
  if (msg.stopped && !refused) {
    // What was read before the stop is stored, and said to be only part.
    set_status("Stopped adding " + msg.label + ": " +
                   (stored == 0 ? std::string("nothing was added")
                                : std::to_string(stored) + (stored == 1 ? " item was" : " items were") +
                                      " added before the stop") +
                   refused_tail(unread, msg.passed_over),
               StatusKind::Info);
  } else if (stored == 0) {
    // The store's refusal, when it refused, stays in the status line.
    const std::string left_out = left_out_text(unread, msg.passed_over);
    if (!refused)
      set_status(
          "Nothing was added from " + msg.label + ": " +
              (unread > 0 ? left_out
                          : "no files the library can read" + (left_out.empty() ? std::string() : "; " + left_out)) +
              ".",
          StatusKind::Warning);
  } else {
    // Said once the file holds them: the last source written, all are.
    Status said{stored == 1 ? last_title + " is in your library now" + refused_tail(unread, msg.passed_over)
                            : "Added " + std::to_string(stored) + " items from " + msg.label + " to your library" +
                                  refused_tail(unread, msg.passed_over),
                done_kind};
    const std::string saving =
        "Saving " + (stored == 1 ? last_title : std::to_string(stored) + " items from " + msg.label) + " in your library…";
    if (done.last_added)
      say_once_in_library(std::move(said), *done.last_added, saving,
                          stored == 1 ? last_title : std::to_string(stored) + " items", stored > 1);
    else
      set_status(std::move(said.text), said.kind);
  }
  if (refresh) refresh_job_reported();
}

}  // namespace brindlemark
