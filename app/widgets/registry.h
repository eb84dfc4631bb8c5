// What the widgets drew in a frame: label, role, rectangle, enabled state
// and hover text of each, for the GUI test harness to find and click widgets
// by their label (the toolkit has no accessibility tree).
//
// In the program nobody installs a registry and note() costs one branch.
//
// Widgets also ask the run loop for a repaint here when something must
// change without an input event (a hover text's delay ending, a spinner
// turning); the frame update passes the request on to the window.
//
//   widgets::WidgetRegistry reg;
//   widgets::install_registry(&reg);   // the test harness does this
//   ... draw a frame ...
//   const auto* ok = reg.find("Save");
//   widgets::request_repaint_after(0.05);  // a spinner: draw again soon
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::widgets {

enum class Role : uint8_t { Label, Button, RadioButton, ListItem, TextField, Link, MenuItem, ComboBox, Other };

struct WidgetRecord {
  Role role = Role::Other;
  std::string label;
  ImRect rect;
  ImGuiID id = 0;
  bool selected = false;
  bool enabled = true;
  std::string tooltip;  // the hover text given to the widget, if any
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

// Gives the hover text to the widget with this id noted last in the frame
// (id 0: the last widget noted).
void note_tooltip_slow(ImGuiID id, std::string_view text);
inline void note_tooltip(ImGuiID id, std::string_view text) {
  if (g_registry) [[unlikely]]
    note_tooltip_slow(id, text);
}

// The earliest repaint asked for since the last take, in seconds from now
// (infinity: none). GUI thread only.
inline double g_repaint_after = INFINITY;
inline void request_repaint_after(double seconds) {
  if (seconds < g_repaint_after) g_repaint_after = seconds < 0 ? 0 : seconds;
}
inline double take_repaint_request() {
  double s = g_repaint_after;
  g_repaint_after = INFINITY;
  return s;
}

}  // namespace brindlemark::widgets
