// The tour's meeting scenes, stepped in process on a clock of the test's
// own: what each shows at the moment its screenshot is asked for.
#include <gtest/gtest.h>

#include <map>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/tour/tour.h"

namespace brindlemark {
namespace {

class TourScenes : public testing::AppHome {};

TEST_F(TourScenes, MeetingScenesShowTheRealViews) {
  MonoTime clock = std::chrono::steady_clock::now();
  AppEnv e = env();
  e.now = [&clock] { return clock; };
  auto app = App::make(AppOptions{home_.path() / "shots", true}, std::move(e));
  std::filesystem::create_directories(home_.path() / "shots");
  testing::GuiHarness ui;
  testing::FakeViewport vp;
  vp.hand_out_screenshots = true;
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
    const int before = vp.screenshots_requested;
    const size_t scene = app->tour->next;
    ui.frame([&] { app->frame_update(vp); });
    clock += std::chrono::milliseconds(50);
    if (vp.screenshots_requested == before) continue;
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
