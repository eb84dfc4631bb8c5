// Per-frame costs of the shell: merging a burst of transcript lines into a
// long meeting's transcript, and a whole headless frame of the window on
// the sample data of the tour.
#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/transcript_merge.h"

using namespace brindlemark;

namespace {

// A two-hour meeting (one line every 4 s on each side), then one second of
// speech: a partial line growing three times and its final form.
void BM_MergeIntoLongTranscript(benchmark::State& state) {
  std::vector<TranscriptLine> base;
  for (uint64_t ms = 0; ms < 2 * 3600 * 1000; ms += 4000) {
    base.push_back(TranscriptLine{"a line of what was said", ms, ms + 3000, Speaker::Me, true});
    base.push_back(TranscriptLine{"and what the others said", ms + 1000, ms + 3500, Speaker::Others, true});
  }
  const uint64_t start = 2 * 3600 * 1000 + 500;
  for (auto _ : state) {
    std::vector<TranscriptLine> lines = base;
    for (const char* text : {"so", "so the", "so the plan", "so the plan is"})
      merge_line(lines, TranscriptLine{text, start, start + 900, Speaker::Me, false});
    merge_line(lines, TranscriptLine{"So the plan is set.", start, start + 1000, Speaker::Me, true});
    benchmark::DoNotOptimize(lines.back());
  }
  state.counters["lines"] = float(base.size());
}
BENCHMARK(BM_MergeIntoLongTranscript)->Unit(benchmark::kMicrosecond);

void BM_SampleMeetingFrame(benchmark::State& state) {
  testing::GuiHarness ui;
  AppEnv env = AppEnv::defaults();
  env.install_look = false;
  env.spawner = [](JobBody) -> Result<void, std::string> { return {}; };
  auto app = App::make(AppOptions{std::filesystem::path("/nonexistent"), true}, std::move(env));
  app->tour.reset();  // the sample data without the stepping
  app->setup.reset();
  testing::FakeViewport vp;
  for (auto _ : state) ui.frame([&] { app->frame_update(vp); });
}
BENCHMARK(BM_SampleMeetingFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
