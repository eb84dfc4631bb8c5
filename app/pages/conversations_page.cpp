/*
 * Draws the two halves of the chat page anew each frame from App's lists and records what was
 * clicked in the report. The list side filters app.threads by the archived flag; the card side
 * looks up app.open_thread in the same vector. Opening, renaming and the row actions go into the
 * report because pointers and references into app.threads are held while drawing, so that vector
 * must not change until both halves are done. Written straight to App are the switch between
 * current and archived conversations and the text of the title field.
 */
#include "app/pages/conversations_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "app/app.h"
#include "app/theme/style.h"
#include "app/views/ask_box.h"
#include "app/views/chat_side_panel.h"
#include "app/views/turn_list.h"
#include "app/views/view_support.h"
#include "app/widgets/interaction.h"
#include "app/widgets/list_row.h"
#include "app/widgets/registry.h"
#include "app/widgets/row_menu.h"
#include "app/widgets/time_labels.h"
#include "app/widgets/widgets.h"

namespace brindlemark::pages {

namespace {

using theme::AppButton;
using theme::ButtonKind;

// Searches the meetings by id. An empty result means no meeting, a meeting not in the list, or one
// without a title; the callers then leave that part of their line out.
std::string meeting_title(const App& app, const std::optional<Uuid>& meeting) {
  if (!meeting) return {};
  for (const Meeting& m : app.meetings)
    if (m.id == *meeting) return m.title;
  return {};
}

// Buttons are placed from the right edge inwards, so their widths are subtracted as they come.
// With a width of 300, a "New" of 50, a spacing of 8 and an "Archived 3" of 90, they start at 250
// and 152 from the left.
void list_header(App& app, bool archived_view, size_t archived_count, ChatPageReport& report) {
  const float width = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX(), y0 = ImGui::GetCursorPosY();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetCursorPos(ImVec2(x0, y0 + 4));
  theme::label(theme::heading_text(archived_view ? "Archived" : "Conversations"));
  float right = x0 + width;
  if (archived_view) {
    const AppButton back = views::make_button("Back", ButtonKind::Secondary, true);
    // SameLine carries on the title's line, so that its height counts for what follows; the
    // position it picks is replaced at once.
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(right - theme::app_button_width(back), y0));
    if (views::button(back, true, "Show your current conversations").clicked) app.show_archived_threads = false;
    return;
  }
  const AppButton fresh = views::make_button("New", ButtonKind::Secondary, true);
  right -= theme::app_button_width(fresh);
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(right, y0));
  if (views::button(fresh, true).clicked) report.new_conversation = true;
  if (archived_count > 0) {
    const AppButton archived =
        views::make_button("Archived " + std::to_string(archived_count), ButtonKind::Quiet, true);
    right -= spacing + theme::app_button_width(archived);
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(right, y0));
    if (views::button(archived, true, "Show archived conversations").clicked) app.show_archived_threads = true;
  }
}

// Collects pointers to the matching threads first, because the clipper needs their number and
// picks rows by index. Clicks are noted by thread id, which stays good after these pointers are
// gone.
void rows(App& app, bool archived_view, ChatPageReport& report) {
  std::vector<const ChatThread*> shown;
  for (const ChatThread& t : app.threads)
    if (t.archived == archived_view) shown.push_back(&t);
  const bool any = !shown.empty();
  // Only the rows in view are drawn: a long list costs what fits the panel.
  ImGuiListClipper clipper;
  // This step must equal the height a row takes, spacing included, or rows shift as the list
  // scrolls. With the spacing of 2 set by conversation_list_panel it is 54, so row 10 starts at
  // 540.
  clipper.Begin(int(shown.size()), 52 + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const ChatThread& t = *shown[size_t(i)];
      std::string meta = views::day_label(views::Timestamp{t.updated_at});
      if (const std::string m = meeting_title(app, t.meeting_id); !m.empty()) meta += " · " + m;
      // The thread's own id keeps an open menu with its conversation when the list is reordered or
      // filtered.
      ImGui::PushID(t.id.to_string().c_str());
      // With no open thread the optional compares unequal to each id, so no row is marked.
      auto [row, menu] = theme::list_row(ImGui::GetID("thread-row"), app.open_thread == t.id, t.title, meta, false);
      if (row.clicked) report.open = t.id;
      // A right click opens the same popup as the row's menu, so both ways lead to the one block
      // below.
      if (row.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopupEx(theme::row_menu_id(menu));
      if (theme::begin_row_menu(menu)) {
        const RowAction a = views::row_context_menu(t.archived, true, false);
        if (a.kind != RowAction::None) report.row_action = std::make_pair(t.id, a);
        ImGui::EndPopup();
      }
      ImGui::PopID();
    }
  // An empty list before the first read means "not known yet", so it must not be called empty.
  if (!any && !app.lists_reads.threads_known)
    views::weak_note("Reading your conversations…");
  else if (!any)
    views::weak_note(app.threads.empty() ? "Nothing yet. Questions you ask are saved here as conversations."
                                         : "Every conversation is archived. Archived above shows them.");
}

// The 28 x 28 button with three dots that opens the conversation's menu.
void menu_button(const ChatThread& t, ChatPageReport& report) {
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // One id serves both the button and its popup; the calls that test, open and begin the menu
  // below must agree on it.
  const ImGuiID id = w->GetID("more-actions");
  const ImRect bb = theme::allocate(ImVec2(28, 28));
  const theme::Response r = theme::interact(id, bb);
  widgets::note(widgets::Role::Button, "More actions", bb, id);
  const bool open = ImGui::IsPopupOpen(id, ImGuiPopupFlags_None);
  ImDrawList* dl = w->DrawList;
  if (r.pressed || open)
    dl->AddRectFilled(bb.Min, bb.Max, theme::col(p.pressed), 4);
  else if (r.hovered)
    dl->AddRectFilled(bb.Min, bb.Max, theme::col(p.hover), 4);
  const ImU32 dots = theme::col(r.hovered || open ? p.text : p.text_muted);
  const ImVec2 c = bb.GetCenter();
  for (float dx : {-5.0f, 0.0f, 5.0f}) dl->AddCircleFilled(ImVec2(c.x + dx, c.y), 1.6f, dots, 8);
  if (r.focused) theme::focus_ring(dl, bb, 2, 6);
  if (r.hovered) theme::item_tooltip("Archive or delete this conversation");
  // Opened before BeginPopupEx, so the menu shows in the frame of the click.
  if (r.clicked) ImGui::OpenPopupEx(id);
  // Applies to the next window begun, so nothing may come between this and BeginPopupEx. The menu
  // is at least 200 wide and otherwise grows with its content.
  ImGui::SetNextWindowSizeConstraints(ImVec2(200, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopupEx(
          id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings)) {
    const RowAction a = views::row_context_menu(t.archived, true, false);
    if (a.kind != RowAction::None) report.row_action = std::make_pair(t.id, a);
    ImGui::EndPopup();
  }
}

void header(App& app, const ChatThread& t, ChatPageReport& report) {
  // Each conversation's title is a field of its own: what was typed in one
  // is never undone in another.
  ImGui::PushID(t.id.to_string().c_str());
  // The title can change under the field (the quick title, then the written
  // one): the field follows it unless the user is typing in it.
  const bool editing = ImGui::GetActiveID() == ImGui::GetID("##conversation-title");
  // The id tested above must match the field's id_source under the same PushID; otherwise the
  // field would never count as being edited and typing would be overwritten here.
  if (app.rename_thread != t.id || (!editing && app.rename_text != t.title)) {
    app.rename_thread = t.id;
    app.rename_text = t.title;
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX(), y0 = ImGui::GetCursorPosY();
  ImGui::PushFont(theme::font({16, theme::Family::SemiBold}).font);
  // Leaves room for the 28 wide menu button and one gap: of 400 with a spacing of 8 the field gets
  // 364.
  theme::text_field(app.rename_text, "Conversation title")
      .desired_width(std::max(1.0f, width - 28 - ImGui::GetStyle().ItemSpacing.x))
      .id_source("##conversation-title")
      .add();
  ImGui::PopFont();
  theme::item_tooltip("Rename");
  // Asks about the field just drawn, so it must come before menu_button adds its own item. The
  // rename is noted when the field is left, not at each key; unchanged text sends nothing, and an
  // emptied field is sent as an empty string.
  if (ImGui::IsItemDeactivated() && app.rename_text != t.title) report.rename = std::make_pair(t.id, app.rename_text);
  ImGui::PopID();
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(x0 + width - 28, y0 + 2));
  menu_button(t, report);
  // Its start: never later than the first question shown under it.
  UtcTime started = t.created_at;
  // For a thread created at 00:01 whose question was asked at 23:59, the label names the earlier
  // day.
  for (const ChatItem& item : app.chat_turns)
    if (item.thread == t.id && item.asked_at < started) started = item.asked_at;
  std::string meta = views::day_label(views::Timestamp{started});
  if (const std::string m = meeting_title(app, t.meeting_id); !m.empty()) meta += " · started in " + m;
  views::weak_note(meta);
}

// ImGui adds the item spacing by itself, so it is taken off: with a spacing of 8, 4 more make up
// the 12.
void separator_line() {
  theme::add_space(12 - ImGui::GetStyle().ItemSpacing.y);
  views::divider(theme::current_palette().hairline);
  theme::add_space(12 - ImGui::GetStyle().ItemSpacing.y);
}

void chat_page(App& app, ChatPageReport& report) {
  const float page_width = ImGui::GetContentRegionAvail().x;
  // Stays null when no thread is open and also when the open id isn't in the list; both show the
  // invitation to start a conversation.
  const ChatThread* open = nullptr;
  if (app.open_thread)
    for (const ChatThread& t : app.threads)
      if (t.id == *app.open_thread) open = &t;
  if (open) {
    header(app, *open, report);
  } else {
    theme::label(theme::heading_text("New conversation"));
    views::weak_note("It's saved as soon as you ask the first question.");
  }
  separator_line();
  // Keeps 64 plus the ask box's extra height free below the turns: of 600 with 20 extra, the turns
  // get 516.
  const float h = std::max(1.0f, ImGui::GetContentRegionAvail().y - 64 - views::ask_box_extra_height(app));
  views::sticky_scroll_area("chat-page", ImVec2(page_width, h), [&] {
    // Written only on a pick, so a frame without one leaves the report as it was.
    if (auto pick = views::chat_page_turn_area(app, page_width)) report.preview_source = pick;
  });
  separator_line();
  if (auto q = views::ask_box(app)) report.send_question = std::move(q);
}

}  // namespace

void conversation_list_panel(App& app, size_t archived_count, ChatPageReport& report) {
  // Read once: a click on "Archived" or "Back" shows from the next frame.
  const bool archived_view = app.show_archived_threads;
  list_header(app, archived_view, archived_count, report);
  theme::add_space(8);
  // Pushed before rows() runs, since its row step is computed from this spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  // A child of its own lets the list scroll while the header stays. EndChild is due whatever
  // BeginChild returns.
  ImGui::BeginChild("rows", ImVec2(0, 0), false, theme::kFlatNav);
  rows(app, archived_view, report);
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

// Paints the card over the whole free area, then draws the page in a child set 16 in from each
// side: 600 x 400 leaves 568 x 368. The child has no background, so the painted surface shows
// through.
void chat_page_card(App& app, ChatPageReport& report) {
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImVec2 at = w->DC.CursorPos;
  const ImVec2 size = ImGui::GetContentRegionAvail();
  const ImRect card(at, ImVec2(at.x + size.x, at.y + size.y));
  w->DrawList->AddRectFilled(card.Min, card.Max, theme::col(p.surface), 6);
  theme::stroke_inside(w->DrawList, card, theme::col(p.hairline), 6, 1);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 16, at.y + 16));
  // ImGui reads a size of 0 as "the space that is left" and a negative one as a distance from the
  // edge, hence the lower limit of 1.
  ImGui::BeginChild("card", ImVec2(std::max(1.0f, size.x - 32), std::max(1.0f, size.y - 32)), false,
                    ImGuiWindowFlags_NoBackground | theme::kFlatNav);
  chat_page(app, report);
  ImGui::EndChild();
}

}  // namespace brindlemark::pages
