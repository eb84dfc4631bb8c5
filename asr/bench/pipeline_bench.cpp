// The transcription worker and both segmenters over one hour of 16 kHz
// audio on each side (or as many minutes as asked), with an engine that
// does nothing: how much faster than real time the pipeline itself runs,
// and the process's resident memory every 10 minutes of audio, which
// levels off once the pipeline's buffers are full.
//
//   bench_pipeline_bench [--minutes M]      (default 60; 180 for a 3-hour recording)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "asr/pipeline/worker.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;

namespace {

struct NoopEngine : SpeechEngine {
  size_t jobs = 0;
  std::string_view name() const override { return "noop"; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float>, uint64_t) override {
    ++jobs;
    return std::vector<TranscriptLine>{};
  }
};

// Time follows the audio fed, so padding sees sides that keep up.
struct AudioClock : pipeline::PipelineClock {
  pipeline::SteadyTime t{};
  pipeline::SteadyTime now() override { return t; }
  std::optional<CapturedChunk> wait_chunk(Receiver<CapturedChunk>& rx, std::chrono::milliseconds,
                                          RecvStatus& st) override {
    return rx.try_recv(st);
  }
};

// Ten seconds of audio: talk (noise in 150 ms syllables) and pauses.
std::vector<float> pattern(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.08f);
  std::vector<float> out(160000, 0.0f);
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / 16000;
    const bool talking = std::fmod(t, 10.0) < 4.0 || (std::fmod(t, 10.0) > 6.0 && std::fmod(t, 10.0) < 8.5);
    const bool syllable = std::fmod(t, 0.2) < 0.15;
    out[i] = talking && syllable ? noise(rng) : noise(rng) * 0.01f;
  }
  return out;
}

// VmRSS from /proc/self/status, in MB.
double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv,
                                  "usage: bench_pipeline_bench [--minutes M]\n"
                                  "  --minutes M  minutes of audio on each side (default 60)\n"))
    return 0;
  double minutes = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(1.0, std::atof(argv[++i]));
  constexpr size_t kChunk = 1600;  // 100 ms, as live capture delivers
  const double seconds = minutes * 60;
  const size_t chunks = size_t(seconds * 16000 / kChunk);
  const std::vector<float> me = pattern(1), others = pattern(2);

  auto engine = std::make_shared<NoopEngine>();
  auto [tx, rx] = channel<CapturedChunk>();
  auto [ntx, nrx] = channel<std::string>();
  auto [etx, erx] = channel<RecordingEvent>();
  CaptureHandle handle;
  handle.chunks = std::move(rx);
  handle.notices = std::move(nrx);
  AudioClock clock;
  PipelineOptions options;  // live defaults: partial lines every second, echo filter on
  pipeline::Worker worker(PipelineInput::live(std::move(handle)), engine, options, std::move(etx), make_stop_flag(),
                          clock);

  const auto start = std::chrono::steady_clock::now();
  std::printf("%8s %10s\n", "audio", "VmRSS MB");
  std::printf("%6.0f m %10.1f\n", 0.0, resident_mb());
  constexpr size_t kChunksPerTenMinutes = 600 * 16000 / kChunk;
  for (size_t i = 0; i < chunks; ++i) {
    if (i > 0 && i % kChunksPerTenMinutes == 0) {
      std::printf("%6.0f m %10.1f\n", double(i / kChunksPerTenMinutes) * 10, resident_mb());
      std::fflush(stdout);
    }
    const size_t at = (i * kChunk) % me.size();
    tx.send(CapturedChunk{std::vector<float>(me.begin() + at, me.begin() + at + kChunk), Speaker::Me});
    tx.send(CapturedChunk{std::vector<float>(others.begin() + at, others.begin() + at + kChunk), Speaker::Others});
    clock.t += std::chrono::milliseconds(100);
    worker.pass();
    while (erx.try_recv()) {
    }
  }
  tx = Sender<CapturedChunk>();
  while (worker.pass() == pipeline::Worker::Step::Continue) {
  }
  worker.finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("pipeline: %.0f s of audio on both sides in %.3f s: %.0fx real time (%zu engine jobs)\n", seconds, wall,
              seconds / wall, engine->jobs);
  return 0;
}
