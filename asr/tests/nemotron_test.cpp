// The Nemotron engine on tiny networks with the real names, shapes and
// metadata (tests/fixtures/make_nemotron_fixtures.py). Their caches count
// chunks and loud chunks, so the text tells which chunks were encoded in
// which order; expected.json holds the numpy reference's text and encoder
// run count for every call of every scenario.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <stdexcept>

#include "asr/nemotron/engine.h"
#include "base/log.h"
#include "nemotron_fixtures.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using nemotron_fixtures::clip;
using nemotron_fixtures::folder;
using ::testing::HasSubstr;

// Parsed once per process and shared by the tests. The reference is const, so looking up a key
// never adds one, and the keys used must exist in the file.
const nlohmann::json& expected() {
  static const nlohmann::json j = [] {
    std::ifstream in(folder() / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

// Goes through the public load with the real runtime library path, so a test varies only the
// folder, the language or the front end. The front end is where Switchable injects its failures.
Result<std::shared_ptr<NemotronEngine>, ModelError> load(const fs::path& dir,
                                                         std::optional<std::string> language = std::nullopt,
                                                         nemotron::FrontEnd fe = nemotron::default_front_end()) {
  return NemotronEngine::load(dir, language, nemotron::runtime_library_path(), 2, std::move(fe));
}

// For tests in which loading has to work: a failure is recorded with its message and null comes
// back, so a caller that goes on to use the engine should assert on it first, as play does.
std::shared_ptr<NemotronEngine> must_load(const std::string& variant, std::optional<std::string> language = {}) {
  auto e = load(folder() / variant, std::move(language));
  EXPECT_TRUE(e.ok()) << (e ? "" : e.error().display());
  return e ? *e : nullptr;
}

// Reduces a result to the text of its first line. An error is recorded as a test failure and then
// reads as empty text, the same as a call that gave no line, so comparisons can go on without
// touching a missing value.
std::string text_of(const Result<std::vector<TranscriptLine>, ModelError>& r) {
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().display());
  if (!r || r->empty()) return "";
  return (*r)[0].text;
}

// A working copy of a model folder that a case may change.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const std::string& variant = "main") {
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // folders of one process apart: the first ends in -0, the next in -1. The remove_all below
    // clears what an earlier process with the same id may have left.
    path = fs::path(BM_BINARY_DIR) / "tmp" / ("nemotron-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
    fs::create_directories(path);
    for (const auto& f : fs::directory_iterator(folder() / variant))
      fs::copy_file(f.path(), path / f.path().filename());
  }
  // Also runs when a failed ASSERT returns early from the test, so the engine under test must not
  // need the folder after that point.
  ~TempFolder() { fs::remove_all(path); }
  // Replaces the copied file whole, and binary mode keeps the bytes as given, which the line
  // ending and UTF-8 cases rely on.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  static inline int n = 0;
};

// ---------------------------------------------------------------- transcription

// Plays every call of a scenario on one engine and compares each call's text
// and the encoder runs it took with the reference.
void play(const std::string& name) {
  SCOPED_TRACE(name);
  // The name must be a key of scenarios. Each scenario carries the model variant, an optional
  // language and its calls in order; the order matters because one engine keeps its states from
  // call to call.
  const auto& sc = expected()["scenarios"][name];
  std::optional<std::string> language;
  if (!sc["language"].is_null()) language = sc["language"].get<std::string>();
  auto engine = must_load(sc["variant"].get<std::string>(), language);
  ASSERT_TRUE(engine);
  // Only this scenario gets a new engine for each call, so none of its calls can resume from an
  // earlier one. The others share the engine loaded above.
  const bool fresh_each = name == "fresh";
  std::map<std::string, std::vector<float>> clips;
  int call = 0;
  for (const auto& c : sc["calls"]) {
    SCOPED_TRACE("call " + std::to_string(call++));
    if (fresh_each) engine = must_load(sc["variant"].get<std::string>(), language);
    const std::string audio = c["audio"];
    // Each clip is read once per scenario. Calls then take prefixes of it, which is how a growing
    // utterance is played, so n may not exceed the clip's length.
    if (!clips.count(audio)) clips[audio] = clip(audio);
    const auto& x = clips[audio];
    const size_t n = c["n"];
    const uint64_t offset = c["offset"];
    // encoder_runs counts over the engine's whole life, so the cost of one call is a difference.
    // It is read after the possible reload above, where a new engine starts again from zero.
    const uint64_t before = engine->encoder_runs();
    auto r = engine->transcribe(std::span(x).first(n), offset);
    EXPECT_EQ(text_of(r), c["text"].get<std::string>());
    EXPECT_EQ(engine->encoder_runs() - before, c["encoder_runs"].get<uint64_t>());
    if (r && !r->empty()) {
      // The text was compared above, so it is copied into the expected line and only the other
      // fields are tested here. The end comes from the sample count at 16 kHz: 4000 samples at
      // offset 5000 end at 5000 + 4000 * 1000 / 16000 = 5250 ms. Multiplying first keeps the
      // whole-number division from losing the fraction too early.
      EXPECT_EQ((*r)[0], (TranscriptLine{(*r)[0].text, offset, offset + n * 1000 / 16000, Speaker::Me, true}));
    }
  }
}

TEST(NemotronTranscribe, FreshCallsMatchTheReference) { play("fresh"); }
// The reference emits 60 tokens here: 3 chunks of 2 valid frames, 10 each.
TEST(NemotronTranscribe, JoinerWithoutBlankStopsAtTenSymbolsPerFrame) { play("noblank"); }
// These scenarios differ in the variant and language stored in the JSON, not in code; play passes
// both to the loader.
TEST(NemotronTranscribe, TiesChooseTheLowestIdAndNaNNeverWins) { play("ties"); }
TEST(NemotronTranscribe, LanguagePromptReachesTheEncoder) { play("prompt_de"); }

// Equal text alone would not show that work was saved, so the run counts are compared as well: the
// last growing call must cost less than encoding the same samples from nothing.
TEST(NemotronTranscribe, GrowingUtteranceEncodesOnlyTheTail) {
  play("growing");
  // The last call's text equals one fresh call on the whole utterance,
  // although it re-encoded only the tail.
  const auto& calls = expected()["scenarios"]["growing"]["calls"];
  const auto& last = calls[calls.size() - 1];
  auto engine = must_load("main");
  const auto x = clip("A");
  const size_t n = last["n"];
  // This engine has made no other call, so its total count below is the full cost of the
  // utterance.
  EXPECT_EQ(text_of(engine->transcribe(std::span(x).first(n), 1000)), last["text"].get<std::string>());
  EXPECT_LT(last["encoder_runs"].get<uint64_t>(), engine->encoder_runs());
}

// For this scenario and the next, the run count of each call is what tells a resumed state from a
// new one, since both can give the same text.
TEST(NemotronTranscribe, FingerprintMismatchStartsANewStateAndKeepsTheOld) { play("mismatch"); }
TEST(NemotronTranscribe, FiveOffsetsKeepTheLastFourStates) { play("offsets"); }

TEST(NemotronTranscribe, SameAudioTwiceResumesAndGivesTheSameText) {
  auto engine = must_load("main");
  const auto a = clip("A");
  const auto x = std::span(a).first(20000);
  const std::string first = text_of(engine->transcribe(x, 7));
  // The engine is new, so this is the cost of a full first call. The repeat has to cost less, and
  // the call after the reset has to cost exactly this much again.
  const uint64_t runs = engine->encoder_runs();
  EXPECT_EQ(text_of(engine->transcribe(x, 7)), first);
  EXPECT_LT(engine->encoder_runs() - runs, runs);
  // The second reset meets an engine that has no states left and must be harmless.
  engine->reset();
  engine->reset();
  const uint64_t before = engine->encoder_runs();
  EXPECT_EQ(text_of(engine->transcribe(x, 7)), first);
  EXPECT_EQ(engine->encoder_runs() - before, runs);  // reset forgot the state
}

TEST(NemotronTranscribe, EmptySamplesGiveNoLineAndLogTheEvent) {
  auto engine = must_load("main");
  auto logger = log::get("brindlemark::asr::nemotron");
  // The sink is added to the engine's own logger, so it sees the lines as they are logged. The
  // bare %v pattern leaves out time and level, which lets the first line be compared exactly, and
  // debug level is set so that lower-level messages are not filtered out.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%v");
  logger->sinks().push_back(sink);
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::debug);

  // Empty input is a success with no lines, not an error, and it must not run the encoder; it
  // still logs its event, with both times at zero.
  auto none = engine->transcribe({}, 5000);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(engine->encoder_runs(), 0u);
  const auto x = clip("A");
  auto some = engine->transcribe(std::span(x).first(4000), 5000);
  auto lines = sink->last_formatted();
  // The sink's formatted messages end in the platform's line ending, which would break the exact
  // comparison.
  for (auto& l : lines)
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();

  // The logger is put back before the size check, because a failing ASSERT returns at once and
  // would leave the sink and the debug level to later tests. pop_back takes the right sink because
  // it was added last.
  logger->sinks().pop_back();
  logger->set_level(old_level);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "nemotron text=\"\" encode_ms=0 decode_ms=0");
  // The times of a real run vary, so only the text and the names of the fields are checked.
  EXPECT_THAT(lines[1], HasSubstr("nemotron text=\"" + text_of(some) + "\" encode_ms="));
  EXPECT_THAT(lines[1], HasSubstr(" decode_ms="));
}

// A front end that can be told to hand the encoder a frame too few, which
// the tiny encoder refuses at run time, or to throw.
struct Switchable {
  // Shared with the lambda in the front end, which is moved into the engine. That is how a test
  // can change the behaviour of an engine it has already loaded.
  std::shared_ptr<std::atomic<int>> mode = std::make_shared<std::atomic<int>>(0);  // 0 ok, 1 short, 2 throw
  nemotron::FrontEnd front_end() const {
    auto fe = nemotron::default_front_end();
    // The real function is copied into the lambda before fe.log_mel is replaced; without the copy
    // the wrapper would end up calling itself. In mode 1 it drops the last 128 values, which make
    // up one frame.
    fe.log_mel = [real = fe.log_mel, mode = mode](std::span<const float> s, size_t first, size_t n,
                                                  std::span<const float> w, std::span<const float> f) {
      if (*mode == 2) throw std::runtime_error("front end failed");
      auto v = real(s, first, n, w, f);
      if (*mode == 1) v.resize(v.size() - 128);
      return v;
    };
    return fe;
  }
};

// Checks that a failure at run time comes back as a Backend error and takes the state with it, so
// that a half-updated state can't colour later text.
TEST(NemotronTranscribe, FailedRunDropsItsStateAndTheNextCallStartsAfresh) {
  Switchable sw;
  auto loaded = load(folder() / "main", std::nullopt, sw.front_end());
  ASSERT_TRUE(loaded.ok());
  auto engine = *loaded;
  const auto x = clip("A");
  // Leaves a state at offset 0, so the failing call at the same offset has something to resume and
  // then to lose.
  ASSERT_TRUE(engine->transcribe(std::span(x).first(26000), 0).ok());

  *sw.mode = 1;
  auto failed = engine->transcribe(std::span(x).first(30000), 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ModelError::Kind::Backend);
  EXPECT_FALSE(failed.error().text.empty());

  *sw.mode = 0;
  // An engine without history gives the measure: the recovered one must match both its text and
  // its number of encoder runs. Had the state from the 26000 samples survived, the call could have
  // resumed and cost less.
  auto fresh = must_load("main");
  const std::string want = text_of(fresh->transcribe(std::span(x).first(30000), 0));
  const uint64_t before = engine->encoder_runs();
  EXPECT_EQ(text_of(engine->transcribe(std::span(x).first(30000), 0)), want);
  EXPECT_EQ(engine->encoder_runs() - before, fresh->encoder_runs());
}

// An exception differs from a failed run: it passes through transcribe to the caller, and from
// then on the engine refuses every transcription in this test with an error instead of throwing.
TEST(NemotronTranscribe, AbortedCallPoisonsTheEngine) {
  Switchable sw;
  auto loaded = load(folder() / "main", std::nullopt, sw.front_end());
  ASSERT_TRUE(loaded.ok());
  auto engine = *loaded;
  const auto x = clip("A");
  *sw.mode = 2;
  EXPECT_THROW((void)engine->transcribe(std::span(x).first(4000), 0), std::runtime_error);
  *sw.mode = 0;
  engine->reset();  // does nothing, and does not fail
  // Asked twice to show that reporting the error doesn't clear it.
  for (int i = 0; i < 2; ++i) {
    auto r = engine->transcribe(std::span(x).first(4000), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ModelError::backend("poisoned lock: another task failed inside"));
  }
  // The calls that don't transcribe still answer on a poisoned engine.
  EXPECT_EQ(engine->name(), "nemotron-streaming (onnx)");
  EXPECT_FALSE(engine->take_notice().has_value());
}

// ---------------------------------------------------------------- loading

TEST(NemotronLoad, ReadsTheModelFolder) {
  // The folder has nine tokens with ids 0 to 8, and the blank is the last of them. With no
  // language set, the prompt is the one for auto, index 0.
  auto engine = must_load("main");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->blank_id(), 8u);
  EXPECT_EQ(engine->prompt_index(), 0u);
  ASSERT_EQ(engine->tokens().size(), 9u);
  EXPECT_EQ(engine->tokens()[1], " the");  // U+2581 became a space
  EXPECT_EQ(engine->tokens()[8], "<blk>");
}

// Spaces around the setting and its letter case don't matter: "  DE " is read as de, which leads
// to the de-DE prompt, index 5. A setting that is absent, empty or blank means auto.
TEST(NemotronLoad, LanguageSettingPicksThePrompt) {
  struct Case {
    std::optional<std::string> setting;
    uint64_t prompt;  // auto 0, en-US 1, de-DE 5, nb-NO 2
  };
  const Case cases[] = {{std::nullopt, 0}, {"", 0},   {" \t", 0}, {"AUTO", 0}, {"Auto ", 0},
                        {"  DE ", 5},      {"no", 2}, {"NO", 2},  {"en", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(none)"));
    auto e = load(folder() / "main", c.setting);
    ASSERT_TRUE(e.ok()) << e.error().display();
    EXPECT_EQ((*e)->prompt_index(), c.prompt);
  }
  struct Bad {
    std::string setting;
    ModelError error;
  };
  // Two different refusals: a setting the engine doesn't know is Unsupported, while a known
  // language whose prompt this model lacks makes the model unavailable. Full locale names such as
  // en-US are not settings, and the message shows the setting trimmed but with its case kept.
  const Bad bad[] = {
      {"deu", ModelError::unsupported("Nemotron doesn't transcribe language deu")},
      {" en-US ", ModelError::unsupported("Nemotron doesn't transcribe language en-US")},
      {"fr", ModelError::unavailable("the model lacks a language prompt")},  // fr-FR is not in the dictionary
  };
  for (const auto& b : bad) {
    auto e = load(folder() / "main", b.setting);
    ASSERT_FALSE(e.ok()) << b.setting;
    EXPECT_EQ(e.error(), b.error);
  }
}

// Only the first missing file is named. With joiner and tokens gone the message names the joiner,
// and once the encoder is gone too it names the encoder, so the encoder is checked before the
// joiner and the joiner before tokens.txt.
TEST(NemotronLoad, MissingFilesAreNamedInOrder) {
  TempFolder t;
  const std::string dir = t.path.string();
  fs::remove(t.path / "joiner.int8.onnx");
  fs::remove(t.path / "tokens.txt");
  auto e = load(t.path);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), ModelError::unavailable(dir + " is missing joiner.int8.onnx"));
  fs::create_directory(t.path / "joiner.int8.onnx");  // a folder is not a model file
  e = load(t.path);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), ModelError::unavailable(dir + " is missing joiner.int8.onnx"));
  fs::remove(t.path / "encoder.int8.onnx");
  e = load(t.path);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), ModelError::unavailable(dir + " is missing encoder.int8.onnx"));
}

// Each case swaps in an encoder with other metadata and leaves the rest of the folder as it was,
// so the outcome can only come from that metadata.
TEST(NemotronLoad, EncoderMetadataCases) {
  using K = ModelError::Kind;
  struct Case {
    const char* name;
    std::optional<ModelError> error;  // none: loads
    // When set, only the kind and this part of the message are compared, and the text inside error
    // is ignored. Several fragments stop just before the column number, so the tests don't depend
    // on it.
    const char* contains = "";        // for the JSON reader's messages
    uint64_t prompt_index = 0;        // when it loads
  };
  const Case cases[] = {
      {"plus_window", std::nullopt},
      {"negative_window", ModelError::unavailable("the model lacks window_size")},
      {"blank_shift", ModelError::unavailable("the model lacks chunk_shift")},
      {"zero_shift", ModelError::unavailable("the model lacks chunk_shift")},
      {"empty_time_dim2", ModelError::unavailable("the model lacks cache_last_time_dim2")},
      {"no_vocab", ModelError::unavailable("the model lacks vocab_size")},
      {"vocab_2_64", ModelError::unavailable("the model lacks vocab_size")},
      {"vocab_low32", ModelError::unavailable("tokens.txt doesn't match the model")},
      {"vocab_max", ModelError::unavailable("tokens.txt doesn't match the model")},
      {"no_prompts", ModelError::unavailable("the model lacks prompts")},
      {"prompts_syntax", ModelError{K::Backend, ""}, " at line 2 column "},
      {"prompts_negative", ModelError{K::Backend, ""}, "expected u64 at line 1 column "},
      {"prompts_fraction", ModelError{K::Backend, ""}, "expected u64 at line 1 column "},
      {"prompts_string", ModelError{K::Backend, ""}, "invalid type: string \"1\", expected u64"},
      {"prompts_array", ModelError{K::Backend, ""}, "expected a map at line 1 column "},
      {"prompts_empty", ModelError::unavailable("the model lacks a language prompt")},
      {"prompts_en_only", ModelError::unavailable("the model lacks a language prompt")},
      {"prompts_repeated", std::nullopt, "", 4},  // the later value of a repeated key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder t;
    fs::copy_file(folder() / "encoders" / (std::string(c.name) + ".onnx"), t.path / "encoder.int8.onnx",
                  fs::copy_options::overwrite_existing);
    auto e = load(t.path);
    if (!c.error) {
      ASSERT_TRUE(e.ok()) << e.error().display();
      EXPECT_EQ((*e)->prompt_index(), c.prompt_index);
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, c.error->kind) << e.error().display();
    if (*c.contains)
      EXPECT_THAT(e.error().text, HasSubstr(c.contains));
    else
      EXPECT_EQ(e.error().text, c.error->text);
  }
}

// Covers what load adds to the parser: the UTF-8 check and the match between the token count and
// the model. The file "one short" parses well, but its eight tokens don't fit the model's nine.
TEST(NemotronLoad, TokensFileThroughLoad) {
  // The literal is split before cat because c and a are hex digits and would be taken into the
  // \x81 escape. The other words after that escape begin with letters that can't extend it.
  const std::string good =
      "<unk> 0\n\xE2\x96\x81the 1\n\xE2\x96\x81"
      "cat 2\ns 3\n\xE2\x96\x81sat 4\n"
      "\xE2\x96\x81on 5\n< 6\n\xE2\x96\x81mat 7\n<blk> 8";  // no final line feed
  struct Case {
    const char* what;
    std::string text;
    std::optional<ModelError> error;
  };
  std::string crlf;
  // Turns each line feed into CR LF. The good text has no final line feed, so the CRLF case adds
  // its own last ending.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const Case cases[] = {
      {"last line without line feed", good, std::nullopt},
      {"CRLF", crlf + "\r\n", std::nullopt},
      {"one short", "a 0\nb 1\nc 2\nd 3\ne 4\nf 5\ng 6\nh 7\n",
       ModelError::unavailable("tokens.txt doesn't match the model")},
      {"invalid UTF-8", "a 0\n\xC3\x28 1\n", ModelError::io("stream did not contain valid UTF-8")},
      {"out of order", "a 0\nb 2\n", ModelError::unavailable("tokens.txt: id 2 out of order")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder t;
    t.write("tokens.txt", c.text);
    auto e = load(t.path);
    if (!c.error) {
      ASSERT_TRUE(e.ok()) << e.error().display();
      // One token is enough to show that the marker became a space and that no carriage return
      // stayed in the text.
      EXPECT_EQ((*e)->tokens()[2], " cat");
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), *c.error);
  }
}

TEST(NemotronTokens, ParsesLinesAndRefusesBadIds) {
  // The id is what follows the last space, so "two words 0" gives "two words", and "  2" gives a
  // token of one space. Lines without a space, here nospace and the empty one, are skipped and use
  // up no id, which is why +1 is still in order after nospace.
  auto ok = nemotron::parse_tokens_txt("two words 0\r\nnospace\n\xE2\x96\x81word +1\n\n  2\nlast 3");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(*ok, (std::vector<std::string>{"two words", " word", " ", "last"}));
  struct Bad {
    const char* text;
    ModelError error;
  };
  // The number is parsed before the order is checked, so malformed ids give Backend errors and a
  // well-formed id in the wrong place gives an unavailable model. "a 0 " fails as empty because
  // nothing follows its last space.
  const Bad bad[] = {
      {"a \n", ModelError::backend("cannot parse integer from empty string")},
      {"a x\n", ModelError::backend("invalid digit found in string")},
      {"a +\n", ModelError::backend("invalid digit found in string")},
      {"a -0\n", ModelError::backend("invalid digit found in string")},
      {"a 0 \n", ModelError::backend("cannot parse integer from empty string")},
      {"a 18446744073709551616\n", ModelError::backend("number too large to fit in target type")},
      {"a 1\n", ModelError::unavailable("tokens.txt: id 1 out of order")},
      {"a 0\r", ModelError::backend("invalid digit found in string")},  // no line feed after the carriage return
  };
  for (const auto& b : bad) {
    auto r = nemotron::parse_tokens_txt(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
  // The largest 64-bit value still parses and so fails only at the order check, where the first
  // line must have id 0; one more, in the table above, is already too large.
  auto max = nemotron::parse_tokens_txt("a 18446744073709551615\n");
  ASSERT_FALSE(max.ok());
  EXPECT_EQ(max.error(), ModelError::unavailable("tokens.txt: id 18446744073709551615 out of order"));
}

// The runtime starts once per process and keeps its outcome, so these run
// in a child process of their own.
class NemotronRuntimeStart : public ::testing::Test {
 protected:
  // This style runs the test program anew for the child instead of only forking, so a runtime
  // started by an earlier test in this process isn't inherited.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Returns an exit code part, 0 for success. Callers join the parts with | rather than ||, so every
// check runs and each failure is printed before the child exits.
int check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  return ok ? 0 : 1;
}

// The second load gets the correct path and must still fail with the same error, which shows that
// the first outcome is kept for the life of the process.
TEST_F(NemotronRuntimeStart, UnknownProgramFolderIsRefusedAndKept) {
  EXPECT_EXIT(
      {
        const ModelError want = ModelError::unavailable(
            "The speech runtime (libonnxruntime.so.1) isn't next to the app; reinstalling Brindlemark puts it back.");
        auto first = NemotronEngine::load(folder() / "main", std::nullopt, std::nullopt, 2);
        auto second = NemotronEngine::load(folder() / "main", std::nullopt, nemotron::runtime_library_path(), 2);
        std::exit(check(!first.ok() && first.error() == want, "first") |
                  check(!second.ok() && second.error() == want, "second"));
      },
      ::testing::ExitedWithCode(0), "");
}

// Uses a file that exists but is no library, so the failure comes from opening it. The loader's
// own reason varies, so only the fixed head is compared, plus the fact that something follows it.
TEST_F(NemotronRuntimeStart, LibraryThatCannotBeOpenedIsKept) {
  EXPECT_EXIT(
      {
        const fs::path not_a_library = folder() / "main" / "tokens.txt";
        const std::string head = "The speech runtime (libonnxruntime.so.1) couldn't be opened: ";
        auto first = NemotronEngine::load(folder() / "main", std::nullopt, not_a_library, 2);
        auto second = NemotronEngine::load(folder() / "main", std::nullopt, nemotron::runtime_library_path(), 2);
        const bool ok1 = !first.ok() && first.error().kind == ModelError::Kind::ModelUnavailable &&
                         first.error().text.rfind(head, 0) == 0 && first.error().text.size() > head.size();
        std::exit(check(ok1, "first") | check(!second.ok() && second.error() == first.error(), "second"));
      },
      ::testing::ExitedWithCode(0), "");
}

// The first two loads get a path that can't be opened. Had either tried it, that failure would
// have been kept and the last load would fail too; its success shows that folder and language are
// checked before the runtime is started.
TEST_F(NemotronRuntimeStart, EarlyFailuresDoNotStartTheRuntime) {
  EXPECT_EXIT(
      {
        const fs::path bad = folder() / "main" / "tokens.txt";
        auto missing = NemotronEngine::load(folder() / "absent", std::nullopt, bad, 2);
        auto language = NemotronEngine::load(folder() / "main", "xx", bad, 2);
        auto good = NemotronEngine::load(folder() / "main", std::nullopt, nemotron::runtime_library_path(), 2);
        std::exit(check(!missing.ok() && missing.error().kind == ModelError::Kind::ModelUnavailable, "missing") |
                  check(!language.ok() && language.error().kind == ModelError::Kind::Unsupported, "language") |
                  check(good.ok(), "good"));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlemark
