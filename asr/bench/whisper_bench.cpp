// Speed of the Whisper engine with random weights in the shapes of Whisper
// small (the weights' values do not change the speed): the encoder of a 30 s
// window against a plain ggml matrix product of its largest shape, the
// decoder's time per token against one matrix-vector product over as many
// bytes as its weights, each on all threads and on 2, and whole
// transcriptions of 5 s and 20 s. The machine may be busy: every ratio comes
// from measurements taken in turn within one run, and the load average is
// printed beside it.
//
//   bench_whisper_bench [--profile] [--encoder | --decoder] [folder]   (default: build/fixtures/whisper-small)
//
// --profile adds one more run of each half computed node by node, with the
// share of each kind of node. --encoder stops after the encoder's figures;
// --decoder measures only the decoder.
// BM_ATTENTION_KERNEL=avx2 (or plain) runs the encoder's attention node on
// that instruction set where the processor has a faster one: the plain
// matrix product is ggml's AVX2 code whatever the processor.
//
// The folder is made by tests/fixtures/make_whisper_fixture.py --small when
// it holds no model yet (about 1 GB, in the build tree).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "asr/bench/voiced_signal.h"
#include "asr/frontend/whisper_mel.h"
#include "asr/ggml/layers.h"
#include "asr/whisper/engine.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_profile(const char* what, unsigned threads, const std::map<std::string, double>& by_op) {
  std::vector<std::pair<double, std::string>> ops;
  double total = 0;
  for (const auto& [op, sec] : by_op) ops.emplace_back(sec, op), total += sec;
  std::sort(ops.rbegin(), ops.rend());
  std::printf("  %s node by node, %u threads: %.2f ms;", what, threads, total * 1e3);
  for (const auto& [sec, op] : ops)
    if (sec >= 0.001 * total) std::printf(" %s %.1f%%", op.c_str(), 100 * sec / total);
  std::printf("\n");
}

// Two random f32 matrices and the best of three timings of their product.
struct Filled {
  tensor::Arena arena{2};
  ggml_tensor* a = nullptr;
  ggml_tensor* b = nullptr;
  bool ok = false;
  Filled(std::initializer_list<int64_t> a_ne, std::initializer_list<int64_t> b_ne) {
    a = arena.f32(a_ne);
    b = arena.f32(b_ne);
    if (!arena.allocate().ok()) return;
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.f, 0.02f);
    for (ggml_tensor* t : {a, b}) {
      std::vector<float> v(size_t(ggml_nelements(t)));
      for (float& x : v) x = nd(rng);
      tensor::set_f32(t, v);
    }
    ok = true;
  }
  double product_seconds(tensor::Executor& exec) {
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      tensor::Graph g(8);
      g.output(ggml_mul_mat(g.ctx(), a, b));
      auto t = Clock::now();
      if (!exec.run(g, nullptr).ok()) return 1e9;
      best = std::min(best, seconds_since(t));
    }
    return best;
  }
};

// FLOPs of the encoder over `frames` feature frames (products only).
double encoder_flops(const WhisperConfig& c, double frames) {
  const double d = double(c.d_model), t = frames / 2;
  double f = 2 * frames * d * double(c.num_mel_bins) * 3 + 2 * t * d * d * 3;
  f += double(c.encoder_layers) * (4 * 2 * t * d * d + 2 * 2 * t * t * d + 2 * 2 * t * d * 4 * d);
  return f;
}

// Decoder: ms per single-token step with its scores, against one plain
// matrix-vector product over as many f32 bytes as the decoder's weights
// (every model.decoder tensor, the output head being the token table).
bool bench_decoder(WhisperEngine& engine, std::span<const float> mel30, int64_t stride, unsigned all_threads,
                   bool profile) {
  const int rounds = 5;
  const WhisperConfig& cfg = engine.config();
  const int64_t d = int64_t(cfg.d_model);
  const double dd = double(d), layers = double(cfg.decoder_layers);
  const double decoder_floats =
      layers * (16 * dd * dd + 17 * dd) + double(cfg.vocab_size + cfg.max_target_positions) * dd + 2 * dd;
  Filled mv({d, int64_t(decoder_floats / dd)}, {d, 1});
  if (!mv.ok) return false;
  for (unsigned threads : {all_threads, 2u}) {
    engine.with_network([&](WhisperNetwork& n) {
      n.set_threads(threads);
      tensor::Executor exec(threads);
      auto enc = n.encode(mel30, stride, 3000);
      if (!enc) return;
      auto t = Clock::now();
      auto cache = n.make_cache(*enc);
      if (!cache) return;
      const double cross = seconds_since(t);
      const uint32_t prompt[] = {50258, 50259, 50359, 50363};
      if (!n.decoder_step(*cache, prompt)) return;
      const int steps = 8;
      std::vector<double> ratios, step_times, mv_times;
      for (int round = 0; round < rounds; ++round) {
        const double before = mv.product_seconds(exec);
        t = Clock::now();
        for (int i = 0; i < steps; ++i) {
          const uint32_t id[] = {uint32_t(300 + round * steps + i)};
          auto hi = n.decoder_step(*cache, id);
          if (!hi) return;
          auto s = n.logits(std::move(*hi), 0);
          if (!s) return;
        }
        const double step_s = seconds_since(t) / steps;
        const double mv_s = std::min(before, mv.product_seconds(exec));
        ratios.push_back(step_s / mv_s);
        step_times.push_back(step_s);
        mv_times.push_back(mv_s);
      }
      if (profile) {
        std::map<std::string, double> by_op;
        n.executor().set_profile(&by_op);
        const uint32_t id[] = {299};
        if (auto hi = n.decoder_step(*cache, id)) (void)n.logits(*hi, 0);
        n.executor().set_profile(nullptr);
        print_profile("decoder step with its scores", threads, by_op);
      }
      std::printf(
          "decoder, %u threads: %.2f ms per token at %lld-%lld past positions (cross keys and values once: %.3f "
          "s); matrix-vector product over %.0f MB %.2f ms; ratio %.2f (median of %d rounds of %d steps, min %.2f, "
          "max %.2f), load %s\n",
          threads, median(step_times) * 1e3, (long long)4, (long long)(4 + rounds * steps), cross,
          decoder_floats * 4 / 1e6, median(mv_times) * 1e3, median(ratios), rounds, steps,
          *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
          load_average().c_str());
    });
  }
  engine.with_network([&](WhisperNetwork& n) { n.set_threads(all_threads); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv,
                                  "usage: bench_whisper_bench [--profile] [--encoder | --decoder] [folder]\n  folder  "
                                  "the model (default: build/fixtures/whisper-small)\n"))
    return 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path exe = fs::canonical("/proc/self/exe");
  const bool profile = argc > 1 && std::string_view(argv[1]) == "--profile";
  if (profile) --argc, ++argv;
  const bool encoder_only = argc > 1 && std::string_view(argv[1]) == "--encoder";
  if (encoder_only) --argc, ++argv;
  const bool decoder_only = argc > 1 && std::string_view(argv[1]) == "--decoder";
  if (decoder_only) --argc, ++argv;
  if (const char* k = std::getenv("BM_ATTENTION_KERNEL"); k && !layers::use_window_attention_kernel(k)) {
    std::fprintf(stderr, "BM_ATTENTION_KERNEL: this processor has no attention kernel %s\n", k);
    return 1;
  }
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : exe.parent_path().parent_path() / "fixtures" / "whisper-small";
  if (!fs::exists(folder / "model" / "model.safetensors")) {
    const fs::path script = fs::path(BM_SOURCE_DIR) / "tests" / "fixtures" / "make_whisper_fixture.py";
    std::printf("writing random Whisper small weights into %s ...\n", folder.c_str());
    // Both paths come from the build, not from outside input.
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' --small '" + folder.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "fixture script failed: %s\n", cmd.c_str());
      return 1;
    }
  }
  std::printf("load average at start: %s (%ld logical processors); encoder attention on %s\n", load_average().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN),
              std::getenv("BM_ATTENTION_KERNEL") ? std::getenv("BM_ATTENTION_KERNEL")
                                                 : layers::window_attention_kernels().front().c_str());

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

  const int64_t d = int64_t(cfg.d_model), T = 1500;
  const unsigned all_threads = engine->with_network([](WhisperNetwork& n) { return n.threads(); });
  const auto window = bench::voiced_signal(480000, 1);
  const auto mel30 = mel::log_mel_spectrogram(window, engine->mel_filters(), cfg.num_mel_bins);
  if (decoder_only) return bench_decoder(*engine, mel30.values, int64_t(mel30.frames), all_threads, profile) ? 0 : 1;

  // The encoder of a 30 s window (3000 frames) against a plain ggml matrix
  // product of its largest shape, fc1 over 1500 positions: (4d x d) x
  // (d x 1500). Each round times the product just before and just after one
  // encoder run, so both see the same load; the median round is printed.
  Filled mm({d, 4 * d}, {d, T});
  if (!mm.ok) return 1;
  const int rounds = 5;
  for (unsigned threads : {all_threads, 2u}) {
    engine->with_network([&](WhisperNetwork& n) { n.set_threads(threads); });
    tensor::Executor exec(threads);
    std::vector<double> ratios, enc_times, mm_times;
    for (int round = 0; round < rounds; ++round) {
      const double before = mm.product_seconds(exec);
      auto t = Clock::now();
      auto enc =
          engine->with_network([&](WhisperNetwork& n) { return n.encode(mel30.values, int64_t(mel30.frames), 3000); });
      const double enc_s = seconds_since(t);
      if (!enc) {
        std::fprintf(stderr, "encode failed: %s\n", enc.error().c_str());
        return 1;
      }
      const double mm_s = std::min(before, mm.product_seconds(exec));
      const double mm_gflops = 2.0 * double(d) * double(4 * d) * double(T) / mm_s / 1e9;
      const double enc_gflops = encoder_flops(cfg, 3000) / enc_s / 1e9;
      ratios.push_back(enc_gflops / mm_gflops);
      enc_times.push_back(enc_s);
      mm_times.push_back(mm_s);
    }
    // Where one more run spends its time, node by node.
    std::map<std::string, double> by_op;
    if (profile)
      engine->with_network([&](WhisperNetwork& n) {
        n.executor().set_profile(&by_op);
        (void)n.encode(mel30.values, int64_t(mel30.frames), 3000);
        n.executor().set_profile(nullptr);
      });
    if (profile) print_profile("encoder", threads, by_op);
    const double mm_s = median(mm_times), enc_s = median(enc_times);
    std::printf(
        "encoder, 30 s window, %u threads: %.3f s, %.1f GFLOP/s; plain matmul (%lld x %lld) x (%lld x %lld) "
        "%.2f ms, %.1f GFLOP/s; ratio %.2f (median of %d rounds, min %.2f, max %.2f), load %s\n",
        threads, enc_s, encoder_flops(cfg, 3000) / enc_s / 1e9, (long long)(4 * d), (long long)d, (long long)d,
        (long long)T, mm_s * 1e3, 2.0 * double(d) * double(4 * d) * double(T) / mm_s / 1e9, median(ratios), rounds,
        *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
        load_average().c_str());
  }
  if (encoder_only) return 0;

  if (!bench_decoder(*engine, mel30.values, int64_t(mel30.frames), all_threads, profile)) return 1;
  engine->with_network([&](WhisperNetwork& n) { n.set_threads(all_threads); });

  // Whole transcriptions; the decode is replayed once to count its steps.
  for (double secs : {5.0, 20.0}) {
    const auto samples = bench::voiced_signal(size_t(secs * 16000), 7);
    double best = 1e9;
    for (int rep = 0; rep < 2; ++rep) {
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
    std::printf("transcribe %.0f s, %u threads: %.3f s (%llu encoder frames, %d decoder steps, budget %llu)\n", secs,
                all_threads, best, (unsigned long long)whisper::encoder_frames(samples.size()), steps,
                (unsigned long long)whisper::token_budget(cfg.max_target_positions, samples.size(), 4));
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
