// Model downloads: the download run and applying its reports, and applying
// a freshly loaded model set.
#include <thread>
#include <utility>

#include <spdlog/fmt/fmt.h>
#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/pages/model_card.h"
#include "app/user_text.h"
#include "base/log.h"
#include "inference/download/texts.h"

#include "core/prompts.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

constexpr size_t RETITLE_AT_MOST = 20;

struct DownloadRun {
  JobReporter reporter;
  std::vector<const download::ModelCatalogEntry*> entries;
  fs::path models_dir;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool demo = false;
  DownloadFn download;
  std::function<void(std::chrono::milliseconds)> pause;
};

// Demo mode only pretends: progress over about two seconds, nothing written.
Result<void, ModelError> pretend_download(const DownloadRun& run, const download::ModelCatalogEntry& e) {
  const uint64_t total = e.download_size();
  for (uint64_t step = 0; step <= 30; ++step) {
    if (run.cancel->load()) return Err(ModelError::backend("cancelled"));
    const uint64_t done = step * total / 30;
    run.reporter.report(JobMsg{JobMsg::DownloadProgress{
        download::DownloadProgress{std::string(e.primary_file), done, total, done, total}, std::string(e.id)}});
    if (run.pause)
      run.pause(std::chrono::milliseconds(60));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  return {};
}

Result<void, ModelError> download_one(const DownloadRun& run, const download::ModelCatalogEntry& e) {
  if (run.demo) return pretend_download(run, e);
  std::error_code ec;
  fs::create_directories(run.models_dir, ec);
  if (ec)
    return Err(ModelError::io(download::texts::followed_by(fmt::format("{} (os error {})", ec.message(), ec.value()),
                                                           download::texts::after_disk(run.models_dir))));
  if (!run.download) return Err(ModelError::backend("downloads are not available in this build"));
  const std::string id(e.id);
  const download::ProgressFn on_download_progress = [&](download::DownloadProgress p) {
    run.reporter.report(JobMsg{JobMsg::DownloadProgress{std::move(p), id}});
  };
  return run.download(e, run.models_dir, *run.cancel, on_download_progress);
}

// What the pages show after "The download stopped. ": the download's own
// words, without the error kind's prefix meant for logs.
std::string download_failure_text(const ModelError& e) {
  if (download::is_cancellation(e)) return "Download cancelled.";
  return e.kind == ModelError::Kind::Backend ? e.text : e.display();
}

void download_models_job(const DownloadRun& run) {
  for (const download::ModelCatalogEntry* e : run.entries) {
    if (run.cancel->load()) break;
    Result<void, std::string> result;
    try {
      auto got = download_one(run, *e);
      if (!got) result = Err(download_failure_text(got.error()));
    } catch (...) {
      result = Err(current_exception_text());
    }
    const bool failed = !result.ok();
    run.reporter.report(JobMsg{JobMsg::ModelDownloaded{std::string(e->id), std::move(result)}});
    if (failed) break;
  }
  run.reporter.report(JobMsg{JobMsg::DownloadsFinished{run.cancel->load()}});
}

}  // namespace

bool App::model_available(const download::ModelCatalogEntry& entry) const {
  if (demo) return pretend_downloaded.count(entry.id) > 0;
  return entry.is_installed(config.models_dir);
}

bool App::download_stop_shown(std::span<const download::ModelCatalogEntry* const> listed) const {
  if (downloads.downloading) return false;
  for (const download::ModelCatalogEntry* e : listed)
    // Put in place since (by hand, or by a later run's files): nothing to say.
    if (e && downloads.error_entry == e->id) return !model_available(*e);
  return false;
}

std::optional<std::string> App::download_error_for(std::span<const download::ModelCatalogEntry* const> listed) const {
  if (!downloads.error_text || !download_stop_shown(listed)) return std::nullopt;
  return downloads.error_text;
}

uint64_t App::download_kept(const download::ModelCatalogEntry& entry) const {
  if (demo || model_available(entry)) return 0;
  return download::kept_bytes(entry, config.models_dir);
}

std::optional<std::string> App::download_note_for(std::span<const download::ModelCatalogEntry* const> listed) const {
  if (!downloads.cancelled || !download_stop_shown(listed)) return std::nullopt;
  uint64_t kept = 0;
  for (const std::string& id : downloads.entries)
    if (const download::ModelCatalogEntry* e = download::catalog_entry(id)) kept += download_kept(*e);
  if (kept == 0) return "Download cancelled.";
  return fmt::format("Download cancelled. {} is kept; Resume goes on from there.", pages::size_text(kept));
}

void App::start_downloads(std::vector<const download::ModelCatalogEntry*> entries) {
  if (downloads.downloading) return;  // one run at a time
  if (models_moving) {
    set_status(
        "The models are being moved to " + models_moving->to.string() + ": downloads can start once they are there.",
        StatusKind::Error);
    return;
  }
  std::erase(entries, nullptr);
  downloads = DownloadState{};
  for (const download::ModelCatalogEntry* e : entries) downloads.entries.emplace_back(e->id);
  downloads.downloading = true;
  DownloadRun run{reporter(), std::move(entries),  config.models_dir, downloads.cancel_flag,
                  demo,       env_.download_entry, env_.demo_pause};
  spawn_job([run = std::move(run)] { download_models_job(run); });
}

void App::apply(JobMsg::ModelsLoaded msg) {
  // A load started before the newest one: its settings are out of date.
  if (msg.load != model_load) return;
  models = std::move(msg.models);
  models_loading = false;
  log::get("app")->info("models ready: speech {}",
                        models.speech ? models.speech_name.value_or("a speech model") : std::string("none"));
  if (setup && setup->waiting) setup.reset();
  auto queued = std::move(queued_generations);
  queued_generations.clear();
  for (auto& [key, request] : queued) start_generation(key, std::move(request));
  if (models.samples) {
    set_status("Demo mode: sample models and a pretend meeting. Nothing is saved.", StatusKind::Info);
  } else if (store_notice) {
    // Losing the run's work matters more than a missing model.
    set_status(store_notice->text, StatusKind::Warning);
  } else if (settings_notice) {
    // Said at start, and replaced by the load before anyone could read it.
    set_status(std::exchange(settings_notice, std::nullopt)->text, StatusKind::Warning);
  } else if (!models.problems.empty() || writer_missing()) {
    // Both send the user to Settings, Models, where the cards say it too.
    if (!models.problems.empty())
      set_status(models.problems.front(), StatusKind::Warning);
    else
      set_status(std::string(NO_WRITER_SUMMARY), StatusKind::Info);
    status.points_to = Page::Settings;
  } else {
    set_status("Ready. Everything runs on this PC.", StatusKind::Success);
  }

  models_work();
}

void App::models_work() {
  // What the models take up is found in the lists: it waits for them.
  if (!lists_reads.meetings_known || !lists_reads.threads_known) {
    models_work_due = true;
    return;
  }
  models_work_due = false;
  add_pending_transcripts();
  // The meetings that end while no writing model is there are summarised
  // by the next one that arrives.
  if (models.real_writer)
    resume_cut_off_summaries();
  else
    cut_off_checked = false;

  // Meetings and conversations titled while only the placeholder writer was
  // there get a real title once, the first time a real writer arrives.
  if (real_model_seen || !models.real_writer) return;
  real_model_seen = true;
  std::vector<Uuid> untitled;
  for (const Meeting& m : meetings) {
    if (untitled.size() == RETITLE_AT_MOST) break;
    if (prompts::is_placeholder_title(m.title)) untitled.push_back(m.id);
  }
  for (const Uuid& id : untitled) title_meeting(id);
  // Collected first: titling a conversation reloads the list.
  std::vector<Uuid> first_question;
  for (const ChatThread& t : threads) {
    if (first_question.size() == RETITLE_AT_MOST) break;
    if (t.title_kind == TitleKind::First) first_question.push_back(t.id);
  }
  for (const Uuid& id : first_question) auto_title_thread(id);
}

void App::apply(JobMsg::DownloadProgress msg) {
  downloads.file_progress[msg.id] = {msg.progress.file_done, msg.progress.file_total};
  downloads.last_report[msg.id] = std::move(msg.progress);
}

void App::apply(JobMsg::ModelDownloaded msg) {
  if (!msg.result) {
    downloads.error_text = std::move(msg.result).error();
    downloads.error_entry = msg.id;
    return;
  }
  downloads.finished.insert(msg.id);
  if (demo)
    if (const download::ModelCatalogEntry* e = download::catalog_entry(msg.id)) pretend_downloaded.insert(e->id);
}

void App::apply(JobMsg::DownloadsFinished msg) {
  downloads.downloading = false;
  if (msg.cancelled) {
    // Stopping was asked for: nothing went wrong, so no error is shown.
    downloads.error_text.reset();
    downloads.cancelled = true;
    if (!downloads.error_entry)
      for (const std::string& id : downloads.entries)
        if (!downloads.finished.count(id)) {
          downloads.error_entry = id;
          break;
        }
    return;
  }
  if (downloads.error_text) return;  // the failure stays shown; nothing new to load
  set_status("Downloads finished. Getting the models ready…", StatusKind::Info);
  // The setup page's choices are written only now that the run finished.
  finish_setup(*this);
  start_model_load();
}

}  // namespace brindlemark
