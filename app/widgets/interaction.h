// What a widget reports for one frame, and the small pieces every widget
// of the window shares: interaction, focus rings and strokes drawn inside or
// outside a shape.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>

#include "app/widgets/focus_walk.h"

namespace brindlemark::theme {

// Every child area of the window (panels' contents, pages, cards, scroll
// areas) is begun with this: the arrow keys then move straight between the
// controls inside, across the areas' edges, instead of stopping on a whole
// area, which the keyboard would mark with the toolkit's own rectangle
// round nothing a user can press.
inline constexpr ImGuiWindowFlags kFlatNav = ImGuiWindowFlags_NavFlattened;

struct Response {
  ImGuiID id = 0;
  ImRect rect;
  bool clicked = false;  // released over the widget (or activated by key)
  bool hovered = false;
  bool pressed = false;  // held down since the press that began on it
  bool focused = false;  // keyboard focus
};

// Adds an interactive item over bb (already placed in the layout).
Response interact(ImGuiID id, const ImRect& bb);
// Places a rectangle of the given size in the layout without interaction.
ImRect allocate(ImVec2 size);
bool keyboard_focused(ImGuiID id);

// A stroke of thickness t lying entirely outside / inside the rectangle.
void stroke_outside(ImDrawList* dl, const ImRect& r, ImU32 col, float rounding, float t);
void stroke_inside(ImDrawList* dl, const ImRect& r, ImU32 col, float rounding, float t, ImDrawFlags flags = 0);
// The focus ring: 2 px of `accent` outside r grown by `grow`.
void focus_ring(ImDrawList* dl, const ImRect& r, float grow, float rounding);
// The ring round a stop that is only text (a link, a title, a bar's
// label): its glyphs reach the box's sides, so the ring stands off them.
void text_focus_ring(ImDrawList* dl, const ImRect& text_box);
// The focus ring round the last item of the current window while it has
// keyboard focus: for the toolkit's own widgets (fields, combos, check
// boxes, menu entries), whose highlight of their own is switched off so
// that every control shows focus the same way.
void ring_last_item(float grow = 2, float rounding = 6);

// A pane of text to read that scrolls (a transcript, a conversation's
// turns, a document): with the keyboard focus on `id`, Up/Down scroll
// `pane` a line, PageUp/PageDown a page, Home/End to the start and the end,
// instead of the toolkit's moves, which would take the focus out of it.
// True when a key scrolled it (a pane that follows its end lets go then).
bool scroll_with_keys(ImGuiID id, ImGuiWindow* pane);
// The same for the current child window as a whole: one focus stop over
// its visible area, called before its content; `scroll_pane_ring` draws
// the ring inside its edge (where nothing clips it), after the content.
//
//   ImGui::BeginChild("transcript", size);
//   const bool keyed = theme::scroll_pane_stop("Transcript");
//   ... lines ...
//   theme::scroll_pane_ring();
//   ImGui::EndChild();
bool scroll_pane_stop(std::string_view label);
void scroll_pane_ring();

// Keeps the keyboard focus off whole areas: leaving a child area with
// Escape puts the toolkit's focus on the area itself, which shows nothing
// (or a rectangle round the whole panel); the focus is let go instead, and
// the next arrow key starts again from the first control. Once a frame,
// before anything is drawn.
void keep_focus_off_areas();

// Called just before a toolkit text field (or a number field that can be
// typed into) with the field's label. Escape then lets go of the field and
// keeps what was typed: the toolkit's own Escape puts back the text the
// field held when it was entered and reports that as an edit, which the
// caller would save over what the user wrote.
void keep_text_on_escape(const char* label);

}  // namespace brindlemark::theme
