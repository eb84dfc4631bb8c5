// A headless GUI context for tests: fonts built, display size and time
// step set, synthetic mouse and keys across frames, and the registry of the
// widgets drawn in the last frame so that tests find and click them by
// their label.
//
// Each frame draws inside one window covering the display (the "host"),
// with the style of the chosen theme.
//
//   testing::GuiHarness ui;                        // light theme, 1280 x 800
//   ui.frame([&] { clicked = theme::app_button({"Save"}).clicked; });
//   ASSERT_TRUE(ui.click("Save", [&] { ... same drawing ... }));
//   EXPECT_TRUE(ui.has_fill(ui.rect_of("Save"), Palette::LIGHT.accent_hover));
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

#include "app/theme/fonts.h"
#include "app/theme/style.h"
#include "app/widgets/registry.h"

namespace brindlemark::testing {

// The font atlas every harness shares: built once per process with the
// fonts kept in the executable (no system fallbacks, so that results do not
// depend on the machine).
ImFontAtlas& shared_font_atlas();
const theme::InstalledFonts& shared_installed_fonts();

struct HarnessOptions {
  ImVec2 display{1280, 800};
  bool dark = false;
  float delta_time = 1.0f / 60.0f;
  ImVec2 host_padding{24, 24};
  // Hooks for a real renderer (screenshot tests): before NewFrame and after
  // Render.
  std::function<void()> before_frame = {};
  std::function<void()> after_render = {};
};

class GuiHarness {
 public:
  using Draw = std::function<void()>;

  explicit GuiHarness(HarnessOptions options = {});
  ~GuiHarness();
  GuiHarness(const GuiHarness&) = delete;
  GuiHarness& operator=(const GuiHarness&) = delete;

  void set_dark(bool dark);
  ImGuiContext* context() const { return ctx_; }

  // One frame: NewFrame, the host window with draw() inside, Render.
  void frame(const Draw& draw);
  void frames(int n, const Draw& draw);

  // Input for the next frame.
  void move_mouse(ImVec2 pos);
  void mouse_down(int button = 0);
  void mouse_up(int button = 0);
  void key_down(ImGuiKey key);
  void key_up(ImGuiKey key);
  // A key pressed in one frame and released in the next.
  void press_key(ImGuiKey key, const Draw& draw);
  void set_ctrl(bool down);
  void set_shift(bool down);
  // Ctrl held with a key (Ctrl+C, Ctrl+A): two frames.
  void press_ctrl_key(ImGuiKey key, const Draw& draw);
  // Types the text one character per frame into the focused field.
  void type_text(std::string_view text, const Draw& draw);

  // Point at a widget of the last frame by its label; false when absent.
  bool hover(std::string_view label, const Draw& draw);
  // Hover, press and release over a widget found by its label (three frames).
  bool click(std::string_view label, const Draw& draw);
  // Press and release at a point (two frames after a hover frame).
  void click_at(ImVec2 pos, const Draw& draw);
  // Two clicks in quick succession at a point.
  void double_click_at(ImVec2 pos, const Draw& draw);
  // Press at one point, move to the other in steps, release there.
  void drag(ImVec2 from, ImVec2 to, const Draw& draw, int steps = 4);
  // Lets time pass over frames without input (hover delays, spinners).
  void wait(float seconds, const Draw& draw);

  const widgets::WidgetRegistry& widgets() const { return last_; }
  const widgets::WidgetRecord* find(std::string_view label) const { return last_.find(label); }
  ImRect rect_of(std::string_view label) const;

  // The draw data of the last frame: colours of the vertices inside a
  // rectangle (shrunk by a tolerance), in draw order.
  std::vector<ImU32> colors_in(const ImRect& rect, float inset = 0.0f) const;
  bool has_fill(const ImRect& rect, ImU32 color, float inset = 0.0f) const;
  // Every vertex of the last frame with its position, for geometry checks.
  struct Vertex {
    ImVec2 pos;
    ImU32 col;
  };
  std::vector<Vertex> vertices() const;
  // What the widgets asked of the run loop in the last frame: a repaint in
  // this many seconds, or infinity.
  double repaint_requested() const { return repaint_after_; }
  // Whether a hover-text window was drawn in the last frame.
  bool tooltip_shown() const;

 private:
  HarnessOptions opt_;
  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  theme::Styles styles_;
  widgets::WidgetRegistry current_;
  widgets::WidgetRegistry last_;
  std::vector<Vertex> last_vertices_;
  double repaint_after_ = INFINITY;
};

}  // namespace brindlemark::testing
