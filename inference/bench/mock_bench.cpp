// How fast the placeholder search model embeds library-sized chunks, and
// the placeholder writing model streams its notice.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "inference/mock.h"

namespace {

using namespace brindlemark;

// Repeats an 84-byte sentence until it covers the size, then cuts at the exact byte. The cut
// ignores characters and could split the two-byte ü; at 1200 it falls 24 bytes into the fifteenth
// repeat, in plain ASCII.
std::string chunk_text(size_t bytes) {
  const std::string words = "The quarterly budget review covers hiring, vendors and the launch plan for Zürich. ";
  std::string out;
  while (out.size() < bytes) out += words;
  out.resize(bytes);
  return out;
}

void BM_MockEmbedChunks(benchmark::State& state) {
  MockEmbedder e(256);
  const std::string text = chunk_text(1200);
  std::vector<EmbedInput> batch(16, EmbedInput{text, "Budget", EmbedPurpose::Document});
  for (auto _ : state) benchmark::DoNotOptimize(e.embed(batch));
  state.SetItemsProcessed(state.iterations() * batch.size());
  // 16 texts of 1200 bytes make 19,200 bytes an iteration; the titles are not counted.
  state.SetBytesProcessed(state.iterations() * batch.size() * text.size());
}
BENCHMARK(BM_MockEmbedChunks);

void BM_MockGenerate(benchmark::State& state) {
  MockGenerator g;
  GenerationRequest r;
  r.messages = {{"You write summaries.", ChatRole::System}, {chunk_text(20000), ChatRole::User}};
  size_t pieces = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g.generate(r, [&](std::string_view) { ++pieces; }));
  // Keeps the count observable, so the callback's increments are not optimised away.
  benchmark::DoNotOptimize(pieces);
}
BENCHMARK(BM_MockGenerate);

}  // namespace

BENCHMARK_MAIN();
