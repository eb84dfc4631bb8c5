// The tour's meeting scenes, stepped in process on a clock of the test's
// own: what each shows at the moment its screenshot is asked for.
#include <gtest/gtest.h>

#include <map>

#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/tour/tour.h"

namespace brindlemark {
namespace {

// Hands out a one-pixel screenshot whenever one was asked for.
class ShotViewport final : public Viewport {
 public:
  void request_repaint_after(double) override {}
  void close() override { closed = true; }
  void request_screenshot() override { ++requested; }
  bool take_screenshot(Screenshot& out) override {
    if (taken == requested) return false;
    ++taken;
    out = Screenshot{1, 1, {0, 0, 0, 255}};
    return true;
  }
  void begin_move() override {}
  void begin_resize(ResizeDirection) override {}
  void minimize() override {}
  void toggle_maximized() override {}
  bool is_maximized() const override { return false; }
  bool is_fullscreen() const override { return false; }
  std::vector<std::string> take_dropped_files() override { return {}; }
  int requested = 0, taken = 0;
  bool closed = false;
};

class TourScenes : public testing::AppHome {};

TEST_F(TourScenes, MeetingScenesShowTheRealViews) {
  MonoTime clock = std::chrono::steady_clock::now();
  AppEnv e = env();
  e.now = [&clock] { return clock; };
  auto app = App::make(AppOptions{home_.path() / "shots", true}, std::move(e));
  std::filesystem::create_directories(home_.path() / "shots");
  testing::GuiHarness ui;
  ShotViewport vp;
  // What must be on screen in each light scene when its shot is taken.
  const std::map<unsigned, std::vector<std::string>> wanted = {
      {2, {"Your notes", "Summary", "Update summary", "Concise", "More", "Notes and summary side by side"}},
      {3, {"Transcript", "Me", "Others", "More"}},
      {4, {"No meeting open", "Start transcribing"}},
      {11, {"Stop", "Recording", "Me", "Others", "Recording now", "Live", "Your notes"}},
      {12, {"No sound from PC audio", "Audio settings", "Dismiss"}},
      {13, {"Transcribing Weekly sync 2026-10-20.m4a · 40%", "spinner", "Stop"}},
  };
  int seen = 0;
  for (int frame = 0; frame < 20000 && app->tour->next < 14; ++frame) {
    const int before = vp.requested;
    const size_t scene = app->tour->next;
    ui.frame([&] { app->frame_update(vp); });
    clock += std::chrono::milliseconds(50);
    if (vp.requested == before) continue;
    auto it = wanted.find(unsigned(scene));
    if (it == wanted.end()) continue;
    ++seen;
    for (const std::string& label : it->second)
      EXPECT_NE(ui.find(label), nullptr) << "scene " << scene << ": " << label;
  }
  EXPECT_EQ(seen, int(wanted.size()));
}

}  // namespace
}  // namespace brindlemark
