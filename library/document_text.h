// What every document reader returns, and the text rules readers share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlemark {

// A reader's result before normalisation: lines separated by "\n", and the
// document's own title when it has one.
struct DocumentText {
  std::string text;
  std::optional<std::string> title;
  // The reader's time ran out (library/read_time.h): the text is not the
  // whole document.
  bool timed_out = false;
};

// A reader stops with this error once its text passes kMaxTextBytes: a small
// package can describe far more text than it holds (one shared string used
// by a million cells, a repeated cell, a ZIP bomb).
constexpr size_t kMaxTextBytes = size_t(256) << 20;
inline constexpr std::string_view kTextTooLarge = "the document's text is larger than 256 MB";
// An allocation failed while the document was read.
inline constexpr std::string_view kNotEnoughMemory = "there was not enough memory to read the document";

// Splits at Unicode white space, drops empty pieces, joins with one space.
std::string collapse_white_space(std::string_view text);

}  // namespace brindlemark
