// What the widgets drew in a frame: label, role and rectangle of each, for
// the GUI test harness to find and click widgets by their label (the
// toolkit has no accessibility tree).
//
// In the program nobody installs a registry and note() costs one branch.
//
//   widgets::WidgetRegistry reg;
//   widgets::install_registry(&reg);   // the test harness does this
//   ... draw a frame ...
//   const auto* ok = reg.find("Save");
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::widgets {

enum class Role : uint8_t { Label, Button, RadioButton, ListItem, TextField, Link, MenuItem, Other };

struct WidgetRecord {
  Role role = Role::Other;
  std::string label;
  ImRect rect;
  ImGuiID id = 0;
  bool selected = false;
};

struct WidgetRegistry {
  std::vector<WidgetRecord> records;
  // The first widget with this label (and role, when given) in the frame.
  const WidgetRecord* find(std::string_view label) const;
  const WidgetRecord* find(std::string_view label, Role role) const;
  std::vector<const WidgetRecord*> all(Role role) const;
};

inline WidgetRegistry* g_registry = nullptr;

inline void install_registry(WidgetRegistry* registry) { g_registry = registry; }

void note_slow(Role role, std::string_view label, const ImRect& rect, ImGuiID id, bool selected);

inline void note(Role role, std::string_view label, const ImRect& rect, ImGuiID id = 0, bool selected = false) {
  if (g_registry) [[unlikely]]
    note_slow(role, label, rect, id, selected);
}

}  // namespace brindlemark::widgets
