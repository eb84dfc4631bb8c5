/*
 * Draws the left rail, with the page entries above the meeting search and list, and carries out
 * what the user did in the list. A click on an entry changes the page at once, while the meeting
 * list's requests are gathered in a RailReport that apply_rail_report acts on later. Both of its
 * ways to open a meeting go through open_meeting, which won't change the selection during a
 * recording.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/theme/fonts.h"
#include "app/views/meeting_list.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "app/widgets/widgets.h"
#include "base/unicode.h"

namespace brindlemark {

namespace {

// count is an index into the counts array that nav_rail builds on each frame, so a new counted
// entry needs its string at the same place there. With 0 no count is drawn.
struct Entry {
  const char* label;
  Page page;
  int count;  // 0 none, 1 conversations, 2 library sources
};
// Drawn in this order. The label is also the row's ImGui ID, so no two may be the same.
constexpr Entry kEntries[] = {{"Notes and chat", Page::Meeting, 0},
                              {"Conversations", Page::Conversations, 1},
                              {"Library", Page::Library, 2},
                              {"Stats", Page::Stats, 0},
                              {"Settings", Page::Settings, 0}};

}  // namespace

RailReport nav_rail(App& app) {
  RailReport report;
  const Palette& p = theme::current_palette();
  // Rows are 32 high with 2 between them, so each starts 34 below the one before.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  // While a damaged file is still being read, the lists hold only part of
  // it, and a list not read yet holds nothing: no count is given as if it
  // were the whole.
  const bool reading = app.damage.reading;
  const std::string counts[] = {"",
                                reading || !app.lists_reads.threads_known ? "…" : std::to_string(app.threads.size()),
                                reading || !app.counts_reads.listed ? "…" : std::to_string(app.sources.size())};
  for (const Entry& e : kEntries) {
    const bool selected = app.page == e.page;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size(ImGui::GetContentRegionAvail().x, 32);
    ImGui::PushID(e.label);
    const bool clicked = ImGui::InvisibleButton(e.label, size);
    theme::note_last_item_focus_stop();
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    // The ring only for keyboard focus, as on every other widget.
    const bool focused = theme::keyboard_focused(ImGui::GetItemID());
    ImGui::PopID();
    // From here the row is painted straight into the draw list, which adds no item, so GetItemID
    // below still means the button.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 end(pos.x + size.x, pos.y + size.y);
    ImU32 fill = 0, text = p.text_muted;
    // The order matters: a held row is usually hovered too, so held is tested first, and the
    // selected row keeps its colours throughout. A fill of 0 means no background.
    if (selected) {
      fill = p.accent_soft;
      text = p.accent;
    } else if (held) {
      fill = p.pressed;
      text = p.text;
    } else if (hovered) {
      fill = p.hover;
      text = p.text;
    }
    if (fill) dl->AddRectFilled(pos, end, fill, 4);
    theme::ResolvedFont lf = theme::font({14, selected ? theme::Family::SemiBold : theme::Family::Medium});
    // Without the wanted font the row is still drawn, in ImGui's current one at the same size.
    if (!lf.font) lf = {ImGui::GetFont(), 14};
    const ImVec2 ts = lf.font->CalcTextSizeA(lf.size, FLT_MAX, 0, e.label);
    dl->AddText(lf.font, lf.size, ImVec2(pos.x + 12, pos.y + (32 - ts.y) / 2), text, e.label);
    if (e.count) {
      theme::ResolvedFont cf = theme::font({12, theme::Family::Proportional});
      if (!cf.font) cf = {ImGui::GetFont(), 12};
      const std::string& c = counts[e.count];
      const ImVec2 cs = cf.font->CalcTextSizeA(cf.size, FLT_MAX, 0, c.c_str());
      // Set from the right: a count 20 wide starts 32 before the row's end.
      dl->AddText(cf.font, cf.size, ImVec2(end.x - 12 - cs.x, pos.y + (32 - cs.y) / 2), p.text_weak, c.c_str());
      // The row as it reads: "Library 12000", or "Library …" while unread.
      widgets::note(widgets::Role::Label, std::string(e.label) + " " + c, ImRect(pos, end));
    }
    if (focused) theme::focus_ring(dl, ImRect(pos, end), 1, 5);
    widgets::note(widgets::Role::ListItem, e.label, ImRect(pos, end), ImGui::GetItemID(), selected);
    // The highlight was drawn before this, so it moves on the next frame. The counts are asked for
    // even when the page is already open.
    if (clicked) {
      app.page = e.page;
      app.request_counts();
    }
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 24));
  size_t archived = 0;
  for (const Meeting& m : app.meetings) archived += m.archived ? 1 : 0;
  if (archived == 0) app.show_archived_meetings = false;
  // Read after the reset above, so that header and rows agree in this frame. A switch made in the
  // header comes back through the report.
  const bool show_archived = app.show_archived_meetings;
  views::meeting_list_header(show_archived, app.meetings, archived, reading || !app.lists_reads.meetings_known, report);
  ImGui::Dummy(ImVec2(0, 8));
  // Cleared at once so that focus is taken a single time. SetKeyboardFocusHere acts on the next
  // widget, so the search field must follow directly.
  if (app.focus_search) {
    app.focus_search = false;
    ImGui::SetKeyboardFocusHere();
  }
  theme::text_field(app.meeting_search, "Search meetings  Ctrl+F")
      .desired_width(ImGui::GetContentRegionAvail().x)
      .id_source("##meeting-search")
      .add();
  ImGui::Dummy(ImVec2(0, 8));
  // A child of its own for the remaining height, so the rows are kept apart from the header and
  // search above.
  ImGui::BeginChild("meeting-rows", ImVec2(0, 0), false, theme::kFlatNav);
  views::meeting_rows(app, show_archived, app.meeting_search, report);
  ImGui::EndChild();
  return report;
}

// During a recording only the meeting already selected can be opened, which just brings its page
// back.
void open_meeting(App& app, const Uuid& id) {
  if (app.selected_meeting != id && app.recording) {
    app.set_status("Stop recording before you open another meeting.", StatusKind::Warning);
    return;
  }
  if (app.selected_meeting != id) {
    // Set before the reload, because reload_segments is given no id.
    app.selected_meeting = id;
    app.reload_segments();
  }
  app.page = Page::Meeting;
}

// Recording is toggled before any meeting is opened, so open_meeting judges by the state the
// toggle left.
void apply_rail_report(App& app, const RailReport& r) {
  if (r.show_archived) app.show_archived_meetings = *r.show_archived;
  if (r.record) app.toggle_recording();
  if (r.open_meeting) open_meeting(app, *r.open_meeting);
  if (r.row_action) {
    const auto& [id, action] = *r.row_action;
    switch (action.kind) {
      case RowAction::Open:
        open_meeting(app, id);
        break;
      case RowAction::ToggleArchive:
        // The payload is the state wanted, as for conversations; for Export it is the format.
        app.set_archived(id, action.payload != 0);
        break;
      case RowAction::Export:
        app.choose_export_path(id, action.payload);
        break;
      case RowAction::Delete:
        // Only noted here; the meeting isn't deleted by this call.
        app.delete_meeting_request = id;
        break;
      default:
        break;
    }
  }
}

}  // namespace brindlemark
