// A live recording from the sound server with an engine that makes one
// line per utterance (no model): what the kept audio and the line times
// are on the recording's clock when the program is stalled (kill -STOP),
// a source is suspended, devices come and go or the default changes.
// Prints every line, notice and side change with its time, then the kept
// files' lengths.
//
//   bench_live_capture SECONDS KEPT_DIR [mic-id|-] [playback-id|-]
//
// (the server is PULSE_SERVER's; "-" or nothing: the system default
// microphone and every playback device)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "asr/pipeline/worker.h"
#include "audio/capture.h"

using namespace brindlemark;

namespace {

// Each line a word of its own, so no microphone line reads as an echo.
struct LineEngine : SpeechEngine {
  int n = 0;
  std::string_view name() const override { return "lines"; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float>, uint64_t) override {
    return std::vector<TranscriptLine>{{"utterance" + std::to_string(++n), 0, 0, Speaker::Me, true}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SECONDS KEPT_DIR [mic-id|-] [playback-id|-]\n", argv[0]);
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  PipelineOptions options;
  options.kept_audio_dir = argv[2];
  options.echo_filter = true;
  options.partial_interval = std::chrono::hours(24);
  if (argc > 3 && std::string(argv[3]) != "-") options.capture.mic_device = argv[3];
  if (argc > 4 && std::string(argv[4]) != "-") options.capture.playback_device = argv[4];
  const auto t0 = std::chrono::steady_clock::now();
  auto handle = capture::start_capture(options.capture);
  if (!handle) {
    std::fprintf(stderr, "capture: %s\n", handle.error().text.c_str());
    return 1;
  }
  std::printf("started at %.3f (epoch s)\n",
              double(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() -
                         (std::chrono::steady_clock::now() - t0))
                         .count()) /
                  1000);
  std::fflush(stdout);
  auto [tx, rx] = channel<RecordingEvent>();
  StopFlag stop = make_stop_flag();
  std::thread worker([&, tx = std::move(tx), h = std::move(*handle)]() mutable {
    pipeline::run_pipeline(PipelineInput::live(std::move(h)), std::make_shared<LineEngine>(), options, std::move(tx),
                           stop);
  });
  const auto end = t0 + std::chrono::seconds(seconds);
  const auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  for (bool finished = false; !finished;) {
    if (std::chrono::steady_clock::now() >= end) stop->store(true);
    RecvStatus st;
    auto ev = rx.recv_timeout(std::chrono::milliseconds(50), st);
    if (!ev) {
      if (st == RecvStatus::Closed) break;
      continue;
    }
    if (const auto* l = ev->as_line()) {
      if (l->is_final)
        std::printf("%7lld line %s %llu-%llu\n", (long long)ms(), l->speaker == Speaker::Me ? "me" : "others",
                    (unsigned long long)l->start_ms, (unsigned long long)l->end_ms);
    } else if (const auto* s = ev->as_status()) {
      std::printf("%7lld notice %s\n", (long long)ms(), s->c_str());
    } else if (const auto* h = ev->as_heard()) {
      std::printf("%7lld heard %s %s at %llu %s\n", (long long)ms(), h->speaker == Speaker::Me ? "me" : "others",
                  h->heard ? "yes" : "no", (unsigned long long)h->at_ms, h->device.c_str());
    } else if (ev->is_finished()) {
      finished = true;
    }
    std::fflush(stdout);
  }
  worker.join();
  for (const char* name : {"me.wav", "others.wav"}) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(std::filesystem::path(argv[2]) / name, ec);
    std::printf("kept %s %.3f s\n", name, ec ? 0.0 : double(bytes - 44) / 2 / 16000);
  }
  return 0;
}
