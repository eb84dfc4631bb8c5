#include "app/widgets/interaction.h"

#include <algorithm>
#include <cmath>

#include "app/theme/style.h"
#include "app/widgets/focus_walk.h"
#include "app/widgets/registry.h"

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
  // A control at the edge of its area (a panel's first row, a list as wide
  // as its panel) would lose part of its ring to the area's clipping. While
  // the control itself is wholly in view, its ring may reach over the
  // area's edge, within the panel; a control scrolled partly out of view
  // keeps the clipping, so that no ring is drawn over what stands beside
  // the area.
  const ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImRect clip(dl->GetClipRectMin(), dl->GetClipRectMax());
  const bool spill = w && dl == w->DrawList && clip.Contains(r);
  if (spill) {
    ImRect wide(ImMin(clip.Min, ImVec2(g.Min.x - 2, g.Min.y - 2)), ImMax(clip.Max, ImVec2(g.Max.x + 2, g.Max.y + 2)));
    wide.ClipWithFull(w->RootWindow->Rect());
    dl->PushClipRect(wide.Min, wide.Max, false);
  }
  stroke_outside(dl, g, col(current_palette().accent), rounding, 2.0f);
  if (spill) dl->PopClipRect();
}

void text_focus_ring(ImDrawList* dl, const ImRect& text_box) {
  focus_ring(dl, ImRect(text_box.Min.x - 3, text_box.Min.y - 2, text_box.Max.x + 3, text_box.Max.y + 2), 2, 4);
}

void ring_last_item(float grow, float rounding) {
  ImGuiContext& g = *GImGui;
  note_last_item_focus_stop();
  if (!keyboard_focused(g.LastItemData.ID)) return;
  focus_ring(ImGui::GetWindowDrawList(), g.LastItemData.Rect, grow, rounding);
}

bool scroll_with_keys(ImGuiID id, ImGuiWindow* pane) {
  ImGuiContext& g = *GImGui;
  if (!pane || id == 0 || g.NavId != id || g.ActiveId != 0) return false;
  const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); };
  const float line = std::floor(ImGui::GetFontSize() * 1.5f);
  const float page = std::max(line, pane->InnerRect.GetHeight() - line);
  float y = pane->Scroll.y;
  bool keyed = true;
  if (pressed(ImGuiKey_UpArrow))
    y -= line;
  else if (pressed(ImGuiKey_DownArrow))
    y += line;
  else if (pressed(ImGuiKey_PageUp))
    y -= page;
  else if (pressed(ImGuiKey_PageDown))
    y += page;
  else if (pressed(ImGuiKey_Home))
    y = 0;
  else if (pressed(ImGuiKey_End))
    y = pane->ScrollMax.y;
  else
    keyed = false;
  if (!keyed) return false;
  if (g.NavMoveSubmitted && !(g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) ImGui::NavMoveRequestCancel();
  ImGui::SetScrollY(pane, std::clamp(y, 0.0f, pane->ScrollMax.y));
  // A key shows where the focus is.
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
  return true;
}

namespace {
ImGuiID pane_stop_id(ImGuiWindow* w) { return w->GetID("##pane-keys"); }
}  // namespace

bool scroll_pane_stop(std::string_view label) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID id = pane_stop_id(w);
  // Nothing to scroll, nothing for the keys.
  if (w->ScrollMax.y <= 0) return false;
  const ImRect view = w->InnerRect;
  // An item over the visible area, outside the layout (no size taken): the
  // content is laid out over it as if it were not there.
  ImGui::ItemAdd(view, id);
  note_focus_stop(id, view);
  // What the ring frames: the whole pane, its ring outside it.
  widgets::note(widgets::Role::Other, label, w->Rect(), id);
  return scroll_with_keys(id, w);
}

void scroll_pane_ring() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!keyboard_focused(pane_stop_id(w))) return;
  // Around the pane, never over its text (the first digit of a timestamp
  // stands at its very edge): drawn a few pixels out by the area that holds
  // the pane, which the pane covers only inside its own edges.
  ImGuiWindow* outer = w->ParentWindow ? w->ParentWindow : w;
  const ImRect room = outer->RootWindow->Rect();
  outer->DrawList->PushClipRect(room.Min, room.Max, false);
  focus_ring(outer->DrawList, w->Rect(), 5, 6);
  outer->DrawList->PopClipRect();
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
  if (ImGui::GetActiveID() == id && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    ImGui::ClearActiveID();
    // The field keeps the focus, with the ring, however it was entered: a
    // click leaves no ring of its own.
    ImGuiContext& g = *GImGui;
    if (g.NavId != id) ImGui::SetFocusID(id, ImGui::GetCurrentWindow());
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    g.NavInputSource = ImGuiInputSource_Keyboard;
  }
}

}  // namespace brindlemark::theme
