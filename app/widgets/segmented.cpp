/*
 * Draws joined segments as separate interactive items inside one allocated rectangle and reports a
 * click on a segment that is not current. segment_look picks the colours and paint_segment applies
 * them, so other joined controls can share both. Nothing here stores the choice; the caller passes
 * it in again on each call.
 */
#include "app/widgets/segmented.h"

#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"

namespace brindlemark::theme {

SegmentLook segment_look(bool selected, bool pressed, bool hovered, const Palette& p) {
  if (selected) return {p.accent_soft, p.accent};
  if (pressed) return {p.pressed, p.text};
  if (hovered) return {p.hover, p.text};
  return {0, p.text_muted};
}

void paint_segment(ImDrawList* dl, const ImRect& S, int i, int n, ImU32 fill, const Palette& p) {
  ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
  // A lone segment is tested first, because as index 0 it would otherwise get rounded corners on
  // the left only.
  if (n == 1)
    corners = ImDrawFlags_RoundCornersAll;
  else if (i == 0)
    corners = ImDrawFlags_RoundCornersLeft;
  else if (i == n - 1)
    corners = ImDrawFlags_RoundCornersRight;
  // The 1-px inset leaves room for the outline and for the dividing line at the segment's left
  // edge.
  if (fill)
    dl->AddRectFilled(ImVec2(S.Min.x + 1, S.Min.y + 1), ImVec2(S.Max.x - 1, S.Max.y - 1), col(fill), 3.0f, corners);
  if (i > 0) dl->AddRectFilled(ImVec2(S.Min.x, S.Min.y + 1), ImVec2(S.Min.x + 1, S.Max.y - 1), col(p.border));
}

float segmented_width(std::span<const std::string> labels) {
  float total = 0;
  // Font and 24-px padding must match segmented_indices, or a control placed by this width would
  // not fit its place.
  for (const auto& l : labels) total += text_width(l, {13, Family::Medium}) + 24;
  return total;
}

int segmented_indices(int current, std::span<const std::string> labels) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems || labels.empty()) return -1;
  const Palette& p = current_palette();
  const FontSpec font{13, Family::Medium};
  std::vector<Galley> galleys;
  float total = 0;
  for (const auto& l : labels) {
    galleys.push_back(layout_text({{l, font}}, LayoutOptions{}));
    total += galleys.back().size.x + 24;
  }
  ImRect control = allocate(ImVec2(total, 28));
  // Id 0 registers the whole control as an item without making it a focus stop; the segments are
  // the stops.
  ImGui::ItemAdd(control, 0);
  ImDrawList* dl = window->DrawList;
  int clicked = -1;
  float x = control.Min.x;
  const int n = int(labels.size());
  ImGui::PushID("segment");
  for (int i = 0; i < n; ++i) {
    const float w = galleys[size_t(i)].size.x + 24;
    ImRect S(x, control.Min.y, x + w, control.Max.y);
    x += w;
    // Ids come from the label text, so labels must differ within a control, and two controls
    // sharing a label need different ID scopes from the caller.
    const ImGuiID id = window->GetID(labels[size_t(i)].c_str());
    Response r = interact(id, S);
    const bool is_current = i == current;
    widgets::note(widgets::Role::RadioButton, labels[size_t(i)], S, id, is_current);
    if (r.clicked && !is_current) clicked = i;

    const SegmentLook look = segment_look(is_current, r.pressed, r.hovered, p);
    paint_segment(dl, S, i, n, look.fill, p);
    const ImU32 text = look.text;
    const Galley& g = galleys[size_t(i)];
    paint_galley(dl, ImVec2(S.GetCenter().x - g.size.x * 0.5f, S.GetCenter().y - g.size.y * 0.5f), g, text);
    if (r.focused) focus_ring(dl, S, 2, 6);
  }
  ImGui::PopID();
  stroke_inside(dl, control, col(p.border), 4.0f, 1.0f);
  return clicked;
}

}  // namespace brindlemark::theme
