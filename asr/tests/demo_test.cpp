/*
 * Drives the scripted demo engine directly, and the demo feed through a real thread and channel. A
 * small harness owns the receiver, the stop flag and the feed thread; tests pull events from it in
 * order and end the feed by setting the flag or by closing the receiver. The last test goes
 * through the session entry point and reads on from the receiver that closing hands back.
 */
#include "asr/pipeline/demo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "asr/tests/pipeline_fakes.h"

namespace brindlemark {
namespace {

using namespace brindlemark::testing;
using namespace std::chrono_literals;

TEST(DemoEngine, PicksTheScriptedLineByStartEveryThreeSeconds) {
  const auto script = demo_script();
  DemoEngine engine(script);
  EXPECT_EQ(engine.name(), "demo");
  const std::vector<float> none;
  struct Case {
    uint64_t offset;
    size_t line;
  };
  for (Case c : {Case{0, 0}, Case{2999, 0}, Case{3000, 1}, Case{17999, 5}, Case{18000, 0}}) {
    auto r = engine.transcribe(none, c.offset);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    const ScriptedLine& want = script[c.line];
    EXPECT_EQ((*r)[0], (TranscriptLine{std::string(want.text), c.offset, c.offset + 3000, want.speaker, true}));
  }
  EXPECT_EQ(engine.take_notice(), std::nullopt);
}

struct Feed {
  Receiver<RecordingEvent> rx;
  StopFlag stop = make_stop_flag();
  Thread thread;
  explicit Feed(std::chrono::nanoseconds pace) {
    auto [tx, r] = channel<RecordingEvent>();
    rx = std::move(r);
    // The sender moves into the thread, so the channel closes once the feed has returned and recv
    // then comes back empty.
    thread = *spawn_joinable(
        "demo-test", [tx = std::move(tx), pace, s = stop]() mutable { live::run_demo_feed(std::move(tx), pace, s); });
  }
  RecordingEvent next() {
    auto ev = rx.recv();
    // ASSERT_TRUE needs a void function, so a closed channel is recorded as a failure and Finished
    // is returned to let the caller go on.
    EXPECT_TRUE(ev);
    return ev ? *ev : RecordingEvent::finished();
  }
  ~Feed() {
    // The flag has to be set before the join: rx is still open here and the script repeats, so a
    // running feed would keep the destructor waiting.
    stop->store(true);
    thread.join();
  }
};

TEST(DemoFeed, PlaysTheScriptAsPartialThenFinalAndStartsOver) {
  const char* partials[] = {"Thanks for joining. Let's go",
                            "Sure. We're about ten percent",
                            "Great. What's the plan",
                            "We start with two",
                            "Can you send the",
                            "Yes, I'll send"};
  Feed feed(0ns);
  const auto script = demo_script();
  uint64_t last_start = 0;
  for (size_t i = 0; i < 7; ++i) {
    RecordingEvent p = feed.next(), f = feed.next();
    ASSERT_TRUE(p.as_line() && f.as_line());
    const ScriptedLine& want = script[i % 6];
    EXPECT_EQ(p.as_line()->text, partials[i % 6]);
    EXPECT_FALSE(p.as_line()->is_final);
    EXPECT_EQ(f.as_line()->text, want.text);
    EXPECT_TRUE(f.as_line()->is_final);
    EXPECT_EQ(f.as_line()->speaker, want.speaker);
    EXPECT_EQ(p.as_line()->start_ms, f.as_line()->start_ms);
    EXPECT_LE(p.as_line()->end_ms, f.as_line()->end_ms);
    EXPECT_GE(p.as_line()->start_ms, last_start);
    last_start = p.as_line()->start_ms;
  }
}

TEST(DemoFeed, StopDuringThePauseEndsWithFinishedOnly) {
  // With a pace of 10 s, the stop after 30 ms falls in the first pause, before a partial has been
  // sent.
  Feed feed(10s);
  std::this_thread::sleep_for(30ms);
  feed.stop->store(true);
  EXPECT_TRUE(feed.next().is_finished());
  EXPECT_FALSE(feed.rx.recv());
}

TEST(DemoFeed, StopAfterThePartialStillDeliversTheFinal) {
  Feed feed(60ms);
  RecordingEvent p = feed.next();
  ASSERT_TRUE(p.as_line());
  feed.stop->store(true);
  RecordingEvent f = feed.next();
  ASSERT_TRUE(f.as_line());
  EXPECT_TRUE(f.as_line()->is_final);
  EXPECT_TRUE(feed.next().is_finished());
}

TEST(DemoFeed, EndsWithoutFinishedWhenTheAppStopsListening) {
  Feed feed(1ms);
  // Listen to a few events, then stop listening without a stop request.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(feed.next().is_finished());
  feed.rx.close();
  // The first failed send ends the feed: the thread ends by itself,
  // though the stop flag was never set.
  EXPECT_TRUE(ends_within(feed.thread, 10s)) << "the feed kept running after the app stopped listening";
  EXPECT_FALSE(feed.stop->load());
}

TEST(DemoSession, StartsOnItsThreadAndClosingNeverBlocks) {
  RecordingSession s = live::start_demo_session();
  ASSERT_TRUE(s.worker);
  // The session is moved into close, so its flag is copied out first to be read afterwards.
  StopFlag stop = s.stop;
  auto rx = RecordingSession::close(std::move(s));
  EXPECT_TRUE(stop->load());
  // The feed notices the stop within about 20 ms and sends Finished.
  auto ev = rx.recv();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->is_finished());
}

}  // namespace
}  // namespace brindlemark
