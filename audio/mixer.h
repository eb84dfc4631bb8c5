// The PC-audio mixer: several playback devices become one PC-audio signal.
//
// Each device's loopback stream feeds its chunks (through a MixerFeeder)
// into the "pc-audio-mixer" thread, which queues them per device and emits
// the clamped sum in whole 20 ms blocks through the Others sink as soon as
// every device has delivered them. The devices keep step with each other,
// not with the wall clock: when the program or the sound server stalls,
// every device's sound arrives late and is mixed in its own place, never
// replaced by silence. A device that lags a second behind the others (one
// whose sound stopped) counts as silent for what it misses:
//
//   auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
//   spawn_joinable("pc-audio-mixer", [&] {
//     capture::run_pc_audio_mixer(std::move(feed_rx), others_sink, stop);
//   });
//
// Devices come (their first chunk) and go (an item with `gone` set) while
// it runs.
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
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kBlock = 320;
  // How far one device runs ahead of one that delivers nothing.
  static constexpr size_t kLead = 16000;
  // A queue keeps at most its newest four seconds.
  static constexpr size_t kQueueCap = 64000;

  // A device's samples; its first ones make it one of the mix. `fresh`
  // sound (a device that starts, or starts again after its sound was lost)
  // is lined up with the newest the others have queued.
  void push(size_t device, std::span<const float> samples, bool fresh = false);
  // The device is let go: what it still had queued goes with it.
  void remove(size_t device);
  // Whole blocks every present device has delivered (a device lagging more
  // than kLead behind the one furthest on is silent for the difference):
  // the clamped sum, taken off the queues. Empty when none is due.
  std::vector<float> take();

  // Devices that have delivered and not gone, by index.
  std::vector<std::optional<std::deque<float>>> queues;
};

namespace capture {

// Body of the "pc-audio-mixer" thread. Ends when the stop flag is set or
// every feeder is gone; queued samples are then discarded. A chunk marked
// with when it begins (a device that starts, or starts again after its
// sound was lost) marks the next emitted chunk when the mix had been
// silent for a quarter second, so the Others side picks up at its place.
void run_pc_audio_mixer(
    Receiver<MixerFeedItem> feed, ChunkSink sink, std::shared_ptr<std::atomic<bool>> stop,
    const std::function<std::chrono::steady_clock::time_point()>& now = std::chrono::steady_clock::now);

}  // namespace capture
}  // namespace brindlemark
