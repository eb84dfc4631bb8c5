/*
 * Sums the queued sound of several devices into one signal. run_pc_audio_mixer moves the waiting
 * feed items into the mixer's queues through push and remove, then calls take once and delivers
 * what it returns. The mixer is local to that loop, so its queues need no lock.
 */
#include "audio/mixer.h"

#include <algorithm>

namespace brindlemark {

void PcAudioMixer::push(size_t device, std::span<const float> samples, bool fresh) {
  if (device >= queues.size()) queues.resize(device + 1);
  auto& q = queues[device];
  if (!q) q.emplace();
  if (fresh && q->empty()) {
    // Its sound is of now, as the newest of the others' is: it joins there.
    size_t most = 0;
    for (const auto& other : queues)
      if (other) most = std::max(most, other->size());
    // With 4800 samples waiting elsewhere and a first chunk of 320, 4480 zeros go in front, so
    // both queues end at the same moment.
    if (most > samples.size()) q->insert(q->end(), most - samples.size(), 0.0f);
  }
  q->insert(q->end(), samples.begin(), samples.end());
  if (q->size() > kQueueCap) q->erase(q->begin(), q->begin() + static_cast<std::ptrdiff_t>(q->size() - kQueueCap));
}

void PcAudioMixer::remove(size_t device) {
  if (device < queues.size()) queues[device].reset();
}

std::vector<float> PcAudioMixer::take() {
  size_t least = SIZE_MAX, most = 0;
  for (const auto& q : queues) {
    if (!q) continue;
    least = std::min(least, q->size());
    most = std::max(most, q->size());
  }
  if (least == SIZE_MAX) return {};
  // Queues of 20000 and 0 samples give 4000, cut below to 3840, the whole blocks in it. With 5000
  // and 0 nothing is due yet.
  size_t count = std::max(least, most > kLead ? most - kLead : 0);
  count = count / kBlock * kBlock;
  if (count == 0) return {};
  std::vector<float> out(count, 0.0f);
  for (auto& q : queues) {
    if (!q) continue;
    const size_t k = std::min(q->size(), count);
    for (size_t i = 0; i < k; ++i) out[i] += (*q)[i];
    q->erase(q->begin(), q->begin() + static_cast<std::ptrdiff_t>(k));
  }
  for (float& x : out) x = std::clamp(x, -1.0f, 1.0f);
  return out;
}

namespace capture {

void run_pc_audio_mixer(Receiver<MixerFeedItem> feed, ChunkSink sink, std::shared_ptr<std::atomic<bool>> stop,
                        const std::function<std::chrono::steady_clock::time_point()>& now) {
  using namespace std::chrono_literals;
  PcAudioMixer mixer;
  std::optional<PcAudioMixer::TimePoint> last_out;
  std::optional<PcAudioMixer::TimePoint> mark;
  auto take = [&](MixerFeedItem item) {
    if (item.gone) return mixer.remove(item.device);
    // The mark waits here until a chunk is delivered; when several devices begin meanwhile, the
    // first one's time holds.
    if (item.begins && !mark && (!last_out || now() - *last_out > 250ms)) mark = item.begins;
    mixer.push(item.device, item.samples, item.begins.has_value());
  };
  for (;;) {
    if (stop && stop->load()) return;
    RecvStatus status;
    // The time limit lets the stop flag be seen even when no device sends anything.
    auto item = feed.recv_timeout(std::chrono::milliseconds(20), status);
    if (status == RecvStatus::Closed) return;
    if (item) take(std::move(*item));
    while (auto more = feed.try_recv(status)) take(std::move(*more));
    std::vector<float> out = mixer.take();
    if (out.empty()) continue;
    last_out = now();
    sink.deliver(std::move(out), std::exchange(mark, std::nullopt));
  }
}

}  // namespace capture
}  // namespace brindlemark
