#include "inference/text/token_stream.h"

#include <algorithm>

namespace brindlemark {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// At `s[i]`: the length of a valid sequence (> 0), or 0 with `bad` set to
// the length of the maximal invalid subpart, or 0 with `bad` 0 when the
// bytes run out inside a sequence that is valid so far.
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  bad = 0;
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    n = 2;
  } else if (b0 == 0xE0) {
    n = 3, lo = 0xA0;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    n = 3;
  } else if (b0 == 0xED) {
    n = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    n = 4, lo = 0x90;
  } else if (in(b0, 0xF1, 0xF3)) {
    n = 4;
  } else if (b0 == 0xF4) {
    n = 4, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t j = 1; j < n; ++j) {
    if (i + j >= s.size()) return 0;  // incomplete so far
    const unsigned char b = static_cast<unsigned char>(s[i + j]);
    const bool ok = j == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) {
      bad = j;
      return 0;
    }
  }
  return n;
}

}  // namespace

std::string TokenDecoder::push(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  size_t i = 0;
  const std::string_view s = pending_;
  while (i < s.size()) {
    size_t bad = 0;
    const size_t n = sequence_at(s, i, bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else if (bad > 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      break;  // an unfinished character: keep it
    }
  }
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
  for (const auto& m : markers_) first = std::min(first, held_.find(m));
  if (first != std::string::npos) {
    StopPush r{true, held_.substr(0, first)};
    held_.clear();
    return r;
  }
  size_t keep = 0;
  for (const auto& m : markers_) {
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
