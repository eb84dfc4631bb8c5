// Our prefill and generation against llama.cpp's own llama-bench, on the
// same mid-size random GGUF, the same cores and the same thread count, in
// alternating rounds; then the search model's texts per second.
//
//   bench_llama [--rounds N] [--threads T]
//
// The models are made once into the build tree; llama-bench is built from
// the pinned llama.cpp source into the dependency cache the first time this
// runs (about two minutes at four jobs).
#include <sched.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inference/llama.h"

namespace fs = std::filesystem;
using namespace brindlemark;

namespace {

const fs::path kModels = fs::path(BM_BINARY_DIR) / "fixtures" / "bench-gguf";
const fs::path kLlamaBenchDir = fs::path(BM_LLAMA_PREFIX).parent_path() / "llama-bench-node-llama-cpp-3.21.1";

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool ensure_models() {
  if (fs::exists(kModels / "done")) return true;
  std::printf("making the benchmark models in %s\n", kModels.c_str());
  return run("/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_tiny_gguf.py' '" BM_LLAMA_SRC "' '" +
             kModels.string() + "' --bench");
}

fs::path ensure_llama_bench() {
  const fs::path exe = kLlamaBenchDir / "bin" / "llama-bench";
  if (fs::exists(exe)) return exe;
  std::printf("building llama-bench from the pinned source into %s\n", kLlamaBenchDir.c_str());
  // The set-up script's flags, with the tools on.
  const std::string configure =
      "cmake -S '" BM_LLAMA_SRC "' -B '" + kLlamaBenchDir.string() +
      "' -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_TESTS=OFF "
      "-DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF "
      "-DLLAMA_BUILD_COMMON=ON -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF -DGGML_NATIVE=OFF -DGGML_CPU_ALL_VARIANTS=OFF "
      "-DGGML_BACKEND_DL=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null";
  if (!run(configure)) return {};
  if (!run("cmake --build '" + kLlamaBenchDir.string() + "' -j 4 --target llama-bench >/dev/null")) return {};
  return fs::exists(exe) ? exe : fs::path();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Tokens per second of one llama-bench test, read from its JSON output.
double llama_bench(const fs::path& exe, const std::string& cpus, unsigned threads, const std::string& args) {
  const fs::path out = fs::temp_directory_path() / "bm-llama-bench.json";
  const std::string cmd = "taskset -c " + cpus + " '" + exe.string() + "' -m '" +
                          (kModels / "bench-qwen2.gguf").string() + "' -t " + std::to_string(threads) + " -r 1 " +
                          args + " -o json > '" + out.string() + "' 2>/dev/null";
  if (!run(cmd)) return 0;
  std::ifstream in(out);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return 0;
  return j[0].value("avg_ts", 0.0);
}

std::string words(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? " word" : "word";
  return s;
}

// A request whose prompt is exactly `n` tokens on `g`.
GenerationRequest prompt_of(LlamaGenerator& g, size_t n) {
  GenerationRequest r;
  size_t k = n;
  for (;;) {
    r.messages = {{words(k), ChatRole::User}};
    auto t = g.tokenize_prompt(r);
    if (!t || t->size() <= n) break;
    k -= std::min(k, t->size() - n);
  }
  while (g.tokenize_prompt(r)->size() < n) r.messages[0].content += " word";
  return r;
}

void clear_cache(LlamaGenerator& g) {
  g.with_state([](std::optional<LlamaContextState>& s) {
    if (!s) return;
    llama_memory_clear(llama_get_memory(s->context.get()), true);
    s->tokens.clear();
    s->checkpoints.clear();
  });
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  unsigned threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--threads") threads = unsigned(std::max(1, std::atoi(argv[i + 1])));
  }
  const std::string cpus = "0-" + std::to_string(threads - 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c = 0; c < threads; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof(set), &set);
  setenv("BRINDLEMARK_THREADS", std::to_string(threads).c_str(), 1);

  if (!ensure_models()) return 1;
  const fs::path bench_exe = ensure_llama_bench();
  if (bench_exe.empty()) std::printf("llama-bench could not be built; printing our figures only\n");

  auto loaded = LlamaGenerator::load(kModels / "bench-qwen2.gguf", 4096, 0);
  if (!loaded) {
    std::printf("%s\n", loaded.error().display().c_str());
    return 1;
  }
  LlamaGenerator& g = **loaded;
  const GenerationRequest pp = prompt_of(g, 512);
  GenerationRequest tg = pp;
  tg.max_tokens = 128;
  // Warm up: context, weights in memory.
  (void)g.prefill(pp);

  std::vector<double> our_pp, our_tg, their_pp, their_tg;
  for (int r = 0; r < rounds; ++r) {
    clear_cache(g);
    auto t0 = std::chrono::steady_clock::now();
    auto n = g.prefill(pp);
    const double pp_s = seconds_since(t0);
    if (n) our_pp.push_back(double(*n) / pp_s);

    // Generation after the 512-token prompt, which is already cached.
    size_t before = 0, after = 0;
    g.with_state([&](std::optional<LlamaContextState>& s) { before = s ? s->tokens.size() : 0; });
    t0 = std::chrono::steady_clock::now();
    auto reply = g.generate(tg, {});
    const double tg_s = seconds_since(t0);
    g.with_state([&](std::optional<LlamaContextState>& s) { after = s ? s->tokens.size() : 0; });
    if (reply && after > before) our_tg.push_back(double(after - before) / tg_s);

    if (!bench_exe.empty()) {
      their_pp.push_back(llama_bench(bench_exe, cpus, threads, "-p 512 -n 0 -b 512 -ub 512"));
      their_tg.push_back(llama_bench(bench_exe, cpus, threads, "-p 0 -n 128 -d 512"));
    }
  }
  const double opp = median(our_pp), otg = median(our_tg), tpp = median(their_pp), ttg = median(their_tg);
  std::printf("threads %u, cores %s, %d rounds, model bench-qwen2 (8 layers, width 1024, f16)\n", threads, cpus.c_str(),
              rounds);
  std::printf("prefill 512 tokens:            ours %8.1f t/s   llama-bench %8.1f t/s   ratio %.3f\n", opp, tpp,
              tpp > 0 ? opp / tpp : 0.0);
  std::printf("generate 128 after 512 (greedy): ours %6.1f t/s   llama-bench %8.1f t/s   ratio %.3f\n", otg, ttg,
              ttg > 0 ? otg / ttg : 0.0);

  auto search = LlamaEmbedder::load(kModels / "bench-gemma-embedding.gguf", 768, 0);
  if (!search) {
    std::printf("%s\n", search.error().display().c_str());
    return 1;
  }
  std::string passage;
  while (passage.size() < 1024) passage += "The quarterly review covers hiring, vendors and the launch plan. ";
  passage.resize(1024);
  std::vector<EmbedInput> batch(16, EmbedInput{passage, std::string_view("Review"), EmbedPurpose::Document});
  (void)(*search)->embed(batch);
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto v = (*search)->embed(batch);
    if (v) rates.push_back(double(batch.size()) / seconds_since(t0));
  }
  std::printf("embed 1 KB passages (gemma-embedding, 12 layers, width 768, batches of 16): %.1f texts/s\n",
              median(rates));
  return 0;
}
