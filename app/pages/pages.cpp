// The first, plain forms of the Library, Stats and Conversations pages:
// what each shows and the requests it reports.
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

// The text goes in as an argument of "%s", so a percent sign in a title or an error message is
// printed as it is and not read as a format. The pushed colour has to be popped before returning,
// or what is drawn next would turn weak too.
void weak_text(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, theme::current_palette().text_weak);
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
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

// Requests go out through the report and the lists stay unchanged while they are being drawn, so
// the loops and indexes below hold for the whole call. The path box's text is the one piece of App
// state edited here.
void library_page(App& app, const std::vector<LibrarySource>& sources, LibraryPageReport& report) {
  page_column([&](float width) {
    theme::page_title("Library", "Documents the assistant can cite");
    // The checks run from left to right, so the search model is known to exist before its name and
    // size are read. The key joins both: a model called "m" with 384 dimensions gives "m/384", and
    // a change of either one brings up the notice.
    if (!app.models_loading && !sources.empty() && app.models.search) {
      const std::string current = app.models.search->name() + "/" + std::to_string(app.models.search->dim());
      if (app.config.indexed_with != current) {
        theme::label(theme::card_title(app.reindexing ? "Refreshing…" : "Search needs a refresh"));
        // While a refresh is running the button is not drawn at all, so no second request can come
        // from here.
        if (!app.reindexing && theme::app_button(button("Refresh now")).clicked) report.refresh = true;
      }
    }
    theme::text_field(app.library_path_text, "Paste a file or folder path")
        .desired_width(width - 80)
        .id_source("##library-path")
        .add();
    ImGui::SameLine();
    // A path of blanks is ignored and stays in the box. Otherwise the trimmed text is copied into
    // the report first, and then the box is emptied.
    if (theme::app_button(button("Add")).clicked && !unicode::trim(app.library_path_text).empty()) {
      report.add_path = std::filesystem::path(std::string(unicode::trim(app.library_path_text)));
      app.library_path_text.clear();
    }
    ImGui::Spacing();
    for (size_t i = 0; i < app.config.watched_folders.size(); ++i) {
      // The buttons carry the same labels in each row, so the row number keeps their ids apart.
      ImGui::PushID(int(i));
      ImGui::TextUnformatted(app.config.watched_folders[i].string().c_str());
      ImGui::SameLine();
      if (theme::app_button(button("Rescan", theme::ButtonKind::Quiet)).clicked)
        report.rescan_folder = app.config.watched_folders[i];
      ImGui::SameLine();
      // This request is a position in watched_folders, unlike the rescan above, which carries the
      // path itself. It means the right folder only as long as the list has not changed before the
      // request is handled.
      if (theme::app_button(button("Stop watching", theme::ButtonKind::Quiet)).clicked) report.stop_watching = i;
      ImGui::PopID();
    }
    theme::section_heading("Sources", std::to_string(sources.size()) + " in your library");
    for (const LibrarySource& s : sources) {
      ImGui::PushID(s.id.to_string().c_str());
      auto [row, menu] = theme::list_row(ImGui::GetID("source-row"), false, s.title, s.location, false);
      if (row.clicked) report.preview_source = s.id;
      // EndPopup belongs inside this branch: it may be called only when the popup was opened.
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
  // The checkbox goes away when nothing is archived, but the flag keeps its last value.
  if (archived_count > 0) ImGui::Checkbox("Archived", &app.show_archived_threads);
  ImGui::Spacing();
  for (const ChatThread& t : app.threads) {
    // An archived conversation can be open and yet not listed here; chat_open looks through the
    // same threads without this filter and still finds its title.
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
  // This title stays when no thread matches the open one, as with a conversation that has not been
  // started.
  std::string title = "New conversation";
  for (const ChatThread& t : app.threads)
    if (app.open_thread == t.id) title = t.title;
  theme::page_title(title);
  // The negative height leaves 48 points under the scrolling part for the question row. EndChild
  // has to follow whatever BeginChild returns.
  ImGui::BeginChild("conversation", ImVec2(0, -48), false);
  for (const ChatItem& item : app.chat_turns) {
    theme::label(theme::item_title(item.question), true);
    if (item.state == ChatItem::State::Done) {
      // When rendering the answer returns a number, it is matched against the sources' own
      // numbers, not their positions: 2 picks the source whose n is 2, and its excerpt goes along
      // with the id.
      if (auto n = markdown::render(item.answer))
        for (const TurnSource& s : item.sources)
          if (s.n == *n) report.preview_source = std::make_pair(s.source_id, std::optional<std::string>(s.excerpt));
      for (const TurnSource& s : item.sources) weak_text("[" + std::to_string(s.n) + "] " + s.title);
    } else {
      // A failed item shows its error; any other state that is not Done shows the waiting line.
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
  // Trimming serves only to turn away a blank question. What is sent is the text as typed, outer
  // spaces included, copied before the box is cleared.
  if (theme::app_button(button("Ask", theme::ButtonKind::Primary)).clicked && !unicode::trim(app.ask_text).empty()) {
    report.send_question = app.ask_text;
    app.ask_text.clear();
  }
}

}  // namespace brindlemark::pages
