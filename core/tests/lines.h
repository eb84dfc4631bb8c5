// Small builders for transcript lines and message texts in the core tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/generation_request.h"
#include "core/transcript.h"

namespace brindlemark::testing {

// A final line of the user, one second long; tests that need an unfinished line wrap it in the
// partial helper.
inline TranscriptLine me(uint64_t start_ms, std::string text) {
  return {std::move(text), start_ms, start_ms + 1000, Speaker::Me, true};
}
inline TranscriptLine others(uint64_t start_ms, std::string text) {
  return {std::move(text), start_ms, start_ms + 1000, Speaker::Others, true};
}
// Works on its own copy, so the line passed in stays final and can be used again.
inline TranscriptLine partial(TranscriptLine line) {
  line.is_final = false;
  return line;
}

// Keeps empty pieces: an empty text gives one empty string, and a separator at the end gives an
// empty last piece. Line counts in the tests rely on this.
inline std::vector<std::string> split(std::string_view text, char sep = '\n') {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    out.emplace_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// The reference points into the request, which must outlive it and hold at least one message.
inline const std::string& system_text(const GenerationRequest& r) { return r.messages.front().content; }
inline const std::string& user_text(const GenerationRequest& r) { return r.messages.back().content; }

}  // namespace brindlemark::testing
