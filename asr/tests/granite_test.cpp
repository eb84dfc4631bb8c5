// The Granite speech engine against the float64 numpy reference of
// make_granite_fixture.py: features, encoder (block edges, kernels, the
// mid-stack step), projector windows, the language model with its cache,
// greedy decoding and the transcription rules around it.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "asr/frontend/fbank.h"
#include "asr/granite/engine.h"
#include "fixtures.h"
#include "granite_fixture.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using granite_fixture::floats;
using granite_fixture::reference;

constexpr double kTol = 1e-4;

TEST(GraniteTables, DistancesMaskPaddingAndBudget) {
  // C = 4, m = 4: R[0][0] = m, R[0][C-1] = m - C + 1, R[C-1][0] = m + C - 1.
  const auto r = relative_distance_table(4, 4);
  // The table is flat and row-major, so entry (i, j) sits at i * 4 + j: r[3] is row 0, column 3,
  // and r[12] is row 3, column 0.
  EXPECT_EQ(r[0], 4u);
  EXPECT_EQ(r[3], 1u);
  EXPECT_EQ(r[12], 7u);
  // One real row in a block of three leaves only entry (0, 0) open. Rows 1 and 2 are masked in
  // full, and there the finite -1e9 matters: softmax over equal finite scores stays finite, while
  // a row of -inf would give NaN.
  const auto mask = block_attention_mask(3, 1);
  EXPECT_EQ(mask, (std::vector<float>{0, -1e9f, -1e9f, -1e9f, -1e9f, -1e9f, -1e9f, -1e9f, -1e9f}));
  // The 32 entries are two blocks of 4 x 4.
  EXPECT_EQ(encoder_block_bias(4, 8), std::vector<float>(32, 0.0f));  // a multiple: no mask
  // The two sides add up to K - 1 (14 and 3), so a convolution of stride 1 returns as many steps
  // as it got. An even kernel cannot split that evenly, and the left side takes the extra step.
  EXPECT_EQ(conv_padding(15), (std::pair<uint64_t, uint64_t>{7, 7}));
  EXPECT_EQ(conv_padding(4), (std::pair<uint64_t, uint64_t>{2, 1}));

  struct Budget {
    uint64_t positions, prompt, samples, expected;
  };
  // The expected values fit 40 plus 12 per whole 16000 samples, at most 400, and at most positions
  // - prompt - 1. So 15999 samples still count as zero seconds, 480000 give 40 + 30 * 12 = 400,
  // and 54 positions after a prompt of 52 leave 1. The last case has a prompt longer than the
  // positions: the unsigned difference must not wrap round to a huge budget.
  for (const Budget& b : {Budget{512, 52, 15999, 40}, Budget{512, 52, 16000, 52}, Budget{2048, 768, 480000, 400},
                          Budget{2048, 768, 640000, 400}, Budget{52, 52, 16000, 0}, Budget{53, 52, 16000, 0},
                          Budget{54, 52, 16000, 1}, Budget{40, 52, 16000, 0}})
    EXPECT_EQ(granite::token_budget(b.positions, b.prompt, b.samples), b.expected)
        << b.positions << " " << b.prompt << " " << b.samples;
}

TEST(GraniteFeatures, MatchTheReferenceAndReadOnlyThirtySeconds) {
  auto e = granite_fixture::engine();
  ASSERT_TRUE(e);
  const auto signal = floats(reference()["signal"]);
  const auto f = fbank::granite_features(signal, e->window(), e->mel_filters());
  EXPECT_EQ(f.rows, reference()["rows"].get<size_t>());
  fixtures::expect_close(f.values, floats(reference()["features"]), kTol, "features");

  // The row counts here fit one row per 320 samples, rounded up: 1120 / 320 = 3.5 gives 4, and
  // 480000 / 320 gives the 1500 below.
  EXPECT_EQ(fbank::granite_features(std::vector<float>(1120, 0.1f), e->window(), e->mel_filters()).rows, 4u);
  std::vector<float> long_signal(640000);
  // The signal is repeated rather than padded with silence, so the samples after the first 480000
  // carry sound. If they reached any value, the exact comparison of `forty` with `thirty` would
  // show it.
  for (size_t i = 0; i < long_signal.size(); ++i) long_signal[i] = signal[i % signal.size()];
  const auto thirty =
      fbank::granite_features(std::span<const float>(long_signal).first(480000), e->window(), e->mel_filters());
  const auto forty = fbank::granite_features(long_signal, e->window(), e->mel_filters());
  EXPECT_EQ(thirty.rows, 1500u);
  EXPECT_EQ(forty.values, thirty.values);
}

TEST(GraniteEncoder, BlockEdgesAndWindowsMatchTheReference) {
  auto e = granite_fixture::engine();
  ASSERT_TRUE(e);
  // T = 1 (one padded window), 3 (fewer than a block), 5 (a block plus one;
  // a window plus one), 8 (multiples of both).
  for (const auto& [t, data] : reference()["shapes"].items()) {
    const auto input = floats(data["input"]);
    const int64_t rows = std::stoll(t);
    e->with_models([&](GraniteModels& m) {
      // A failed ASSERT inside this lambda returns from the lambda only, so the loop still goes on
      // to the next T.
      auto enc = granite_encoder_output(m, input, rows);
      ASSERT_TRUE(enc.ok()) << enc.error();
      fixtures::expect_close(*enc, floats(data["encoder"]), kTol, "encoder T=" + t);
      auto audio = granite_encode(m, input, rows);
      ASSERT_TRUE(audio.ok()) << audio.error();
      // Each started window of 4 rows becomes 2 audio rows of width 16: T = 5 gives (5 + 3) / 4 =
      // 2 windows, so 2 * 2 * 16 = 64 values, while T = 1 and T = 3 both give 32.
      EXPECT_EQ(audio->size(), size_t((rows + 3) / 4 * 2 * 16)) << t;
      fixtures::expect_close(*audio, floats(data["projector"]), kTol, "projector T=" + t);
    });
  }
}

TEST(GraniteEncoder, KernelFifteenAndTheMidStackStep) {
  // The main model has 4 layers and kernel 4; these have 3 layers with
  // kernel 15 and 1 layer (no mid-stack step).
  for (const auto& [name, data] : reference()["variants"].items()) {
    // The reference is const, and the const operator[] of nlohmann::json does not insert a missing
    // key, so the fixture has to carry each field read below.
    const auto& j = data["config"];
    GraniteEncoderConfig c;
    c.context_size = j["context_size"];
    c.conv_expansion_factor = j["conv_expansion_factor"];
    c.conv_kernel_size = j["conv_kernel_size"];
    c.dim_head = j["dim_head"];
    c.feedforward_mult = j["feedforward_mult"];
    c.hidden_dim = j["hidden_dim"];
    c.input_dim = j["input_dim"];
    c.max_pos_emb = j["max_pos_emb"];
    c.num_heads = j["num_heads"];
    c.num_layers = j["num_layers"];
    c.output_dim = j["output_dim"];
    auto store = tensor::WeightStore::open(granite_fixture::folder() / (name + ".safetensors"));
    ASSERT_TRUE(store.ok()) << store.error();
    GraniteModels m;
    auto enc = load_granite_encoder(c, store->at("encoder"));
    ASSERT_TRUE(enc.ok()) << enc.error();
    m.encoder = std::move(*enc);
    // The encoder takes its tensors from the store first, and finish() then yields the arena. The
    // arena moves into the model beside the encoder, so both live until the forward pass is done.
    auto arena = store->finish();
    ASSERT_TRUE(arena.ok()) << arena.error();
    m.arena = std::move(*arena);
    auto out = granite_encoder_output(m, floats(data["input"]), 5);
    ASSERT_TRUE(out.ok()) << out.error();
    fixtures::expect_close(*out, floats(data["encoder"]), kTol, name);
  }
}

// The prompt around the reference's audio rows, as the engine builds it.
struct Prompt {
  std::vector<float> audio;
  // A piece carries either token ids or audio rows and leaves the other side empty; the order of
  // the pieces is the order of positions.
  std::vector<LmPiece> pieces() const { return {{kGranitePromptBefore, {}}, {{}, audio}, {kGranitePromptAfter, {}}}; }
};

TEST(GraniteLanguageModel, PromptPassCacheAndDecodeMatchTheReference) {
  auto e = granite_fixture::engine();
  ASSERT_TRUE(e);
  const auto& ref = reference();
  e->with_models([&](GraniteModels& m) {
    auto audio = granite_encode(m, floats(ref["features"]), ref["rows"].get<int64_t>());
    ASSERT_TRUE(audio.ok()) << audio.error();
    fixtures::expect_close(*audio, floats(ref["audio"]), kTol, "audio rows");

    // The language model gets the reference's audio rows, not the ones just computed, so encoder
    // error does not add to the differences measured below.
    const Prompt prompt{floats(ref["audio"])};
    // The prompt has 18 ids, 3 before the audio and 15 after it, and each audio row of 16 values
    // takes one position. The reference signal has 34 such rows, hence 18 + 34 = 52.
    const int64_t L = 18 + int64_t(prompt.audio.size() / 16);
    auto cache = make_granite_cache(m, 512);
    ASSERT_TRUE(cache.ok()) << cache.error();
    auto pieces = prompt.pieces();
    auto first = granite_lm_forward(m, *cache, pieces);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(cache->offset, L);
    // The hidden states end with the row of the last position, which is 16 values wide; the
    // reference holds only that row.
    const std::vector<float> last(first->hidden.end() - 16, first->hidden.end());
    fixtures::expect_close(last, floats(ref["hidden"]), kTol, "last hidden state");
    fixtures::expect_close(first->scores, floats(ref["scores"]), kTol, "prompt scores");

    // Each call feeds one id into the cache the prompt pass filled, so calls must come in decoding
    // order. The forward pass reports a plain string, which is wrapped because the decoder expects
    // a ModelError.
    auto step = [&](uint32_t id) -> Result<std::vector<float>, ModelError> {
      const uint32_t one[] = {id};
      const LmPiece piece[] = {{one, {}}};
      auto out = granite_lm_forward(m, *cache, piece);
      if (!out) return Err(ModelError::backend(out.error()));
      return std::move(out->scores);
    };
    auto ids = granite::greedy_decode(first->scores, ref["budget"].get<uint64_t>(), e->end_of_text_id(), step);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, ref["ids"].get<std::vector<uint32_t>>());
  });

  auto chunk = e->transcribe_chunk(floats(ref["signal"]));
  ASSERT_TRUE(chunk.ok()) << chunk.error().display();
  EXPECT_EQ(chunk->text, ref["text"].get<std::string>());
}

TEST(GraniteLanguageModel, OnePassEqualsPrefixAndSingleRowsAndPositionsAreChecked) {
  auto e = granite_fixture::engine();
  ASSERT_TRUE(e);
  const Prompt prompt{floats(reference()["audio"])};
  e->with_models([&](GraniteModels& m) {
    auto whole = make_granite_cache(m, 512);
    ASSERT_TRUE(whole.ok());
    auto pieces = prompt.pieces();
    auto one = granite_lm_forward(m, *whole, pieces);
    ASSERT_TRUE(one.ok()) << one.error();

    // All but the last three prompt ids, then those ids one at a time.
    auto split = make_granite_cache(m, 512);
    ASSERT_TRUE(split.ok());
    const std::span<const uint32_t> after(kGranitePromptAfter);
    // This pass covers 3 + 34 + 12 = 49 positions, and the loop below adds ids 12, 13 and 14 of
    // the closing part, so both caches must end at 52.
    const LmPiece prefix[] = {{kGranitePromptBefore, {}}, {{}, prompt.audio}, {after.first(12), {}}};
    ASSERT_TRUE(granite_lm_forward(m, *split, prefix).ok());
    Result<LmOutput, std::string> last = Err(std::string("not run"));
    for (size_t i = 12; i < 15; ++i) {
      const LmPiece single[] = {{after.subspan(i, 1), {}}};
      last = granite_lm_forward(m, *split, single);
      ASSERT_TRUE(last.ok()) << last.error();
    }
    EXPECT_EQ(split->offset, whole->offset);
    fixtures::expect_close(last->hidden, std::vector<float>(one->hidden.end() - 16, one->hidden.end()), kTol,
                           "last position");
    fixtures::expect_close(last->scores, one->scores, kTol, "scores");

    // A row at position P or beyond is refused and leaves the cache as it was.
    auto full = make_granite_cache(m, 512);
    ASSERT_TRUE(full.ok());
    // The offset is set by hand, without running 511 rows. Two ids would then take positions 511
    // and 512: the first fits and the second does not, and the pass must be refused as a whole,
    // not after the first row.
    full->offset = 511;
    const uint32_t two[] = {1, 2};
    const LmPiece beyond[] = {{two, {}}};
    auto refused = granite_lm_forward(m, *full, beyond);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("rotary"), std::string::npos) << refused.error();
    EXPECT_EQ(full->offset, 511);
    // A single id at position 511 would fit, so this refusal has to come from the id itself.
    const uint32_t outside[] = {62720};
    const LmPiece bad_id[] = {{outside, {}}};
    EXPECT_FALSE(granite_lm_forward(m, *full, bad_id).ok());
  });
}

TEST(GraniteDecode, TiesRepeatsEndOfTextAndBudgetThroughScriptedScores) {
  // Every scripted step gives the scores of the next id in `script`, as a
  // one-hot of width 8; equal scores come where several ids share the top.
  auto run = [](std::vector<std::vector<float>> steps, uint64_t budget, uint32_t eot) {
    size_t k = 0;
    // The id passed in is ignored: steps[0] stands for the prompt's scores and each call returns
    // the next entry. at() throws when the decoder asks for more steps than the script has.
    auto next = [&](uint32_t) -> Result<std::vector<float>, ModelError> { return steps.at(++k); };
    auto ids = granite::greedy_decode(steps.at(0), budget, eot, next);
    EXPECT_TRUE(ids.ok());
    return ids.ok() ? *ids : std::vector<uint32_t>{};
  };
  auto hot = [](uint32_t id) {
    std::vector<float> s(8, 0.0f);
    s[id] = 1.0f;
    return s;
  };
  auto seq = [&](std::initializer_list<uint32_t> ids) {
    std::vector<std::vector<float>> out;
    for (uint32_t id : ids) out.push_back(hot(id));
    return out;
  };
  EXPECT_EQ(run({{0.5f, 2.0f, 2.0f, 1.0f}, hot(7)}, 10, 7), (std::vector<uint32_t>{1}));  // lowest of the tie
  // The pair 2, 3 comes three times in a row; decoding stops there, before the 4, and keeps one
  // copy of the pair.
  EXPECT_EQ(run(seq({2, 3, 2, 3, 2, 3, 4}), 20, 7), (std::vector<uint32_t>{2, 3}));
  // Six equal ids in a row are cut to one, whereas the next case ends after five and keeps them
  // all.
  EXPECT_EQ(run(seq({5, 5, 5, 5, 5, 5, 4}), 20, 7), (std::vector<uint32_t>{5}));
  EXPECT_EQ(run(seq({5, 5, 5, 5, 5, 7}), 20, 7), (std::vector<uint32_t>{5, 5, 5, 5, 5}));
  // The end-of-text id stops decoding and is not part of the result.
  EXPECT_EQ(run(seq({7, 1}), 20, 7), std::vector<uint32_t>{});
  EXPECT_EQ(run(seq({1, 2, 3, 4}), 3, 7), (std::vector<uint32_t>{1, 2, 3}));
  // With no budget even the prompt's own best id is not taken.
  EXPECT_EQ(run(seq({1}), 0, 7), std::vector<uint32_t>{});
}

TEST(GraniteEngine, SampleEdgesEndTimesPositionLimitsAndThePoisonedLock) {
  auto e = granite_fixture::engine();
  ASSERT_TRUE(e);
  const auto signal = floats(reference()["signal"]);
  std::vector<float> longer(16016);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = signal[i % signal.size()];

  for (size_t n : {size_t(16015), size_t(16016)}) {
    auto lines = e->transcribe(std::span<const float>(longer).first(n), 5000);
    ASSERT_TRUE(lines.ok()) << lines.error().display();
    ASSERT_EQ(lines->size(), 1u) << n;
    EXPECT_EQ((*lines)[0].start_ms, 5000u);
    // One millisecond is 16 samples and the end rounds down: 16015 / 16 = 1000.9 gives 1000, 16016
    // / 16 gives 1001, and the start of 5000 is added to both.
    EXPECT_EQ((*lines)[0].end_ms, n == 16015 ? 6000u : 6001u);
    EXPECT_TRUE((*lines)[0].is_final);
  }

  // The prompt of the reference signal is L = 52 positions.
  struct Limit {
    uint64_t positions;
    bool ok;
  };
  // With 52 positions the prompt just fits and the budget is 0. With 53 it is still 0, since 53 -
  // 52 - 1 = 0, so both succeed with empty text. With 51 the prompt itself does not fit, which is
  // an error and not an empty result.
  for (const Limit& l : {Limit{52, true}, Limit{53, true}, Limit{51, false}}) {
    const fs::path dir = granite_fixture::copy_model("positions");
    granite_fixture::edit_config(dir,
                                 [&](nlohmann::json& j) { j["text_config"]["max_position_embeddings"] = l.positions; });
    auto limited = granite_fixture::engine(dir);
    ASSERT_TRUE(limited);
    auto chunk = limited->transcribe_chunk(signal);
    ASSERT_EQ(chunk.ok(), l.ok) << l.positions;
    if (chunk.ok())
      EXPECT_EQ(chunk->text, "") << l.positions;
    else
      EXPECT_EQ(chunk.error().kind, ModelError::Kind::Backend);
  }

  // Below 1120 samples nothing runs, so even a poisoned engine answers.
  e->poison_for_test();
  auto short_chunk = e->transcribe_chunk(std::span<const float>(signal).first(1119));
  ASSERT_TRUE(short_chunk.ok());
  EXPECT_EQ(short_chunk->text, "");
  EXPECT_EQ(short_chunk->encode_ms, 0u);
  auto lines = e->transcribe(std::span<const float>(signal).first(1119), 0);
  ASSERT_TRUE(lines.ok());
  EXPECT_TRUE(lines->empty());
  // At 1120 samples the engine has to run its models, so the poisoned lock is met and reported.
  // This comes last because `e` cannot transcribe after it.
  auto poisoned = e->transcribe_chunk(std::span<const float>(signal).first(1120));
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().text, kPoisonedLock);
}

}  // namespace
}  // namespace brindlemark
