// The steps of App::frame_update that tests drive one at a time.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

#include "app/platform/window.h"

namespace brindlemark {

class App;

// Which of the eight Ctrl shortcuts were pressed in this frame.
struct ShortcutPresses {
  bool record = false, open_file = false, summary = false, ask = false, search = false, notes = false,
       transcript = false, settings = false;
};

// Takes the shortcut presses out of the frame's input (after NewFrame), so
// no widget sees them, whether or not their actions apply.
ShortcutPresses take_shortcuts();
// Runs their actions in table order; later rows win.
void apply_shortcuts(App& app, const ShortcutPresses& keys);
void handle_dropped_files(App& app, const std::vector<std::string>& dropped);
// Feeds the demo meter blocks due since the Me side last got samples.
void feed_demo_meters(App& app);
// The resize zone under a point of the window's rectangle, if any.
std::optional<ResizeDirection> resize_zone(ImVec2 point, ImVec2 min, ImVec2 max);

}  // namespace brindlemark
