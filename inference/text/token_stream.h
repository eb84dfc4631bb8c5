// The two filters between the tokens a writing model samples and the text
// pieces it streams: TokenDecoder releases only whole UTF-8 characters, and
// StopFilter ends the reply in front of the first stop marker, holding back
// any tail that may still grow into one.
//
//   TokenDecoder dec;
//   StopFilter stop({"<|im_end|>", "<|im_start|>"});
//   auto [stopped, text] = stop.push(dec.push(piece_bytes));
//   // at the end: stop.push(utf8::lossy(dec.pending())), then stop.held_back()
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlemark {

class TokenDecoder {
 public:
  // The text the bytes complete; an invalid sequence becomes one U+FFFD and
  // an unfinished one waits for the next push.
  std::string push(std::string_view bytes);
  // The unfinished character left at the end of what was pushed.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

struct StopPush {
  bool stopped = false;
  std::string released;
};

class StopFilter {
 public:
  explicit StopFilter(std::vector<std::string> markers);  // empty markers are dropped
  StopPush push(std::string_view text);
  // Text received but not yet released (a possible beginning of a marker).
  const std::string& held_back() const { return held_; }

 private:
  std::vector<std::string> markers_;
  std::string held_;
};

}  // namespace brindlemark
