// Changing the models folder: what the folder in use holds goes with it,
// on a job, or stays where it is and the user is told that it is not used.
#include <spdlog/fmt/fmt.h>

#include <chrono>

#include "app/app.h"
#include "app/pages/model_card.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// "the model Whisper Small and 807 MB of a download begun".
std::string contents_text(const ModelsFolderContents& held) {
  std::string models;
  if (held.installed.size() == 1)
    if (const download::ModelCatalogEntry* e = download::catalog_entry(held.installed.front()))
      models = "the model " + short_model_name(e->display_name);
  // With 3 models installed and two downloads begun, the text reads like "3 models and 807 MB of
  // downloads begun"; with no model installed, only the part about the downloads is returned.
  if (held.installed.size() > 1) models = fmt::format("{} models", held.installed.size());
  if (held.kept.empty()) return models;
  const std::string kept = fmt::format("{} of {} begun", pages::size_text(held.kept_bytes),
                                       held.kept.size() == 1 ? "a download" : "downloads");
  return models.empty() ? kept : models + " and " + kept;
}

}  // namespace

// Switches at once only when the folder in use holds nothing; otherwise it just leaves a question,
// and config.models_dir stays as it is until answer_models_folder runs.
void App::change_models_folder(const fs::path& chosen) {
  if (chosen == config.models_dir) return;
  if (downloads.downloading || models_moving) {
    set_status(
        "The models folder can't change while models are being downloaded or moved: wait for that to end, "
        "then change it.",
        StatusKind::Error);
    return;
  }
  // A demo counts as holding nothing, so it never asks and the folder isn't looked into.
  ModelsFolderContents held = demo ? ModelsFolderContents{} : models_folder_contents(config.models_dir);
  if (held.empty()) {
    config.models_dir = chosen;
    save_config();
    return;
  }
  // Worded before the next line moves held away.
  std::string what = contents_text(held);
  models_folder_question = ModelsFolderChange{config.models_dir, chosen, std::move(held), std::move(what)};
}

void App::answer_models_folder(bool move) {
  if (!models_folder_question) return;
  // Taken out and cleared before acting, so a second answer finds no question and returns.
  ModelsFolderChange change = std::move(*models_folder_question);
  models_folder_question.reset();
  if (!move) {
    config.models_dir = change.to;
    save_config();
    set_status(fmt::format("Models now go to {}. Left in {} and not used from there: {}.", change.to.string(),
                           change.from.string(), change.what),
               StatusKind::Info);
    return;
  }
  // Set before the job starts: while it is set, change_models_folder refuses another change. The
  // size found earlier serves as the total until the first progress message.
  models_moving = ModelsMoving{change.from, change.to, 0, change.held.bytes};
  set_status(fmt::format("Moving {} to {}…", change.what, change.to.string()), StatusKind::Info);
  // The job works on its own copies of the paths and reaches the App only through messages; the
  // setting still names the old folder while it runs.
  spawn_job([r = reporter(), from = change.from, to = change.to] {
    // A copy reports each mebibyte; the bar needs a few a second.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto moved = move_models(from, to, [&](uint64_t done, uint64_t total) {
      const auto now = std::chrono::steady_clock::now();
      // The last report always passes, so the bar can reach its end: 3 of 10 MiB done 40 ms after
      // the previous report is dropped, 10 of 10 is sent. Starting a second back lets the first
      // one through.
      if (now - last < std::chrono::milliseconds(100) && done < total) return;
      last = now;
      r.report(JobMsg{JobMsg::ModelsMoveProgress{done, total}});
    });
    r.report(JobMsg{JobMsg::ModelsMoveDone{from, to, std::move(moved)}});
  });
}

void App::apply(JobMsg::ModelsMoveProgress msg) {
  if (!models_moving) return;
  models_moving->done = msg.done;
  models_moving->total = msg.total;
}

void App::apply(JobMsg::ModelsMoveDone msg) {
  // Cleared on failure too, so the folder can be changed again; config.models_dir then keeps the
  // old folder.
  models_moving.reset();
  if (!msg.result) {
    set_status("The models couldn't be moved: " + msg.result.error(), StatusKind::Error);
    return;
  }
  config.models_dir = msg.to;
  save_config();
  std::string text = "The models are now in " + msg.to.string() + ".";
  for (std::string_view id : msg.result->left)
    if (const download::ModelCatalogEntry* e = download::catalog_entry(id))
      text += fmt::format(" {} stayed in {}: {} has one of its own.", short_model_name(e->display_name),
                          msg.from.string(), msg.to.string());
  set_status(std::move(text), StatusKind::Success);
}

}  // namespace brindlemark
