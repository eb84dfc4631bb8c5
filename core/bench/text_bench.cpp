// Throughput of document chunking and transcript fitting on 5 MB of text.
// Prints MB (10^6 bytes of input) per second for each benchmark.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "core/prompts.h"

using namespace brindlemark;

namespace {

constexpr size_t kTextBytes = 5'000'000;

// Prose-like text: sentences of mixed-length words, some accented or CJK,
// paragraphs every few sentences, and now and then a long unbroken token.
std::string document() {
  static const char* words[] = {
      "the", "meeting", "budget",   "caf\u00e9",   "na\u00efve", "plan",   "\u65e5\u672c",  "review",   "quarterly",
      "a",   "of",      "decision", "Stra\u00dfe", "and",        "launch", "\u00e9t\u00e9", "customer", "to"};
  // The fixed seed gives both benchmarks the same text on every run, so their results can be
  // compared.
  std::mt19937 rng(7);
  std::string text;
  text.reserve(kTextBytes + 64);
  size_t sentence = 0;
  while (text.size() < kTextBytes) {
    const size_t n = 5 + rng() % 20;
    for (size_t i = 0; i < n; ++i) {
      text += words[rng() % std::size(words)];
      text += ' ';
    }
    // About one sentence in fifty ends in a token longer than the 1200-byte chunk budget, which
    // makes the chunker cut where there is no white space.
    if (rng() % 50 == 0) text += std::string(3000, 'x');
    // Overwrites the trailing space or the last x, both single bytes, so no multi-byte character
    // is damaged. The full stop is listed twice to come up twice as often.
    text.back() = "..?!"[rng() % 4];
    // The white space after the mark is what lets the chunker end a sentence there; each sixth
    // sentence closes a paragraph.
    text += ++sentence % 6 ? " " : "\n\n";
  }
  return text;
}

std::vector<TranscriptLine> transcript() {
  std::vector<TranscriptLine> lines;
  std::string text = document();
  size_t bytes = 0, pos = 0;
  uint64_t ms = 0;
  while (bytes < kTextBytes && pos < text.size()) {
    // The clock doubles as the source of variety: lengths run from 40 to 119 bytes, and every
    // third line is from Me.
    const size_t len = 40 + (ms / 1000) % 80;
    TranscriptLine l{text.substr(pos, len), ms, ms + 3000, (ms / 3000) % 3 ? Speaker::Others : Speaker::Me, true};
    // Counts the rendered line plus its break, the way fit_transcript measures its budget.
    bytes += prompts::format_line(l).size() + 1;
    lines.push_back(std::move(l));
    pos += len;
    ms += 3000;
  }
  return lines;
}

// Takes the bytes of one iteration; kIsRate divides the total by the run's time, so 10 iterations
// over 5,000,000 bytes in 2 seconds show as 25.
void report(benchmark::State& state, size_t bytes) {
  state.counters["MB"] =
      benchmark::Counter(double(bytes) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_ChunkText(benchmark::State& state) {
  const std::string text = document();
  size_t chunks = 0;
  for (auto _ : state) {
    auto out = chunk::chunk_text(text, 1200, 200);
    chunks = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["chunks"] = double(chunks);
  report(state, text.size());
}
BENCHMARK(BM_ChunkText)->Unit(benchmark::kMillisecond);

void BM_FitTranscript(benchmark::State& state) {
  const auto lines = transcript();
  size_t bytes = 0;
  // Measures the whole rendered input, not the part kept, so the rate tells how fast lines are
  // read.
  for (const auto& l : lines) bytes += prompts::format_line(l).size() + 1;
  for (auto _ : state) {
    auto out = prompts::fit_transcript(lines, uint32_t(state.range(0)), state.range(1) != 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["lines"] = double(lines.size());
  report(state, bytes);
}
// The pairs are budget and keep_head: the summary's 48000 with head and tail, then the answer's
// 24000 with the tail only.
BENCHMARK(BM_FitTranscript)->Args({48000, 1})->Args({24000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
