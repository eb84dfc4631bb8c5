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

// A demo App past its setup page whose jobs never start.
std::unique_ptr<App> demo_app() {
  AppEnv env = AppEnv::defaults();
  env.install_look = false;
  env.spawner = [](JobBody) -> Result<void, std::string> { return {}; };
  auto app = App::make(AppOptions{std::nullopt, true}, std::move(env));
  app->setup.reset();
  return app;
}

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

// The meeting page of a long meeting: 10,000 transcript lines on the
// Transcript tab and 2,000 meetings in the rail; arg 1 adds one line per
// frame, as a live meeting does.
void BM_LongMeetingFrame(benchmark::State& state) {
  testing::GuiHarness ui;
  auto app = demo_app();
  app->meetings.clear();
  for (int i = 0; i < 2000; ++i) {
    Meeting m = new_meeting("Weekly sync " + std::to_string(i));
    m.shorthand = "budget, hiring, beta date";
    m.ended_at = m.started_at + std::chrono::minutes(42);
    app->meetings.push_back(std::move(m));
  }
  app->selected_meeting = app->meetings.front().id;
  app->meeting_tab = MeetingTab::Transcript;
  for (uint64_t i = 0; i < 10000; ++i)
    app->lines.push_back(TranscriptLine{"And that is line " + std::to_string(i) + " of what was said in the meeting.",
                                        i * 4000, i * 4000 + 3000, i % 3 ? Speaker::Me : Speaker::Others, true});
  testing::FakeViewport vp;
  const bool growing = state.range(0) == 1;
  ui.frames(3, [&] { app->frame_update(vp); });
  uint64_t next = 10000;
  for (auto _ : state) {
    if (growing) {
      app->lines.push_back(TranscriptLine{"A new line.", next * 4000, next * 4000 + 3000, Speaker::Me, true});
      ++next;
    }
    ui.frame([&] { app->frame_update(vp); });
  }
  state.counters["lines"] = float(app->lines.size());
}
BENCHMARK(BM_LongMeetingFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A summary of 100,000 characters on the Notes tab.
void BM_LongSummaryFrame(benchmark::State& state) {
  testing::GuiHarness ui;
  auto app = demo_app();
  Meeting m = new_meeting("Long review");
  std::string summary;
  while (summary.size() < 100000) summary += "The team went through the **budget** and the plan again. ";
  m.summary = summary;
  app->meetings = {m};
  app->selected_meeting = m.id;
  testing::FakeViewport vp;
  for (auto _ : state) ui.frame([&] { app->frame_update(vp); });
}
BENCHMARK(BM_LongSummaryFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
