/*
 * Frames groups of widgets and places small items such as buttons, cut texts and dividers. A
 * framed box is drawn in two steps that share a BoxState: begin_box narrows the window and opens a
 * group, and end_box measures the group, paints the frame and restores the window. The two must be
 * paired in the same window.
 */
#include "app/views/view_support.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/list_row.h"
#include "app/widgets/registry.h"

namespace brindlemark::views {

void begin_box(BoxState& s, const FrameLook& look, float width) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  s.look = look;
  // Leaves at least 1 for the content when the margins alone would fill the width.
  s.width = std::max(width, look.margin.x + look.margin.y + 1);
  s.start = w->DC.CursorPos;
  // The content goes to channel 1 and the frame later to channel 0, because the frame's height is
  // known only at the end yet it must lie behind.
  s.splitter.Split(w->DrawList, 2);
  s.splitter.SetCurrentChannel(w->DrawList, 1);
  ImGui::SetCursorScreenPos(ImVec2(s.start.x + look.margin.x, s.start.y + look.margin.z));
  // Widgets that fill the available width stop at the box's inner edge.
  s.work_max = w->WorkRect.Max.x;
  s.region_max = w->ContentRegionRect.Max.x;
  w->WorkRect.Max.x = w->ContentRegionRect.Max.x = s.start.x + s.width - look.margin.y;
  ImGui::BeginGroup();
  // With a width of 300 and side margins of 16, text wraps 268 after the content's left edge.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + s.width - look.margin.x - look.margin.y);
}

ImRect end_box(BoxState& s) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  w->WorkRect.Max.x = s.work_max;
  w->ContentRegionRect.Max.x = s.region_max;
  // The closed group is the last item here, so its lower edge is the content's.
  const float bottom = ImGui::GetItemRectMax().y + s.look.margin.w;
  const ImRect r(s.start, ImVec2(s.start.x + s.width, std::max(bottom, s.start.y + s.look.margin.z + s.look.margin.w)));
  s.splitter.SetCurrentChannel(w->DrawList, 0);
  if (s.look.fill) w->DrawList->AddRectFilled(r.Min, r.Max, theme::col(s.look.fill), s.look.rounding);
  if (s.look.stroke) theme::stroke_inside(w->DrawList, r, theme::col(s.look.stroke), s.look.rounding, 1.0f);
  s.splitter.Merge(w->DrawList);
  s.splitter.ClearFreeMemory();
  // Goes back to the corner and places the box as one item, so that the margins count in the
  // layout and the caller can ask about the whole box as the last item.
  ImGui::SetCursorScreenPos(r.Min);
  ImGui::ItemSize(r.GetSize());
  ImGui::ItemAdd(r, 0);
  return r;
}

theme::AppButton make_button(std::string label, theme::ButtonKind kind, bool small, float min_width) {
  theme::AppButton b;
  b.label = std::move(label);
  b.kind = kind;
  b.small = small;
  b.min_width = min_width;
  return b;
}

// The `enabled` argument replaces whatever the description held.
theme::Response button(theme::AppButton b, bool enabled, const char* hover) {
  b.enabled = enabled;
  const theme::Response r = theme::app_button(b);
  if (hover) theme::item_tooltip(hover);
  return r;
}

ImRect cut_text(std::string_view text, const theme::FontSpec& font, ImU32 color, float max_width) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const theme::Galley g = theme::elided_galley(text, font, color, std::max(1.0f, max_width));
  const ImVec2 pos = w->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + g.size.x, pos.y + g.size.y));
  ImGui::ItemSize(g.size);
  // Out of view, the space is taken but nothing is painted or noted.
  if (!ImGui::ItemAdd(bb, 0)) return bb;
  theme::paint_galley(w->DrawList, pos, g, color);
  widgets::note(widgets::Role::Label, g.visible_text(), bb);
  if (g.elided && ImGui::IsItemHovered()) theme::tooltip_now(text);
  return bb;
}

// Text wider than `right` starts at 0 rather than left of the window.
void place_right(float right, float width) { ImGui::SetCursorPosX(std::max(0.0f, right - width)); }

void weak_note(std::string text) {
  theme::label(theme::styled_text(std::move(text), 12, theme::Family::Proportional, false, true), true);
}

void divider(ImU32 color) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImRect bb = theme::allocate(ImVec2(ImGui::GetContentRegionAvail().x, 1));
  // Half a pixel down is the middle of the 1-high strip.
  w->DrawList->AddLine(ImVec2(bb.Min.x, bb.Min.y + 0.5f), ImVec2(bb.Max.x, bb.Min.y + 0.5f), theme::col(color), 1.0f);
}

size_t quick_hash(std::string_view s) {
  const size_t n = std::min<size_t>(s.size(), 256);
  return ImHashStr(s.data(), n) ^ ImHashStr(s.data() + s.size() - n, n) ^ s.size();
}

// Changes the drawing order only, not the focus; a null window is ignored.
void raise_window(ImGuiWindow* window) {
  if (window) ImGui::BringWindowToDisplayFront(window);
}

}  // namespace brindlemark::views
