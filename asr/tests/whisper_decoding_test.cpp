// The decoding policy driven by scripted scores: budget, repeat cut,
// suppression, no-speech filter, language voting, terms prompt and the drop
// of decodes that only repeat the terms.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "asr/whisper/decoding.h"
#include "whisper_fixture.h"

namespace brindlemark::whisper {
namespace {

// Length of the scripted score vectors. The repeat-cut test reads the engine's suppress mask up to
// this length, so the mask must be at least as long.
constexpr size_t kVocab = 51865;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Scores with `winner` ahead of everything else.
std::vector<float> favour(uint32_t winner, float by = 5.0f) {
  std::vector<float> s(kVocab, 0.0f);
  s[winner] = by;
  return s;
}

// Hands out scripted scores; once the script ends, `next` picks the winner
// from the step count.
class Script final : public StepModel {
 public:
  // Answers for the first calls, used up from the front before next is asked.
  std::deque<std::vector<float>> queue;
  std::function<uint32_t(size_t)> next;
  // The ids passed in by each call, in order, so a test can see how the prompt was split up.
  std::vector<std::vector<uint32_t>> fed;
  Result<std::vector<float>, ModelError> step(std::span<const uint32_t> ids) override {
    fed.emplace_back(ids.begin(), ids.end());
    if (!queue.empty()) {
      auto s = std::move(queue.front());
      queue.pop_front();
      return s;
    }
    // A decode that asks for more steps than were scripted gets an error, which the test sees as a
    // failed result and not as an endless run.
    if (!next) return Err(ModelError::backend("script ended"));
    // The call has already been recorded, so the count starts at 1. The start id takes call 1 when
    // the script is empty, and the first text id is then picked with step 2.
    return favour(next(fed.size()));
  }
};

struct Policy : ::testing::Test {
  void SetUp() override {
    engine = whisper_fixture::engine();
    ASSERT_TRUE(engine);
    tok = engine->tokenizer();
    // The setup points at the fixture's own copy of the tokenizer, so tok must outlive its use.
    setup.tokenizer = &tok;
    setup.suppress_mask = engine->suppress_mask();
    setup.begin_suppress = engine->begin_suppress();
    setup.max_target_positions = 448;
  }
  std::unique_ptr<WhisperEngine> engine;
  Tokenizer tok;
  DecodeSetup setup;
  SessionLanguage lang;
};

TEST(WhisperPolicy, BudgetAndEncoderFrames) {
  struct B {
    uint64_t mtp, samples, prompt, budget;
  };
  const B budgets[] = {{448, 0, 4, 30},   {448, 160000, 4, 150}, {448, 259200, 4, 224}, {448, 320000, 4, 224},
                       {120, 0, 104, 15}, {100, 0, 104, 0},      {448, 16000, 4, 42},   {448, 480000, 4, 224}};
  // The results fit 30 tokens plus 12 for each second of audio: 16000 samples give 42 and 160000
  // give 150, up to a ceiling of 224 here. The positions left after the prompt can lower this: 120
  // - 104 - 1 = 15, and a prompt longer than the positions gives 0 without wrapping around.
  for (const B& b : budgets)
    EXPECT_EQ(token_budget(b.mtp, b.samples, b.prompt), b.budget) << b.mtp << " " << b.samples << " " << b.prompt;
  const std::pair<uint64_t, uint64_t> frames[] = {{0, 500},       {100, 500},     {16000, 500},    {56000, 600},
                                                  {448000, 3000}, {480000, 3000}, {160 * 301, 600}};
  // The results fit one frame per 160 samples plus 200, rounded up to a whole hundred and held
  // between 500 and 3000. For 56000 samples that is 350 + 200 = 550, so 600; 301 frames just pass
  // the lower limit and give 600 as well.
  for (auto [n, e] : frames) EXPECT_EQ(encoder_frames(n), e) << n;
}

TEST(WhisperPolicy, RepeatedTail) {
  struct C {
    std::vector<uint32_t> ids;
    bool repeated;
    uint64_t kept;
  };
  // The copies needed depend on the block length: six of a single id or two of a block of six are
  // a repeat, but two of a block of three are not. The kept count covers what comes before the
  // repeats plus one copy, so 9 1 2 1 2 1 2 keeps 3.
  const C cases[] = {
      {{9, 1, 2, 1, 2, 1, 2}, true, 3},
      {{5, 5, 5, 5, 5, 5}, true, 1},
      {{5, 5, 5, 5, 5}, false, 5},
      {{1, 2, 3, 1, 2, 3, 1, 2, 3}, true, 3},
      {{1, 2, 3, 1, 2, 3}, false, 6},
      {{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}, true, 6},
      {{}, false, 0},
  };
  for (const C& c : cases) {
    const Tail t = repeated_tail(c.ids);
    EXPECT_EQ(t.repeated, c.repeated) << c.ids.size();
    EXPECT_EQ(t.kept, c.kept) << c.ids.size();
  }
  // 25 distinct ids repeated: no block of 24 or fewer repeats.
  std::vector<uint32_t> cycle;
  for (int k = 0; k < 3; ++k)
    for (uint32_t i = 0; i < 25; ++i) cycle.push_back(i);
  EXPECT_FALSE(repeated_tail(cycle).repeated);
}

TEST(WhisperPolicy, BestTokenAndProbability) {
  const std::vector<float> s = {1.0f, 3.0f, 3.0f, -kInf};
  const auto [id, lp] = best_token(s);
  EXPECT_EQ(id, 2u);  // the higher id of equal maxima
  // Dividing through by the largest term leaves 1 / (2 + e^-2) for either maximum; the entry at
  // minus infinity adds nothing to the sum.
  EXPECT_NEAR(lp, -std::log(2.0 + std::exp(-2.0)), 1e-12);
  // A missing id has probability 0, not an error.
  EXPECT_EQ(token_probability(std::nullopt, s), 0.0);
  EXPECT_NEAR(token_probability(0, s), std::exp(-2.0) / (2 + std::exp(-2.0)), 1e-12);
  EXPECT_EQ(best_token(std::vector<float>{-0.0f, 0.0f}).first, 1u);  // +0 above -0
}

TEST(WhisperPolicy, KeepLine) {
  struct C {
    std::string text;
    double no_speech, avg;
    bool keep;
  };
  // The two measures are weighed together. At a no-speech value of 0.7 a mean of -0.9 is kept and
  // -1.2 is dropped, while 0.6 keeps even -5.0 and 0.86 is enough to drop -0.1. Empty text is
  // dropped even when both are zero.
  const C cases[] = {{"hi", 0.7, -0.9, true}, {"hi", 0.7, -1.2, false},  {"hi", 0.9, 0.0, false},
                     {"hi", 0.6, -5.0, true}, {"hi", 0.86, -0.1, false}, {"", 0.0, 0.0, false}};
  for (const C& c : cases) {
    ChunkTranscript t;
    t.text = c.text;
    t.no_speech = c.no_speech;
    t.avg_logprob = c.avg;
    EXPECT_EQ(keep_line(t), c.keep) << c.no_speech << " " << c.avg;
  }
}

TEST_F(Policy, NeverEndingDecodeStopsAtTheBudget) {
  lang.user_language = 50259;
  Script m;
  // A cycle of 25 ids is one longer than the longest block the repeat check finds, so the budget
  // has to end this decode: 30 tokens for 0 samples.
  m.next = [](size_t step) { return uint32_t(100 + step % 25); };
  auto d = decode(setup, lang, {}, 0, m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->ids.size(), 30u);
  ASSERT_GE(m.fed.size(), 2u);
  // The start id goes in alone because language and no-speech are read from its scores. The
  // language and the rest of the prefix follow in one call, and after that each chosen id is fed
  // by itself.
  EXPECT_EQ(m.fed[0], (std::vector<uint32_t>{50258}));
  EXPECT_EQ(m.fed[1], (std::vector<uint32_t>{50259, 50359, 50363}));
  EXPECT_EQ(m.fed[2], (std::vector<uint32_t>{d->ids[0]}));
  EXPECT_TRUE(lang.language_votes.empty());  // a set language never votes
}

TEST_F(Policy, RepeatCutKeepsOneCopyAndAllLogProbabilities) {
  lang.user_language = 50259;
  Script m;
  // Six equal ids are a repeat, which comes long before the budget of 90 for five seconds.
  m.next = [](size_t) { return 100u; };
  auto d = decode(setup, lang, {}, 16000 * 5, m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->ids, (std::vector<uint32_t>{100}));
  // The first step also bars the begin-suppressed ids.
  auto masked = favour(100);
  // Rebuilds the scores the decoder chooses from: the mask is added at every text step, and the
  // begin-suppressed ids are barred at the first one alone. The expected sum is therefore one
  // first step and five later ones.
  for (size_t i = 0; i < kVocab; ++i) masked[i] += setup.suppress_mask[i];
  const double later = best_token(masked).second;
  for (uint32_t id : setup.begin_suppress) masked[id] = -kInf;
  const double total = best_token(masked).second + 5 * later;
  EXPECT_NEAR(d->logprob_sum, total, 1e-9);
  ChunkTranscript c = chunk_transcript(tok, *d, {});
  // The sum still covers the six decoded ids but is divided by the one that was kept, so the
  // average equals the whole sum.
  EXPECT_NEAR(c.avg_logprob, total, 1e-9);
  EXPECT_EQ(c.language, "en");

  Script ab;
  ab.next = [](size_t step) { return step % 2 ? 100u : 101u; };
  d = decode(setup, lang, {}, 16000 * 5, ab);
  ASSERT_TRUE(d.ok());
  // The first text id comes from step 2, so 101 leads, and the single copy left keeps that order.
  EXPECT_EQ(d->ids, (std::vector<uint32_t>{101, 100}));
}

TEST_F(Policy, SuppressionAndEndOfText) {
  lang.user_language = 50259;
  // Step 0: 220 (begin-suppressed) and 1 (suppressed) lead; 44 wins. Step 1:
  // 220 is allowed now. Then end of text.
  Script m;
  auto s0 = favour(220, 9.0f);
  s0[1] = 8.0f;
  s0[44] = 7.0f;
  s0[50300] = 20.0f;  // above end of text: always barred
  // The first entry answers the start id and is not a text step, so s0 is the second entry.
  m.queue = {favour(50258), s0, favour(220), favour(50257)};
  auto d = decode(setup, lang, {}, 16000, m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->ids, (std::vector<uint32_t>{44, 220}));

  // End of text can only come first when it is not begin-suppressed.
  setup.begin_suppress = {};
  Script eot;
  eot.queue = {favour(1), favour(50257)};
  d = decode(setup, lang, {}, 16000, eot);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->ids.empty());
  ChunkTranscript c = chunk_transcript(tok, *d, {});
  EXPECT_EQ(c.text, "");
  // With no ids the average is 0 and there is no division by zero.
  EXPECT_EQ(c.avg_logprob, 0.0);
}

TEST_F(Policy, NoSpeechProbabilityComesFromTheRawFirstScores) {
  lang.user_language = 50259;
  // Cleared so that end of text may win the first text step and finish the decode.
  setup.begin_suppress = {};
  Script m;
  // With every other score at minus infinity, the remaining id has a probability of exactly 1.
  auto first = std::vector<float>(kVocab, -kInf);
  first[50362] = 0.0f;  // no-speech takes everything, masks notwithstanding
  m.queue = {first, favour(50257)};
  auto d = decode(setup, lang, {}, 16000, m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->no_speech, 1.0);
}

std::vector<float> language_scores(uint32_t winner) {
  std::vector<float> s(kVocab, 0.0f);
  s[winner] = 2.0f;
  return s;
}

TEST_F(Policy, LanguageVotes) {
  const auto& langs = tok.languages;
  // Two 0.9 s chunks and a chunk with no-speech 0.5 never vote, but each is
  // decoded with its own best language.
  EXPECT_EQ(detect_language(lang, langs, language_scores(50261), 14400, 0.0), 50261u);
  EXPECT_EQ(detect_language(lang, langs, language_scores(50262), 14400, 0.0), 50262u);
  EXPECT_EQ(detect_language(lang, langs, language_scores(50262), 16000, 0.5), 50262u);
  EXPECT_EQ(lang.voted_seconds, 0.0);
  // The vote table gets a slot for each language on the first detection, even when no chunk has
  // voted yet.
  ASSERT_EQ(lang.language_votes.size(), langs.size());

  // Eleven voting seconds of German, then a short French chunk is decoded
  // with the German the votes prefer.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(detect_language(lang, langs, language_scores(50261), 16000, 0.1), 50261u);
  EXPECT_FALSE(lang.detected_language);
  // Half a second is too short to vote, but it is still decoded with the current leader, unlike
  // the short chunks above that came before any votes.
  EXPECT_EQ(detect_language(lang, langs, language_scores(50265), 8000, 0.1), 50261u);
  // The twelfth voting second fixes it.
  EXPECT_EQ(detect_language(lang, langs, language_scores(50265), 16000, 0.1), 50261u);
  EXPECT_EQ(lang.detected_language, 50261u);

  // decode uses the fixed language without detection.
  setup.begin_suppress = {};
  Script m;
  // These scores favour another language, which shows that the fixed one is used without looking
  // at them.
  m.queue = {language_scores(50265), favour(50257)};
  auto d = decode(setup, lang, {}, 16000, m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->language, 50261u);
  EXPECT_EQ(m.fed[1][0], 50261u);
}

TEST_F(Policy, TermsPromptAndWords) {
  const std::vector<std::string> terms = {"  Hello ", "the world"};
  TermsPrompt p = terms_prompt(tok, terms);
  std::vector<uint32_t> want = {50361};
  // Terms are trimmed, the first gets a leading space, later ones a comma and a space, and a full
  // stop closes the list. Each piece is encoded by itself, so the expected ids are built the same
  // way.
  for (const char* piece : {" Hello", ", the world", "."}) {
    auto ids = tok.encode(piece);
    want.insert(want.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(p.ids, want);
  // The words are lower-cased and split, so a term of two words gives two entries.
  EXPECT_EQ(p.words, (std::vector<std::string>{"hello", "the", "world"}));

  // A term that would pass 96 ids is left out with every later one.
  const std::string long_term(50, 'x');
  p = terms_prompt(tok, std::vector<std::string>{long_term, long_term, "ok"});
  auto first = tok.encode(" " + long_term);
  // These two checks make sure the example still fits the fixture's vocabulary: one long term is
  // within the limit and two are over it.
  ASSERT_LE(first.size(), 96u);
  ASSERT_GT(first.size() + tok.encode(", " + long_term).size(), 96u);
  want = {50361};
  want.insert(want.end(), first.begin(), first.end());
  for (uint32_t id : tok.encode(".")) want.push_back(id);
  EXPECT_EQ(p.ids, want);
  // The words of terms left out of the prompt are still listed, so the check for repeated terms
  // knows them.
  EXPECT_EQ(p.words.size(), 3u);

  Tokenizer no_prev = tok;
  // Without this id no prompt can be built, but the words are still returned.
  no_prev.start_of_prev.reset();
  p = terms_prompt(no_prev, terms);
  EXPECT_TRUE(p.ids.empty());
  EXPECT_EQ(p.words.size(), 3u);
  EXPECT_TRUE(terms_prompt(tok, std::vector<std::string>{}).ids.empty());
}

TEST_F(Policy, TermsPromptGoesFirstAndShrinksTheBudget) {
  lang.user_language = 50259;
  // A prompt of 100 ids and a prefix of four make the 104 taken from the positions.
  const std::vector<uint32_t> prompt(100, 45);
  setup.max_target_positions = 120;  // room for 120 - 104 - 1 = 15 tokens
  Script m;
  m.next = [](size_t step) { return uint32_t(100 + step % 25); };
  auto d = decode(setup, lang, prompt, 16000 * 10, m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->ids.size(), 15u);
  // The whole prompt goes in with the start id last, so the scores of the first call are still
  // those after the start id.
  ASSERT_EQ(m.fed[0].size(), 101u);
  EXPECT_EQ(m.fed[0].back(), 50258u);
}

TEST_F(Policy, DecodesThatOnlyRepeatTheTermsAreDropped) {
  const auto words = terms_prompt(tok, std::vector<std::string>{"Hello", "world"}).words;
  struct C {
    std::string text;
    bool dropped;
  };
  // Saying the terms once is kept, since that may be real speech. Repeating them with no other
  // word is dropped, and one foreign word such as "cat" keeps the line.
  const C cases[] = {{" Hello world", false},
                     {" Hello, world hello!", true},
                     {" Hello Hello Hello", true},
                     {" Hello world cat", false}};
  for (const C& c : cases) {
    Decoded d;
    d.ids = tok.encode(c.text);
    d.logprob_sum = -3.0;
    ChunkTranscript t = chunk_transcript(tok, d, words);
    EXPECT_EQ(t.text.empty(), c.dropped) << c.text;
    // A dropped decode loses its text but keeps its average over the decoded ids.
    EXPECT_NEAR(t.avg_logprob, -3.0 / double(d.ids.size()), 1e-12);
  }
  // With no terms given, repetition alone does not count here.
  EXPECT_FALSE(only_repeats_terms("a a a", {}));
  // Words are cut at anything other than letters and digits, and lower-casing reaches beyond
  // ASCII.
  EXPECT_EQ(normalized_words("Ça-va? ÉTÉ 42x"), (std::vector<std::string>{"ça", "va", "été", "42x"}));
}

TEST(WhisperPolicyEngine, TwelveSecondsFixTheLanguageAndResetForgetsIt) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  // The reference signal is repeated to at least 13 seconds, so a single chunk passes the twelve
  // voting seconds that fix the language.
  const auto& sig = whisper_fixture::reference().signal;
  std::vector<float> longer;
  while (longer.size() < 16000 * 13) longer.insert(longer.end(), sig.begin(), sig.end());
  ASSERT_TRUE(e->transcribe_chunk(longer).ok());
  auto s = e->language_state();
  ASSERT_TRUE(s.detected_language);
  EXPECT_GE(s.voted_seconds, 12.0);
  // A reset must clear the fixed language, the seconds and the votes together, or the next
  // recording would start with a language left from this one.
  e->reset();
  s = e->language_state();
  EXPECT_FALSE(s.detected_language);
  EXPECT_EQ(s.voted_seconds, 0.0);
  EXPECT_TRUE(s.language_votes.empty());
}

}  // namespace
}  // namespace brindlemark::whisper
