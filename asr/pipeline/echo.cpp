/*
 * Scores how much of a microphone line repeats the PC audio by comparing normalised words with a
 * longest common subsequence.
 */
#include "asr/pipeline/echo.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode.h"

namespace brindlemark::echo {

std::vector<std::string> echo_words(std::string_view text) {
  std::vector<std::string> words;
  std::string fragment;
  auto end_fragment = [&] {
    if (!fragment.empty()) words.push_back(unicode::to_lower(fragment));
    fragment.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(c))
      end_fragment();
    else if (unicode::is_letter_or_digit(c))
      unicode::append_utf8(fragment, c);
  }
  end_fragment();
  return words;
}

float echo_similarity(std::string_view mic_text, std::string_view other_text) {
  const std::vector<std::string> mic = echo_words(mic_text);
  const std::vector<std::string> other = echo_words(other_text);
  if (mic.empty() || other.empty()) return 0.0f;
  std::vector<uint64_t> prev(other.size() + 1, 0), row(other.size() + 1, 0);
  for (const std::string& m : mic) {
    row[0] = 0;
    // prev[j] is the longest match between the earlier microphone words and the first j other
    // words. For "we start now" against "so we start", the last row is 0 0 1 2, so the score is 2
    // / 3.
    for (size_t j = 1; j <= other.size(); ++j)
      row[j] = m == other[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    std::swap(prev, row);
  }
  return float(prev.back()) / float(mic.size());
}

}  // namespace brindlemark::echo
