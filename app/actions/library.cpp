// Adding documents and meetings to the library, and applying the results.
#include "app/app.h"
#include "app/names.h"
#include "app/source_text.h"
#include "base/platform/cpu_budget.h"
#include "base/utf8.h"
#include "library/folders.h"
#include "library/watcher.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

std::string model_tag(const Embedder& search) { return search.name() + "/" + std::to_string(search.dim()); }

// A transcript indexed for a meeting that has been deleted since.
bool meeting_gone(App& app, const PreparedSource& s) {
  if (s.kind != SourceKind::Transcript) return false;
  constexpr std::string_view prefix = "meeting:";
  if (s.location.compare(0, prefix.size(), prefix) != 0) return false;
  auto id = Uuid::parse(std::string_view(s.location).substr(prefix.size()));
  return id && !app.find_meeting(*id);
}

}  // namespace

void App::start_indexing(std::shared_ptr<Embedder> search, std::string label, std::vector<IndexItem> items) {
  ++jobs_in_flight;
  spawn_job([r = reporter(), search = std::move(search), label = std::move(label), items = std::move(items),
             queued_at = library_removals]() mutable {
    cpu::enter_background();
    JobMsg::SourcesAdded msg{label, std::vector<PreparedSource>{}, search ? model_tag(*search) : std::string(),
                             queued_at};
    try {
      if (!search) throw std::runtime_error("no search model");
      std::vector<PreparedSource> out;
      for (IndexItem& item : items) {
        auto prepared = embed_for_library(std::move(item), *search);
        if (!prepared) {
          msg.result = Err(prepared.error().display());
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

void App::start_library_add(std::shared_ptr<Embedder> search, fs::path path) {
  bool start_worker = false;
  if (!library_queue->add(std::move(path), std::move(search), library_removals, start_worker))
    return;  // already waiting
  ++jobs_in_flight;
  if (!start_worker) return;
  LibraryPreparer prepare = prepare_library_path ? prepare_library_path : LibraryPreparer(prepare_library_documents);
  spawn_job([r = reporter(), queue = library_queue, prepare = std::move(prepare)] {
    cpu::enter_background();
    while (auto entry = queue->take()) {
      JobMsg::SourcesAdded msg{utf8::lossy(entry->path.native()), Err(std::string("no search model")),
                               entry->search ? model_tag(*entry->search) : std::string(), entry->queued_at};
      try {
        if (entry->search) msg.result = prepare(entry->path, *entry->search);
      } catch (...) {
        msg.result = Err(current_exception_text());
      }
      r.report(JobMsg{std::move(msg)});
    }
  });
}

void App::add_to_library(const fs::path& path) {
  const std::string shown = utf8::lossy(path.native());
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    set_status("Couldn't find " + shown + ".", StatusKind::Error);
    return;
  }
  if (fs::is_directory(st) || prepare::is_supported_file(path)) {
    set_status("Adding " + shown + " to the library…", StatusKind::Info);
    start_library_add(models.search, path);
    return;
  }
  set_status(shown + " can't be added. The library takes text, Markdown, CSV, JSON, HTML, PDF and Word files.",
             StatusKind::Warning);
}

void App::respawn_watcher() {
  watcher.reset();  // stops and joins the old thread first
  if (config.watched_folders.empty()) return;
  watcher = FolderWatcher::spawn(config.watched_folders, watch_interval, false);
}

void App::apply_watch_changes() {
  if (!watcher) return;
  std::vector<WatchChange> changes;
  while (auto c = watcher->try_next()) changes.push_back(std::move(*c));
  for (const WatchChange& c : changes) {
    if (c.kind == WatchChange::Kind::Changed) {
      if (prepare::is_supported_file(c.path)) start_library_add(models.search, c.path);
      continue;
    }
    // A file removed while its addition waits or is being read must not
    // come back when that addition ends.
    if (library_queue->remove(c.path)) job_answered();
    const std::string location = prepare::source_location(c.path);
    removed_locations[location] = ++library_removals;
    if (!store) continue;
    auto deleted = store->delete_sources_at(location);
    if (!deleted || *deleted == 0) continue;
    if (auto counts = store->stats())
      stats = *counts;
    else
      stats = {};
    set_status(path_display_name(c.path) + " was removed, so it's out of the library too.", StatusKind::Info);
  }
}

void App::apply(JobMsg::SourcesAdded msg) {
  job_answered();
  if (!msg.result) {
    set_status(msg.label + " couldn't be added to the library: " + msg.result.error(), StatusKind::Error);
    reindexing = false;
    return;
  }
  const int64_t sources_before = stats.sources;
  size_t stored = 0;
  bool refused = false;
  std::string last_title;
  for (const PreparedSource& s : *msg.result) {
    // A file removed from a watched folder after this job was queued, or a
    // meeting deleted while its transcript was embedded, stays out.
    if (auto it = removed_locations.find(s.location); it != removed_locations.end() && it->second > msg.queued_at)
      continue;
    if (meeting_gone(*this, s)) continue;
    auto added = store ? store->add_source(s) : StoreResult<Uuid>(Err(StoreError::sqlite(1, "no database")));
    if (!added) {
      set_status(s.title + " couldn't be saved: " + added.error().display(), StatusKind::Error);
      refused = true;
      continue;
    }
    ++stored;
    last_title = s.title;
  }
  // The library is known to be embedded with the job's own model only when
  // it held nothing else, or when every source was just embedded again.
  if ((sources_before == 0 || reindexing) && !refused && !msg.embedded_with.empty() &&
      config.indexed_with != msg.embedded_with) {
    config.indexed_with = msg.embedded_with;
    save_config();
  }
  reindexing = false;
  if (store) {
    if (auto counts = store->stats())
      stats = *counts;
    else
      stats = {};
  }
  if (stored == 0)
    set_status("Nothing was added from " + msg.label + ": no files the library can read.", StatusKind::Warning);
  else if (stored == 1)
    set_status(last_title + " is in your library now.", StatusKind::Success);
  else
    set_status("Added " + std::to_string(stored) + " items from " + msg.label + " to your library.",
               StatusKind::Success);
}

}  // namespace brindlemark
