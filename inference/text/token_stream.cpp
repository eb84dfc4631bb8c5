/*
 * Both push() methods append the new input to a kept remainder, decide on the whole of it and give
 * out the part that later input cannot change, so a character or a marker may be split over
 * several pushes.
 */
#include "inference/text/token_stream.h"

#include <algorithm>

#include "base/utf8.h"

namespace brindlemark {

std::string TokenDecoder::push(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  size_t i = 0;
  const std::string_view s = pending_;
  while (i < s.size()) {
    const utf8::Sequence seq = utf8::sequence_at(s, i);
    if (seq.size > 0) {
      out.append(s.substr(i, seq.size));
      i += seq.size;
    } else if (!seq.cut) {
      out += "\xEF\xBF\xBD";
      i += seq.prefix;
    } else {
      break;  // an unfinished character: keep it
    }
  }
  // s is a view of pending_, so the erase has to wait until the loop is done with it.
  pending_.erase(0, i);
  return out;
}

StopFilter::StopFilter(std::vector<std::string> markers) {
  for (auto& m : markers)
    if (!m.empty()) markers_.push_back(std::move(m));
}

StopPush StopFilter::push(std::string_view text) {
  held_.append(text);
  size_t first = std::string::npos;
  // npos is the largest size_t, so a marker that is not found leaves the minimum as it was.
  for (const auto& m : markers_) first = std::min(first, held_.find(m));
  if (first != std::string::npos) {
    StopPush r{true, held_.substr(0, first)};
    held_.clear();
    return r;
  }
  size_t keep = 0;
  for (const auto& m : markers_) {
    // The constructor dropped empty markers, so size() - 1 cannot wrap; whole markers were ruled
    // out above.
    for (size_t len = std::min(m.size() - 1, held_.size()); len > keep; --len) {
      // Only beginnings that end on a character boundary, so that released
      // text never stops inside a character.
      if ((static_cast<unsigned char>(m[len]) & 0xC0) == 0x80) continue;
      if (std::string_view(held_).substr(held_.size() - len) == std::string_view(m).substr(0, len)) {
        keep = len;
        break;
      }
    }
  }
  StopPush r{false, held_.substr(0, held_.size() - keep)};
  held_.erase(0, held_.size() - keep);
  return r;
}

}  // namespace brindlemark
