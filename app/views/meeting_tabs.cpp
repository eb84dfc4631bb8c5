/*
 * Draws the row of controls under the meeting header and turns clicks into requests. Everything
 * runs again each frame: the row places the tabs and the layout toggle from the left, measures the
 * toolbar, then places that from the right, on lines further down when space runs short. The tab,
 * the layout and the summary style change in place. The rest leaves as flags in
 * MeetingPageRequests, or as the App's delete request, which are set on a click and not cleared
 * here.
 */
#include "app/views/meeting_tabs.h"

#include <optional>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/theme/style.h"
#include "app/user_text.h"
#include "app/widgets/buttons.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/segmented.h"
#include "app/widgets/window_chrome.h"
#include "base/unicode.h"

namespace brindlemark::views {

// The checks run from strongest to weakest, and the first that holds gives label, state and hover:
// a running job wins over a missing writer, and that over having nothing to summarise. With both
// pending and no_writer true, the button reads "Updating…".
SummaryButtonState summary_button_state(bool has_transcript, std::string_view notes, bool pending, bool no_writer) {
  if (pending) return {"Updating…", false, "Writing the summary"};
  if (no_writer) return {"Update summary", false, NO_WRITER_SUMMARY};
  // A transcript alone is enough; notes made only of white space count as none.
  const bool something = has_transcript || !unicode::trim(notes).empty();
  if (!something) return {"Update summary", false, "Record or type some notes first"};
  return {"Update summary", true, "Rewrite the summary from the transcript and your notes (Ctrl+E)"};
}

// Returns true only for a click on the cell that isn't selected, so pressing the current layout
// again makes the caller save nothing.
bool notes_layout_toggle(NotesLayout& layout) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const Palette& p = theme::current_palette();
  ImRect control = theme::allocate(ImVec2(64, 28));
  // Id 0 registers the whole control as an item that takes no input; each cell gets an id and its
  // own response below.
  ImGui::ItemAdd(control, 0);
  ImDrawList* dl = window->DrawList;
  const char* hovers[2] = {"Notes and summary side by side", "Notes above the summary"};
  bool changed = false;
  for (int i = 0; i < 2; ++i) {
    const NotesLayout value = i == 0 ? NotesLayout::SideBySide : NotesLayout::Stacked;
    // Each cell is half of the 64: with the control at x = 100 they span 100 to 132 and 132 to
    // 164.
    ImRect cell(control.Min.x + 32.0f * float(i), control.Min.y, control.Min.x + 32.0f * float(i + 1), control.Max.y);
    // The pushed name keeps the plain ids 0 and 1 apart from other numbered items of the same
    // window.
    ImGui::PushID("layout");
    const ImGuiID id = window->GetID(i);
    ImGui::PopID();
    theme::Response r = theme::interact(id, cell);
    // Read before the click is applied, so a cell just clicked is still painted unselected in this
    // frame and takes its new look in the next.
    const bool selected = layout == value;
    widgets::note(widgets::Role::RadioButton, hovers[i], cell, id, selected);
    theme::item_tooltip(hovers[i]);
    if (r.clicked && !selected) {
      layout = value;
      changed = true;
    }
    // The toggle has no pressed look of its own.
    const theme::SegmentLook look = theme::segment_look(selected, false, r.hovered, p);
    theme::paint_segment(dl, cell, i, 2, look.fill, p);
    const ImU32 icon = look.text;
    const ImVec2 c = cell.GetCenter();
    const ImU32 ic = theme::col(icon);
    // Both icons fill the same 14 x 12 area around the centre: two 6 x 12 boxes side by side, or
    // two 14 x 5 boxes stacked, with a gap of 2 between them.
    if (value == NotesLayout::SideBySide) {
      dl->AddRect(ImVec2(c.x - 7, c.y - 6), ImVec2(c.x - 1, c.y + 6), ic, 1.0f, 0, 1.2f);
      dl->AddRect(ImVec2(c.x + 1, c.y - 6), ImVec2(c.x + 7, c.y + 6), ic, 1.0f, 0, 1.2f);
    } else {
      dl->AddRect(ImVec2(c.x - 7, c.y - 6), ImVec2(c.x + 7, c.y - 1), ic, 1.0f, 0, 1.2f);
      dl->AddRect(ImVec2(c.x - 7, c.y + 1), ImVec2(c.x + 7, c.y + 6), ic, 1.0f, 0, 1.2f);
    }
    if (r.focused) theme::focus_ring(dl, cell, 2, 6);
  }
  // Drawn after both cells, so that their fills don't cover the shared border.
  theme::stroke_inside(dl, control, theme::col(p.border), 4.0f, 1.0f);
  return changed;
}

// Each optional is written only when its entry is clicked and otherwise keeps its value. Export
// format 0 is Markdown and 1 is Word; archive = false asks for a restore. Must be called inside an
// open popup, whose window it widens.
void meeting_more_menu(std::optional<uint8_t>& export_format, bool being_recorded, bool archived,
                       std::optional<bool>& archive, std::optional<Uuid>& delete_request, const Uuid& meeting) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Stretches the content so the window comes out at least 200 wide with its padding: a padding of
  // 6 on each side asks for 188 of content.
  w->DC.CursorMaxPos.x = ImMax(w->DC.CursorMaxPos.x, w->DC.CursorPos.x + 200 - 2 * w->WindowPadding.x);
  if (theme::menu_item("Export as Markdown…")) export_format = 0;
  if (theme::menu_item("Export as Word (DOCX)…")) export_format = 1;
  ImGui::Separator();
  // A meeting that is being recorded or transcribed cannot be archived or
  // deleted until that ends.
  if (theme::menu_item(archived ? "Restore from archive" : "Archive meeting", false, !being_recorded))
    archive = !archived;
  if (theme::menu_item("Delete meeting…", true, !being_recorded)) delete_request = meeting;
}

namespace {

// Shared by the measuring in meeting_tabs_row and the drawing in more_button, so the width
// reserved is the width drawn.
theme::AppButton more_look() { return theme::AppButton{"More", 0, true, false, theme::ButtonKind::Quiet}; }

// Used only to measure the style choice; the labels must match those meeting_tabs_row draws, or
// the reserved width is wrong.
const std::vector<std::string>& style_labels() {
  static const std::vector<std::string> labels{"Concise", "Standard"};
  return labels;
}

// "More" with its drop-down menu, at the right end of the row.
void more_button(theme::RightToLeft& rtl, App& app, Meeting& m, bool being_recorded, MeetingPageRequests& req) {
  const theme::AppButton more = more_look();
  const ImRect at = rtl.place(theme::app_button_width(more), 28);
  const theme::Response r = theme::app_button(more);
  const ImGuiID popup = ImGui::GetID("more-menu");
  if (r.clicked) ImGui::OpenPopupEx(popup);
  // Leaves before the SetNextWindow calls, which apply to whichever window begins next and so
  // belong directly ahead of BeginPopupEx.
  if (!ImGui::IsPopupOpen(popup, ImGuiPopupFlags_None)) return;
  // The pivot (1, 0) pins the menu's top right corner under the button's right edge, so a wider
  // menu grows to the left.
  ImGui::SetNextWindowPos(ImVec2(at.Max.x, at.Max.y + 4), ImGuiCond_Appearing, ImVec2(1, 0));
  ImGui::SetNextWindowSizeConstraints(ImVec2(200, 0), ImVec2(FLT_MAX, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(theme::Metrics::kMenuMargin, theme::Metrics::kMenuMargin));
  const bool open = ImGui::BeginPopupEx(
      popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
  // Popped before the early return, so the style stack balances whether or not the popup opened.
  // EndPopup, in contrast, is due only when it did.
  ImGui::PopStyleVar();
  if (!open) return;
  meeting_more_menu(req.export_format, being_recorded, m.archived, req.archive, app.delete_meeting_request, m.id);
  ImGui::EndPopup();
}

}  // namespace

void meeting_tabs_row(App& app, Meeting& m, bool being_recorded, MeetingPageRequests& req) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImRect row(origin, ImVec2(origin.x + ImGui::GetContentRegionAvail().x, origin.y + 32));
  // Centres the 28 high controls in the 32 high row, 2 below its top.
  const float top = row.GetCenter().y - 14;

  ImGui::SetCursorScreenPos(ImVec2(row.Min.x, top));
  theme::segmented(app.meeting_tab, {{MeetingTab::Notes, "Notes"}, {MeetingTab::Transcript, "Transcript"}});
  const bool pending = app.is_pending(JobKey::summary(m.id));
  if (app.meeting_tab == MeetingTab::Notes &&
      (m.summary || m.enhanced || pending || being_recorded || app.writer_missing())) {
    const float x = ImGui::GetItemRectMax().x + 8;
    ImGui::SetCursorScreenPos(ImVec2(x, top));
    if (notes_layout_toggle(app.config.notes_layout)) req.save_settings = true;
  }

  // The right edge of the last item: the toggle when it was drawn, else the tabs. It has to be
  // read before another item is submitted.
  const float tabs_end = ImGui::GetItemRectMax().x;

  const SummaryButtonState s = summary_button_state(!app.lines.empty(), m.shorthand, pending, app.writer_missing());
  theme::AppButton b{std::string(s.label), 0, true, false, theme::ButtonKind::Secondary};
  b.enabled = s.enabled;
  // The toolbar's items from the right: "More", then on the notes tab the
  // summary button and the style choice.
  const bool notes = app.meeting_tab == MeetingTab::Notes;
  // In the order of the switch below; off the notes tab only the first width is used.
  const float widths[] = {theme::app_button_width(more_look()), notes ? theme::app_button_width(b) : 0.0f,
                          notes ? theme::segmented_width(style_labels()) : 0.0f};
  const size_t items = notes ? 3 : 1;
  float toolbar = 0;
  // Widths of 60, 130 and 150 make 60 + 8 + 130 + 8 + 150 = 356.
  for (size_t i = 0; i < items; ++i) toolbar += (i ? 8 : 0) + widths[i];
  // On a narrow page the toolbar goes to a line of its own below the tabs
  // rather than over them, and an item that does not fit the line left of
  // the ones before it starts the next line: none is drawn off the page.
  ImRect tools = row;
  // With that 356 and a row ending at 800 the toolbar would start at 444; tabs ending at 440 need
  // 448, so it moves down by 36.
  if (row.Max.x - toolbar < tabs_end + 8) tools.TranslateY(row.GetHeight() + 4);
  std::optional<theme::RightToLeft> rtl;
  rtl.emplace(tools);
  for (size_t i = 0; i < items; ++i) {
    if (i > 0) {
      if (rtl->room() < 8 + widths[i]) {
        rtl->finish();
        tools.TranslateY(row.GetHeight() + 4);
        rtl.emplace(tools);
      } else {
        rtl->space(8);
      }
    }
    switch (i) {
      case 0:
        more_button(*rtl, app, m, being_recorded, req);
        break;
      case 1:
        rtl->place(widths[1], 28);
        // The state is checked again here, so a disabled button can't request an update.
        if (theme::app_button(b).clicked && s.enabled) req.update_summary = true;
        // Copied to a string because c_str() ends in a NUL, which a string_view doesn't promise.
        theme::item_tooltip(std::string(s.hover).c_str());
        break;
      default:
        rtl->place(widths[2], 28);
        if (theme::segmented(m.style, {{SummaryStyle::Concise, "Concise"}, {SummaryStyle::Standard, "Standard"}}))
          req.style_changed = true;
        break;
    }
  }
  rtl->finish();
}

}  // namespace brindlemark::views
