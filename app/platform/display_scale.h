// The display's scale: how many of the screen's pixels one logical pixel of
// the window takes. The window's sizes, its layout and its text sizes are
// logical; the window is made, drawn and its fonts rasterised at the
// scale, so that text is as sharp at 192 dpi as at 96.
//
// On X11 the scale is the Xft.dpi resource over 96, the rule the desktop
// toolkits and GLFW's content scale follow (1 without the resource). The
// desktop toolkits' own override, GDK_SCALE, wins when it holds a whole
// number. A change of the resources while the program runs (xrdb, a
// desktop's settings daemon) is seen by a watcher on a connection of its
// own, since the window system library reads them only once.
//
//   ScaleWatcher watcher;
//   watcher.start([] { request_repaint(); });   // from its thread
//   float s = watcher.scale();                  // any thread
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/thread.h"

namespace brindlemark {

// GDK_SCALE's value when it is a whole number from 1 to 8, else nothing.
std::optional<float> scale_override(const char* gdk_scale);

// A scale kept within what the window can be drawn at (0.5 to 4); 1 for
// anything that is not a finite positive number.
float usable_scale(float scale);

// The scale an X resource string gives (Xft.dpi / 96), read the way GLFW
// reads it; 1 without an Xft.dpi or without Xlib.
float scale_of_resources(const std::string& resources);

// The display's resources (the RESOURCE_MANAGER property of its first
// screen's root window) as they are now, on a connection of its own;
// empty when there are none or no display.
std::string read_display_resources();

// The scale the window will open at, known before it exists (for fonts
// rasterised while the window is being made): the override, else the
// display's resources.
float predicted_display_scale();

// Follows the display's resources on a thread of its own and tells of each
// change of the scale they give.
class ScaleWatcher {
 public:
  ScaleWatcher() = default;
  ~ScaleWatcher();
  ScaleWatcher(const ScaleWatcher&) = delete;
  ScaleWatcher& operator=(const ScaleWatcher&) = delete;

  // `changed` runs on the watcher's thread after the scale changed. False
  // when there is no display or no Xlib to watch with.
  bool start(std::function<void()> changed);
  // The latest scale the resources gave; 0 until the watcher has read them.
  float scale() const { return scale_.load(); }

 private:
  void run(void* display);
  std::atomic<float> scale_{0.0f};
  std::function<void()> changed_;
  int stop_fd_[2] = {-1, -1};
  Thread thread_;
};

}  // namespace brindlemark
