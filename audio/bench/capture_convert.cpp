// What one capture stream costs per buffer: 48 kHz stereo float buffers of
// 10 ms converted, downmixed and resampled to 16 kHz mono, on one core.
// Prints the real-time factor (seconds of audio per second of work).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/capture.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;

namespace {

struct Discard final : ChunkCallback {
  size_t samples = 0;
  void call_mut(std::vector<float> s) override { samples += s.size(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(
          argc, argv,
          "usage: bench_capture_convert\n  what one capture stream's conversion costs per 10 ms buffer, on one core\n"))
    return 0;
  constexpr size_t kFrames = 480;  // 10 ms at 48 kHz
  constexpr double kSeconds = 600;
  const size_t buffers = static_cast<size_t>(kSeconds * 100);
  std::vector<float> buffer(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    buffer[2 * i] = 0.3f * std::sin(static_cast<float>(i) * 0.0576f);
    buffer[2 * i + 1] = 0.2f * std::sin(static_cast<float>(i) * 0.0311f);
  }
  capture::DataHandlerState state;
  auto sink = std::make_unique<Discard>();
  Discard* counter = sink.get();
  state.callback = std::move(sink);
  state.resampler = Resampler(48000);
  state.channels = 2;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t b = 0; b < buffers; ++b)
    capture::on_input_data(state, InputBuffer{SampleFormat::F32, buffer.data(), buffer.size()});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("convert+downmix+resample 48 kHz stereo F32 -> 16 kHz mono, 10 ms buffers\n");
  std::printf("  audio %.0f s, %zu output samples, wall %.3f s, real-time factor %.0fx\n", kSeconds, counter->samples,
              wall, kSeconds / wall);

  // The same with 16-bit integer input, the other common mix format.
  std::vector<int16_t> pcm(kFrames * 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(10000 * std::sin(static_cast<float>(i) * 0.03f));
  state.resampler = Resampler(48000);
  const auto t1 = std::chrono::steady_clock::now();
  for (size_t b = 0; b < buffers; ++b)
    capture::on_input_data(state, InputBuffer{SampleFormat::I16, pcm.data(), pcm.size()});
  const double wall16 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::printf("  same from I16: wall %.3f s, real-time factor %.0fx\n", wall16, kSeconds / wall16);
  return 0;
}
