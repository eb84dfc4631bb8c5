// The Cohere Transcribe engine on the tiny fixture model, against the numpy
// reference, plus its tables, decoding rules and load failures.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "asr/cohere/config.h"
#include "asr/cohere/engine.h"
#include "asr/cohere/network.h"
#include "asr/ggml/layers.h"
#include "base/log.h"
#include "cohere_fixture.h"
#include "fixtures.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using cohere_fixture::reference;

// Parsing throws on a missing or malformed file, so a broken input ends the test with an exception
// instead of passing on an empty value.
nlohmann::json read_json(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}
// The temporary stream closes at the end of the statement, so the whole file is written before a
// following load reads it.
void write_json(const fs::path& p, const nlohmann::json& j) { std::ofstream(p) << j.dump(1); }

// Chains the two stages, text to document and document to record. Both fail with json::Error, so a
// test sees syntax errors and field errors through the same result.
Result<cohere::CohereConfig, json::Error> parse_config(const std::string& text) {
  auto doc = json::Document::parse(text);
  if (!doc) return Err(doc.error());
  return cohere::read_cohere_config(*doc);
}

// A config that must pass. encoder and head are written as objects and config_dict as an array,
// since a record may take either form, and the key named extra has to be tolerated.
const char* kConfig = R"({"model_type": "cohere_asr",
  "encoder": {"d_model": 16, "n_heads": 2, "n_layers": 2, "ff_expansion_factor": 2, "conv_kernel_size": 5,
              "feat_in": 16, "subsampling_conv_channels": 4, "subsampling_factor": 8, "extra": [1]},
  "transf_decoder": {"config_dict": [16, 32, 2, 2, 48]},
  "head": {"num_classes": 64},
  "supported_languages": ["en", "de"]})";

TEST(CohereConfig, ReadsEveryRecordAndRefusesSizesTheNetworkCannotRun) {
  auto c = parse_config(kConfig);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->encoder.subsampling_factor, 8u);
  EXPECT_EQ(c->transf_decoder.config_dict.max_sequence_length, 48u);  // the array form
  EXPECT_EQ(c->head.num_classes, 64u);
  EXPECT_EQ(c->supported_languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(cohere::unusable_config(*c), std::nullopt);

  // The error position is that of the closing brace of the outer object, where the reader knows
  // the field never came. The indentation inside the raw string counts towards column 72, so
  // reindenting the second line changes the expected text.
  auto missing = parse_config(R"({"encoder": [16, 2, 2, 2, 5, 16, 4, 8],
    "transf_decoder": {"config_dict": [16, 32, 2, 2, 48]}, "head": [64]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "missing field `supported_languages` at line 2 column 72");
  // transf_decoder and supported_languages are absent here too, yet the repeated head is what gets
  // reported: a duplicate is refused while reading, before missing fields are looked for.
  auto twice = parse_config(R"({"encoder": [16, 2, 2, 2, 5, 16, 4, 8], "head": [64], "head": [64]})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().text().find("duplicate field `head`"), std::string::npos);
  auto negative = parse_config(R"({"encoder": [16, -2, 2, 2, 5, 16, 4, 8]})");
  ASSERT_FALSE(negative.ok());

  struct Case {
    const char* what;
    void (*edit)(cohere::CohereConfig&);
  };
  // Each edit spoils one field of the config accepted above, so a refusal has a single cause. For
  // feat_in 100, halving three times with rounding up gives 50, 25, 13, while 100 / 8 in whole
  // numbers is 12, so the widths disagree.
  const Case refused[] = {
      {"odd d_model", [](cohere::CohereConfig& x) { x.encoder.d_model = 15; }},
      {"no encoder heads", [](cohere::CohereConfig& x) { x.encoder.n_heads = 0; }},
      {"d_model not a multiple of the heads", [](cohere::CohereConfig& x) { x.encoder.n_heads = 3; }},
      {"no subsampling factor", [](cohere::CohereConfig& x) { x.encoder.subsampling_factor = 0; }},
      {"factor 4 sizes `out` for another width", [](cohere::CohereConfig& x) { x.encoder.subsampling_factor = 4; }},
      {"feat_in 100 flattens to 13 x C", [](cohere::CohereConfig& x) { x.encoder.feat_in = 100; }},
      {"no decoder heads", [](cohere::CohereConfig& x) { x.transf_decoder.config_dict.num_attention_heads = 0; }},
      {"no decoder positions", [](cohere::CohereConfig& x) { x.transf_decoder.config_dict.max_sequence_length = 0; }},
      {"no classes", [](cohere::CohereConfig& x) { x.head.num_classes = 0; }},
  };
  for (const Case& k : refused) {
    // A fresh copy per case keeps one edit from leaking into the next.
    cohere::CohereConfig x = *c;
    k.edit(x);
    EXPECT_NE(cohere::unusable_config(x), std::nullopt) << k.what;
  }
}

TEST(CohereTables, LengthsPositionsShiftBudgetAndLanguage) {
  // The length is t / 8 rounded up, the same as three halvings that each round up: 17 gives 9, 5,
  // 3 and 3501 gives 1751, 876, 438. The loop below covers a whole block of eight that shares one
  // result.
  const std::pair<uint64_t, uint64_t> lengths[] = {{1, 1}, {8, 1}, {9, 2}, {100, 13}, {3501, 438}, {17, 3}, {24, 3}};
  for (auto [t, want] : lengths) EXPECT_EQ(cohere::encoder_length(t), want) << t;
  for (uint64_t t = 17; t <= 24; ++t) EXPECT_EQ(cohere::encoder_length(t), 3u);

  // A table for length t has 2t - 1 rows, one per relative position from t - 1 down to -(t - 1),
  // with sines in the even columns and cosines in the odd ones. Length 1 leaves just position 0,
  // hence 0, 1, 0, 1.
  const std::vector<float> one = cohere::relative_sinusoid_table(1, 4);
  EXPECT_EQ(one, (std::vector<float>{0, 1, 0, 1}));
  const std::vector<float> two = cohere::relative_sinusoid_table(2, 4);
  ASSERT_EQ(two.size(), 12u);
  EXPECT_EQ(std::vector<float>(two.begin() + 4, two.begin() + 8), one);  // position 0 in the middle
  EXPECT_FLOAT_EQ(two[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(two[1], std::cos(1.0f));
  EXPECT_FLOAT_EQ(two[2], float(std::sin(0.01)));  // frequency 10000^(-2/4)
  // The last row is position -1, the mirror of the first: sine is odd and changes sign, cosine is
  // even and does not.
  for (int col = 0; col < 4; ++col) EXPECT_FLOAT_EQ(two[8 + col], col % 2 ? two[col] : -two[col]) << col;

  // Entry (i, j) of the shifted scores is column t - 1 - i + j of row i.
  for (int64_t t = 1; t <= 3; ++t) {
    // One column per relative position. For t = 2 there are three columns; row 0 keeps columns 1
    // and 2, row 1 keeps columns 0 and 1.
    const int64_t P = 2 * t - 1;
    tensor::Graph g(16);
    tensor::Executor exec(1);
    // ggml lists the fastest-moving dimension first, so a row of P scores is contiguous, followed
    // by t rows for each of two heads. The index arithmetic in the check below relies on this
    // order.
    ggml_tensor* x = g.input({P, t, 2, 1});
    auto y = layers::rel_shift(g.ctx(), x);
    ASSERT_TRUE(y.ok()) << y.error();
    g.output(*y);
    std::vector<float> in(size_t(P * t * 2));
    // Every input value is its own index, so a wrong output names the place it was taken from.
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i);
    ASSERT_TRUE(exec.run(g, [&] { tensor::set_f32(x, in); }).ok());
    const std::vector<float> out = tensor::get_f32(*y);
    ASSERT_EQ(out.size(), size_t(t * t * 2));
    for (int64_t h = 0; h < 2; ++h)
      for (int64_t i = 0; i < t; ++i)
        for (int64_t j = 0; j < t; ++j)
          EXPECT_EQ(out[size_t((h * t + i) * t + j)], in[size_t((h * t + i) * P + (t - 1 - i + j))])
              << t << " " << i << " " << j;
  }

  // The budget is the maximum less 10, held between 0 and 256: 48 gives 38, 266 gives 256, and
  // 9999 stays at 256. A maximum of 9 must give 0 and not wrap around in unsigned arithmetic.
  const std::pair<uint64_t, uint64_t> budgets[] = {{0, 0}, {9, 0}, {10, 0}, {11, 1}, {48, 38}, {266, 256}, {9999, 256}};
  for (auto [max, want] : budgets) EXPECT_EQ(cohere::token_budget(max), want) << max;

  // The setting is trimmed and lowercased before it is judged. Unset, blank and auto in any case
  // mean en; anything else passes through as a code, region included, without a check that the
  // model knows it.
  const std::pair<std::optional<std::string_view>, std::string> codes[] = {
      {std::nullopt, "en"}, {"", "en"},     {"   ", "en"},     {"AUTO", "en"},
      {"Auto", "en"},       {" DE ", "de"}, {"Pt-BR", "pt-br"}};
  for (const auto& [setting, want] : codes) EXPECT_EQ(cohere::language_code(setting), want);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // On a tie the lowest index wins, here 1 over 2.
  EXPECT_EQ(cohere::best_id(std::vector<float>{1, 3, 3, 2}), 1u);
  // NaN scores are passed over, even in first place. Comparisons with NaN are false, so a search
  // that simply started from index 0 would never move off it.
  EXPECT_EQ(cohere::best_id(std::vector<float>{nan, 0, nan, 5, 5}), 3u);
}

// Scores scripted per step: step k puts the maximum on ids[k] (or a tie).
class Script final : public whisper::StepModel {
 public:
  explicit Script(std::vector<std::vector<float>> steps) : steps_(std::move(steps)) {}
  Result<std::vector<float>, ModelError> step(std::span<const uint32_t> ids) override {
    // The ids are recorded before the script length is checked, so a call that fails is counted as
    // well.
    fed.emplace_back(ids.begin(), ids.end());
    if (fed.size() > steps_.size()) return Err(ModelError::backend("out of script"));
    return steps_[fed.size() - 1];
  }
  // One entry per model call, holding the ids of that call; its size is the number of steps the
  // decoder ran.
  std::vector<std::vector<uint32_t>> fed;

 private:
  std::vector<std::vector<float>> steps_;
};

// Builds one row of 8 scores per step, all 0 but for a 1 at the chosen id. The ids must therefore
// be below 8, as the write is not range checked.
std::vector<std::vector<float>> choosing(const std::vector<uint32_t>& ids) {
  std::vector<std::vector<float>> s;
  for (uint32_t id : ids) {
    std::vector<float> row(8, 0.0f);
    row[id] = 1.0f;
    s.push_back(row);
  }
  return s;
}

TEST(CohereDecoding, StopsAtEndOfTextBudgetAndRepeatedTails) {
  const std::vector<uint32_t> prompt = {1, 2, 3};
  struct Case {
    const char* what;
    std::vector<uint32_t> chosen;  // per step
    uint64_t budget;
    std::vector<uint32_t> want;
    size_t steps;  // model calls
  };
  // The end id is 0 in all of these. An id is fed back only if another one is wanted, so a budget
  // of 3 takes three calls: the prompt gives 5, feeding 5 gives 6, feeding 6 gives 7, and 7 is
  // never fed. A repeated tail is cut to one copy, 5 6 5 6 5 6 becoming 5 6, while five equal ids
  // are still left alone.
  const Case cases[] = {
      {"end of text first", {0}, 10, {}, 1},
      {"end of text later", {5, 6, 0}, 10, {5, 6}, 3},
      {"budget 0 still runs the prompt", {5}, 0, {}, 1},
      {"budget reached", {5, 6, 7, 4}, 3, {5, 6, 7}, 3},
      {"six equal ids keep one", {4, 4, 4, 4, 4, 4, 4}, 20, {4}, 6},
      {"five equal ids go on", {4, 4, 4, 4, 4, 0}, 20, {4, 4, 4, 4, 4}, 6},
      {"a block of two after three copies", {5, 6, 5, 6, 5, 6, 7}, 20, {5, 6}, 6},
  };
  for (const Case& k : cases) {
    Script model(choosing(k.chosen));
    auto ids = cohere::greedy_decode(model, prompt, 0, k.budget);
    ASSERT_TRUE(ids.ok()) << k.what;
    EXPECT_EQ(*ids, k.want) << k.what;
    // Fatal on a mismatch, since the lines below index into the recorded calls.
    ASSERT_EQ(model.fed.size(), k.steps) << k.what;
    EXPECT_EQ(model.fed[0], prompt) << k.what;
    // After the prompt the decoder feeds one id per call and leaves the earlier ones to the
    // model's own state.
    for (size_t i = 1; i < model.fed.size(); ++i) EXPECT_EQ(model.fed[i].size(), 1u) << k.what;
  }
  // Ids 1 and 2 tie in the first row; the second row picks 0, the end id, and stops the run.
  Script tie({{0, 2, 2, 1}, {9, 0, 0, 0}});
  auto ids = cohere::greedy_decode(tie, prompt, 0, 5);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<uint32_t>{1});  // the lower of two equal ids
  // The single row picks id 1, which is not the end id 3, so a second call follows and runs past
  // the script.
  Script failing({{0, 5}});
  EXPECT_FALSE(cohere::greedy_decode(failing, prompt, 3, 5).ok());  // the error of the second step
}

// Checks the stages in the order the audio passes through them, features, encoder, decoder scores,
// then text, so the earliest mismatch points at the stage to look into.
TEST(CohereEngine, MatchesTheReference) {
  auto engine = cohere_fixture::engine();
  ASSERT_TRUE(engine);
  const auto& ref = reference();
  EXPECT_EQ(engine->name(), "cohere-transcribe (ggml)");
  EXPECT_EQ(engine->prompt(), ref.prompt);
  EXPECT_EQ(engine->window().size(), 400u);  // stored as [1, 400]

  const std::vector<float> feats = cohere::features(ref.signal, engine->window(), engine->mel_filters(), 16);
  fixtures::expect_close(feats, ref.features, 1e-4, "features");

  // A fatal assertion in this lambda returns from the lambda alone; the rest of the test still
  // runs.
  engine->with_network([&](cohere::CohereNetwork& net) {
    auto enc = net.encode(feats, int64_t(ref.frames));
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ(uint64_t(enc->frames), ref.encoder_frames);
    fixtures::expect_close(tensor::get_f32(enc->hidden), ref.encoder, 1e-4, "encoder");
    auto cache = net.make_cache(*enc);
    ASSERT_TRUE(cache.ok()) << cache.error();
    // The ids come from the reference and not from the scores computed here, so each step is
    // compared on the same history even if an earlier one was off.
    std::vector<uint32_t> fed = ref.prompt;
    for (size_t k = 0; k < ref.steps.size(); ++k) {
      // Step 0 passes the whole prompt, later steps just the newest id, because the cache holds
      // the positions before it.
      auto step = net.forward(*cache, std::span<const uint32_t>(fed).subspan(k == 0 ? 0 : fed.size() - 1));
      ASSERT_TRUE(step.ok()) << step.error();
      fixtures::expect_close(step->scores, ref.steps[k], 1e-4, "scores of step " + std::to_string(k));
      if (k < ref.fed.size()) fed.push_back(ref.fed[k]);
      // The offset counts positions already in the cache: the prompt length after step 0, one more
      // after each further step.
      EXPECT_EQ(cache->offset, ref.prompt.size() + k);
    }
  });

  auto chunk = engine->transcribe_chunk(ref.signal);
  ASSERT_TRUE(chunk.ok()) << chunk.error().display();
  // These are the ids left after the repeat cut, unlike ref.fed, which holds what was fed before
  // it.
  EXPECT_EQ(chunk->tokens, ref.ids);
  EXPECT_EQ(chunk->text, ref.text);
  // Room for four messages although two are expected, so a surplus message shows up in the count
  // instead of pushing an older one out.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
  auto logger = log::get("brindlemark::asr::cohere");
  // The sink and level are put back after the two calls. No fatal assertion may stand in between,
  // or an early return would leave both changed for later tests.
  logger->sinks().push_back(sink);
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::debug);
  auto lines = engine->transcribe(ref.signal, 5000);
  (void)engine->transcribe(std::span<const float>(ref.signal).first(100), 0);  // an empty text is logged too
  logger->set_level(old_level);
  logger->sinks().pop_back();
  const std::vector<std::string> logged = sink->last_formatted();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("cohere text=\"" + ref.text + "\" encode_ms="), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(" decode_ms="), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("cohere text=\"\" encode_ms=0 decode_ms=0"), std::string::npos) << logged[1];
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, ref.text);
  EXPECT_EQ((*lines)[0].start_ms, 5000u);
  // Whole milliseconds, rounded down as in engine_result.
  EXPECT_EQ((*lines)[0].end_ms, 5000u + ref.signal.size() * 1000 / 16000);
}

// Feeds the same ids to two caches of one encoder result, all at once and step by step. The last
// position must agree, which fails if a position sees later ids or if the cache loses earlier
// ones.
TEST(CohereEngine, OnePassEqualsSingleStepsAndPositionsAreChecked) {
  auto engine = cohere_fixture::engine();
  ASSERT_TRUE(engine);
  const auto& ref = reference();
  engine->with_network([&](cohere::CohereNetwork& net) {
    const std::vector<float> feats = cohere::features(ref.signal, engine->window(), engine->mel_filters(), 16);
    auto enc = net.encode(feats, int64_t(ref.frames));
    ASSERT_TRUE(enc.ok());
    std::vector<uint32_t> all = ref.prompt;
    for (uint32_t id : {20u, 30u, 40u}) all.push_back(id);
    auto whole = net.make_cache(*enc);
    auto steps = net.make_cache(*enc);
    ASSERT_TRUE(whole.ok() && steps.ok());
    auto one = net.forward(*whole, all);
    ASSERT_TRUE(one.ok()) << one.error();
    auto last = net.forward(*steps, ref.prompt);
    // Just the final result is asserted; the offset check below confirms that every id was taken
    // in.
    for (size_t i = ref.prompt.size(); i < all.size(); ++i) last = net.forward(*steps, std::span(all).subspan(i, 1));
    ASSERT_TRUE(last.ok());
    // hidden holds one row of 16 values per fed id, so the last 16 belong to the last position.
    const std::vector<float> tail(one->hidden.end() - 16, one->hidden.end());
    fixtures::expect_close(last->hidden, tail, 1e-4, "last position");
    EXPECT_EQ(steps->offset, all.size());

    // 12 fed + 37 = 49 positions, one past the table; nothing moves.
    const std::vector<uint32_t> many(37, 20);
    auto beyond = net.forward(*steps, many);
    ASSERT_FALSE(beyond.ok());
    EXPECT_NE(beyond.error().find("position 48 is outside the 48 rows"), std::string::npos) << beyond.error();
    EXPECT_EQ(steps->offset, all.size());
    // Ids run from 0 to 63, so 64 is the first one outside. One more position would still fit,
    // which leaves the id as the cause.
    const uint32_t bad[] = {64};
    EXPECT_FALSE(net.forward(*steps, bad).ok());
  });
}

TEST(CohereEngine, SampleCountsAndLocks) {
  auto engine = cohere_fixture::engine();
  ASSERT_TRUE(engine);
  const auto& ref = reference();
  // A frame takes 160 samples, so 2559 samples make 15 whole frames, one short of what the network
  // is run on. The loop replaces the fill value with the reference signal, repeated.
  std::vector<float> audio(2559, 0.1f);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = ref.signal[i % ref.signal.size()];
  auto none = engine->transcribe(audio, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(engine->transcribe({}, 0)->empty());
  audio.push_back(0.0f);  // 2560 samples: 16 frames run the network
  auto sixteen = engine->transcribe_chunk(audio);
  ASSERT_TRUE(sixteen.ok()) << sixteen.error().display();

  // Only the first 35 s are heard; the line still spans every sample.
  std::vector<float> long_audio(600000);
  for (size_t i = 0; i < long_audio.size(); ++i) long_audio[i] = ref.signal[i % ref.signal.size()];
  const std::vector<float> heard = cohere::features(long_audio, engine->window(), engine->mel_filters(), 16);
  // Exact equality is right here, as both sides do the same arithmetic on the same 560000 samples;
  // 560000 / 160 gives the 3500 frames below.
  EXPECT_EQ(heard, cohere::features(std::span(long_audio).first(560000), engine->window(), engine->mel_filters(), 16));
  EXPECT_EQ(heard.size(), 16u * 3500u);
  auto lines = engine->transcribe(long_audio, 1000);
  ASSERT_TRUE(lines.ok()) << lines.error().display();
  ASSERT_EQ(lines->size(), 1u);
  // 600000 samples are 37500 ms, although the text comes from the first 35000 ms.
  EXPECT_EQ((*lines)[0].end_ms, 1000u + 37500u);

  engine->poison_prompt_for_test();
  auto poisoned = engine->transcribe(ref.signal, 0);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().text, "poisoned lock: another task failed inside");
  EXPECT_EQ(engine->prompt_tokens("de").error().text, "poisoned lock: another task failed inside");
  EXPECT_TRUE(engine->transcribe(std::span<const float>(audio).first(100), 0)->empty());  // needs no lock

  // A second engine is needed: the prompt lock of the first one stays poisoned and would fail the
  // call before the model lock could be tested.
  auto other = cohere_fixture::engine();
  other->poison_model_for_test();
  EXPECT_EQ(other->transcribe(ref.signal, 0).error().text, "poisoned lock: another task failed inside");
}

TEST(CohereEngine, LanguagesMakeThePrompt) {
  auto engine = cohere_fixture::engine();
  ASSERT_TRUE(engine);
  const std::vector<uint32_t> en = reference().prompt;  // <|en|> is id 4
  for (std::optional<std::string_view> s :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("  "),
        std::optional<std::string_view>("AUTO"), std::optional<std::string_view>("Auto")}) {
    // The call stores the prompt in the engine as well as returning it; prompt() reads what was
    // stored.
    ASSERT_TRUE(engine->prompt_tokens(s).ok());
    EXPECT_EQ(engine->prompt(), en);
  }
  ASSERT_TRUE(engine->prompt_tokens(" DE ").ok());
  std::vector<uint32_t> de = en;
  // The language token stands twice in the prompt, at places 3 and 4, and both must change
  // together.
  de[3] = de[4] = 5;
  EXPECT_EQ(engine->prompt(), de);

  // A token in the vocabulary is not enough: the language must also be in the config's list,
  // otherwise the request is Unsupported.
  auto unlisted = engine->prompt_tokens("fr");  // the vocabulary has <|fr|>
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().kind, ModelError::Kind::Unsupported);
  EXPECT_EQ(unlisted.error().text, "language fr");
  // The opposite case: the language passes the list but has no token, which is a fault of the
  // model folder and so ModelUnavailable.
  auto no_token = engine->prompt_tokens("es");
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().kind, ModelError::Kind::ModelUnavailable);
  EXPECT_EQ(no_token.error().text, "tokenizer lacks <|es|>");
  EXPECT_EQ(engine->prompt(), de);  // a failed call keeps the prompt
}

TEST(CohereEngine, LoadFailuresAreErrors) {
  using Kind = ModelError::Kind;
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    Kind kind;
    std::string text;  // a part of the error text
  };
  // Returns a maker that copies the model, edits the copy and yields its folder once the case
  // runs. It captures by value because the parameters are gone by then.
  auto config_edit = [](const char* name, std::function<void(nlohmann::json&)> edit) {
    return [name, edit] {
      fs::path dir = cohere_fixture::copy_model(name);
      nlohmann::json j = read_json(dir / "config.json");
      edit(j);
      write_json(dir / "config.json", j);
      return dir;
    };
  };
  auto tokenizer_edit = [](const char* name, std::function<void(nlohmann::json&)> edit) {
    return [name, edit] {
      fs::path dir = cohere_fixture::copy_model(name);
      nlohmann::json j = read_json(dir / "tokenizer.json");
      edit(j);
      write_json(dir / "tokenizer.json", j);
      return dir;
    };
  };
  // The id is changed in both places the tokenizer file keeps it, so the file stays consistent and
  // the range check is what fails.
  auto move_token = [](nlohmann::json& j, const std::string& token, uint32_t id) {
    for (auto& a : j["added_tokens"])
      if (a["content"] == token) a["id"] = id;
    j["model"]["vocab"][token] = id;
  };
  // A config that cannot be read into its record is a Backend error, a folder that cannot serve is
  // ModelUnavailable, and a refused language is Unsupported. feat_in 80 halves evenly to 10, so it
  // gets as far as the stored filter bank, which is made for 16 bins.
  const Case cases[] = {
      {"folder check", [] { return fs::path(BM_BINARY_DIR) / "no-such-cohere-folder"; }, Kind::ModelUnavailable,
       "That folder is missing config.json, tokenizer.json, model.safetensors from Cohere Transcribe."},
      {"no languages", config_edit("no-languages", [](auto& j) { j.erase("supported_languages"); }), Kind::Backend,
       "missing field `supported_languages` at line"},
      {"odd d_model", config_edit("odd", [](auto& j) { j["encoder"]["d_model"] = 15; }), Kind::ModelUnavailable,
       "d_model must be even"},
      {"no heads", config_edit("heads", [](auto& j) { j["encoder"]["n_heads"] = 0; }), Kind::ModelUnavailable,
       "attention heads"},
      {"no factor", config_edit("factor", [](auto& j) { j["encoder"]["subsampling_factor"] = 0; }),
       Kind::ModelUnavailable, "subsampling_factor must be positive"},
      {"factor 4", config_edit("factor4", [](auto& j) { j["encoder"]["subsampling_factor"] = 4; }),
       Kind::ModelUnavailable, "the subsampling stem gives 8 values per frame"},
      {"no decoder heads",
       config_edit("dheads", [](auto& j) { j["transf_decoder"]["config_dict"]["num_attention_heads"] = 0; }),
       Kind::ModelUnavailable, "hidden_size 16 cannot be split into 0"},
      {"bank for 80 bins", config_edit("feat80", [](auto& j) { j["encoder"]["feat_in"] = 80; }), Kind::ModelUnavailable,
       "unexpected front-end shape"},
      {"short window", [] { return cohere_fixture::variant("short-window"); }, Kind::ModelUnavailable,
       "unexpected front-end shape"},
      {"missing tensor", [] { return cohere_fixture::variant("no-tensor"); }, Kind::ModelUnavailable,
       "cannot find tensor encoder.layers.1.conv.batch_norm.running_var"},
      {"wrong shape", [] { return cohere_fixture::variant("bad-shape"); }, Kind::ModelUnavailable,
       "transf_decoder._decoder.layers.0.first_sub_layer.key_net.weight"},
      {"no end of text",
       tokenizer_edit("no-eot",
                      [](auto& j) {
                        // Removal is by index, so it relies on the end token being the first added
                        // token. The vocabulary entry has to go too, or the token could still be
                        // found there.
                        j["added_tokens"].erase(0);  // <|endoftext|>
                        j["model"]["vocab"].erase("<|endoftext|>");
                      }),
       Kind::ModelUnavailable, "tokenizer lacks <|endoftext|>"},
      {"end of text outside the head", tokenizer_edit("eot-200", [&](auto& j) { move_token(j, "<|endoftext|>", 200); }),
       Kind::ModelUnavailable, "tokenizer id 200 of <|endoftext|> is outside the model's vocabulary of 64"},
      {"prompt id outside the head", tokenizer_edit("pnc-300", [&](auto& j) { move_token(j, "<|pnc|>", 300); }),
       Kind::ModelUnavailable, "tokenizer id 300 of <|pnc|> is outside the model's vocabulary of 64"},
      {"unlisted language at load", [] { return cohere_fixture::model_folder(); }, Kind::Unsupported, "language fr"},
  };
  for (const Case& k : cases) {
    const fs::path dir = k.make();
    // This case loads the intact model and fails through the language setting alone. It is picked
    // out by its name, so the name here and in the table must match.
    const bool french = std::string_view(k.name) == "unlisted language at load";
    auto e =
        CohereEngine::load(dir, french ? std::optional<std::string_view>("fr") : std::nullopt, ComputeDevice::cpu());
    ASSERT_FALSE(e.ok()) << k.name;
    EXPECT_EQ(e.error().kind, k.kind) << k.name << ": " << e.error().display();
    EXPECT_NE(e.error().text.find(k.text), std::string::npos) << k.name << ": " << e.error().text;
  }
}

}  // namespace
}  // namespace brindlemark
