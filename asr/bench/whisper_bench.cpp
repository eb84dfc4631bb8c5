// Speed of the Whisper engine with random weights in the shapes of Whisper
// small (the weights' values do not change the speed): encoder time for a
// 30 s window and its GFLOP/s against a plain ggml matrix product of the
// encoder's largest shape, decoder tokens per second, and whole
// transcriptions of 5 s and 20 s.
//
//   bench_whisper_bench [folder]   (default: build/fixtures/whisper-small)
//
// The folder is made by tests/fixtures/make_whisper_fixture.py --small when
// it holds no model yet (about 1 GB, in the build tree).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "asr/frontend/whisper_mel.h"
#include "asr/whisper/engine.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::vector<float> utterance(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> s(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    phase += 2 * M_PI * (120.0 + 20.0 * std::sin(2 * M_PI * 3.0 * t)) / 16000.0;
    double v = 0;
    for (int k = 1; k < 12; ++k) v += std::sin(k * phase) / k;
    s[i] = float(0.1 * v * (0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t)) + noise(rng));
  }
  return s;
}

// Counts the decoder steps of a decode replayed on the network.
class CountingSteps final : public whisper::StepModel {
 public:
  CountingSteps(WhisperNetwork& n, DecoderCache& c) : net(n), cache(c) {}
  Result<std::vector<float>, ModelError> step(std::span<const uint32_t> ids) override {
    ++steps;
    auto h = net.decoder_step(cache, ids);
    if (!h) return Err(ModelError::backend(h.error()));
    auto s = net.logits(*h, h->rows - 1);
    if (!s) return Err(ModelError::backend(s.error()));
    return std::move(*s);
  }
  WhisperNetwork& net;
  DecoderCache& cache;
  int steps = 0;
};

// FLOPs of the encoder over `frames` feature frames (products only).
double encoder_flops(const WhisperConfig& c, double frames) {
  const double d = double(c.d_model), t = frames / 2;
  double f = 2 * frames * d * double(c.num_mel_bins) * 3 + 2 * t * d * d * 3;
  f += double(c.encoder_layers) * (4 * 2 * t * d * d + 2 * 2 * t * t * d + 2 * 2 * t * d * 4 * d);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path exe = fs::canonical("/proc/self/exe");
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : exe.parent_path().parent_path() / "fixtures" / "whisper-small";
  if (!fs::exists(folder / "model" / "model.safetensors")) {
    const fs::path script =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "tests" / "fixtures" / "make_whisper_fixture.py";
    std::printf("writing random Whisper small weights into %s ...\n", folder.c_str());
    // Both paths come from the build, not from outside input.
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' --small '" + folder.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "fixture script failed: %s\n", cmd.c_str());
      return 1;
    }
  }
  std::printf("load average at start: %s (%ld logical processors)\n", load_average().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));

  auto t0 = Clock::now();
  auto loaded = WhisperEngine::load(folder / "model", "en");
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().display().c_str());
    return 1;
  }
  std::unique_ptr<WhisperEngine> engine = std::move(*loaded);
  const WhisperConfig& cfg = engine->config();
  std::printf("load: %.2f s (d_model %llu, %llu+%llu layers, threads %u)\n", seconds_since(t0),
              (unsigned long long)cfg.d_model, (unsigned long long)cfg.encoder_layers,
              (unsigned long long)cfg.decoder_layers,
              engine->with_network([](WhisperNetwork& n) { return n.threads(); }));

  // Plain matrix product of the encoder's largest shape: fc1 over 1500
  // positions, (3072 x 768) x (768 x 1500).
  const int64_t d = int64_t(cfg.d_model), T = 1500;
  double matmul_gflops = 0;
  {
    tensor::Arena arena(2);
    ggml_tensor* w = arena.f32({d, 4 * d});
    ggml_tensor* x = arena.f32({d, T});
    if (!arena.allocate().ok()) return 1;
    std::vector<float> wv(size_t(d * 4 * d)), xv(size_t(d * T));
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.f, 0.02f);
    for (float& v : wv) v = nd(rng);
    for (float& v : xv) v = nd(rng);
    tensor::set_f32(w, wv);
    tensor::set_f32(x, xv);
    tensor::Executor exec(mel::tensor_thread_count());
    double best = 1e9;
    for (int rep = 0; rep < 10; ++rep) {
      tensor::Graph g(8);
      g.output(ggml_mul_mat(g.ctx(), w, x));
      auto t = Clock::now();
      if (!exec.run(g, nullptr).ok()) return 1;
      best = std::min(best, seconds_since(t));
    }
    matmul_gflops = 2.0 * double(d) * double(4 * d) * double(T) / best / 1e9;
    std::printf("plain ggml matmul (%lld x %lld) x (%lld x %lld): %.3f ms, %.1f GFLOP/s\n", (long long)(4 * d),
                (long long)d, (long long)d, (long long)T, best * 1e3, matmul_gflops);
  }

  // Encoder over a 30 s window (3000 frames), best of 3: other work on the
  // machine only ever makes a run slower.
  const auto window = utterance(480000, 1);
  const auto mel30 = mel::log_mel_spectrogram(window, engine->mel_filters(), cfg.num_mel_bins);
  double enc_best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto t = Clock::now();
    auto enc =
        engine->with_network([&](WhisperNetwork& n) { return n.encode(mel30.values, int64_t(mel30.frames), 3000); });
    if (!enc) {
      std::fprintf(stderr, "encode failed: %s\n", enc.error().c_str());
      return 1;
    }
    enc_best = std::min(enc_best, seconds_since(t));
  }
  const double enc_gflops = encoder_flops(cfg, 3000) / enc_best / 1e9;
  std::printf("encoder, 30 s window: %.3f s, %.1f GFLOP/s = %.2f of the plain matmul\n", enc_best, enc_gflops,
              enc_gflops / matmul_gflops);

  // Decoder: 64 single-token steps with their scores after the prompt.
  engine->with_network([&](WhisperNetwork& n) {
    auto enc = n.encode(mel30.values, int64_t(mel30.frames), 3000);
    if (!enc) return;
    auto t = Clock::now();
    auto cache = n.make_cache(*enc);
    if (!cache) return;
    const double cross = seconds_since(t);
    const uint32_t prompt[] = {50258, 50259, 50359, 50363};
    auto h = n.decoder_step(*cache, prompt);
    if (!h) return;
    // Best of three rounds of 32 single-token steps with their scores.
    const int steps = 16;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      t = Clock::now();
      for (int i = 0; i < steps; ++i) {
        const uint32_t id[] = {uint32_t(300 + i)};
        auto hi = n.decoder_step(*cache, id);
        if (!hi) return;
        auto s = n.logits(*hi, 0);
        if (!s) return;
      }
      best = std::min(best, seconds_since(t));
    }
    std::printf("cross-attention keys and values (1500 positions): %.3f s\n", cross);
    std::printf("decoder: %.1f tokens/s (%.1f ms per token, best of 3 x %d steps)\n", steps / best, best / steps * 1e3,
                steps);
  });

  // Whole transcriptions; the decode is replayed once to count its steps.
  for (double secs : {5.0, 20.0}) {
    const auto samples = utterance(size_t(secs * 16000), 7);
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      auto t = Clock::now();
      auto lines = engine->transcribe(samples, 0);
      if (!lines) {
        std::fprintf(stderr, "transcribe failed: %s\n", lines.error().display().c_str());
        return 1;
      }
      best = std::min(best, seconds_since(t));
    }
    int steps = 0;
    engine->with_network([&](WhisperNetwork& n) {
      const auto m = mel::log_mel_spectrogram(samples, engine->mel_filters(), cfg.num_mel_bins);
      auto enc = n.encode(m.values, int64_t(m.frames), int64_t(whisper::encoder_frames(samples.size())));
      if (!enc) return;
      auto cache = n.make_cache(*enc);
      if (!cache) return;
      CountingSteps counter(n, *cache);
      whisper::DecodeSetup setup{&engine->tokenizer(), engine->suppress_mask(), engine->begin_suppress(),
                                 cfg.max_target_positions};
      SessionLanguage lang;
      lang.user_language = 50259;
      (void)whisper::decode(setup, lang, {}, samples.size(), counter);
      steps = counter.steps;
    });
    std::printf("transcribe %.0f s: %.3f s (%llu encoder frames, %d decoder steps, budget %llu)\n", secs, best,
                (unsigned long long)whisper::encoder_frames(samples.size()), steps,
                (unsigned long long)whisper::token_budget(cfg.max_target_positions, samples.size(), 4));
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
