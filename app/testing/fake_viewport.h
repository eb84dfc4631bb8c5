// A window stand-in for headless frames: it records what the App asks of
// the window and hands out the dropped files a test sets.
//
//   testing::FakeViewport vp;
//   vp.dropped = {"/tmp/call.wav"};
//   app->frame_update(vp);
//   EXPECT_EQ(vp.resize, ResizeDirection::SouthWest);
//   EXPECT_EQ(vp.moves, 0);   // window moves, maximise toggles, minimises counted
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/window.h"

namespace brindlemark::testing {

class FakeViewport final : public Viewport {
 public:
  void request_repaint_after(double s) override { repaint_after.push_back(s); }
  void close() override { closed = true; }
  void request_screenshot() override { ++screenshots_requested; }
  // With hand_out_screenshots, each request is answered with one black pixel.
  bool take_screenshot(Screenshot& out) override {
    if (!hand_out_screenshots || screenshots_taken == screenshots_requested) return false;
    ++screenshots_taken;
    out = Screenshot{1, 1, {0, 0, 0, 255}};
    return true;
  }
  void begin_move() override { ++moves; }
  void begin_resize(ResizeDirection d) override { resize = d; }
  void minimize() override { ++minimises; }
  void set_hidden(bool h) override { hidden = h; }
  void toggle_maximized() override {
    ++maximise_toggles;
    maximized = !maximized;
  }
  bool is_maximized() const override { return maximized; }
  bool is_fullscreen() const override { return false; }
  std::vector<std::string> take_dropped_files() override { return std::exchange(dropped, {}); }

  std::vector<double> repaint_after;
  std::vector<std::string> dropped;
  std::optional<ResizeDirection> resize;
  int screenshots_requested = 0, screenshots_taken = 0;
  bool hand_out_screenshots = false;
  int moves = 0, maximise_toggles = 0, minimises = 0;
  bool closed = false, maximized = false, hidden = false;
};

}  // namespace brindlemark::testing
