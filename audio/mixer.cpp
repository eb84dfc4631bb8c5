#include "audio/mixer.h"

#include <algorithm>

namespace brindlemark {

void PcAudioMixer::push(size_t device, std::span<const float> samples) {
  if (device >= queues.size()) return;
  auto& q = queues[device];
  q.insert(q.end(), samples.begin(), samples.end());
  if (q.size() > kQueueCap) q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() - kQueueCap));
}

namespace capture {

std::vector<float> mix_down(PcAudioMixer& mixer, size_t count) {
  std::vector<float> out(count, 0.0f);
  for (auto& q : mixer.queues) {
    const size_t k = std::min(q.size(), count);
    for (size_t i = 0; i < k; ++i) out[i] += q[i];
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
  }
  for (float& x : out) {
    if (x < -1.0f) x = -1.0f;
    if (x > 1.0f) x = 1.0f;
  }
  return out;
}

size_t MixerSchedule::take_due(TimePoint now) {
  using namespace std::chrono;
  const auto since = now > start_ ? now - start_ : steady_clock::duration::zero();
  const auto behind = since > milliseconds(200) ? since - milliseconds(200) : steady_clock::duration::zero();
  const uint64_t target = static_cast<uint64_t>(duration_cast<milliseconds>(behind).count()) * 16000 / 1000;
  const uint64_t pending = target > emitted_ ? target - emitted_ : 0;
  if (pending < kBlock) return 0;
  const uint64_t m = pending / kBlock * kBlock;
  emitted_ += m;
  return static_cast<size_t>(m);
}

void run_pc_audio_mixer(Receiver<MixerFeedItem> feed, ChunkSink sink, std::shared_ptr<std::atomic<bool>> stop,
                        size_t device_count, const std::function<std::chrono::steady_clock::time_point()>& now) {
  PcAudioMixer mixer(device_count);
  MixerSchedule schedule(now());
  for (;;) {
    if (stop && stop->load()) return;
    RecvStatus status;
    auto item = feed.recv_timeout(std::chrono::milliseconds(20), status);
    if (status == RecvStatus::Closed) return;
    if (item) mixer.push(item->device, item->samples);
    while (auto more = feed.try_recv(status)) mixer.push(more->device, more->samples);
    if (size_t m = schedule.take_due(now())) sink.deliver(mix_down(mixer, m));
  }
}

}  // namespace capture
}  // namespace brindlemark
