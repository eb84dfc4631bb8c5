// The Whisper network and engine on the tiny model against the numpy
// reference: encoder output, the scores of both prompt steps, the greedy
// decode and an end-to-end transcription.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "asr/frontend/whisper_mel.h"
#include "asr/ggml/layers.h"
#include "asr/whisper/engine.h"
#include "fixtures.h"
#include "whisper_fixture.h"

namespace brindlemark {
namespace {

using whisper_fixture::reference;

// The encoder output of one utterance and the decoder cache made from it. Each decoder step
// advances the cache, so comparisons need a chunk of their own.
struct Chunk {
  EncoderOutput enc;
  DecoderCache cache;
};

// Turns the reference signal into mel features, encodes them and makes an empty cache. On failure
// it records the error and returns a default Chunk, because EXPECT does not stop the test.
Chunk encode_reference(WhisperEngine& e) {
  const auto& ref = reference();
  const auto mel = mel::log_mel_spectrogram(ref.signal, e.mel_filters(), 80);
  Chunk c;
  e.with_network([&](WhisperNetwork& net) {
    auto enc = net.encode(mel.values, int64_t(mel.frames), int64_t(ref.encoder_frames));
    EXPECT_TRUE(enc.ok()) << (enc.ok() ? "" : enc.error());
    if (!enc) return;
    auto cache = net.make_cache(*enc);
    EXPECT_TRUE(cache.ok());
    if (!cache) return;
    c.enc = std::move(*enc);
    c.cache = std::move(*cache);
  });
  return c;
}

// Feeds `ids` to the decoder in one call and returns the scores after the last of them. The cache
// keeps the new positions, so the order of calls matters. An error gives an empty vector.
std::vector<float> step(WhisperEngine& e, DecoderCache& cache, std::vector<uint32_t> ids) {
  return e.with_network([&](WhisperNetwork& net) -> std::vector<float> {
    auto h = net.decoder_step(cache, ids);
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error());
    if (!h) return {};
    auto s = net.logits(*h, h->rows - 1);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : std::vector<float>{};
  });
}

TEST(WhisperNetwork, EncoderAndBothPromptStepsMatchTheReference) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  const auto& ref = reference();
  Chunk c = encode_reference(*e);
  // The encoder halves the time axis: two mel frames make one position.
  ASSERT_EQ(c.enc.positions, int64_t(ref.encoder_frames / 2));
  fixtures::expect_close(c.enc.values(), ref.encoder, 1e-4, "encoder output");

  const Tokenizer& tok = e->tokenizer();
  fixtures::expect_close(step(*e, c.cache, {tok.start_of_transcript}), ref.logits_first, 1e-4, "first step");
  // Three new positions after one: the causal-mask path.
  fixtures::expect_close(step(*e, c.cache, {ref.language, tok.transcribe_task, tok.no_timestamps}), ref.logits_second,
                         1e-4, "second step");
  // One position from the first step and three from the second.
  EXPECT_EQ(c.cache.positions, 4);
}

// Runs the same 11 tokens through two separate caches, once together and once singly. The scores
// must agree, which holds only if no position sees a later one in the joint step.
TEST(WhisperNetwork, OneStepOfManyTokensEqualsManyStepsOfOne) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  const std::vector<uint32_t> ids = {50361, 40, 41, 42, 43, 44, 45, 46, 47, 48, 50258};
  Chunk a = encode_reference(*e);
  Chunk b = encode_reference(*e);
  const auto together = step(*e, a.cache, ids);
  std::vector<float> alone;
  // Each round overwrites the scores, so only those after the last token are compared.
  for (uint32_t id : ids) alone = step(*e, b.cache, {id});
  fixtures::expect_close(together, alone, 1e-4, "11-token step");
  // And the following 3-token step, which sees 11 past positions.
  fixtures::expect_close(
      step(*e, a.cache, {50259, 50359, 50363}),
      [&] {
        std::vector<float> s;
        for (uint32_t id : {50259u, 50359u, 50363u}) s = step(*e, b.cache, {id});
        return s;
      }(),
      1e-4, "3-token step after 11");
}

// A short prompt goes through the decoder one position at a time and a
// longer one as one graph: both give every row and the same scores.
TEST(WhisperNetwork, PromptsEitherSideOfTheStepLimitGiveTheSameScores) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  const std::vector<uint32_t> all = {50258, 50259, 50359, 50363, 40, 41, 42, 43, 44};
  // The sizes cover both ways through the decoder; 9 uses the whole list.
  for (size_t n : {size_t(2), size_t(8), size_t(9)}) {
    SCOPED_TRACE(n);
    const std::vector<uint32_t> ids(all.begin(), all.begin() + long(n));
    Chunk a = encode_reference(*e);
    Chunk b = encode_reference(*e);
    std::vector<float> first_row, last_row;
    e->with_network([&](WhisperNetwork& net) {
      auto h = net.decoder_step(a.cache, ids);
      // ASSERT leaves only the lambda here, so the checks after with_network still run.
      ASSERT_TRUE(h.ok()) << h.error();
      ASSERT_EQ(h->rows, int64_t(n));
      auto s0 = net.logits(*h, 0);
      auto s1 = net.logits(*h, h->rows - 1);
      ASSERT_TRUE(s0.ok() && s1.ok());
      first_row = *s0;
      last_row = *s1;
    });
    EXPECT_EQ(a.cache.positions, int64_t(n));
    std::vector<float> one_first, one_last;
    // The first token's scores go to one vector and all later ones to the other, which ends up
    // holding the last. This needs n to be at least 2.
    for (size_t i = 0; i < n; ++i) (i == 0 ? one_first : one_last) = step(*e, b.cache, {ids[i]});
    fixtures::expect_close(first_row, one_first, 1e-4, "first row");
    fixtures::expect_close(last_row, one_last, 1e-4, "last row");
  }
}

TEST(WhisperNetwork, OutOfRangeInputsAreErrorsNotAborts) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  Chunk c = encode_reference(*e);
  e->with_network([&](WhisperNetwork& net) {
    // The vocabulary has 51865 entries, so this is the first id past its end.
    const uint32_t bad_id[] = {51865};
    auto r = net.decoder_step(c.cache, bad_id);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("51865"), std::string::npos) << r.error();
    EXPECT_FALSE(net.decoder_step(c.cache, {}).ok());
    // One more token than Whisper's usual 448 text positions.
    std::vector<uint32_t> too_many(449, 220);
    EXPECT_FALSE(net.decoder_step(c.cache, too_many).ok());
    // Refused steps must leave the cache untouched, so that it can still be used.
    EXPECT_EQ(c.cache.positions, 0);

    std::vector<float> features(80 * 1500, -1.5f);
    EXPECT_FALSE(net.encode(features, 1500, 501).ok());  // odd
    EXPECT_FALSE(net.encode(features, 1500, 0).ok());
    EXPECT_FALSE(net.encode(features, 1500, 1600).ok());  // beyond the features
    std::vector<float> long_features(80 * 4500, -1.5f);
    EXPECT_FALSE(net.encode(long_features, 4500, 3002).ok());  // 1501 positions of 1500

    DecoderHidden h;
    // A hidden state with a single row of 16 values, the model's width. Row 1 is therefore just
    // past the end.
    h.rows = 1;
    h.values.assign(16, 0.f);
    EXPECT_FALSE(net.logits(h, 1).ok());
  });
}

TEST(WhisperEngine, TranscribesTheUtteranceAsTheReferenceDecodes) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  const auto& ref = reference();
  auto chunk = e->transcribe_chunk(ref.signal);
  ASSERT_TRUE(chunk.ok()) << chunk.error().display();
  EXPECT_EQ(chunk->text, ref.text);
  ASSERT_TRUE(chunk->language);
  EXPECT_EQ(chunk->language, e->language_code(ref.language));
  EXPECT_NEAR(chunk->no_speech, ref.no_speech, 1e-5);
  // The engine reports a mean per token, while the reference stores the sum, hence the division by
  // the number of ids.
  EXPECT_NEAR(chunk->avg_logprob, ref.logprob_sum / double(ref.ids.size()), 1e-4);

  // The whole call: one final line spanning the samples.
  e->reset();
  auto lines = e->transcribe(ref.signal, 5000);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, ref.text);
  EXPECT_EQ((*lines)[0].start_ms, 5000u);
  // At 16 kHz a millisecond is 16 samples, so 16000 samples starting at 5000 ms would end at 6000
  // ms.
  EXPECT_EQ((*lines)[0].end_ms, 5000u + ref.signal.size() / 16);
  EXPECT_EQ((*lines)[0].speaker, Speaker::Me);
  EXPECT_TRUE((*lines)[0].is_final);
  EXPECT_EQ(e->name(), "whisper-small (ggml)");
}

TEST(WhisperEngine, ShortEmptyAndOverlongChunksRun) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  // No samples at all, and fewer than one 160-sample frame: both must run without an error.
  for (size_t n : {size_t(0), size_t(100)}) {
    std::vector<float> s(n, 0.0f);
    auto c = e->transcribe_chunk(s);
    EXPECT_TRUE(c.ok()) << n;
  }
  // More than 30 s: only the first 480000 samples are heard, all count for
  // the end time.
  std::vector<float> longer(480000 + 320, 0.0f);
  auto lines = e->transcribe(longer, 0);
  ASSERT_TRUE(lines.ok()) << lines.error().display();
  // 480320 samples / 16 is 30020 ms. The loop also accepts an empty result, since silence need not
  // give a line.
  for (const auto& l : *lines) EXPECT_EQ(l.end_ms, 30020u);
}

// Once the lock is poisoned, transcription must return an error, and the calls that return nothing
// must do nothing.
TEST(WhisperEngine, PoisonedLockFailsTranscriptionAndIgnoresReset) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  // The terms have to be set before the poisoning, because later changes are ignored.
  e->set_terms(std::vector<std::string>{"Brindlemark"});
  e->poison_for_test();
  auto r = e->transcribe(reference().signal, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ModelError::backend("poisoned lock: another task failed inside"));
  e->reset();
  e->set_terms(std::vector<std::string>{});
  // The earlier terms are still there, so neither the reset nor the empty list took effect.
  EXPECT_FALSE(e->terms_words().empty());
  EXPECT_FALSE(e->take_notice());
}

}  // namespace
}  // namespace brindlemark
