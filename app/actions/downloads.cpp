// Model downloads and applying loaded models.
#include <thread>

#include "app/app.h"
#include "app/hosts/hosts.h"

namespace brindlemark {

namespace fs = std::filesystem;

bool App::model_available(const download::ModelCatalogEntry& entry) const {
  if (demo) return pretend_downloaded.count(entry.id) > 0;
  return entry.is_installed(config.models_dir);
}

void App::start_downloads(std::vector<const download::ModelCatalogEntry*> entries) {
  if (downloads.running) return;
  downloads = DownloadState{};
  downloads.entries = entries;
  downloads.running = true;
  if (!demo) {
    // Until the download job exists a run ends at once and says so.
    downloads.running = false;
    downloads.message = "Downloading isn't available in this build yet.";
    return;
  }
  // Demo mode pretends: each entry "downloads" in a few steps that stop as
  // soon as the run is cancelled.
  spawn_job([r = reporter(), cancel = downloads.cancel, entries = std::move(entries)] {
    for (const download::ModelCatalogEntry* e : entries) {
      for (int step = 0; step < 20; ++step) {
        if (cancel->load()) {
          r.report(JobMsg{JobMsg::DownloadsFinished{true}});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      r.report(JobMsg{JobMsg::ModelDownloaded{std::string(e->id), {}}});
    }
    r.report(JobMsg{JobMsg::DownloadsFinished{false}});
  });
}

void App::apply(JobMsg::ModelsLoaded msg) {
  // A load started before the newest one: its settings are out of date.
  if (msg.load != model_load) return;
  models = std::move(msg.models);
  models_loading = false;
  if (setup && setup->waiting) setup.reset();
  auto queued = std::move(queued_generations);
  queued_generations.clear();
  for (auto& [key, request] : queued) start_generation(key, std::move(request));
  if (models.samples)
    set_status("Demo mode: sample models and a pretend meeting. Nothing is saved.", StatusKind::Info);
  else if (database_warning)
    status = *database_warning;  // losing the run's work matters more than a missing model
  else if (!models.problems.empty())
    set_status(models.problems.front(), StatusKind::Warning);
  else
    set_status("Ready. Everything runs on this PC.", StatusKind::Success);
  if (models.real_writer && !real_model_seen) real_model_seen = true;
}

void App::apply(JobMsg::ModelDownloaded msg) {
  if (!msg.result) {
    downloads.message = std::move(msg.result).error();
    return;
  }
  if (demo)
    if (const download::ModelCatalogEntry* e = download::catalog_entry(msg.id)) pretend_downloaded.insert(e->id);
}

void App::apply(JobMsg::DownloadsFinished msg) {
  downloads.running = false;
  if (msg.cancelled) {
    downloads.message = "Download cancelled.";
    return;
  }
  if (downloads.message) return;  // the failure stays shown; nothing new to load
  set_status("Downloads finished. Getting the models ready…", StatusKind::Info);
  finish_setup(*this);
  start_model_load();
}

void App::apply(JobMsg::DownloadProgress) {}

}  // namespace brindlemark
