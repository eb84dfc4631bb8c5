/*
 * Stores one record per noted widget in drawing order and answers lookups by exact label, role or
 * id. The slow functions use g_registry unchecked, relying on the inline wrappers to test it
 * first.
 */
#include "app/widgets/registry.h"

namespace brindlemark::widgets {

void note_slow(Role role, std::string_view label, const ImRect& rect, ImGuiID id, bool selected) {
  // Clipped parts of a widget cannot be clicked: record what is visible.
  ImRect r = rect;
  if (ImGuiWindow* w = ImGui::GetCurrentWindow()) r.ClipWith(w->ClipRect);
  const bool enabled = !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled);
  g_registry->records.push_back({role, std::string(label), r, id, selected, enabled, {}});
}

void note_tooltip_slow(ImGuiID id, std::string_view text) {
  auto& records = g_registry->records;
  // Searches backwards so that the newest record with the id wins; id 0 matches the last record at
  // once, and an unknown id drops the text.
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (id == 0 || it->id == id) {
      it->tooltip = std::string(text);
      return;
    }
}

// The pointer refers into records, so noting another widget can invalidate it.
const WidgetRecord* WidgetRegistry::find(std::string_view label) const {
  for (const auto& r : records)
    if (r.label == label) return &r;
  return nullptr;
}

const WidgetRecord* WidgetRegistry::find(std::string_view label, Role role) const {
  for (const auto& r : records)
    if (r.label == label && r.role == role) return &r;
  return nullptr;
}

std::vector<const WidgetRecord*> WidgetRegistry::all(Role role) const {
  std::vector<const WidgetRecord*> out;
  for (const auto& r : records)
    if (r.role == role) out.push_back(&r);
  return out;
}

}  // namespace brindlemark::widgets
