// The first, plain forms of the Library, Stats, Conversations, Settings and
// setup pages: what each shows and the requests it reports.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>

#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/markdown/markdown.h"
#include "app/models/model_set.h"
#include "app/views/views.h"
#include "app/widgets/buttons.h"
#include "app/widgets/list_row.h"
#include "app/widgets/segmented.h"
#include "app/widgets/time_labels.h"
#include "app/widgets/widgets.h"
#include "app/widgets/window_chrome.h"
#include "base/unicode.h"

namespace brindlemark::pages {

using views::button;

namespace {

void weak_text(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::current_palette().text_weak);
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

std::string size_text(uint64_t bytes) {
  char buf[32];
  if (bytes >= (1ull << 30))
    std::snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / double(1ull << 30));
  else
    std::snprintf(buf, sizeof buf, "%.0f MB", double(bytes) / double(1ull << 20));
  return buf;
}

void error_text(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::current_palette().danger);
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

// The whole run: entries finished count in full, the current one by its
// newest report.
struct RunProgress {
  float fraction = 0;
  std::string label;
  std::string detail;
};
RunProgress run_progress(const DownloadState& d) {
  uint64_t total = 0, done = 0;
  const download::ModelCatalogEntry* current = nullptr;
  for (const std::string& id : d.entries) {
    const download::ModelCatalogEntry* e = download::catalog_entry(id);
    if (!e) continue;
    total += e->download_size();
    if (d.finished.count(id)) {
      done += e->download_size();
    } else if (auto it = d.last_report.find(id); it != d.last_report.end()) {
      done += it->second.entry_done;
      current = e;
    } else if (!current) {
      current = e;
    }
  }
  RunProgress p;
  p.fraction = total ? float(double(done) / double(total)) : 0.f;
  p.label = current ? "Downloading " + std::string(current->display_name) : std::string("Downloading");
  p.detail = size_text(done) + " of " + size_text(total);
  return p;
}

}  // namespace

void settings_page(App& app, SettingsPageReport& report) {
  page_column([&](float) {
    theme::page_title("Settings", "Everything runs on this PC");
    theme::section_heading("Appearance");
    theme::segmented(app.config.theme,
                     {{Theme::System, "Follow Windows"}, {Theme::Light, "Light"}, {Theme::Dark, "Dark"}});
    ImGui::Spacing();
    theme::section_heading("Models");
    weak_text("Writing model: " + app.models.writer_name.value_or("none installed"));
    weak_text("Search model: " + app.models.search_name.value_or("simple word matching"));
    weak_text("Speech model: " + app.models.speech_name.value_or("none installed"));
    const DownloadState& run = app.downloads;
    if (!run.downloading && run.error_text) error_text(*run.error_text);
    for (const download::ModelCatalogEntry& e : download::catalog()) {
      ImGui::PushID(std::string(e.id).c_str());
      ImGui::TextUnformatted(std::string(e.display_name).c_str());
      ImGui::SameLine();
      const bool in_run = std::find(run.entries.begin(), run.entries.end(), e.id) != run.entries.end();
      const auto last = run.last_report.find(std::string(e.id));
      if (app.model_available(e)) {
        weak_text("Installed");
      } else if (run.downloading && in_run && last != run.last_report.end() && !run.finished.count(std::string(e.id))) {
        const download::DownloadProgress& p = last->second;
        ImGui::NewLine();
        theme::progress_bar(p.entry_total ? float(double(p.entry_done) / double(p.entry_total)) : 0.f,
                            "Downloading " + p.file_name, size_text(p.entry_done) + " of " + size_text(p.entry_total));
        if (theme::app_button(button("Cancel")).clicked) report.cancel_download = true;
      } else if (run.downloading && in_run) {
        weak_text("Waiting");
      } else if (run.downloading) {
        ImGui::NewLine();  // one download at a time: no button while a run goes
      } else if (theme::app_button(button("Download", theme::ButtonKind::Quiet)).clicked) {
        report.download_entry = &e;
      }
      ImGui::PopID();
    }
    ImGui::Spacing();
    if (theme::app_button(button("Apply and reload models", theme::ButtonKind::Primary)).clicked && !app.models_loading)
      report.apply = true;
    theme::section_heading("Recording");
    ImGui::Checkbox("Live Assistance", &app.config.live_assistance);
    ImGui::Checkbox("Keep the audio", &app.config.keep_audio);
    ImGui::Spacing();
    if (theme::app_button(button("Run setup again")).clicked) report.run_setup_again = true;
  });
}

void setup_wizard_page(App& app, const std::vector<std::string_view>& installed,
                       const std::optional<std::string>& gpu_name, SetupPageReport& report) {
  if (!app.setup) return;
  SetupState& s = *app.setup;
  page_column(
      [&](float) {
        theme::page_title("Welcome to Brindlemark", "Choose the models that run on this PC");
        if (s.waiting) {
          theme::label(theme::card_title("Getting the models ready…"));
          return;
        }
        weak_text(std::to_string(s.ram_gb) + " GB of memory" + (gpu_name ? ", " + *gpu_name : std::string()));
        theme::section_heading("Writing model");
        for (const download::ModelCatalogEntry& e : download::catalog()) {
          if (e.kind != download::ModelKind::Writing) continue;
          std::string desc = size_text(e.download_size());
          if (auto tier = model_tier_label(e.id)) desc = std::string(*tier) + " · " + desc;
          if (theme::choice_card(s.writing == e.id, e.display_name, desc).clicked) s.writing = e.id;
        }
        theme::section_heading("Speech model");
        for (std::string_view id : s.speech_choices) {
          const download::ModelCatalogEntry* e = download::catalog_entry(id);
          if (!e) continue;
          if (theme::choice_card(s.speech == id, e->display_name, size_text(e->download_size())).clicked) s.speech = id;
        }
        ImGui::Spacing();
        if (!app.downloads.downloading && app.downloads.error_text) error_text(*app.downloads.error_text);
        uint64_t missing = 0;
        auto count = [&](const download::ModelCatalogEntry* e) {
          if (!e) return;
          for (std::string_view i : installed)
            if (i == e->id) return;
          missing += e->download_size();
        };
        count(download::catalog_entry(s.writing));
        count(download::recommended_model(download::ModelKind::Embedding, UINT32_MAX));
        if (s.set_speech) count(download::catalog_entry(s.speech));
        if (app.downloads.downloading) {
          const RunProgress p = run_progress(app.downloads);
          theme::progress_bar(p.fraction, p.label, p.detail);
          if (theme::app_button(button("Cancel")).clicked) report.cancel = true;
        } else if (theme::app_button(button(missing ? "Download " + size_text(missing) : "Use these models",
                                            theme::ButtonKind::Primary))
                       .clicked) {
          report.finish = true;
        }
        ImGui::SameLine();
        if (theme::app_button(button("Skip for now", theme::ButtonKind::Quiet)).clicked) report.skip = true;
        theme::item_tooltip("Use placeholder models; download later in Settings.");
      },
      ColumnRule{640, 48});
}

}  // namespace brindlemark::pages
