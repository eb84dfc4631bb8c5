// The PC-audio mixer: several playback devices become one PC-audio signal.
//
// Each device's loopback stream feeds its chunks (through a MixerFeeder)
// into the "pc-audio-mixer" thread, which queues them per device and, on
// its own clock 200 ms behind real time, emits the clamped sum in whole
// 20 ms blocks through the Others sink:
//
//   auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
//   spawn_joinable("pc-audio-mixer", [&] {
//     capture::run_pc_audio_mixer(std::move(feed_rx), others_sink, stop, device_count);
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture_types.h"
#include "base/channel.h"

namespace brindlemark {

class PcAudioMixer {
 public:
  static constexpr size_t kQueueCap = 16000;  // one second per device
  explicit PcAudioMixer(size_t devices) : queues(devices) {}

  // Samples of a device index beyond the queues are ignored; a queue keeps
  // only its newest second.
  void push(size_t device, std::span<const float> samples);

  std::vector<std::deque<float>> queues;
};

namespace capture {

// `count` samples: the sum of each queue's first samples (taken off the
// queues), clamped to [-1, 1]; a short queue leaves the tail to the others.
std::vector<float> mix_down(PcAudioMixer& mixer, size_t count);

// The mixer's clock: from the start time, how much is due in whole 320-sample
// blocks, 200 ms behind.
class MixerSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kBlock = 320;
  explicit MixerSchedule(TimePoint start) : start_(start) {}
  // Samples to emit now (a multiple of 320, possibly 0); counts them as emitted.
  size_t take_due(TimePoint now);
  uint64_t emitted() const { return emitted_; }

 private:
  TimePoint start_;
  uint64_t emitted_ = 0;
};

// Body of the "pc-audio-mixer" thread. Ends when the stop flag is set or
// every feeder is gone; queued samples are then discarded.
void run_pc_audio_mixer(
    Receiver<MixerFeedItem> feed, ChunkSink sink, std::shared_ptr<std::atomic<bool>> stop, size_t device_count,
    const std::function<std::chrono::steady_clock::time_point()>& now = std::chrono::steady_clock::now);

}  // namespace capture
}  // namespace brindlemark
