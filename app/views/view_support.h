// Small drawing helpers the chat, library, stats and dialog views share: a
// framed box around a group, button descriptions, buttons placed from the
// right, and one-line cut texts with their whole text as hover text.
//
//   views::FrameLook look{p.surface, p.hairline, 6, {16, 16, 16, 16}};
//   views::framed_box(look, width, [&](float inner) { theme::label(...); });
//   views::place_right(right, theme::app_button_width(ok));
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <string_view>

#include "app/theme/fonts.h"
#include "app/widgets/buttons.h"
#include "app/widgets/interaction.h"

namespace brindlemark::views {

// Fill, stroke (0: none), corner radius and inner margins (left, right,
// top, bottom) of a framed box.
struct FrameLook {
  ImU32 fill = 0;
  ImU32 stroke = 0;
  float rounding = 6;
  ImVec4 margin{16, 16, 16, 16};
};

// Starts a framed box `width` wide at the cursor; the content area is the
// width minus the margins. end_box paints the frame behind what was drawn
// and places the whole box in the layout.
struct BoxState {
  ImDrawListSplitter splitter;
  ImVec2 start;
  float width = 0;
  FrameLook look;
  float work_max = 0, region_max = 0;
};
void begin_box(BoxState& s, const FrameLook& look, float width);
ImRect end_box(BoxState& s);
template <class F>
ImRect framed_box(const FrameLook& look, float width, F&& body) {
  BoxState s;
  begin_box(s, look, width);
  body(width - look.margin.x - look.margin.y);
  return end_box(s);
}

// A button description: label, kind, size and least width.
theme::AppButton make_button(std::string label, theme::ButtonKind kind, bool small = false, float min_width = 0);
// An app button enabled or not, with an optional hover text (shown also
// while disabled).
theme::Response button(theme::AppButton b, bool enabled, const char* hover = nullptr);

// One line of text cut with "…" to max_width, placed in the layout; the whole
// text shows as hover text when cut. Returns the placed rectangle.
ImRect cut_text(std::string_view text, const theme::FontSpec& font, ImU32 color, float max_width);

// Places the next item so that its right edge lands on `right` (window
// coordinates as for SetCursorPosX) on the current line.
void place_right(float right, float width);

// A 12-point label in the weak text colour, wrapped at the available width.
void weak_note(std::string text);

// A full-width strip 1 high with a line in `color` across its middle.
void divider(ImU32 color);

// A cheap mark of a text for caches that keep what was made of it: its size
// and its first and last 256 bytes (a text that grows or is replaced
// changes it; an edit in the middle that keeps the size may not).
size_t quick_hash(std::string_view text);

// Raises a window above the others in drawing order.
void raise_window(ImGuiWindow* window);

}  // namespace brindlemark::views
