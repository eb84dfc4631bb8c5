// The PC-audio mixer: devices in step, a silent one left behind, devices
// that come and go, and sound that comes late mixed in its own place.
#include <gtest/gtest.h>

#include <thread>

#include "audio/level_meters.h"
#include "audio/mixer.h"

namespace brindlemark {
namespace {

using namespace std::chrono_literals;

std::vector<float> level(size_t n, float v) { return std::vector<float>(n, v); }

TEST(Mixer, EmitsInWholeBlocksWhatEveryDeviceHasDeliveredClamped) {
  PcAudioMixer m;
  m.push(0, level(1000, 0.25f));
  EXPECT_EQ(m.take().size(), 960u) << "one device: its whole blocks at once";
  m.push(1, level(700, 0.5f));  // joins with 700; device 0 still holds 40
  m.push(0, level(900, 0.25f));
  auto out = m.take();
  ASSERT_EQ(out.size(), 640u) << "only what both have";
  for (float x : out) EXPECT_EQ(x, 0.75f);
  m.push(0, level(400, 0.9f));
  m.push(1, level(400, 0.9f));
  out = m.take();
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(out[319], 1.0f) << "clamped";
  EXPECT_TRUE(m.take().empty());
}

TEST(Mixer, ASilentDeviceIsLeftASecondBehindAndOneThatGoesHoldsNothingBack) {
  PcAudioMixer m;
  m.push(0, level(320, 0.1f));
  m.push(1, level(320, 0.2f));
  ASSERT_EQ(m.take().size(), 320u);
  // Device 1 delivers nothing more: device 0 runs at most a second ahead.
  m.push(0, level(16000, 0.1f));
  EXPECT_TRUE(m.take().empty());
  m.push(0, level(3200, 0.1f));
  auto out = m.take();
  ASSERT_EQ(out.size(), 3200u);
  EXPECT_EQ(out[0], 0.1f) << "the silent device adds nothing";
  // Device 1 sounds again: it lines up with device 0's newest sound.
  m.push(1, level(320, 0.2f), true);
  EXPECT_EQ(m.queues[1]->size(), m.queues[0]->size());
  m.remove(1);
  EXPECT_EQ(m.take().size(), 16000u) << "a device let go holds nothing back";
}

TEST(Mixer, ThreadMixesLateSoundInItsPlaceMarksItsStartAndStopsOnTheFlag) {
  auto [chunk_tx, chunk_rx] = channel<CapturedChunk>();
  auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto meters = std::make_shared<LevelMeters>();
  const auto begins = std::chrono::steady_clock::now();
  feed_tx.send(MixerFeedItem{0, level(320, 0.5f), begins});
  feed_tx.send(MixerFeedItem{1, level(320, 0.25f), begins});
  // A stall: both devices' next second and a half comes at once.
  feed_tx.send(MixerFeedItem{0, level(24000, 0.5f)});
  feed_tx.send(MixerFeedItem{1, level(24000, 0.25f)});
  ChunkSink sink{chunk_tx, meters, Speaker::Others};
  std::thread t([&, rx = std::move(feed_rx)]() mutable { capture::run_pc_audio_mixer(std::move(rx), sink, stop); });
  std::vector<CapturedChunk> got;
  size_t total = 0;
  while (total < 24320) {
    auto c = chunk_rx.recv();
    ASSERT_TRUE(c);
    total += c->samples.size();
    got.push_back(std::move(*c));
  }
  stop->store(true);
  t.join();
  EXPECT_EQ(total, 24320u) << "nothing added, nothing dropped";
  ASSERT_TRUE(got[0].begins);
  EXPECT_EQ(*got[0].begins, begins);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].speaker, Speaker::Others);
    EXPECT_EQ(got[i].samples.size() % 320, 0u);
    if (i > 0) {
      EXPECT_FALSE(got[i].begins);
    }
    for (float x : got[i].samples) ASSERT_EQ(x, 0.75f);
  }
  EXPECT_TRUE(meters->last_audio_at(Speaker::Others));
}

TEST(Mixer, ThreadEndsWhenEveryFeederIsGoneWithoutFlushing) {
  auto [chunk_tx, chunk_rx] = channel<CapturedChunk>();
  auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
  feed_tx.send(MixerFeedItem{0, level(100, 0.5f)});
  feed_tx = Sender<MixerFeedItem>();
  capture::run_pc_audio_mixer(std::move(feed_rx), ChunkSink{chunk_tx, nullptr, Speaker::Others}, nullptr);
  chunk_tx = Sender<CapturedChunk>();
  EXPECT_FALSE(chunk_rx.recv());  // returned at once, nothing emitted
}

}  // namespace
}  // namespace brindlemark
