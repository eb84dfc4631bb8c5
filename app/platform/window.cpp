#include "app/platform/window.h"

// X's own headers define names like None that the code below uses.
#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/platform/display_scale.h"
#include "app/platform/input_queue.h"
#include "app/platform/window_manager_hint.h"
#include "app/platform/xlib.h"
#include "base/log.h"
#include "base/shared_library.h"
#include "base/thread.h"

namespace brindlemark {

namespace {

std::atomic<bool> g_loop_running{false};
std::atomic<bool> g_close_signal{false};
// Set by request_repaint(): tells the loop's wake-up from another thread
// apart from the window system's own events.
std::atomic<bool> g_repaint_posted{false};
// The open window's scale (display_scale()).
float g_scale = 1.0f;
std::mutex g_error_mu;
std::string g_last_error;
// Set while a failure has a fallback: the error is then only a debug line.
bool g_errors_expected = false;

void on_glfw_error(int code, const char* text) {
  std::lock_guard lock(g_error_mu);
  g_last_error = text ? text : ("GLFW error " + std::to_string(code));
  if (g_errors_expected)
    log::get("window")->debug("GLFW: {}", g_last_error);
  else
    log::get("window")->error("GLFW: {}", g_last_error);
}

void expect_errors(bool expected) {
  std::lock_guard lock(g_error_mu);
  g_errors_expected = expected;
  if (!expected) g_last_error.clear();
}

std::string last_error(const char* fallback) {
  std::lock_guard lock(g_error_mu);
  return g_last_error.empty() ? fallback : g_last_error;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one waiter,
// which may then call into GLFW safely (a signal handler may not).
sigset_t block_close_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void start_signal_waiter() {
  const sigset_t set = block_close_signals();
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      g_close_signal = true;
      if (g_loop_running) glfwPostEmptyEvent();
    }
  }).detach();
}

// The graphics driver, loaded and started on a display of its own while the
// main thread connects to the window system: loading a software renderer
// and its compiler is the largest single cost of a start. The libraries stay
// loaded for the window's own display, which finds them in place; this
// display is let go once the window has its context.
struct EglWarmUpApi {
  BM_FUNCTION_MEMBER(eglGetPlatformDisplay)
  BM_FUNCTION_MEMBER(eglInitialize)
  BM_FUNCTION_MEMBER(eglTerminate)
  void* (*XOpenDisplay)(const char*) = nullptr;
  int (*XCloseDisplay)(void*) = nullptr;
};

class DriverWarmUp {
 public:
  void begin() {
    auto started = spawn_joinable("gl-warm-up", [this] { run(); });
    if (started) thread_ = std::move(*started);
  }
  // Lets the thread give its display up; from the window's thread once the
  // window's context exists, or when the window cannot be made.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void finish() {
    release();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // Nothing to warm without EGL or a display; the window reports why.
    const auto libs = load_table<EglWarmUpApi>({"libEGL.so.1", "libX11.so.6"}, "EGL",
                                               [](const SharedLibraries& libs, EglWarmUpApi& table) -> const char* {
                                                 BM_FIND_FUNCTION(eglGetPlatformDisplay)
                                                 BM_FIND_FUNCTION(eglInitialize)
                                                 BM_FIND_FUNCTION(eglTerminate)
                                                 BM_FIND_FUNCTION(XOpenDisplay)
                                                 BM_FIND_FUNCTION(XCloseDisplay)
                                                 return nullptr;
                                               });
    const EglWarmUpApi* api = libs.get();
    void* x = api ? api->XOpenDisplay(nullptr) : nullptr;
    EGLDisplay display = x ? api->eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr) : EGL_NO_DISPLAY;
    const bool initialised = display != EGL_NO_DISPLAY && api->eglInitialize(display, nullptr, nullptr);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
    }
    if (initialised) api->eglTerminate(display);
    if (x) api->XCloseDisplay(x);
  }

  Thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

DriverWarmUp g_warm_up;

// The toolkit's own X connection and window, where it runs on X11.
struct X11Native {
  void* (*glfwGetX11Display)() = nullptr;
  unsigned long (*glfwGetX11Window)(GLFWwindow*) = nullptr;
};
const X11Native* x11_native() {
  static const auto libs =
      load_table<X11Native>({"libglfw.so.3"}, "X11", [](const SharedLibraries& libs, X11Native& table) -> const char* {
        BM_FIND_FUNCTION(glfwGetX11Display)
        BM_FIND_FUNCTION(glfwGetX11Window)
        return nullptr;
      });
  return libs.get();
}

class GlfwViewport final : public Viewport {
 public:
  explicit GlfwViewport(GLFWwindow* w) : w_(w) {}

  void request_repaint_after(double seconds) override {
    double at = glfwGetTime() + std::max(0.0, seconds);
    next_repaint_ = std::min(next_repaint_, at);
  }
  void close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }
  void request_screenshot() override { screenshot_wanted_ = true; }
  bool take_screenshot(Screenshot& out) override {
    if (!screenshot_ready_) return false;
    out = std::move(screenshot_);
    screenshot_ready_ = false;
    return true;
  }
  void begin_move() override { begin_drag(Drag::Move); }
  void begin_resize(ResizeDirection dir) override {
    dir_ = dir;
    begin_drag(Drag::Resize);
  }
  void minimize() override { glfwIconifyWindow(w_); }
  void set_hidden(bool hidden) override {
    app_hidden_ = hidden;
    if (hidden) {
      glfwHideWindow(w_);
      return;
    }
    close_hidden_ = false;
    bring_back();
  }
  // Off the screen as soon as a close is asked: the keys typed before it
  // and the writes are taken behind it.
  void hide_for_close() {
    if (close_hidden_) return;
    close_hidden_ = true;
    glfwHideWindow(w_);
    // A test reads this line, and so does anyone timing a close.
    log::get("window")->debug("window off the screen for the close, {} inputs still queued", input_.waiting());
  }
  // A close refused: the window comes back, unless the application keeps
  // it hidden while its writes end.
  void end_close_hiding() {
    if (!close_hidden_) return;
    close_hidden_ = false;
    if (!app_hidden_) bring_back();
  }
  // Off the screen for a close (the loop's or the application's).
  bool finishing() const { return close_hidden_ || app_hidden_; }
  void toggle_maximized() override {
    if (glfwGetWindowAttrib(w_, GLFW_MAXIMIZED))
      glfwRestoreWindow(w_);
    else
      glfwMaximizeWindow(w_);
  }
  bool is_maximized() const override { return glfwGetWindowAttrib(w_, GLFW_MAXIMIZED) != 0; }
  bool is_fullscreen() const override { return glfwGetWindowMonitor(w_) != nullptr; }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped_, {}); }

  InputQueue input_;

  void on_drop(int count, const char** paths) {
    for (int i = 0; i < count; ++i) dropped_.emplace_back(paths[i]);
  }

  // Moves or resizes the window while the left button stays down.
  void follow_drag() {
    if (drag_ == Drag::None) return;
    if (glfwGetMouseButton(w_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      drag_ = Drag::None;
      return;
    }
    double cx, cy;
    glfwGetCursorPos(w_, &cx, &cy);
    int wx, wy;
    glfwGetWindowPos(w_, &wx, &wy);
    double sx = wx + cx, sy = wy + cy;
    int dx = int(std::lround(sx - start_cursor_x_)), dy = int(std::lround(sy - start_cursor_y_));
    if (drag_ == Drag::Move) {
      glfwSetWindowPos(w_, start_x_ + dx, start_y_ + dy);
      return;
    }
    int x = start_x_, y = start_y_, w = start_w_, h = start_h_;
    bool n = dir_ == ResizeDirection::North || dir_ == ResizeDirection::NorthEast || dir_ == ResizeDirection::NorthWest;
    bool s = dir_ == ResizeDirection::South || dir_ == ResizeDirection::SouthEast || dir_ == ResizeDirection::SouthWest;
    bool e = dir_ == ResizeDirection::East || dir_ == ResizeDirection::NorthEast || dir_ == ResizeDirection::SouthEast;
    bool wst =
        dir_ == ResizeDirection::West || dir_ == ResizeDirection::NorthWest || dir_ == ResizeDirection::SouthWest;
    if (e) w = std::max(min_w_, start_w_ + dx);
    if (s) h = std::max(min_h_, start_h_ + dy);
    if (wst) {
      w = std::max(min_w_, start_w_ - dx);
      x = start_x_ + start_w_ - w;
    }
    if (n) {
      h = std::max(min_h_, start_h_ - dy);
      y = start_y_ + start_h_ - h;
    }
    glfwSetWindowPos(w_, x, y);
    glfwSetWindowSize(w_, w, h);
  }

  void capture_if_wanted() {
    if (!screenshot_wanted_) return;
    screenshot_wanted_ = false;
    int w, h;
    glfwGetFramebufferSize(w_, &w, &h);
    Screenshot shot{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    std::vector<uint8_t> flipped(shot.rgba.size());
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
    for (int row = 0; row < h; ++row)
      std::copy_n(flipped.data() + size_t(h - 1 - row) * w * 4, size_t(w) * 4, shot.rgba.data() + size_t(row) * w * 4);
    screenshot_ = std::move(shot);
    screenshot_ready_ = true;
    next_repaint_ = 0;  // deliver it in the next frame
  }

  // On the screen and in front: a question it asks is seen, also when the
  // window was iconified or on another workspace.
  void bring_back() {
    const X11Native* native = x11_native();
    void* display = native ? native->glfwGetX11Display() : nullptr;
    if (!display || !show_on_current_workspace(display, native->glfwGetX11Window(w_))) {
      glfwShowWindow(w_);
      if (glfwGetWindowAttrib(w_, GLFW_ICONIFIED)) glfwRestoreWindow(w_);
    }
    glfwFocusWindow(w_);
  }

  double next_repaint_ = 0;  // glfwGetTime() seconds; infinity: nothing asked
  bool damaged_ = false;     // uncovered or resized: the pixels must be drawn again
  bool iconified_ = false;
  int min_w_ = 0, min_h_ = 0;  // in the screen's pixels
  float reported_scale_ = 0;   // the window system's latest content scale; 0: none told

 private:
  enum class Drag { None, Move, Resize };
  void begin_drag(Drag d) {
    // The press that asked for the drag may already be over: a release that
    // arrived while the loop slept would otherwise leave the drag running
    // until the next press, which then moves the window.
    if (glfwGetMouseButton(w_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
    drag_ = d;
    double cx, cy;
    glfwGetCursorPos(w_, &cx, &cy);
    glfwGetWindowPos(w_, &start_x_, &start_y_);
    glfwGetWindowSize(w_, &start_w_, &start_h_);
    start_cursor_x_ = start_x_ + cx;
    start_cursor_y_ = start_y_ + cy;
  }

  GLFWwindow* w_;
  bool app_hidden_ = false, close_hidden_ = false;
  bool screenshot_wanted_ = false;
  bool screenshot_ready_ = false;
  Screenshot screenshot_;
  std::vector<std::string> dropped_;
  Drag drag_ = Drag::None;
  ResizeDirection dir_ = ResizeDirection::SouthEast;
  int start_x_ = 0, start_y_ = 0, start_w_ = 0, start_h_ = 0;
  double start_cursor_x_ = 0, start_cursor_y_ = 0;
};

// Hands queued events to the ImGui back end, whose callbacks are not
// installed on the window: the queue decides when each event is seen.
class BackendSink final : public InputSink {
 public:
  explicit BackendSink(GLFWwindow* w) : w_(w) {}
  void forward(const InputEvent& e) override {
    switch (e.kind) {
      case InputEvent::Kind::Focus:
        ImGui_ImplGlfw_WindowFocusCallback(w_, e.code);
        break;
      case InputEvent::Kind::Enter:
        ImGui_ImplGlfw_CursorEnterCallback(w_, e.code);
        break;
      case InputEvent::Kind::CursorPos:
        break;  // read back from the queue
      case InputEvent::Kind::Button:
        ImGui_ImplGlfw_MouseButtonCallback(w_, e.code, e.action, e.mods);
        break;
      case InputEvent::Kind::Scroll:
        ImGui_ImplGlfw_ScrollCallback(w_, e.x, e.y);
        break;
      case InputEvent::Kind::Key:
        ImGui_ImplGlfw_KeyCallback(w_, e.code, e.scancode, e.action, e.mods);
        break;
      case InputEvent::Kind::Char:
        ImGui_ImplGlfw_CharCallback(w_, unsigned(e.code));
        break;
    }
  }

 private:
  GLFWwindow* w_;
};

InputQueue& input_of(GLFWwindow* w);

void install_input_callbacks(GLFWwindow* window) {
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
    InputEvent e;
    e.kind = InputEvent::Kind::Focus;
    e.code = focused;
    input_of(w).push(e);
  });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
    InputEvent e;
    e.kind = InputEvent::Kind::Enter;
    e.code = entered;
    input_of(w).push(e);
  });
  glfwSetCursorPosCallback(window,
                           [](GLFWwindow* w, double x, double y) { input_of(w).push(InputEvent::cursor(x, y)); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
    input_of(w).push(InputEvent::button(button, action == GLFW_PRESS, mods));
  });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double dx, double dy) {
    InputEvent e;
    e.kind = InputEvent::Kind::Scroll;
    e.x = dx;
    e.y = dy;
    input_of(w).push(e);
  });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    input_of(w).push(InputEvent::key(key, action, scancode, mods));
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned c) {
    InputEvent e;
    e.kind = InputEvent::Kind::Char;
    e.code = int(c);
    input_of(w).push(e);
  });
  glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
  // Not input, but the window's pixels are stale: the loop draws for these
  // and sleeps through every other event of the window system.
  glfwSetWindowRefreshCallback(
      window, [](GLFWwindow* w) { static_cast<GlfwViewport*>(glfwGetWindowUserPointer(w))->damaged_ = true; });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) {
    static_cast<GlfwViewport*>(glfwGetWindowUserPointer(w))->damaged_ = true;
  });
  // Moved to a monitor of another scale, or the scale changed.
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float x, float) {
    auto* viewport = static_cast<GlfwViewport*>(glfwGetWindowUserPointer(w));
    viewport->reported_scale_ = x;
    viewport->damaged_ = true;
  });
  // Restored: drawn at once, whatever was asked while it was iconified.
  glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
    auto* viewport = static_cast<GlfwViewport*>(glfwGetWindowUserPointer(w));
    viewport->iconified_ = iconified != 0;
    if (!iconified) viewport->damaged_ = true;
  });
}

// What the toolkit still has to finish in later frames, read after a frame.
// Many of its changes take more than the frame that starts them: a window
// or pop-up appearing is laid out hidden once to measure itself, a focus
// request is resolved and then activated in the frames after it, a modal's
// backdrop fades in over time, new content and scroll requests take effect
// at the next Begin, and hover and activity move between widgets a frame
// late.
struct ToolkitMarks {
  ImGuiID hovered = 0, active = 0, nav = 0;
  const ImGuiWindow* nav_window = nullptr;
  const ImGuiWindow* hovered_window = nullptr;
  ImGuiID popups = 0;
  uint64_t layout = 0;  // where each window's content ends, its size and scroll
  bool operator==(const ToolkitMarks&) const = default;
};

struct Settling {
  bool unsettled = false;
  bool focus_in_flight = false;  // keys wait until the focus has landed
};

Settling read_settling(ToolkitMarks& last) {
  const ImGuiContext& g = *GImGui;
  Settling s;
  ToolkitMarks now{g.HoveredId, g.ActiveId, g.NavId, g.NavWindow, g.HoveredWindow, 0};
  for (const ImGuiPopupData& p : g.OpenPopupStack) now.popups = now.popups * 31 + p.PopupId + 1;
  // Content that grew or shrank moves the scroll limits (and a list kept at
  // its end) only at the next Begin.
  const auto mix = [&now](float v) { now.layout = (now.layout ^ std::bit_cast<uint32_t>(v)) * 0x100000001b3ull; };
  for (const ImGuiWindow* w : g.Windows) {
    if (!w->Active) continue;
    now.layout = (now.layout ^ w->ID) * 0x100000001b3ull;
    for (float v : {w->DC.CursorMaxPos.x - w->Pos.x, w->DC.CursorMaxPos.y - w->Pos.y, w->Size.x, w->Size.y, w->Scroll.x,
                    w->Scroll.y})
      mix(v);
  }
  s.focus_in_flight = g.NavMoveSubmitted || g.NavMoveForwardToNextFrame || g.NavNextActivateId != 0 ||
                      g.NavActivateId != 0 || g.NavInitRequest;
  // The window switcher's fade-out outlives its target.
  s.unsettled =
      s.focus_in_flight || !(now == last) || g.NavWindowingTarget != nullptr || g.NavWindowingTargetAnim != nullptr;
  last = now;
  const bool modal = ImGui::GetTopMostPopupModal() != nullptr;
  if ((modal && g.DimBgRatio < 1.0f) || (!modal && g.DimBgRatio > 0.0f)) s.unsettled = true;
  for (const ImGuiWindow* w : g.Windows) {
    if (s.unsettled) break;
    if (!w->Active) continue;
    s.unsettled = w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0 ||
                  w->HiddenFramesForRenderOnly > 0 || w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0;
  }
  return s;
}

// The software renderer starts a rasterising thread per processor (up to
// sixteen) and hands each frame to all of them; for this window's flat
// drawing two do the work as fast and the process keeps fewer threads.
// Only llvmpipe reads the variable, so a GPU driver is untouched, and a
// value the user set is kept.
void limit_software_renderer_threads() { setenv("LP_NUM_THREADS", "2", 0); }

// The back end reads the buttons and the cursor from the window system,
// which may already be ahead of the events this frame was given.
void apply_delivered_state(const InputQueue& q) {
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < InputQueue::kButtons; ++i) io.MouseDown[i] = q.button_down(i);
  if (q.pending() && q.has_cursor() && io.MousePos.x > -FLT_MAX)
    io.MousePos = ImVec2(float(q.cursor_x()), float(q.cursor_y()));
}

// The toolkit's keys for programs of many windows, which this one is not:
// Ctrl+Tab opens its window switcher (listing the panels by their internal
// names) and Alt moves the focus to a menu bar there is none of. Both are
// taken away before the toolkit reads the keys of a frame.
void turn_off_window_keys() {
  ImGuiIO& io = ImGui::GetIO();
  const int tab = io.KeyMap[ImGuiKey_Tab];
  if (io.KeyCtrl && tab >= 0 && tab < int(IM_ARRAYSIZE(io.KeysDown))) io.KeysDown[tab] = false;
  // Set by an Alt press, acted on at its release.
  GImGui->NavWindowingToggleLayer = false;
}

InputQueue& input_of(GLFWwindow* w) { return static_cast<GlfwViewport*>(glfwGetWindowUserPointer(w))->input_; }

bool close_asked(GLFWwindow* w) { return g_close_signal || glfwWindowShouldClose(w); }

// A close (the window manager's, the close button, SIGTERM, SIGINT) comes
// with keys typed just before it still queued: the queue hands over about
// one key change a frame, so ending the loop at once would lose the last
// words typed. Once a close is asked for, frames follow each other without
// waiting until the queue is empty and one frame was given nothing new,
// the one in which the fields' last changes have been saved.
class CloseDrain {
 public:
  // True when the loop may end.
  bool done(bool asked, bool input_pending) {
    closing_ = closing_ || asked;
    return closing_ && ((!input_pending && last_delivered_ == 0) || frames_ >= kMaxFrames);
  }
  bool closing() const { return closing_; }
  void frame_drawn(size_t delivered) {
    last_delivered_ = delivered;
    if (closing_) ++frames_;
  }

 private:
  // A queue that never empties (a key held down and repeating) ends anyway.
  static constexpr int kMaxFrames = 600;
  bool closing_ = false;
  size_t last_delivered_ = 0;
  int frames_ = 0;
};

// Reads every event the display server queued for this program before
// now. The window system's poll takes only what has already reached the
// connection; on a busy machine keys typed just before a close may still
// be on their way when the loop looks. A round trip puts all of them ahead
// of its reply, and the poll then hands them to the callbacks.
void read_whole_connection() {
  const X11Native* native = x11_native();
  const XlibApi* x = xlib();
  if (native && x)
    if (void* display = native->glfwGetX11Display()) x->XSync(display, 0);
  glfwPollEvents();
}

struct GlfwSession {
  ~GlfwSession() { glfwTerminate(); }
};

// The work area (the screen less its panels) of the monitor under the
// window's centre, or of the primary monitor before there is a window;
// 0 x 0 when the window system knows none.
void work_area_of(GLFWwindow* window, int& width, int& height) {
  width = height = 0;
  GLFWmonitor* chosen = glfwGetPrimaryMonitor();
  if (window) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    glfwGetWindowPos(window, &wx, &wy);
    glfwGetWindowSize(window, &ww, &wh);
    const int cx = wx + ww / 2, cy = wy + wh / 2;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
      int mx = 0, my = 0, mw = 0, mh = 0;
      glfwGetMonitorWorkarea(monitors[i], &mx, &my, &mw, &mh);
      if (cx >= mx && cx < mx + mw && cy >= my && cy < my + mh) chosen = monitors[i];
    }
  }
  if (!chosen) return;
  int x = 0, y = 0;
  glfwGetMonitorWorkarea(chosen, &x, &y, &width, &height);
}

// The toolkit sees the window in logical pixels: the back end reported its
// size and the pointer in the screen's.
void scale_toolkit_input(float scale) {
  if (scale == 1.0f) return;
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 pixels = io.DisplaySize;
  io.DisplaySize = ImVec2(pixels.x / scale, pixels.y / scale);
  io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
  if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX)
    io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
}

}  // namespace

float display_scale() { return g_scale; }

ScaledSizes scaled_sizes(int width, int height, int min_width, int min_height, float scale, int area_width,
                         int area_height) {
  const auto px = [scale](int logical) { return std::max(1, int(std::lround(float(logical) * scale))); };
  ScaledSizes s{px(width), px(height), px(min_width), px(min_height)};
  if (area_width > 0) {
    s.width = std::min(s.width, area_width);
    s.min_width = std::min(s.min_width, area_width);
  }
  if (area_height > 0) {
    s.height = std::min(s.height, area_height);
    s.min_height = std::min(s.min_height, area_height);
  }
  return s;
}

void request_repaint() {
  if (!g_loop_running) return;
  g_repaint_posted = true;
  glfwPostEmptyEvent();
}

void end_process_on_display_loss() {
  struct Api {
    int (*(*XSetIOErrorHandler)(int (*)(void*)))(void*) = nullptr;
  };
  static const auto libs =
      load_table<Api>({"libX11.so.6"}, "X11", [](const SharedLibraries& libs, Api& table) -> const char* {
        BM_FIND_FUNCTION(XSetIOErrorHandler)
        return nullptr;
      });
  if (!libs.get()) return;
  libs.get()->XSetIOErrorHandler([](void*) -> int {
    static const char kMessage[] = "Error: the connection to the display was lost\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::_Exit(1);
  });
}

void begin_window_warm_up() {
  end_process_on_display_loss();
  // Before any thread starts, so that every thread inherits the block: a
  // thread begun earlier (the warm-up, the quick font set) would otherwise
  // take a SIGTERM sent as soon as the window shows, and die of it.
  block_close_signals();
  limit_software_renderer_threads();
  g_warm_up.begin();
}

namespace {

// The font texture made by replace_font_atlas; 0 while the renderer's own
// (made for the first atlas) is in use.
GLuint g_font_texture = 0;

// Whether textures can show their red channel as alpha (OpenGL 3.3).
bool has_swizzle() {
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0, minor = 0;
  return version && std::sscanf(version, "%d.%d", &major, &minor) == 2 && (major > 3 || (major == 3 && minor >= 3));
}

}  // namespace

void replace_font_atlas(ImFontAtlas* atlas) {
  ImGuiIO& io = ImGui::GetIO();
  if (g_font_texture) {
    glDeleteTextures(1, &g_font_texture);
    g_font_texture = 0;
  } else {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
  }
  ImFontAtlas* old = io.Fonts;
  io.Fonts = atlas;
  IM_DELETE(old);
  if (has_swizzle()) {
    // One byte a pixel, read as white with that alpha: a quarter of the
    // RGBA copy the renderer would make, and of the time the driver takes
    // to make room for it (a third of a second for a grown set on the
    // software renderer, a frame's worth with one byte).
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
    GLint bound = 0, alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGenTextures(1, &g_font_texture);
    glBindTexture(GL_TEXTURE_2D, g_font_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    atlas->SetTexID(ImTextureID(intptr_t(g_font_texture)));
  } else {
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  io.Fonts->ClearTexData();
  malloc_trim(0);
}

Result<void, std::string> run_native(const std::string& app_name, const WindowOptions& options,
                                     const AppCreator& creator) {
  const auto started = std::chrono::steady_clock::now();
  auto ms_since_start = [started] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  };
  limit_software_renderer_threads();
  start_signal_waiter();
  struct WarmUpEnd {
    ~WarmUpEnd() { g_warm_up.finish(); }
  } warm_up_end;
  glfwSetErrorCallback(on_glfw_error);
  if (remove_dead_window_manager_hint() == WindowManagerHint::Kept)
    return Err(std::string(
        "the display's window manager stopped and left a hint the window cannot open under "
        "(_NET_SUPPORTING_WM_CHECK on the root window); start a window manager again, or remove the hint with "
        "'xprop -root -remove _NET_SUPPORTING_WM_CHECK'"));
  if (!glfwInit()) return Err(last_error("the window system could not be initialised"));
  GlfwSession session;
  log::get("window")->debug("window system ready after {:.0f} ms", ms_since_start());

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_DECORATED, options.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());

  // The options' sizes are logical: the window opens at the display's
  // scale, and never larger than the screen's work area (a small screen
  // gets a window it can hold, with the layout that fits it).
  const std::optional<float> forced_scale = scale_override(std::getenv("GDK_SCALE"));
  float scale = 1.0f;
  if (forced_scale) {
    scale = usable_scale(*forced_scale);
  } else if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) {
    float sx = 1, sy = 1;
    glfwGetMonitorContentScale(primary, &sx, &sy);
    scale = usable_scale(sx);
  }
  int area_w = 0, area_h = 0;
  work_area_of(nullptr, area_w, area_h);
  const ScaledSizes sizes =
      scaled_sizes(options.width, options.height, options.min_width, options.min_height, scale, area_w, area_h);
  log::get("window")->info("window at scale {} ({}x{} pixels, at least {}x{}; work area {}x{})", scale, sizes.width,
                           sizes.height, sizes.min_width, sizes.min_height, area_w, area_h);

  // EGL first: with Mesa it makes the context sooner, since GLFW's GLX path
  // reads every attribute of every framebuffer configuration through the
  // GL vendor library (hundreds of configurations under software
  // rendering), and its buffer swaps are cheaper. Where EGL is missing or
  // refuses, the window system's own API does as before.
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  expect_errors(true);
  GLFWwindow* window = glfwCreateWindow(sizes.width, sizes.height, options.title.c_str(), nullptr, nullptr);
  expect_errors(false);
  if (!window) {
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
    window = glfwCreateWindow(sizes.width, sizes.height, options.title.c_str(), nullptr, nullptr);
  }
  g_warm_up.release();
  if (!window) return Err(last_error("the window could not be created"));
  log::get("window")->debug("window made after {:.0f} ms", ms_since_start());
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  g_scale = scale;
  const auto limit_size = [&](const ScaledSizes& s) {
    if (options.resizable)
      glfwSetWindowSizeLimits(window, s.min_width, s.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    else
      glfwSetWindowSizeLimits(window, s.width, s.height, s.width, s.height);
  };
  limit_size(sizes);
  if (!options.icon.rgba.empty()) {
    GLFWimage img{options.icon.width, options.icon.height, const_cast<unsigned char*>(options.icon.rgba.data())};
    glfwSetWindowIcon(window, 1, &img);
  }

  GlfwViewport viewport(window);
  viewport.min_w_ = sizes.min_width;
  viewport.min_h_ = sizes.min_height;
  glfwSetWindowUserPointer(window, &viewport);
  glfwSetDropCallback(window, [](GLFWwindow* w, int n, const char** p) {
    static_cast<GlfwViewport*>(glfwGetWindowUserPointer(w))->on_drop(n, p);
  });

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing persists between runs
  io.LogFilename = nullptr;
  // Tab, the arrow keys, Space and Escape work the widgets and close menus.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // A steady caret: a blinking one would wake the window twice a second for
  // as long as a text field has the focus.
  io.ConfigInputTextCursorBlink = false;
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  log::get("window")->debug("context current after {:.0f} ms", ms_since_start());
  const bool glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window, false);
  log::get("window")->debug("GLFW back end after {:.0f} ms", ms_since_start());
  if (!glfw_backend || !ImGui_ImplOpenGL3_Init("#version 150")) {
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    return Err(std::string("the OpenGL renderer could not be started"));
  }

  install_input_callbacks(window);
  BackendSink sink(window);

  log::get("window")->info("window and OpenGL ready after {:.0f} ms", ms_since_start());
  std::unique_ptr<Application> app;
  {
    CreationContext cc{viewport};
    app = creator(cc);
  }
  log::get("window")->info("application ready after {:.0f} ms", ms_since_start());
  g_loop_running = true;

  // A new scale (the display's resources changed, or the window system
  // told of one) keeps the window's logical size, as far as its work area
  // allows; the application rebuilds its fonts for it before the next frame.
  ScaleWatcher scale_watcher;
  if (!forced_scale) scale_watcher.start([] { request_repaint(); });
  float watched_scale = scale_watcher.scale(), reported_scale = 0;
  const auto follow_scale = [&] {
    if (forced_scale) return;
    float wanted = g_scale;
    if (const float w = scale_watcher.scale(); w > 0 && w != watched_scale) wanted = watched_scale = w;
    if (const float r = viewport.reported_scale_; r > 0 && r != reported_scale) wanted = reported_scale = r;
    wanted = usable_scale(wanted);
    if (wanted == g_scale) return;
    const float old = g_scale;
    g_scale = wanted;
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    work_area_of(window, area_w, area_h);
    const auto logical = [old](int px) { return int(std::lround(float(px) / old)); };
    const ScaledSizes now =
        scaled_sizes(options.resizable ? logical(w) : options.width, options.resizable ? logical(h) : options.height,
                     options.min_width, options.min_height, g_scale, area_w, area_h);
    const ScaledSizes least =
        scaled_sizes(options.width, options.height, options.min_width, options.min_height, g_scale, area_w, area_h);
    viewport.min_w_ = least.min_width;
    viewport.min_h_ = least.min_height;
    limit_size(options.resizable ? least : now);
    if (!viewport.is_maximized() && !viewport.is_fullscreen())
      glfwSetWindowSize(window, std::max(now.width, least.min_width), std::max(now.height, least.min_height));
    viewport.damaged_ = true;
    log::get("window")->info("the window follows the display's scale from {} to {}", old, g_scale);
  };

  // The loop sleeps until something asks for a frame: input, a timed
  // repaint, a wake-up from another thread, a damaged window. After any
  // frame it draws follow-ups while the toolkit is still finishing what a
  // frame started (read_settling), paced like a display would, and a frame
  // that was handed input is always followed by one more. Wake-ups from
  // other threads are drawn at most kPostedInterval apart: a worker that
  // reports often (levels, streamed text) costs no more than that.
  constexpr double kFollowUpInterval = 1.0 / 60;
  constexpr double kPostedInterval = 1.0 / 30;
  // Something that never settles (a widget animating without asking for
  // repaints) stops being drawn after this many follow-ups in a row.
  constexpr int kMaxFollowUps = 90;
  int follow_ups = 2;  // the first frames settle like any other
  int unsettled_run = 0;
  bool posted = false, hold_keys = false;
  double last_frame = -INFINITY;
  ToolkitMarks marks;
  uint64_t frames = 0;
  const auto frame_log = log::get("window");
  // Nobody sees an iconified or unmapped window (another workspace, say):
  // it only wakes for what the application asked for, and input and
  // damage wait for it to show again.
  bool hidden = false;
  const auto due_at = [&] {
    double due = viewport.next_repaint_;
    if (posted) due = std::min(due, last_frame + kPostedInterval);
    if (hidden) return due;
    if (follow_ups > 0) due = std::min(due, hold_keys ? last_frame : last_frame + kFollowUpInterval);
    if (viewport.input_.pending() || viewport.damaged_) due = -INFINITY;
    return due;
  };
  bool first_frame_shown = false;
  CloseDrain drain;
  // Once the keys typed before a close have reached their fields, the
  // application answers whether the window may close now; a refusal (writes
  // still waiting, its dialog asking) keeps the window running until the
  // next close, which drains the keys again.
  // A refused close: once the application has answered it (a frame, or an
  // update while hidden), the window comes back unless it stays hidden.
  bool refused = false;
  bool finishing = false;
  const auto may_close = [&] {
    const bool asked = close_asked(window);
    if (asked) viewport.hide_for_close();
    if (!drain.done(asked, viewport.input_.pending())) return false;
    // What the connection still held goes through frames of its own first.
    read_whole_connection();
    if (viewport.input_.pending()) return false;
    const CloseCause cause = g_close_signal.exchange(false) ? CloseCause::Signal : CloseCause::Window;
    if (app->close_requested(cause)) return true;
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    drain = CloseDrain();
    viewport.damaged_ = true;  // the answer (a dialog, say) is drawn at once
    viewport.next_repaint_ = 0;
    refused = true;
    return false;
  };
  // The application hears when the window goes off the screen for a close
  // and when it comes back.
  const auto after_update = [&] {
    if (std::exchange(refused, false)) viewport.end_close_hiding();
    if (viewport.finishing() != finishing) {
      finishing = viewport.finishing();
      app->finishing_hidden(finishing);
    }
  };
  while (true) {
    if (may_close()) break;
    double now = glfwGetTime();
    double due = drain.closing() ? -INFINITY : due_at();
    if (due > now) {
      // Before a sleep: what already reached the connection is read, and
      // what this program asked of the display (its last frame) goes out.
      glfwPollEvents();
      // The wake-ups that poll took must not be slept through.
      if (g_repaint_posted.exchange(false)) posted = true;
      now = glfwGetTime();
      due = close_asked(window) ? -INFINITY : due_at();
    }
    if (due <= now) {
      glfwPollEvents();
    } else {
      // Tests wait for this line: every event read so far has been drawn.
      frame_log->debug("idle after frame {}", frames);
      if (std::isinf(due))
        glfwWaitEvents();
      else
        glfwWaitEventsTimeout(due - now);
    }
    if (may_close()) break;
    if (g_repaint_posted.exchange(false)) posted = true;
    follow_scale();
    viewport.input_.take_arrived();
    const bool was_hidden = hidden;
    hidden = viewport.iconified_ || !glfwGetWindowAttrib(window, GLFW_VISIBLE);
    if (hidden && !was_hidden) log::get("window")->debug("window hidden: nothing is drawn until it shows");
    // Shown again: the first frame comes at once.
    if (was_hidden && !hidden) viewport.damaged_ = true;
    if (hidden && !drain.closing()) {
      if (glfwGetTime() < due_at()) continue;
      posted = false;
      follow_ups = 0;
      viewport.next_repaint_ = INFINITY;
      last_frame = glfwGetTime();
      app->hidden_update(viewport);
      after_update();
      continue;
    }
    // Woken before anything is due: a wake-up sooner than the pacing allows
    // (it stays posted), or an event of the window system that draws nothing.
    if (!drain.closing() && glfwGetTime() < due_at()) continue;
    posted = false;
    viewport.damaged_ = false;
    const size_t delivered = viewport.input_.deliver(sink, hold_keys);
    viewport.next_repaint_ = INFINITY;
    viewport.follow_drag();

    app->before_frame();
    ImGui_ImplOpenGL3_NewFrame();
    // The renderer has uploaded the font texture by now; the atlas's own
    // copies of the pixels (an RGBA copy among them, four bytes a pixel)
    // are never read again.
    if (!first_frame_shown) {
      ImGui::GetIO().Fonts->ClearTexData();
      // Building the atlas read whole font files; give the freed memory back.
      malloc_trim(0);
    }
    ImGui_ImplGlfw_NewFrame();
    apply_delivered_state(viewport.input_);
    scale_toolkit_input(g_scale);
    turn_off_window_keys();
    ImGui::NewFrame();
    app->frame_update(viewport);
    after_update();
    ImGui::Render();
    int fw, fh;
    glfwGetFramebufferSize(window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    viewport.capture_if_wanted();
    glfwSwapBuffers(window);
    last_frame = glfwGetTime();
    // With the inputs it took, so that a click's time to its repaint can be
    // read from the log.
    frame_log->trace("frame {} drawn, {} inputs", ++frames, delivered);

    const Settling settling = read_settling(marks);
    unsettled_run = delivered > 0 || !settling.unsettled ? 0 : unsettled_run + 1;
    const bool again = delivered > 0 || (settling.unsettled && unsettled_run <= kMaxFollowUps);
    follow_ups = std::max(follow_ups - 1, again ? 1 : 0);
    hold_keys = again && settling.focus_in_flight;
    drain.frame_drawn(delivered);
    if (!first_frame_shown) {
      first_frame_shown = true;
      // The start-up benchmark waits for this line.
      log::get("window")->info("first frame drawn after {:.0f} ms", ms_since_start());
    }
  }

  g_loop_running = false;
  g_scale = 1.0f;
  // Off the screen at once: what the application still does as it goes
  // (the last try of its waiting writes) happens without a window that
  // looks alive but reads nothing.
  glfwHideWindow(window);
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  // The toolkit's context stays: a thread the application left running
  // (the full font set's builder) allocates through the toolkit, which
  // counts into the current context. The process ends right after.
  glfwDestroyWindow(window);
  return {};
}

}  // namespace brindlemark
