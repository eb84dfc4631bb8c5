// Small text pieces the prompt files share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "core/generation_request.h"
#include "core/transcript.h"

namespace brindlemark::prompts::detail {

inline std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// The separator goes between parts only, and an empty part still gets its own, so joining split
// lines keeps the blank ones.
inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

inline bool has_final_line(const std::vector<TranscriptLine>& lines) {
  for (const auto& l : lines)
    if (l.is_final) return true;
  return false;
}

// The system message has to come first, followed by the user's. Both texts are taken by value and
// moved into the request.
inline GenerationRequest request(std::string system, std::string user, uint32_t max_tokens, float temperature) {
  GenerationRequest r;
  r.messages.push_back({std::move(system), ChatRole::System});
  r.messages.push_back({std::move(user), ChatRole::User});
  r.max_tokens = max_tokens;
  r.temperature = temperature;
  return r;
}

// Splits at "\n", the "\r" of a "\r\n" going with the break.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // A text with n line feeds gives n + 1 lines: "a\r\nb\n" gives "a", "b" and "", and an empty
  // text gives one empty line. The views point into `text`, which must outlive them.
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Without a line feed after it, a "\r" at the end of the last line stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace brindlemark::prompts::detail
