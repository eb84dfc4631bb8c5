/*
 * Collects the texts of a vocabulary's control and user-defined tokens, finds where they occur in
 * message text, and tokenises the pieces between those places. The cut offsets drive
 * tokenize_message, which passes one piece after another to tokenize_text. Both append to the
 * caller's vector, so on failure the tokens of earlier pieces stay in it.
 */
#include "inference/llama/tokenize.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace brindlemark::llama {

namespace {

// Judges by the lead byte alone, testing the highest range first: 0xE2 gives 3, and ASCII or a
// stray continuation byte gives 1.
size_t code_point_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

SpecialTexts::SpecialTexts(const llama_vocab* vocab) {
  const int32_t n = llama_vocab_n_tokens(vocab);
  for (llama_token t = 0; t < n; ++t) {
    if (!(llama_vocab_get_attr(vocab, t) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED))) continue;
    const char* text = llama_vocab_get_text(vocab, t);
    // A text of one character cannot be cut (no vocabulary in use has one).
    if (!text || !*text || std::strlen(text) <= code_point_length(static_cast<unsigned char>(text[0]))) continue;
    by_first_byte_[static_cast<unsigned char>(text[0])].emplace_back(text);
  }
  for (auto& list : by_first_byte_) {
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    // unique drops only neighbours, so it relies on the sort having put equal texts side by side.
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::vector<size_t> SpecialTexts::cuts(std::string_view text) const {
  std::vector<size_t> out;
  for (size_t p = 0; p < text.size(); ++p) {
    const auto& list = by_first_byte_[static_cast<unsigned char>(text[p])];
    if (list.empty()) continue;
    for (const std::string& s : list) {
      if (text.compare(p, s.size(), s) != 0) continue;
      // Cut after its first character; the rest is searched again, as it
      // may hold another match.
      const size_t first = code_point_length(static_cast<unsigned char>(s[0]));
      // With "<turn|>" listed, "a<turn|>b" matches at 1 and is cut at 2, giving "a<" and
      // "turn|>b". Whichever listed text matches, the cut is the same, since they share the first
      // byte.
      out.push_back(p + first);
      p += first - 1;
      break;
    }
  }
  return out;
}

bool tokenize_text(const llama_vocab* vocab, std::string_view text, bool special, std::vector<llama_token>& out) {
  if (text.empty()) return true;
  if (text.size() > size_t(std::numeric_limits<int32_t>::max())) return false;
  std::vector<llama_token> buf(text.size() + 8);
  int32_t n = llama_tokenize(vocab, text.data(), int32_t(text.size()), buf.data(), int32_t(buf.size()), false, special);
  if (n < 0) {
    // A negative count is the buffer size needed, except this value, which reports overflow and
    // cannot be negated in 32 bits.
    if (n == std::numeric_limits<int32_t>::min()) return false;
    buf.resize(size_t(-n));
    n = llama_tokenize(vocab, text.data(), int32_t(text.size()), buf.data(), int32_t(buf.size()), false, special);
    if (n < 0) return false;
  }
  out.insert(out.end(), buf.begin(), buf.begin() + n);
  return true;
}

bool tokenize_message(const llama_vocab* vocab, const SpecialTexts& specials, std::string_view text,
                      std::vector<llama_token>& out) {
  size_t from = 0;
  std::vector<size_t> cuts = specials.cuts(text);
  // The end of the text closes the last piece; for empty text it is the only entry and the loop
  // skips it.
  cuts.push_back(text.size());
  for (size_t to : cuts) {
    if (to <= from) continue;
    if (!tokenize_text(vocab, text.substr(from, to - from), false, out)) return false;
    from = to;
  }
  return true;
}

}  // namespace brindlemark::llama
