/*
 * Tests the wrapper that runs one speech engine and moves to a second one, built on demand, when
 * the first fails or throws. The fixture hands it a primary and a builder and keeps the backups
 * built in a list, so tests can change their mode and read what they received. After a failure the
 * same audio goes to the backup and a notice waits to be taken; a reset returns to the primary.
 * The last test covers a guarded value that becomes unusable after an exception.
 */
#include "asr/pipeline/fallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "asr/tests/pipeline_fakes.h"
#include "base/log.h"

namespace brindlemark {
namespace {

using namespace brindlemark::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts its label, the sample count and the offset into the line it returns, so a test can tell
// which engine got which audio. The mode is read at each call and may change in the middle of a
// test.
struct Engine : ScriptedEngine {
  enum class Mode { Ok, Fail, Throw } mode = Mode::Ok;
  std::string label;
  // The base is constructed before mode and label, so the lambda may use them only when it is
  // called later. It holds this, so the object must not be copied or moved.
  explicit Engine(std::string l)
      : ScriptedEngine(
            [this](std::span<const float> s, uint64_t offset) -> Result<std::vector<TranscriptLine>, ModelError> {
              if (mode == Mode::Fail) return Err(ModelError::backend("decoder stalled"));
              if (mode == Mode::Throw) throw std::runtime_error("index out of range");
              return std::vector<TranscriptLine>{
                  {label + " " + std::to_string(s.size()), offset, offset + 1, Speaker::Me, true}};
            }),
        label(std::move(l)) {}
  std::string_view name() const override { return "nemotron-streaming (onnx)"; }
};

struct Fallback : ::testing::Test {
  std::shared_ptr<Engine> primary = std::make_shared<Engine>("primary");
  std::vector<std::shared_ptr<Engine>> built;
  std::optional<std::string> builder_error;
  // Declared after the members above because its initialiser copies primary, and its builder
  // reaches built and builder_error through this.
  std::shared_ptr<FallbackEngine> wrapper = std::make_shared<FallbackEngine>(
      "Nemotron", "Whisper", primary, [this]() -> Result<std::shared_ptr<SpeechEngine>, std::string> {
        if (builder_error) return Err(*builder_error);
        built.push_back(std::make_shared<Engine>("backup"));
        return std::shared_ptr<SpeechEngine>(built.back());
      });
  std::vector<float> samples = std::vector<float>(480, 0.0f);

  std::string text_of(const Result<std::vector<TranscriptLine>, ModelError>& r) {
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not leave the function, so a failed result or one without exactly one line
    // gives an empty string before anything is indexed.
    if (!r || r->size() != 1) return "";
    return (*r)[0].text;
  }
};

TEST_F(Fallback, FailingOrCrashingPrimaryHandsTheSameAudioToABackupOnce) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = log::get("brindlemark::asr::fallback");
  logger->sinks().push_back(sink);
  const auto old_level = logger->level();
  // A stricter level would drop the warnings that are counted at the end.
  logger->set_level(spdlog::level::warn);

  for (auto mode : {Engine::Mode::Fail, Engine::Mode::Throw}) {
    // Without this reset the second round would stay on the first round's backup and never reach
    // the throwing primary.
    wrapper->reset();
    primary->mode = mode;
    auto r = wrapper->transcribe(samples, 7000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], (TranscriptLine{"backup 480", 7000, 7001, Speaker::Me, true}));
    EXPECT_EQ(wrapper->take_notice(), "Nemotron stopped working, so this recording carries on with Whisper.");
    EXPECT_EQ(wrapper->take_notice(), std::nullopt);
    // The backup carries the rest of the recording; the primary is not asked again.
    const size_t primary_calls = primary->snapshot().size();
    EXPECT_EQ(text_of(wrapper->transcribe(samples, 8000)), "backup 480");
    EXPECT_EQ(primary->snapshot().size(), primary_calls);
    EXPECT_EQ(wrapper->name(), "nemotron-streaming (onnx)");
  }
  EXPECT_EQ(built.size(), 2u) << "each recording builds its own backup";

  auto logged = sink->last_formatted();
  logger->sinks().pop_back();
  logger->set_level(old_level);
  // Two rounds give two warnings: the notices and the later calls to a backup log nothing at this
  // level. A thrown exception is logged as "it crashed", without its own message.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], HasSubstr("speech model failed error=\"backend error: decoder stalled\" model=\"Nemotron\""));
  EXPECT_THAT(logged[1], HasSubstr("error=\"it crashed\""));
}

TEST_F(Fallback, BackupThatCannotBeBuiltLeavesThePrimaryInUse) {
  builder_error = "It isn't downloaded.";
  primary->mode = Engine::Mode::Fail;
  auto r = wrapper->transcribe(samples, 0);
  ASSERT_FALSE(r);
  // The failed call's displayed error becomes the text of a new backend error, hence the prefix
  // inside it.
  EXPECT_EQ(r.error(), ModelError::backend("backend error: decoder stalled"));
  EXPECT_EQ(wrapper->take_notice(),
            "Nemotron stopped working and Whisper can't take over: It isn't downloaded. Choose another speech model "
            "in Settings, Models.");
  primary->mode = Engine::Mode::Throw;
  r = wrapper->transcribe(samples, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ModelError::backend("it crashed"));
  primary->mode = Engine::Mode::Ok;
  EXPECT_EQ(text_of(wrapper->transcribe(samples, 0)), "primary 480");
  // Three calls reached the primary three times: with no backup to move to, it is asked again each
  // time and its result counts once it works.
  EXPECT_EQ(primary->snapshot().size(), 3u);
}

TEST_F(Fallback, ResetGoesBackToThePrimaryAndNewBackupsGetTheTerms) {
  const std::vector<std::string> terms = {"Berlin", "Q3"};
  wrapper->set_terms(terms);
  EXPECT_THAT(primary->terms, ElementsAre("Berlin", "Q3"));
  wrapper->reset();
  primary->mode = Engine::Mode::Fail;
  EXPECT_EQ(text_of(wrapper->transcribe(samples, 0)), "backup 480");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_THAT(built[0]->terms, ElementsAre("Berlin", "Q3"));
  // The wrapper's own reset came before this backup existed, so the one counted here belongs to
  // the handover.
  EXPECT_EQ(built[0]->resets, 1);

  wrapper->reset();
  primary->mode = Engine::Mode::Ok;
  EXPECT_EQ(text_of(wrapper->transcribe(samples, 0)), "primary 480");
  EXPECT_TRUE(wrapper->take_notice()) << "a pending notice survives reset";
}

TEST_F(Fallback, BackupFailuresReachTheCallerUnchanged) {
  primary->mode = Engine::Mode::Fail;
  // This call uses up the primary's failure and leaves the backup active for the rest of the test.
  ASSERT_TRUE(wrapper->transcribe(samples, 0));
  built[0]->mode = Engine::Mode::Fail;
  auto r = wrapper->transcribe(samples, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ModelError::backend("decoder stalled"));
  built[0]->mode = Engine::Mode::Throw;
  // Once the backup is active its exceptions pass straight through, and no second backup is built.
  EXPECT_THROW((void)wrapper->transcribe(samples, 0), std::runtime_error);
  EXPECT_EQ(built.size(), 1u);
}

TEST(PoisonableGuarded, AnExceptionInsideMakesItUnusable) {
  PoisonableGuarded<int> g;
  EXPECT_TRUE(g.with([](int& v) { v = 1; }));
  // The exception leaves with() unchanged and marks the value; later calls return false without
  // running their function.
  EXPECT_THROW(g.with([](int&) { throw std::runtime_error("x"); }), std::runtime_error);
  bool ran = false;
  EXPECT_FALSE(g.with([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brindlemark
