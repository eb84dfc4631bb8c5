// The native window: a borderless GLFW window with an OpenGL 3 context and
// Dear ImGui on top, and the run loop that calls the application once per
// frame.
//
// The loop sleeps until an input event arrives or the nearest requested
// repaint time is reached; any thread may wake it with request_repaint(),
// drawn at most 30 times a second however often it is called. After a
// frame it keeps drawing while the toolkit is still finishing what the
// frame began (a pop-up or hover text measuring itself, a focus request
// landing, a backdrop fading in), then sleeps again. Only llvmpipe's
// thread count is set (2), unless the user set LP_NUM_THREADS. While the
// window is iconified or unmapped nothing is drawn: the loop wakes only for
// what the application asked for (Application::hidden_update), and the
// first frame after a restore is drawn at once.
// The window follows the display's scale (display_scale.h): it opens at
// its logical sizes times the scale, within the screen's work area, the
// toolkit works in logical pixels, and a change of the scale while it runs
// keeps the logical size. With window=debug logging the loop writes "idle
// after frame N" each time it goes to sleep with nothing left to draw.
// SIGINT and SIGTERM close the window like the close button. A close of
// any kind first takes the window off the screen, then draws frames behind
// it, without waiting, until every key still queued, and every event still
// on the display connection, has reached the widgets; a close the
// application refuses brings the window back (from iconified too) unless
// the application keeps it hidden.
//
//   WindowOptions opts{.title = "Brindlemark"};
//   auto status = run_native("Brindlemark", opts, [](CreationContext& cc) {
//     return std::make_unique<MyApp>(cc);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

struct ImFontAtlas;

namespace brindlemark {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // empty: no icon
};

struct WindowOptions {
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 600;
  bool decorated = false;
  bool resizable = true;
  WindowIcon icon;
};

// An RGBA read-back of the rendered frame, top row first.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

enum class ResizeDirection { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// What the application may ask of its window. Only the repaint request is
// safe from other threads; everything else belongs to the GUI thread.
class Viewport {
 public:
  virtual ~Viewport() = default;
  virtual void request_repaint_after(double seconds) = 0;
  virtual void close() = 0;
  // Delivered to the application in a later frame (take_screenshot).
  virtual void request_screenshot() = 0;
  virtual bool take_screenshot(Screenshot& out) = 0;
  virtual void begin_move() = 0;
  virtual void begin_resize(ResizeDirection dir) = 0;
  virtual void minimize() = 0;
  // Takes the window off the screen, or puts it back; the loop and its
  // frames go on either way.
  virtual void set_hidden(bool hidden) = 0;
  virtual void toggle_maximized() = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual std::vector<std::string> take_dropped_files() = 0;
};

// Thread-safe: wakes the run loop for a new frame as soon as possible.
void request_repaint();

// What asks the window to close: the window system or its close button, or
// SIGINT/SIGTERM.
enum class CloseCause : uint8_t { Window, Signal };

class Application {
 public:
  virtual ~Application() = default;
  // Asked before the window closes; false keeps it open (the application
  // then closes it later through Viewport::close, which asks again).
  virtual bool close_requested(CloseCause) { return true; }
  // Runs before each frame begins, outside any frame: the one place where
  // the font atlas may be replaced.
  virtual void before_frame() {}
  virtual void frame_update(Viewport& viewport) = 0;
  // Runs instead of a frame while nobody can see the window (iconified or
  // unmapped): the work that must go on without drawing (a recording, job
  // results), outside any frame. Its repaint requests wake it again.
  virtual void hidden_update(Viewport&) {}
  // The window went off the screen for a close that still takes its last
  // keys and writes (true), or came back because the close was refused.
  virtual void finishing_hidden(bool) {}
};

// The window's scale: the screen's pixels one logical pixel takes (the
// display's scale, see display_scale.h); 1 while no window is open. The
// toolkit works in logical pixels: its display size, the pointer and every
// size the application draws with; the frame is drawn at the scale. Window
// thread only.
float display_scale();

// The window's sizes in the screen's pixels for a scale and a work area
// (the screen less its panels; 0 when unknown): the options' logical
// sizes at the scale, none larger than the work area.
struct ScaledSizes {
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool operator==(const ScaledSizes&) const = default;
};
ScaledSizes scaled_sizes(int width, int height, int min_width, int min_height, float scale, int area_width,
                         int area_height);

// Puts `atlas` (made with IM_NEW) in place of the context's font atlas and
// uploads its texture; the old atlas is freed. Only between frames, on the
// window's thread, with a window open.
void replace_font_atlas(ImFontAtlas* atlas);

struct CreationContext {
  Viewport& viewport;
};

using AppCreator = std::function<std::unique_ptr<Application>(CreationContext&)>;

// Starts loading the graphics driver on a thread, to overlap with whatever
// the program does before run_native; run_native ends it. Optional; when
// called, first, before the program starts any thread: it also blocks
// SIGINT and SIGTERM in the calling thread for run_native's waiter.
void begin_window_warm_up();

// A lost connection to the display ends the process at once with status 1.
// Xlib's own handler calls exit(), which runs the static destructors while
// the other threads still work (the warm-up on its own connection, a
// recording) and corrupts the heap under them. begin_window_warm_up calls it.
void end_process_on_display_loss();

// Opens the window and runs until it closes. The error is the toolkit's
// description (no display, no OpenGL 3 context, ...).
Result<void, std::string> run_native(const std::string& app_name, const WindowOptions& options,
                                     const AppCreator& creator);

}  // namespace brindlemark
