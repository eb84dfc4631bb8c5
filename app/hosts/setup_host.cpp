#include <imgui.h>

#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/views/views.h"

namespace brindlemark {

void apply_setup(App& app) {
  std::vector<std::string_view> installed;
  for (const download::ModelCatalogEntry& e : download::catalog())
    if (app.model_available(e)) installed.push_back(e.id);
  std::optional<std::string> gpu_name;
  if (app.gpu) gpu_name = app.gpu->name;
  if (!app.setup) return;

  SetupPageReport r;
  ImGui::BeginChild("setup-scroll");
  pages::setup_wizard_page(app, installed, gpu_name, r);
  ImGui::EndChild();
  apply_setup_report(app, r);
}

void apply_setup_report(App& app, const SetupPageReport& r) {
  if (r.cancel) app.downloads.cancel_flag->store(true);
  if (r.skip) {
    app.config.setup_done = true;
    app.save_config();
    app.setup.reset();
  }
  if (r.finish && app.setup) {
    SetupState& s = *app.setup;
    app.config.generator = std::string(s.writing);
    app.config.custom_gguf.reset();
    if (s.set_speech) app.config.transcriber = std::string(s.speech);
    std::vector<const download::ModelCatalogEntry*> wanted;
    wanted.push_back(download::catalog_entry(s.writing));
    wanted.push_back(download::recommended_model(download::ModelKind::Embedding, UINT32_MAX));
    if (s.set_speech)
      if (const download::ModelCatalogEntry* speech = download::catalog_entry(s.speech)) {
        if (speech->min_gpu_gb > 0) wanted.push_back(download::catalog_entry("nvidia-cuda-libraries"));
        wanted.push_back(speech);
      }
    std::vector<const download::ModelCatalogEntry*> missing;
    for (const download::ModelCatalogEntry* e : wanted)
      if (e && !app.model_available(*e)) missing.push_back(e);
    if (missing.empty()) {
      app.config.setup_done = true;
      app.save_config();
      s.waiting = true;
      app.start_model_load();
    } else {
      app.start_downloads(std::move(missing));
    }
  }
}

}  // namespace brindlemark
