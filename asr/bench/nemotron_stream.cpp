// What the Nemotron engine's streaming costs around the networks: front-end
// features, tensor wrapping, session runs and state copies, on the tiny test
// networks (whose own arithmetic is negligible). Figures: a fresh call on
// 2 s of audio, the same call resumed (only the tail re-encoded), and one
// bare session run of the binding.
//
// Needs the fixtures the asr tests generate (build/fixtures/nemotron).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "asr/nemotron/engine.h"
#include "base/platform/folders.h"

namespace {

using namespace brindlemark;
namespace fs = std::filesystem;

fs::path fixtures() {
  auto exe = platform::executable_dir();
  return exe ? exe->parent_path() / "fixtures" / "nemotron" : fs::path();
}

std::vector<float> clip(const char* name) {
  std::ifstream in(fixtures() / (std::string(name) + ".f32"), std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<float> x(size_t(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
  return x;
}

std::shared_ptr<NemotronEngine> engine(benchmark::State& state) {
  auto e = NemotronEngine::load(fixtures() / "main", std::nullopt, nemotron::runtime_library_path(), 2);
  if (!e) {
    state.SkipWithError(("run asr_tests first to make the fixtures: " + e.error().display()).c_str());
    return nullptr;
  }
  return *e;
}

void BM_FreshCall2s(benchmark::State& state) {
  auto e = engine(state);
  const auto x = clip("A");
  if (!e || x.empty()) return;
  uint64_t runs = 0;
  for (auto _ : state) {
    e->reset();
    const uint64_t before = e->encoder_runs();
    benchmark::DoNotOptimize(e->transcribe(x, 0));
    runs = e->encoder_runs() - before;
  }
  state.counters["encoder_runs"] = double(runs);
}
BENCHMARK(BM_FreshCall2s)->Unit(benchmark::kMillisecond);

void BM_ResumedCall2s(benchmark::State& state) {
  auto e = engine(state);
  const auto x = clip("A");
  if (!e || x.empty()) return;
  (void)e->transcribe(x, 0);
  uint64_t runs = 0;
  for (auto _ : state) {
    const uint64_t before = e->encoder_runs();
    benchmark::DoNotOptimize(e->transcribe(x, 0));
    runs = e->encoder_runs() - before;
  }
  state.counters["encoder_runs"] = double(runs);
}
BENCHMARK(BM_ResumedCall2s)->Unit(benchmark::kMillisecond);

void BM_BareSessionRun(benchmark::State& state) {
  auto lib = nemotron::runtime_library_path();
  const auto& rt = onnx::process_runtime(lib);
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  onnx::SessionOptions options;
  options.intra_op_threads = 1;
  auto session = onnx::Session::open(*rt, fixtures() / "selftest.onnx", options);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  std::vector<float> x = {1, 2, 3};
  std::vector<int64_t> k = {5};
  const int64_t xs[] = {1, 3};
  const int64_t ks[] = {1};
  for (auto _ : state) {
    auto vx = onnx::Value::tensor(*rt, std::span(x), xs);
    auto vk = onnx::Value::tensor(*rt, std::span(k), ks);
    const onnx::Session::Input in[] = {{"x", &*vx}, {"k", &*vk}};
    const char* names[] = {"y"};
    benchmark::DoNotOptimize(session->run(in, names));
  }
}
BENCHMARK(BM_BareSessionRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
