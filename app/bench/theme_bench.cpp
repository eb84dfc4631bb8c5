// Start-up and per-frame costs of the look: building the font atlas (with
// and without the system's fallback faces), parsing a summary into blocks,
// and drawing it in a headless frame.
#include <benchmark/benchmark.h>

#include "app/markdown/markdown.h"
#include "app/testing/gui_harness.h"
#include "app/theme/fonts.h"

using namespace brindlemark;

namespace {

// Builds one fixed text for both markdown benchmarks, so parsing and drawing are timed on the same
// input: a heading, twelve bullets that each mix bold, a bracketed number (1 to 12), italics and
// inline code, then a quote and a fenced block.
std::string sample_summary() {
  std::string s = "# Weekly review\n\n";
  for (int i = 0; i < 12; ++i)
    s += "- The team **agreed** to move item " + std::to_string(i) + " forward, see [" + std::to_string(i + 1) +
         "] and *notes* with `code`.\n";
  s += "\n> A quote that runs over a line or two of text for the renderer.\n\n```\ncode block\n```\n";
  return s;
}

// The empty face list makes this the baseline: what BM_FontAtlasWithFallbacks takes beyond it is
// the cost of the fallback faces. The atlas is made inside the loop so that each pass builds from
// nothing.
void BM_FontAtlasPlexOnly(benchmark::State& state) {
  for (auto _ : state) {
    ImFontAtlas atlas;
    theme::install_fonts(atlas, {});
    benchmark::DoNotOptimize(atlas.TexWidth);
    state.counters["atlas_px"] = float(atlas.TexWidth) * float(atlas.TexHeight);
  }
}
// The fixed count replaces the library's own repetition up to a minimum time, so the build runs
// three times per measurement.
BENCHMARK(BM_FontAtlasPlexOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FontAtlasWithFallbacks(benchmark::State& state) {
  // The search stays outside the timed loop; BM_FindFallbackFaces measures it on its own.
  auto faces = theme::find_fallback_faces();
  for (auto _ : state) {
    ImFontAtlas atlas;
    theme::install_fonts(atlas, faces);
    benchmark::DoNotOptimize(atlas.TexWidth);
    state.counters["atlas_px"] = float(atlas.TexWidth) * float(atlas.TexHeight);
    state.counters["faces"] = float(faces.size());
  }
}
BENCHMARK(BM_FontAtlasWithFallbacks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FindFallbackFaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(theme::find_fallback_faces());
}
BENCHMARK(BM_FindFallbackFaces)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MarkdownToBlocks(benchmark::State& state) {
  const std::string text = sample_summary();
  for (auto _ : state) benchmark::DoNotOptimize(markdown::to_blocks(text));
  // Lets the library report bytes per second, which stays comparable if the sample text changes
  // length.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MarkdownToBlocks);

void BM_MarkdownRenderFrame(benchmark::State& state) {
  // Made once before the loop, so the harness's set-up is not timed, though the cost of its frame
  // is.
  brindlemark::testing::GuiHarness ui;
  const std::string text = sample_summary();
  for (auto _ : state) ui.frame([&] { markdown::render(text); });
}
BENCHMARK(BM_MarkdownRenderFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
