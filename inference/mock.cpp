/*
 * Stands in for real models with deterministic results computed from the input alone. The
 * generator builds its reply from a fixed notice and the first non-blank line of the latest user
 * message, then streams it in pieces. The embedder hashes each word to a slot of a vector, counts
 * the hits and scales the result to unit length, so texts sharing words get similar vectors.
 */
#include "inference/mock.h"

#include <cmath>

#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark {

namespace {

std::string_view last_user_text(const GenerationRequest& request) {
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
    if (it->role == ChatRole::User) return it->content;
  return {};
}

// The first line that is not blank, untrimmed, without its line ending.
std::string_view first_non_blank_line(std::string_view text) {
  size_t pos = 0;
  // The bound includes the size because a final line feed leaves pos there, where substr still
  // gives a valid empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode::trim(line).empty()) return line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

}  // namespace

std::string MockGenerator::reply_for(const GenerationRequest& request) {
  std::string reply = std::string(prompts::PLACEHOLDER_NOTICE) + "\nRequest started with: ";
  reply += first_non_blank_line(last_user_text(request));
  return reply;
}

Result<std::string, ModelError> MockGenerator::generate(const GenerationRequest& request, const TokenSink& on_token) {
  std::string reply = reply_for(request);
  // Each piece ends with a space; the rest after the last space is the last
  // piece, unless it is empty.
  size_t start = 0;
  while (start < reply.size()) {
    size_t sp = reply.find(' ', start);
    size_t end = sp == std::string::npos ? reply.size() : sp + 1;
    // "ab cd" is sent as "ab " and "cd", so the pieces joined equal the returned reply. Each view
    // points into the local string and is valid only during the call.
    if (on_token) on_token(std::string_view(reply).substr(start, end - start));
    start = end;
  }
  return reply;
}

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Reading bytes as unsigned keeps values from 0x80 up from being sign-extended into the hash;
  // the multiplication wraps modulo 2^64.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<float> MockEmbedder::vector_for(std::string_view text) const {
  std::vector<float> v(dim_, 0.0f);
  // Words compare as they look: one normal form, case folded.
  const std::string lower = unicode::search_fold(text);
  size_t pos = 0;
  size_t word_start = std::string::npos;
  auto close_word = [&](size_t end) {
    if (word_start == std::string::npos) return;
    std::string_view word = std::string_view(lower).substr(word_start, end - word_start);
    // The length is in bytes, so "to" is skipped while a single three-byte character counts. dim_
    // must not be zero here. Different words may share a slot and add up.
    if (word.size() >= 3) v[fnv1a_64(word) % dim_] += 1.0f;
    word_start = std::string::npos;
  };
  while (pos < lower.size()) {
    // next_code_point moves pos past the character, so its start is kept for the word's bounds.
    size_t at = pos;
    char32_t c = unicode::next_code_point(lower, pos);
    if (unicode::is_letter_or_digit(c)) {
      if (word_start == std::string::npos) word_start = at;
    } else {
      close_word(at);
    }
  }
  close_word(lower.size());
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Counts of 3 and 4 have norm 5 and become 0.6 and 0.8. Text without a counted word stays all
  // zero, avoiding a division by zero.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

Result<std::vector<std::vector<float>>, ModelError> MockEmbedder::embed(std::span<const EmbedInput> items) {
  std::vector<std::vector<float>> out;
  out.reserve(items.size());
  for (const EmbedInput& item : items) out.push_back(vector_for(item.text));
  return out;
}

}  // namespace brindlemark
