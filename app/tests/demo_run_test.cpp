// The real App in demo mode, headless, with real job threads: a question
// typed into the assistant panel during the scripted call reaches an
// answer, and stopping the call ends with a written summary.
#include <gtest/gtest.h>

#include <thread>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "inference/mock.h"

namespace brindlemark {
namespace {

using namespace std::chrono_literals;

class DemoRun : public testing::AppHome {};

TEST_F(DemoRun, ATypedQuestionIsAnsweredAndStopWritesTheSummary) {
  AppEnv e = env();
  e.spawner = thread_spawner();
  e.repaint = [] {};
  auto app = App::make(AppOptions{std::nullopt, true}, std::move(e));
  app->setup.reset();  // the user went through the setup page
  app->config.consent_ack = true;

  testing::GuiHarness ui;
  testing::FakeViewport vp;
  auto draw = [&] { app->frame_update(vp); };
  // Frames until `done` holds, as the window would draw them; false after
  // two minutes, which a loaded machine keeps well within.
  auto frames_until = [&](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      ui.frame(draw);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  app->toggle_recording();
  ASSERT_TRUE(app->recording);
  ASSERT_TRUE(frames_until([&] { return !App::collect_final_lines(app->lines).empty(); }));

  app->ask_text = "What did we decide about the launch?";
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Ask", draw));
  auto asked = [&]() -> const ChatItem* {
    for (const ChatItem& i : app->chat_turns)
      if (i.kind == TurnKind::Asked) return &i;
    return nullptr;
  };
  ASSERT_TRUE(asked());
  ASSERT_TRUE(frames_until([&] { return asked()->state == ChatItem::State::Done; })) << int(asked()->state);
  EXPECT_EQ(asked()->answer.rfind("[No language model installed.", 0), 0u) << asked()->answer;

  const Uuid meeting = app->recording->meeting_id;
  app->toggle_recording();
  ASSERT_TRUE(frames_until([&] {
    const Meeting* m = app->find_meeting(meeting);
    return !app->recording && m && m->summary && !app->is_pending(JobKey::summary(meeting));
  }));
  EXPECT_EQ(app->find_meeting(meeting)->summary->rfind("[No language model installed.", 0), 0u);
  // The transcript's library entry may report after the summary.
  EXPECT_EQ(app->status.kind, StatusKind::Success) << app->status.text;
}

}  // namespace
}  // namespace brindlemark
