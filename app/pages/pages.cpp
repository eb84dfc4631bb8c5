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

void stats_page(const App& app) {
  page_column([&](float) {
    theme::page_title("Stats", "What Brindlemark holds on this PC");
    const std::pair<const char*, std::string> rows[] = {{"Meetings", std::to_string(app.stats.meetings)},
                                                        {"Library sources", std::to_string(app.stats.sources)},
                                                        {"Words transcribed", std::to_string(app.stats.words)},
                                                        {"Questions asked", std::to_string(app.stats.chat_questions)}};
    for (const auto& [label, n] : rows) {
      theme::label(theme::heading_text(n));
      weak_text(label);
      ImGui::Spacing();
    }
  });
}

void library_page(App& app, const std::vector<LibrarySource>& sources, LibraryPageReport& report) {
  page_column([&](float width) {
    theme::page_title("Library", "Documents the assistant can cite");
    if (!app.models_loading && !sources.empty() && app.models.search) {
      const std::string current = app.models.search->name() + "/" + std::to_string(app.models.search->dim());
      if (app.config.indexed_with != current) {
        theme::label(theme::card_title(app.reindexing ? "Refreshing…" : "Search needs a refresh"));
        if (!app.reindexing && theme::app_button(button("Refresh now")).clicked) report.refresh = true;
      }
    }
    theme::text_field(app.library_path_text, "Paste a file or folder path")
        .desired_width(width - 80)
        .id_source("##library-path")
        .add();
    ImGui::SameLine();
    if (theme::app_button(button("Add")).clicked && !unicode::trim(app.library_path_text).empty()) {
      report.add_path = std::filesystem::path(std::string(unicode::trim(app.library_path_text)));
      app.library_path_text.clear();
    }
    ImGui::Spacing();
    for (size_t i = 0; i < app.config.watched_folders.size(); ++i) {
      ImGui::PushID(int(i));
      ImGui::TextUnformatted(app.config.watched_folders[i].string().c_str());
      ImGui::SameLine();
      if (theme::app_button(button("Rescan", theme::ButtonKind::Quiet)).clicked)
        report.rescan_folder = app.config.watched_folders[i];
      ImGui::SameLine();
      if (theme::app_button(button("Stop watching", theme::ButtonKind::Quiet)).clicked) report.stop_watching = i;
      ImGui::PopID();
    }
    theme::section_heading("Sources", std::to_string(sources.size()) + " in your library");
    for (const LibrarySource& s : sources) {
      ImGui::PushID(s.id.to_string().c_str());
      auto [row, menu] = theme::list_row(ImGui::GetID("source-row"), false, s.title, s.location, false);
      if (row.clicked) report.preview_source = s.id;
      if (theme::begin_row_menu(menu)) {
        if (theme::menu_item("Remove", true)) report.remove = s.id;
        ImGui::EndPopup();
      }
      ImGui::PopID();
    }
  });
}

void chat_list(App& app, size_t archived_count, ChatPageReport& report) {
  theme::label(theme::card_title("Conversations"));
  if (theme::app_button(button("New conversation", theme::ButtonKind::Primary)).clicked) report.new_conversation = true;
  if (archived_count > 0) ImGui::Checkbox("Archived", &app.show_archived_threads);
  ImGui::Spacing();
  for (const ChatThread& t : app.threads) {
    if (t.archived && !app.show_archived_threads) continue;
    ImGui::PushID(t.id.to_string().c_str());
    auto [row, menu] = theme::list_row(ImGui::GetID("thread-row"), app.open_thread == t.id, t.title,
                                       views::day_label(views::Timestamp{t.updated_at}), false);
    if (row.clicked) report.open = t.id;
    if (theme::begin_row_menu(menu)) {
      RowAction a = views::row_context_menu(t.archived, true, false);
      if (a.kind != RowAction::None) report.row_action = std::make_pair(t.id, a);
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
}

void chat_open(App& app, ChatPageReport& report) {
  std::string title = "New conversation";
  for (const ChatThread& t : app.threads)
    if (app.open_thread == t.id) title = t.title;
  theme::page_title(title);
  ImGui::BeginChild("conversation", ImVec2(0, -48), false);
  for (const ChatItem& item : app.chat_turns) {
    theme::label(theme::item_title(item.question), true);
    if (item.state == ChatItem::State::Done) {
      if (auto n = markdown::render(item.answer))
        for (const TurnSource& s : item.sources)
          if (s.n == *n) report.preview_source = std::make_pair(s.source_id, std::optional<std::string>(s.excerpt));
      for (const TurnSource& s : item.sources) weak_text("[" + std::to_string(s.n) + "] " + s.title);
    } else {
      weak_text(item.state == ChatItem::State::Failed ? item.error : "Looking through your notes…");
    }
    ImGui::Spacing();
  }
  ImGui::EndChild();
  theme::text_field(app.ask_text, "Ask a question")
      .desired_width(ImGui::GetContentRegionAvail().x - 72)
      .id_source("##ask-input")
      .add();
  ImGui::SameLine();
  if (theme::app_button(button("Ask", theme::ButtonKind::Primary)).clicked && !unicode::trim(app.ask_text).empty()) {
    report.send_question = app.ask_text;
    app.ask_text.clear();
  }
}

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
