// The PC-audio mixer: queues, sums, and its clock 200 ms behind.
#include <gtest/gtest.h>

#include <thread>

#include "audio/level_meters.h"
#include "audio/mixer.h"

namespace brindlemark {
namespace {

using namespace std::chrono_literals;
using capture::MixerSchedule;

TEST(Mixer, QueuesAreCappedAndUnknownDevicesIgnored) {
  PcAudioMixer m(2);
  std::vector<float> big(20000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  m.push(0, big);
  ASSERT_EQ(m.queues[0].size(), 16000u);
  EXPECT_EQ(m.queues[0].front(), 4000.0f);
  EXPECT_EQ(m.queues[0].back(), 19999.0f);
  m.push(2, big);  // index == device count
  EXPECT_TRUE(m.queues[1].empty());
}

TEST(Mixer, MixDownSumsShortQueuesIntoTheHeadAndClamps) {
  PcAudioMixer m(2);
  m.push(0, std::vector<float>(320, 0.25f));
  m.push(1, std::vector<float>(100, 0.5f));
  auto out = capture::mix_down(m, 320);
  ASSERT_EQ(out.size(), 320u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(out[i], 0.75f);
  for (size_t i = 100; i < 320; ++i) EXPECT_EQ(out[i], 0.25f);
  EXPECT_TRUE(m.queues[0].empty() && m.queues[1].empty());

  m.push(0, std::vector<float>{1.0f, -1.0f, 0.9f});
  m.push(1, std::vector<float>{1.0f, -1.0f, 0.9f});
  EXPECT_EQ(capture::mix_down(m, 4), (std::vector<float>{1.0f, -1.0f, 1.0f, 0.0f}));
}

TEST(Mixer, ScheduleEmitsWholeBlocksTwoHundredMillisecondsBehind) {
  const MixerSchedule::TimePoint t0{std::chrono::hours(5)};
  MixerSchedule s(t0);
  struct Step {
    std::chrono::microseconds at;
    size_t want;
  } steps[] = {
      {0ms, 0},        {199ms, 0}, {219ms, 0},    // 19 ms behind: 304 samples, less than a block
      {220ms, 320},    {220ms, 0}, {259ms, 320},  // 59 ms: 944 due, 640 emitted
      {346ms, 1600},  // 146 ms behind = 2336 due, 1696 pending: five blocks at once, 96 stay pending
      {346900us, 0},  // whole milliseconds only
      {1200ms, 13760},
  };
  for (const auto& st : steps) EXPECT_EQ(s.take_due(t0 + st.at), st.want) << st.at.count() << " us";
  EXPECT_EQ(s.emitted(), 16000u);
  // A clock that goes back emits nothing.
  EXPECT_EQ(s.take_due(t0 + 300ms), 0u);
}

TEST(Mixer, ThreadEmitsSilenceOnItsClockAndStopsOnTheFlag) {
  auto [chunk_tx, chunk_rx] = channel<CapturedChunk>();
  auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto meters = std::make_shared<LevelMeters>();
  // The injected clock runs 100 ms per look, so output is due at once.
  std::atomic<int64_t> ticks{0};
  auto now = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(100 * ticks++)); };
  feed_tx.send(MixerFeedItem{0, std::vector<float>(400, 0.5f)});
  ChunkSink sink{chunk_tx, meters, Speaker::Others};
  std::thread t(
      [&, rx = std::move(feed_rx)]() mutable { capture::run_pc_audio_mixer(std::move(rx), sink, stop, 2, now); });
  std::vector<CapturedChunk> got;
  while (got.size() < 3) {
    auto c = chunk_rx.recv();
    ASSERT_TRUE(c);
    got.push_back(std::move(*c));
  }
  stop->store(true);
  t.join();
  for (const auto& c : got) {
    EXPECT_EQ(c.speaker, Speaker::Others);
    EXPECT_EQ(c.samples.size() % 320, 0u);
  }
  // The first look after the start is 100 ms in: nothing is due; at 200 ms
  // none; from 300 ms on, 1600 samples per look.
  EXPECT_EQ(got[0].samples.size(), 1600u);
  EXPECT_EQ(got[0].samples[399], 0.5f);
  EXPECT_EQ(got[0].samples[400], 0.0f);
  EXPECT_EQ(meters->recent_levels(Speaker::Others, 1).size(), 1u);
  EXPECT_TRUE(meters->last_audio_at(Speaker::Others));
}

TEST(Mixer, ThreadEndsWhenEveryFeederIsGoneWithoutFlushing) {
  auto [chunk_tx, chunk_rx] = channel<CapturedChunk>();
  auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
  feed_tx.send(MixerFeedItem{0, std::vector<float>(320, 0.5f)});
  feed_tx = Sender<MixerFeedItem>();
  capture::run_pc_audio_mixer(std::move(feed_rx), ChunkSink{chunk_tx, nullptr, Speaker::Others}, nullptr, 1);
  chunk_tx = Sender<CapturedChunk>();
  EXPECT_FALSE(chunk_rx.recv());  // returned at once, nothing emitted
}

}  // namespace
}  // namespace brindlemark
