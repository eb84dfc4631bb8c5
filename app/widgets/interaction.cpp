#include "app/widgets/interaction.h"

#include "app/theme/style.h"
#include "app/widgets/focus_walk.h"

namespace brindlemark::theme {

bool keyboard_focused(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  return id != 0 && g.NavId == id && !g.NavDisableHighlight;
}

Response interact(ImGuiID id, const ImRect& bb) {
  Response r;
  r.id = id;
  r.rect = bb;
  const bool added = ImGui::ItemAdd(bb, id);
  // Also out of view: Tab scrolls to it.
  note_focus_stop(id, bb);
  if (!added) return r;
  bool hovered = false, held = false;
  r.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  r.hovered = hovered;
  r.pressed = held;
  r.focused = keyboard_focused(id);
  return r;
}

ImRect allocate(ImVec2 size) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImRect bb(w->DC.CursorPos, ImVec2(w->DC.CursorPos.x + size.x, w->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size);
  return bb;
}

void stroke_outside(ImDrawList* dl, const ImRect& r, ImU32 col, float rounding, float t) {
  float h = t * 0.5f;
  dl->AddRect(ImVec2(r.Min.x - h, r.Min.y - h), ImVec2(r.Max.x + h, r.Max.y + h), col, rounding + h, 0, t);
}

void stroke_inside(ImDrawList* dl, const ImRect& r, ImU32 col, float rounding, float t, ImDrawFlags flags) {
  float h = t * 0.5f;
  dl->AddRect(ImVec2(r.Min.x + h, r.Min.y + h), ImVec2(r.Max.x - h, r.Max.y - h), col, ImMax(0.0f, rounding - h), flags,
              t);
}

void focus_ring(ImDrawList* dl, const ImRect& r, float grow, float rounding) {
  ImRect g(r.Min.x - grow, r.Min.y - grow, r.Max.x + grow, r.Max.y + grow);
  stroke_outside(dl, g, col(current_palette().accent), rounding, 2.0f);
}

void ring_last_item(float grow, float rounding) {
  ImGuiContext& g = *GImGui;
  note_last_item_focus_stop();
  if (!keyboard_focused(g.LastItemData.ID)) return;
  focus_ring(ImGui::GetWindowDrawList(), g.LastItemData.Rect, grow, rounding);
}

void keep_focus_off_areas() {
  ImGuiContext& g = *GImGui;
  if (g.NavId == 0) return;
  // A text field of several lines is an area too, under the field's id.
  if (known_focus_stop(g.NavId)) return;
  for (const ImGuiWindow* w : g.Windows)
    if ((w->Flags & ImGuiWindowFlags_ChildWindow) && w->ChildId == g.NavId) {
      g.NavId = g.NavFocusScopeId = 0;
      g.NavDisableHighlight = true;
      return;
    }
}

void keep_text_on_escape(const char* label) {
  const ImGuiID id = ImGui::GetID(label);
  // Before the field runs, so that it never sees the key while it edits.
  if (ImGui::GetActiveID() == id && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
    ImGui::ClearActiveID();
}

}  // namespace brindlemark::theme
