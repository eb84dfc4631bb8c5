// Our prefill and generation against llama.cpp's own llama-bench, on the
// same mid-size random GGUF, the same cores (0 to T-1) and T threads for
// llama-bench, in alternating rounds; then the search model's texts per
// second. Our thread counts come from the program's thread budget, as in
// the program, unless --fixed sets BRINDLEMARK_THREADS to T; --load keeps
// the other allowed CPUs busy with a spinning process meanwhile. Each
// round times a prefill as llama-bench times its own: one untimed run, then
// the median of five, ours each after a cache clear; both thread counts are
// printed per round.
//
//   bench_llama [--rounds N] [--threads T] [--only generation|search] [--fixed] [--load]
//
// The models are made once into the build tree; llama-bench is built from
// the pinned llama.cpp source into the dependency cache the first time this
// runs (a few minutes at three jobs).
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/cpu_budget.h"
#include "inference/bench/bench_prompt.h"
#include "inference/llama.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

namespace fs = std::filesystem;
using namespace brindlemark;

namespace {

const fs::path kModels = fs::path(BM_BINARY_DIR) / "fixtures" / "bench-gguf";
const fs::path kLlamaBenchDir = fs::path(BM_LLAMA_PREFIX).parent_path() / "llama-bench-node-llama-cpp-3.21.1";

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool ensure_models() {
  const char* names[] = {"bench-qwen2.gguf", "bench-gemma-embedding.gguf", "bench-gemma4-embedding.gguf"};
  if (std::all_of(std::begin(names), std::end(names), [](const char* n) { return fs::exists(kModels / n); }))
    return true;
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
  if (!run("cmake --build '" + kLlamaBenchDir.string() + "' -j 3 --target llama-bench >/dev/null")) return {};
  return fs::exists(exe) ? exe : fs::path();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Timed runs of each prefill, ours and llama-bench's, after one untimed
// run: llama-bench's own way, so the ratio compares like with like.
constexpr int kPrefillRuns = 5;

struct BenchFigure {
  double rate = 0;  // tokens per second
  unsigned threads = 0;
};

// One llama-bench test, read from its JSON output: the median of its timed
// runs (it warms up first) and the threads it ran on.
BenchFigure llama_bench(const fs::path& exe, const std::string& cpus, unsigned threads, int runs,
                        const std::string& args) {
  const fs::path out = fs::temp_directory_path() / "bm-llama-bench.json";
  const std::string cmd = "taskset -c " + cpus + " '" + exe.string() + "' -m '" +
                          (kModels / "bench-qwen2.gguf").string() + "' -t " + std::to_string(threads) + " -r " +
                          std::to_string(runs) + " " + args + " -o json > '" + out.string() + "' 2>/dev/null";
  if (!run(cmd)) return {};
  std::ifstream in(out);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty() || !j[0].is_object()) return {};
  BenchFigure f;
  f.threads = j[0].value("n_threads", 0u);
  std::vector<double> samples;
  if (auto it = j[0].find("samples_ts"); it != j[0].end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_number()) samples.push_back(v.get<double>());
  f.rate = samples.empty() ? j[0].value("avg_ts", 0.0) : median(samples);
  return f;
}

void clear_cache(LlamaGenerator& g) {
  g.with_state([](std::optional<LlamaContextState>& s) {
    if (!s) return;
    llama_memory_clear(llama_get_memory(s->context.get()), true);
    s->tokens.clear();
    s->checkpoints.clear();
  });
}

// Single-token decodes straight on our context after its cached prompt,
// without sampling, as llama-bench generates: tokens per second.
double raw_generation(LlamaGenerator& g, int n) {
  double rate = 0;
  g.with_state([&](std::optional<LlamaContextState>& s) {
    if (!s) return;
    llama_context* ctx = s->context.get();
    const llama_pos start = llama_pos(s->tokens.size());
    llama::Batch batch(1, 1);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      batch.clear();
      batch.add(s->tokens.back(), start + i, 0, true);
      if (llama_decode(ctx, batch.get()) != 0) return;
      (void)llama_get_logits_ith(ctx, -1);
    }
    rate = n / seconds_since(t0);
    llama_memory_seq_rm(llama_get_memory(ctx), 0, start, -1);
  });
  return rate;
}

// The threads the context's last decode of a batch (or of one token) ran on.
unsigned context_threads(LlamaGenerator& g, bool batch) {
  unsigned n = 0;
  g.with_state([&](std::optional<LlamaContextState>& s) {
    if (s) n = unsigned(batch ? llama_n_threads_batch(s->context.get()) : llama_n_threads(s->context.get()));
  });
  return n;
}

// A process spinning one thread on each of `cpus`, ended with this one.
void spin_on(const std::vector<unsigned>& cpus) {
  if (cpus.empty() || fork() != 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof(set), &set);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < cpus.size(); ++i)
    threads.emplace_back([] {
      for (;;) asm volatile("" ::: "memory");
    });
  for (;;) asm volatile("" ::: "memory");
}

// Resident memory of this process in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

void bench_generation(unsigned threads, const std::string& cpus, int rounds) {
  const fs::path bench_exe = ensure_llama_bench();
  if (bench_exe.empty()) std::printf("llama-bench could not be built; printing our figures only\n");

  auto loaded = LlamaGenerator::load(kModels / "bench-qwen2.gguf", 4096, 0);
  if (!loaded) {
    std::printf("%s\n", loaded.error().display().c_str());
    return;
  }
  LlamaGenerator& g = **loaded;
  const GenerationRequest pp = bench::prompt_of(g, 512);
  GenerationRequest tg = pp;
  tg.max_tokens = 128;
  // Warm up: context, weights in memory.
  (void)g.prefill(pp);

  std::vector<double> our_pp, our_tg, their_pp, their_tg, decode_tg, tg_threads;
  std::vector<unsigned> pp_threads, their_pp_threads;
  for (int r = 0; r < rounds; ++r) {
    // A warm-up, then the median of timed prefills, each after a cache clear.
    clear_cache(g);
    (void)g.prefill(pp);
    std::vector<double> runs;
    for (int i = 0; i < kPrefillRuns; ++i) {
      clear_cache(g);
      const auto t0 = std::chrono::steady_clock::now();
      auto n = g.prefill(pp);
      const double pp_s = seconds_since(t0);
      if (n) runs.push_back(double(*n) / pp_s);
    }
    if (!runs.empty()) our_pp.push_back(median(runs));
    pp_threads.push_back(context_threads(g, true));
    decode_tg.push_back(raw_generation(g, 128));

    // Generation after the 512-token prompt, which is already cached.
    size_t before = 0, after = 0;
    g.with_state([&](std::optional<LlamaContextState>& s) { before = s ? s->tokens.size() : 0; });
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = g.generate(tg, {});
    const double tg_s = seconds_since(t0);
    g.with_state([&](std::optional<LlamaContextState>& s) { after = s ? s->tokens.size() : 0; });
    if (reply && after > before) our_tg.push_back(double(after - before) / tg_s);
    tg_threads.push_back(context_threads(g, false));

    if (!bench_exe.empty()) {
      const BenchFigure p = llama_bench(bench_exe, cpus, threads, kPrefillRuns, "-p 512 -n 0 -b 512 -ub 512");
      their_pp.push_back(p.rate);
      their_pp_threads.push_back(p.threads);
      their_tg.push_back(llama_bench(bench_exe, cpus, threads, 1, "-p 0 -n 128 -d 512").rate);
    }
    std::printf("  round %d: prefill ours %.1f t/s on %u threads", r + 1, our_pp.empty() ? 0.0 : our_pp.back(),
                pp_threads.back());
    if (!their_pp.empty())
      std::printf(", llama-bench %.1f t/s on %u threads", their_pp.back(), their_pp_threads.back());
    std::printf("\n");
  }
  const double opp = median(our_pp), otg = median(our_tg), tpp = median(their_pp), ttg = median(their_tg);
  std::printf("threads %u, cores %s, %d rounds, model bench-qwen2 (8 layers, width 1024, f16)\n", threads, cpus.c_str(),
              rounds);
  std::printf(
      "prefill 512 tokens (median of %d after a warm-up, each round): ours %8.1f t/s   llama-bench %8.1f t/s   "
      "ratio %.3f\n",
      kPrefillRuns, opp, tpp, tpp > 0 ? opp / tpp : 0.0);
  std::printf("generate 128 after 512 (greedy): ours %6.1f t/s   llama-bench %8.1f t/s   ratio %.3f\n", otg, ttg,
              ttg > 0 ? otg / ttg : 0.0);
  std::printf("  single-token decodes on our context without sampling: %.1f t/s\n", median(decode_tg));
  std::printf("  our threads (last decode of each round): prefill");
  for (unsigned t : pp_threads) std::printf(" %u", t);
  std::printf(", generation");
  for (double t : tg_threads) std::printf(" %.0f", t);
  std::printf("\n");
  // What asking the budget costs a decode (a look at the machine included
  // every quarter second).
  auto t0 = std::chrono::steady_clock::now();
  unsigned sum = 0;
  constexpr int kAsks = 200000;
  for (int i = 0; i < kAsks; ++i) sum += cpu::Budget::shared().threads(cpu::Engine::LanguageModel);
  std::printf("  one budget decision: %.2f us (%u)\n", seconds_since(t0) / kAsks * 1e6, sum / kAsks);
}

void bench_search(int rounds) {
  auto search = LlamaEmbedder::load(kModels / "bench-gemma-embedding.gguf", 768, 0);
  if (!search) {
    std::printf("%s\n", search.error().display().c_str());
    return;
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

  // Memory: llama.cpp's output buffer grows with the tokens of one decode
  // times the vocabulary (262k here), and is kept with the context.
  auto big = LlamaEmbedder::load(kModels / "bench-gemma4-embedding.gguf", 128, 0);
  if (!big) {
    std::printf("%s\n", big.error().display().c_str());
    return;
  }
  std::vector<EmbedInput> group;
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back(std::to_string(i) + " " + bench::words(150));
  for (const auto& t : texts) group.push_back(EmbedInput{t, std::nullopt, EmbedPurpose::Document});
  const double rss0 = rss_mib();
  auto t0 = std::chrono::steady_clock::now();
  auto v = (*big)->embed(group);
  const double first_s = seconds_since(t0);
  const double rss1 = rss_mib();
  t0 = std::chrono::steady_clock::now();
  v = (*big)->embed(group);
  std::printf("embed 16 texts on a 262k-token vocabulary: resident memory +%.0f MiB, first call %.2f s, next %.2f s\n",
              rss1 - rss0, first_s, seconds_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(
          argc, argv, "usage: bench_llama [--rounds N] [--threads T] [--only generation|search] [--fixed] [--load]\n"))
    return 0;
  int rounds = 5;
  unsigned threads = 4;
  std::string only;  // "generation" or "search"
  bool fixed = false, load = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--rounds" && value) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--threads" && value) threads = unsigned(std::max(1, std::atoi(argv[++i])));
    if (a == "--only" && value) only = argv[++i];
    if (a == "--fixed") fixed = true;
    if (a == "--load") load = true;
  }
  const std::string cpus = "0-" + std::to_string(threads - 1);
  std::vector<unsigned> others;
  for (unsigned c : cpu::allowed_cpus())
    if (c >= threads) others.push_back(c);
  if (load) spin_on(others);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c = 0; c < threads; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof(set), &set);
  if (fixed)
    setenv("BRINDLEMARK_THREADS", std::to_string(threads).c_str(), 1);
  else
    unsetenv("BRINDLEMARK_THREADS");

  if (!ensure_models()) return 1;
  std::printf("our threads: %s; other CPUs: %s; load average at the start: %s\n",
              fixed ? "BRINDLEMARK_THREADS" : "the budget decides",
              load ? (std::to_string(others.size()) + " spinning").c_str() : "not loaded", load_average().c_str());
  if (only != "search") bench_generation(threads, cpus, rounds);
  if (only != "generation") bench_search(rounds);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
