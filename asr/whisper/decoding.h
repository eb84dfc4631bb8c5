// Whisper's decoding policy around the network: the prompt, the no-speech
// probability, language detection with per-session voting, greedy decoding
// with suppression and a token budget, the repeated-tail cut, the drop of
// decodes that only repeat the user's terms and the filter on the result.
//
// The policy only sees the network through `StepModel` (feed ids, get the
// scores of the last new position), so it runs the same on the real network
// and on scripted scores.
//
//   whisper::DecodeSetup setup = engine.decode_setup();
//   auto out = whisper::decode(setup, session.language, terms_prompt, n, model);
//   auto chunk = whisper::chunk_transcript(tokenizer, *out, terms_words);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/tokenizer/tokenizer.h"
#include "base/result.h"
#include "core/model_error.h"

namespace brindlemark {

struct SessionLanguage {
  std::optional<uint32_t> user_language;
  std::optional<uint32_t> detected_language;
  std::vector<double> language_votes;  // one per language entry
  double voted_seconds = 0.0;
};

struct ChunkTranscript {
  std::string text;
  std::optional<std::string> language;
  double avg_logprob = 0.0;
  double no_speech = 0.0;
};

namespace whisper {

inline constexpr size_t kMaxChunkSamples = 480000;

struct Tail {
  bool repeated = false;
  uint64_t kept = 0;
};
// A block of 1 id repeated 6 times, 2..5 ids 3 times or 6..24 ids twice at
// the end of the list is cut to one copy; the shortest block wins.
Tail repeated_tail(std::span<const uint32_t> ids);

// The greatest score (IEEE total order, the highest id on ties) and its
// log-probability.
std::pair<uint32_t, double> best_token(std::span<const float> scores);
// Softmax probability of `token`; 0.0 without a token.
double token_probability(std::optional<uint32_t> token, std::span<const float> scores);

std::vector<std::string> normalized_words(std::string_view text);
bool only_repeats_terms(std::string_view text, std::span<const std::string> terms_words);

// Encoder frames for n samples: the audio plus at least 2 s of silence, in
// whole hundreds, between 500 and 3000.
uint64_t encoder_frames(uint64_t n_samples);
// The most tokens greedy decoding may add after a prompt of `prompt_len`.
uint64_t token_budget(uint64_t max_target_positions, uint64_t n_samples, uint64_t prompt_len);
// Whether a decoded chunk becomes a line.
bool keep_line(const ChunkTranscript& chunk);

// The code of the first language entry with this id.
std::optional<std::string> language_code(const Tokenizer& tokenizer, uint32_t token);

// Every added token strictly between the two ids, by id, "<|" and "|>"
// stripped.
std::vector<LanguageToken> language_list(const std::vector<tokenizer::Added>& added, uint32_t start_of_transcript,
                                         uint32_t translate);

// Votes with this chunk's language scores and returns the language token to
// decode with; fixes the language once 12 s have voted.
uint32_t detect_language(SessionLanguage& language, std::span<const LanguageToken> languages,
                         std::span<const float> scores, uint64_t n_samples, double no_speech);

// The network as the policy sees it: feeds ids at the next positions and
// returns the scores of the last of them.
class StepModel {
 public:
  virtual ~StepModel() = default;
  virtual Result<std::vector<float>, ModelError> step(std::span<const uint32_t> ids) = 0;
};

struct DecodeSetup {
  const Tokenizer* tokenizer = nullptr;  // special ids and languages
  std::span<const float> suppress_mask;
  std::span<const uint32_t> begin_suppress;
  uint64_t max_target_positions = 0;
};

struct Decoded {
  std::vector<uint32_t> ids;  // after the repeat cut
  double logprob_sum = 0.0;
  double no_speech = 0.0;
  uint32_t language = 0;
};

// Both prompt steps, language choice and greedy decoding of one chunk.
Result<Decoded, ModelError> decode(const DecodeSetup& setup, SessionLanguage& language,
                                   std::span<const uint32_t> terms_prompt, uint64_t n_samples, StepModel& model);

// Text, language code and average log-probability of a decode; a text that
// only repeats the terms is dropped (and logged).
ChunkTranscript chunk_transcript(const Tokenizer& tokenizer, const Decoded& decoded,
                                 std::span<const std::string> terms_words);

// The previous-text prompt of the terms and their words.
struct TermsPrompt {
  std::vector<uint32_t> ids;
  std::vector<std::string> words;
};
TermsPrompt terms_prompt(const Tokenizer& tokenizer, std::span<const std::string> terms);

}  // namespace whisper
}  // namespace brindlemark
