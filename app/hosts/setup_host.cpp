#include <imgui.h>

#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/pages/setup_page.h"
#include "app/widgets/interaction.h"

namespace brindlemark {

pages::SetupPageContext setup_page_context(App& app) {
  pages::SetupPageContext ctx;
  ctx.models_dir = app.config.models_dir;
  ctx.demo = app.demo;
  ctx.pretend_downloaded = &app.pretend_downloaded;
  ctx.run = pages::run_view(app.downloads);
  ctx.setup = app.setup ? &*app.setup : nullptr;
  if (ctx.setup) {
    const auto listed = pages::setup_listed_entries(*ctx.setup);
    ctx.run.error = app.download_error_for(listed);
    ctx.run.note = app.download_note_for(listed);
  }
  if (app.gpu) ctx.gpu_name = app.gpu->name;
  for (const download::ModelCatalogEntry& e : download::catalog())
    if (app.model_available(e)) ctx.available_ids.push_back(e.id);
  return ctx;
}

void apply_setup(App& app) {
  if (!app.setup) return;
  const pages::SetupPageContext ctx = setup_page_context(app);
  SetupPageReport r;
  ImGui::BeginChild("setup-scroll", ImVec2(0, 0), false, theme::kFlatNav);
  pages::setup_page(ctx, r);
  ImGui::EndChild();
  apply_setup_report(app, r);
}

void write_setup_choices(Config& config, const SetupState& s) {
  config.generator = std::string(s.writing);
  config.custom_gguf.reset();
  if (s.set_speech) config.transcriber = std::string(s.speech);
}

void finish_setup(App& app) {
  if (!app.setup) return;
  write_setup_choices(app.config, *app.setup);
  app.config.setup_done = true;
  app.save_config();
  app.setup->waiting = true;
}

void apply_setup_report(App& app, const SetupPageReport& r) {
  if (r.cancel) app.downloads.cancel_flag->store(true);
  if (r.skip) {
    // The choices stay on the page: the settings keep what they were, and
    // the models they name that are in place load as at a start.
    app.config.setup_done = true;
    app.save_config();
    app.setup.reset();
    app.start_model_load();
  }
  if (r.finish && app.setup) {
    const SetupState& s = *app.setup;
    // model_available answers as the page's filter does, demo included.
    std::vector<const download::ModelCatalogEntry*> missing = pages::setup_download_list(
        s.writing, s.set_speech, s.speech, app.demo, app.pretend_downloaded, app.config.models_dir);
    if (missing.empty()) {
      finish_setup(app);
      app.start_model_load();
    } else {
      // The choices are written when the run finishes: a cancelled or
      // failed run, then "Skip for now", leaves the settings as they were.
      // Only the speech model's tick is kept now, which the files a run
      // leaves cannot tell after a restart (its download comes last).
      if (app.config.setup_speech != s.set_speech && !app.demo) {
        app.config.setup_speech = s.set_speech;
        app.save_config();
      }
      app.start_downloads(std::move(missing));
    }
  }
}

}  // namespace brindlemark
