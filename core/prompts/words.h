// Word lists and phrase tests shared by the intent tests and the live
// question detection.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::prompts::detail {

using WordList = std::span<const std::string_view>;

inline bool in_list(std::string_view word, WordList list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

inline bool any_in(const std::vector<std::string>& words, WordList list) {
  for (const auto& w : words)
    if (in_list(w, list)) return true;
  return false;
}

// The words joined with single spaces, with one space before and after, so
// that a phrase matches whole words only.
inline std::string padded(const std::vector<std::string>& words) {
  std::string out = " ";
  for (const auto& w : words) {
    out += w;
    out += ' ';
  }
  if (words.empty()) out += ' ';
  return out;
}

inline bool has_phrase(std::string_view padded_text, std::string_view phrase) {
  std::string needle;
  needle.reserve(phrase.size() + 2);
  needle += ' ';
  needle += phrase;
  needle += ' ';
  return padded_text.find(needle) != std::string_view::npos;
}

inline bool has_any_phrase(std::string_view padded_text, WordList phrases) {
  for (std::string_view p : phrases)
    if (has_phrase(padded_text, p)) return true;
  return false;
}

}  // namespace brindlemark::prompts::detail
