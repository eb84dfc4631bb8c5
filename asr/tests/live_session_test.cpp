// A live recording on the private sound server: speech played into the
// speakers and into the virtual microphone goes through capture, the
// worker and the echo filter, and both sides are kept as WAV files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "asr/pipeline/starters.h"
#include "asr/tests/pipeline_fakes.h"
#include "asr/tests/tools.h"
#include "tests/support/services.h"

namespace brindlemark {
namespace {

using namespace brindlemark::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kBucketMs = 2500;

void sleep_until(std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }

TEST(LiveSession, SpeechOnBothSidesBecomesLinesAndTheMicrophonesEchoIsDropped) {
  BM_REQUIRE_SOUND_SERVER();
  const std::string speakers = env_or("BM_TEST_SPEAKERS", "bm_speakers");
  const std::string mic_sink = env_or("BM_TEST_MIC_SINK", "bm_mic_feed");
  const std::string mic = env_or("BM_TEST_MIC", "bm_mic");
  TempDir dir;
  write_wav16k(dir.path / "phrase.wav", speech_samples(dir.path, "hello world"));
  const auto phrase = (dir.path / "phrase.wav").string();

  // The text tells in which 2.5 s stretch of the timeline a job starts,
  // so lines of different moments never look like echoes of each other.
  auto engine = std::make_shared<ScriptedEngine>([](std::span<const float>, uint64_t offset) {
    const std::string b = std::to_string(offset / kBucketMs);
    return Result<std::vector<TranscriptLine>, ModelError>(
        std::vector<TranscriptLine>{{"w" + b + "a w" + b + "b w" + b + "c", 0, 0, Speaker::Me, true}});
  });
  PipelineOptions options;
  options.capture.mic_device = "pulse:" + mic;
  options.capture.playback_device = "pulse:" + speakers;
  options.kept_audio_dir = dir.path / "kept";
  options.partial_interval = 86400s;  // finals only, so every job is one utterance

  auto started = live::start_live_transcription(engine, options);
  ASSERT_TRUE(started) << started.error().display();
  RecordingSession session = std::move(*started);
  const auto t0 = std::chrono::steady_clock::now();

  // The PC plays a phrase; then only the microphone hears one; then the
  // microphone hears what the PC plays.
  sleep_until(t0 + 1200ms);
  pid_t a = start_program({"paplay", "-d", speakers, phrase});
  EXPECT_EQ(wait_program(a), 0);
  sleep_until(t0 + 3700ms);
  pid_t b = start_program({"paplay", "-d", mic_sink, phrase});
  EXPECT_EQ(wait_program(b), 0);
  sleep_until(t0 + 6200ms);
  pid_t c1 = start_program({"paplay", "-d", speakers, phrase});
  pid_t c2 = start_program({"paplay", "-d", mic_sink, phrase});
  EXPECT_EQ(wait_program(c1), 0);
  EXPECT_EQ(wait_program(c2), 0);
  sleep_until(t0 + 7900ms);
  session.stop->store(true);

  const std::vector<RecordingEvent> events = events_until_finished(session.events);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().is_finished());
  EXPECT_TRUE(statuses_of(events).empty()) << ::testing::PrintToString(statuses_of(events));

  // What happened, shown when an expectation fails.
  std::string trace;
  for (const auto& l : lines_of(events))
    trace += "line " + std::to_string(int(l.speaker)) + " " + l.text + " " + std::to_string(l.start_ms) + ".." +
             std::to_string(l.end_ms) + "\n";
  for (const auto& c : engine->snapshot())
    trace += "job " + std::to_string(c.samples) + " @" + std::to_string(c.offset_ms) + "\n";
  std::vector<TranscriptLine> others, me;
  for (const auto& l : lines_of(events)) {
    EXPECT_TRUE(l.is_final);
    (l.speaker == Speaker::Others ? others : me).push_back(l);
  }

  // Where the phrases lie in what was captured, from the kept samples.
  EXPECT_GT(finished_wav_data_bytes(dir.path / "kept" / "others.wav"), 32000u * 6);
  EXPECT_GT(finished_wav_data_bytes(dir.path / "kept" / "me.wav"), 32000u * 6);
  const std::vector<float> pc = decode_all(dir.path / "kept" / "others.wav");
  const std::vector<float> heard = decode_all(dir.path / "kept" / "me.wav");
  EXPECT_NEAR(double(pc.size()), double(heard.size()), 16000 * 0.6) << "both sides follow real time";
  const auto pc_regions = sound_regions(pc, 0.01f, 4800);
  const auto mic_regions = sound_regions(heard, 0.01f, 4800);
  for (auto r : pc_regions)
    trace += "pc sound " + std::to_string(r.first / 16) + ".." + std::to_string(r.second / 16) + "\n";
  for (auto r : mic_regions)
    trace += "mic sound " + std::to_string(r.first / 16) + ".." + std::to_string(r.second / 16) + "\n";
  SCOPED_TRACE(trace);
  ASSERT_EQ(pc_regions.size(), 2u);
  ASSERT_EQ(mic_regions.size(), 2u);

  auto expect_line_over = [](const TranscriptLine& l, std::pair<size_t, size_t> region) {
    // The segmenter keeps 200 ms before the first and after the last voiced
    // frame. The 200 ms before can be shorter: when a side's audio arrives
    // late (a loaded machine), the worker pads it with silence, and that
    // silence leaves nothing to keep in front of the next utterance.
    const double onset = double(region.first) / 16;
    EXPECT_GE(double(l.start_ms), onset - 200 - 100) << l.text;
    EXPECT_LE(double(l.start_ms), onset + 100) << l.text;
    EXPECT_NEAR(double(l.end_ms), double(region.second) / 16 + 200, 100) << l.text;
  };
  ASSERT_EQ(others.size(), 2u);
  expect_line_over(others[0], pc_regions[0]);
  expect_line_over(others[1], pc_regions[1]);

  // The microphone's own phrase comes through; its copy of the PC's phrase
  // was transcribed but dropped as an echo.
  ASSERT_EQ(me.size(), 1u);
  expect_line_over(me[0], mic_regions[0]);
  EXPECT_EQ(engine->snapshot().size(), 4u);
  const std::string echo_text = others[1].text;
  for (const auto& l : me) EXPECT_NE(l.text, echo_text);
}

}  // namespace
}  // namespace brindlemark
