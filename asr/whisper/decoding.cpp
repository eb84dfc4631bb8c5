/*
 * Decodes one chunk of audio greedily and decides whether its text is worth keeping. The model
 * first gets the terms prompt and the start token; those scores give the no-speech probability
 * and, if needed, the language. A second step adds the language and task tokens, and then the best
 * token is taken one at a time until the end token, a repeating tail or the budget stops it. Each
 * step passes just the new tokens, so the calls must stay in this order. SessionLanguage carries
 * language votes from one chunk to the next.
 */
#include "asr/whisper/decoding.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "base/log.h"
#include "base/unicode.h"

namespace brindlemark::whisper {

namespace {

// Keys that sort like the IEEE-754 total order.
int32_t total_order(float f) {
  // For a negative float the shift gives a mask of the lower 31 bits, so larger magnitudes get
  // smaller keys; positive values keep their bits. -0.0 becomes -1, just below +0.0 at 0, and a
  // positive NaN sorts above infinity.
  int32_t i;
  std::memcpy(&i, &f, 4);
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}
int64_t total_order(double f) {
  int64_t i;
  std::memcpy(&i, &f, 8);
  return i ^ int64_t(uint64_t(i >> 63) >> 1);
}

// Ties go to the later index: {1, 3, 3} gives 2. An empty span gives 0, so callers that index with
// the result need at least one value.
template <class T>
size_t last_max(std::span<const T> v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (total_order(v[i]) >= total_order(v[best])) best = i;
  return best;
}

bool alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(UChar32(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

std::optional<std::string> language_code(const Tokenizer& tok, uint32_t token) {
  for (const LanguageToken& l : tok.languages)
    if (l.id == token) return l.code;
  return std::nullopt;
}

// Looks for a block of p ids repeated at the end, shortest block first. One id must occur 6 times,
// blocks of 2 to 5 ids 3 times, and blocks of 6 to 24 twice. `kept` leaves a single copy: for 9 7
// 7 7 7 7 7 it is 7 - 1 * 5 = 2, which keeps 9 7.
Tail repeated_tail(std::span<const uint32_t> ids) {
  const size_t n = ids.size();
  for (size_t p = 1; p <= 24; ++p) {
    const size_t r = p == 1 ? 6 : p <= 5 ? 3 : 2;
    // Skips this p instead of ending the search, because a longer block can need fewer ids: p = 5
    // needs 15, p = 6 only 12. It also keeps n - k * p below from going under zero.
    if (n < p * r) continue;
    const auto last = ids.subspan(n - p);
    bool all = true;
    for (size_t k = 2; k <= r && all; ++k) all = std::equal(last.begin(), last.end(), ids.begin() + (n - k * p));
    if (all) return {true, uint64_t(n - p * (r - 1))};
  }
  return {false, uint64_t(n)};
}

// Returns the best id with its log-softmax value. Subtracting the maximum before exp keeps large
// scores from overflowing, and scores of minus infinity add nothing to the sum. For {0, 0} the sum
// is 2 and the result is id 1 with about -0.693.
std::pair<uint32_t, double> best_token(std::span<const float> scores) {
  const size_t best = last_max(scores);
  const double m = scores[best];
  double sum = 0.0;
  for (float s : scores) sum += std::exp(double(s) - m);
  return {uint32_t(best), m - (m + std::log(sum))};
}

// A missing or out-of-range token gives 0, so a model without a no-speech token never has a line
// dropped for silence.
double token_probability(std::optional<uint32_t> token, std::span<const float> scores) {
  if (!token || *token >= scores.size()) return 0.0;
  float m = -std::numeric_limits<float>::infinity();
  for (float s : scores) m = std::max(m, s);
  double sum = 0.0;
  for (float s : scores) sum += std::exp(double(s) - double(m));
  return std::exp(double(scores[*token]) - double(m)) / sum;
}

// Everything but letters and numbers ends a word, apostrophes included: "Don't stop" gives don, t,
// stop. Case is folded here, so lists made by this function can be compared directly.
std::vector<std::string> normalized_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  size_t pos = 0;
  auto flush = [&] {
    if (!word.empty()) out.push_back(unicode::to_lower(word));
    word.clear();
  };
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (alphanumeric(c))
      word.append(text.substr(start, pos - start));
    else
      flush();
  }
  flush();
  return out;
}

// Texts of fewer than three words are never counted as repeats, so someone who just says one or
// two of the terms is still transcribed.
bool only_repeats_terms(std::string_view text, std::span<const std::string> terms_words) {
  if (terms_words.empty()) return false;
  const auto words = normalized_words(text);
  if (words.size() < 3) return false;
  for (const std::string& w : words)
    if (std::find(terms_words.begin(), terms_words.end(), w) == terms_words.end()) return false;
  return true;
}

// Counts one frame per 160 samples, adds 200, rounds up to a multiple of 100 and clamps to 500 ..
// 3000. 80000 samples are 500 frames, and (500 + 299) / 100 * 100 gives 700.
uint64_t encoder_frames(uint64_t n_samples) {
  const uint64_t c = n_samples / 160;
  const uint64_t rounded = (c + 200 + 99) / 100 * 100;
  return std::min<uint64_t>(std::max<uint64_t>(rounded, 500), 3000);
}

// The smallest of three limits wins: half the positions, 12 tokens per second plus 30, and the
// room left after the prompt. With 448 positions, 80000 samples and a prompt of 4 these are 224,
// 90 and 443, so 90.
uint64_t token_budget(uint64_t max_target_positions, uint64_t n_samples, uint64_t prompt_len) {
  const double seconds = double(n_samples) / 16000.0;
  const uint64_t by_audio = uint64_t(seconds * 12.0 + 30.0);
  // The comparison comes first because the unsigned subtraction would wrap for a prompt that fills
  // the positions.
  const uint64_t room = max_target_positions > prompt_len + 1 ? max_target_positions - prompt_len - 1 : 0;
  return std::min({max_target_positions / 2, by_audio, room});
}

// Above 0.85 the no-speech probability decides alone; between 0.6 and 0.85 the average must also
// be poor. A line with 0.7 and -0.5 stays, one with 0.7 and -1.2 goes.
bool keep_line(const ChunkTranscript& c) {
  if (c.text.empty() || c.no_speech > 0.85) return false;
  return !(c.no_speech > 0.6 && c.avg_logprob < -1.0);
}

std::vector<LanguageToken> language_list(const std::vector<tokenizer::Added>& added, uint32_t sot, uint32_t translate) {
  // A text listed twice keeps its last id. The map orders by text, so the result is sorted by id
  // at the end.
  std::map<std::string, uint32_t> by_content;
  for (const auto& a : added) by_content[a.content] = a.id;
  std::vector<LanguageToken> out;
  for (const auto& [content, id] : by_content) {
    // Languages are recognized purely by their ids lying strictly between the two given tokens;
    // "<|en|>" in that range yields "en".
    if (!(id > sot && id < translate)) continue;
    std::string_view code = content;
    while (code.starts_with("<|")) code.remove_prefix(2);
    while (code.ends_with("|>")) code.remove_suffix(2);
    out.push_back({std::string(code), id});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

uint32_t detect_language(SessionLanguage& lang, std::span<const LanguageToken> languages, std::span<const float> scores,
                         uint64_t n_samples, double no_speech) {
  std::vector<double> p(languages.size());
  double m = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < languages.size(); ++i) {
    p[i] = languages[i].id < scores.size() ? double(scores[languages[i].id]) : m;
    m = std::max(m, p[i]);
  }
  // The softmax runs over the language tokens alone, so p sums to 1 however much weight the other
  // tokens have.
  double sum = 0.0;
  for (double& v : p) sum += (v = std::exp(v - m));
  for (double& v : p) v /= sum;

  // Votes are matched to languages by index, so the vector needs the same length before anything
  // is added.
  if (lang.language_votes.size() != languages.size()) lang.language_votes.assign(languages.size(), 0.0);
  // Chunks under one second, or more likely silent than not, do not vote. The others count by
  // length: p = 0.9 over 4 seconds adds 3.6.
  if (n_samples >= 16000 && no_speech < 0.5) {
    const double w = double(n_samples) / 16000.0;
    for (size_t i = 0; i < p.size(); ++i) lang.language_votes[i] += p[i] * w;
    lang.voted_seconds += w;
  }
  // Until something has voted, the chunk's own probabilities decide; after that the collected
  // votes do, even for a chunk that did not vote itself.
  const std::vector<double>& deciding = lang.voted_seconds > 0 ? lang.language_votes : p;
  const size_t best = last_max(std::span<const double>(deciding));
  const uint32_t id = languages[best].id;
  // Once 12 seconds have voted, the choice is stored and decode no longer calls this function,
  // unless the session's state is changed elsewhere.
  if (lang.voted_seconds >= 12) {
    lang.detected_language = id;
    log::get("brindlemark::asr::whisper")
        ->info("transcription language fixed for this session language={}", languages[best].code);
  }
  return id;
}

Result<Decoded, ModelError> decode(const DecodeSetup& setup, SessionLanguage& lang,
                                   std::span<const uint32_t> terms_prompt, uint64_t n_samples, StepModel& model) {
  const Tokenizer& tok = *setup.tokenizer;
  std::vector<uint32_t> first(terms_prompt.begin(), terms_prompt.end());
  first.push_back(tok.start_of_transcript);
  auto scores = model.step(first);
  if (!scores) return Err(std::move(scores).error());

  Decoded out;
  // Must be read now: the no-speech score belongs to the position after the start token, and the
  // next step replaces these scores.
  out.no_speech = token_probability(tok.no_speech_token, *scores);
  if (lang.user_language) {
    out.language = *lang.user_language;
  } else if (lang.detected_language) {
    out.language = *lang.detected_language;
  } else {
    if (tok.languages.empty()) return Err(ModelError::unsupported("the model has no language tokens"));
    out.language = detect_language(lang, tok.languages, *scores, n_samples, out.no_speech);
  }

  const uint32_t second[] = {out.language, tok.transcribe_task, tok.no_timestamps};
  // The 4 counts the start token and the three tokens of `second`.
  const uint64_t budget = token_budget(setup.max_target_positions, n_samples, terms_prompt.size() + 4);
  scores = model.step(second);
  if (!scores) return Err(std::move(scores).error());

  for (uint64_t l = 0; l < budget; ++l) {
    std::vector<float>& s = *scores;
    const size_t masked = std::min(setup.suppress_mask.size(), s.size());
    for (size_t i = 0; i < masked; ++i) s[i] += setup.suppress_mask[i];
    // These ids are barred only as the first token of the text; later positions may use them.
    if (l == 0)
      for (uint32_t id : setup.begin_suppress)
        if (id < s.size()) s[id] = -std::numeric_limits<float>::infinity();
    const auto [id, logprob] = best_token(s);
    // Leaves before the id and its log-probability are recorded, so the end token is neither
    // decoded nor averaged.
    if (id == tok.end_of_text) break;
    out.ids.push_back(id);
    const Tail tail = repeated_tail(out.ids);
    out.logprob_sum += logprob;
    if (tail.repeated) {
      out.ids.resize(size_t(tail.kept));
      break;
    }
    if (l + 1 >= budget) break;  // the next step's scores would not be used
    const uint32_t next[] = {id};
    scores = model.step(next);
    if (!scores) return Err(std::move(scores).error());
  }
  return out;
}

ChunkTranscript chunk_transcript(const Tokenizer& tokenizer, const Decoded& decoded,
                                 std::span<const std::string> terms_words) {
  ChunkTranscript c;
  c.text = std::string(unicode::trim(tokenizer.decode(decoded.ids)));
  // The zero for an empty decode avoids dividing by zero; its empty text makes keep_line refuse it
  // anyway.
  c.avg_logprob = decoded.ids.empty() ? 0.0 : decoded.logprob_sum / double(decoded.ids.size());
  c.no_speech = decoded.no_speech;
  // Clearing the text is enough to drop the line, since keep_line refuses empty text; the scores
  // and language stay available.
  if (only_repeats_terms(c.text, terms_words)) {
    log::get("brindlemark::asr::whisper")
        ->debug("dropped a decode that only repeats the vocabulary text=\"{}\"", c.text);
    c.text.clear();
  }
  c.language = language_code(tokenizer, decoded.language);
  return c;
}

// Words are collected from all terms before any early return, so repeats can be detected even for
// terms that do not fit the prompt or when the model has no token to start one.
TermsPrompt terms_prompt(const Tokenizer& tok, std::span<const std::string> terms) {
  TermsPrompt out;
  for (const std::string& t : terms) {
    auto words = normalized_words(unicode::trim(t));
    out.words.insert(out.words.end(), words.begin(), words.end());
  }
  if (!tok.start_of_prev) return out;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < terms.size(); ++i) {
    const std::string_view term = unicode::trim(terms[i]);
    // The pieces join into one sentence: "Foo" and "Bar" become " Foo", ", Bar" and a final ".".
    const std::string piece = (i == 0 ? " " : ", ") + std::string(term);
    const auto piece_ids = tok.encode(piece);
    // A term goes in whole or not at all, and the first that does not fit ends the list, even if a
    // later one is shorter. The 96 covers the terms only; the start token and the full stop come
    // on top.
    if (ids.size() + piece_ids.size() > 96) break;
    ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
  }
  if (ids.empty()) return out;
  out.ids.push_back(*tok.start_of_prev);
  out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  const auto stop = tok.encode(".");
  out.ids.insert(out.ids.end(), stop.begin(), stop.end());
  return out;
}

}  // namespace brindlemark::whisper
