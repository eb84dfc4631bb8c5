/*
 * Lays out, hit-tests and paints a button in one immediate-mode call, keeping no state of its own
 * between frames. The measured label sets the size, the layout space is taken, and the interaction
 * result then picks the palette colours to paint with. The width can also be asked for beforehand,
 * from the same font choice and paddings.
 */
#include "app/widgets/buttons.h"

#include <algorithm>

#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/registry.h"

namespace brindlemark::theme {

ButtonColors button_colors(ButtonKind kind, bool hovered, bool pressed, const Palette& p) {
  switch (kind) {
    case ButtonKind::Primary:
      return {pressed ? p.accent_pressed : hovered ? p.accent_hover : p.accent, p.on_accent, 0};
    case ButtonKind::Secondary:
      return {pressed ? p.pressed : hovered ? p.hover : p.surface, p.text, p.border};
    case ButtonKind::Quiet:
      // The label follows hover alone, so a press dragged off the button keeps the pressed fill
      // under a muted label.
      return {pressed ? p.pressed : hovered ? p.hover : 0u, hovered ? p.text : p.text_muted, 0};
    case ButtonKind::Danger:
      return {pressed || hovered ? p.danger_hover : p.danger, p.on_danger, 0};
  }
  return {};
}

namespace {

FontSpec button_font(const AppButton& b) { return {b.small ? 13.0f : 14.0f, Family::Medium}; }

}  // namespace

float app_button_width(const AppButton& b) {
  // A small button with a dot and a 40 px label needs 40 + 16 + 20 = 76; a min_width of 90 would
  // win.
  const float content = text_width(b.label, button_font(b)) + (b.dot ? 16 : 0);
  return std::max(content + (b.small ? 20 : 28), b.min_width);
}

Response app_button(AppButton b) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  const FontSpec font = button_font(b);
  const float padding = b.small ? 20 : 28;
  const float height = b.small ? 28 : 32;

  Galley label = layout_text({{b.label, font}}, LayoutOptions{});
  const float content = label.size.x + (b.dot ? 16 : 0);
  // Must match app_button_width, or callers that place buttons by that width misalign them.
  const float width = std::max(content + padding, b.min_width);
  // Every colour below goes through col(), so the disabled alpha fades them.
  ImGui::BeginDisabled(!b.enabled);

  // Seeded so that an empty label still has an id of its own.
  const ImGuiID id = ImHashStr(b.label.c_str(), 0, window->GetID("app-button"));
  ImRect bb = allocate(ImVec2(width, height));
  Response r = interact(id, bb);
  widgets::note(widgets::Role::Button, b.label, bb, id);
  // Comes after the layout, focus and registry steps, so a button scrolled out of view still
  // counts in all three.
  if (!ImGui::IsRectVisible(bb.Min, bb.Max)) {
    ImGui::EndDisabled();
    return r;
  }

  const Palette& p = current_palette();
  ButtonColors c = button_colors(b.kind, r.hovered, r.pressed, p);
  ImDrawList* dl = window->DrawList;
  if (c.fill) dl->AddRectFilled(bb.Min, bb.Max, col(c.fill), 4.0f);
  if (c.outline) stroke_inside(dl, bb, col(c.outline), 4.0f, 1.0f);

  // Centring the content without its padding splits any min_width surplus evenly: width 100 with
  // content 56 starts 22 px in.
  const float start = bb.GetCenter().x - content * 0.5f;
  const float cy = bb.GetCenter().y;
  float text_x = start;
  if (b.dot) {
    dl->AddCircleFilled(ImVec2(start + 4, cy), 4.0f, col(c.label));
    text_x = start + 16;
  }
  paint_galley(dl, ImVec2(text_x, cy - label.size.y * 0.5f), label, c.label);
  ImGui::EndDisabled();
  // Unfaded on a control switched off under the ring: the keys are there.
  if (r.focused) focus_ring(dl, bb, 2, 6);
  return r;
}

}  // namespace brindlemark::theme
