// What a widget reports for one frame, and the small pieces every widget
// of the window shares: interaction, focus rings and strokes drawn inside or
// outside a shape.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

namespace brindlemark::theme {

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

}  // namespace brindlemark::theme
