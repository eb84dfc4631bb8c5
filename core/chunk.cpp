#include "core/chunk.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace brindlemark::chunk {

namespace {

// Byte classes, so that the scan over a long document stays a table lookup
// for ASCII and only multi-byte characters go to the Unicode tables.
enum : uint8_t { kSeparator = 1, kAsciiSpace = 2 };

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {'\n', '.', '?', '!'}) t[uint8_t(c)] |= kSeparator;
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[uint8_t(c)] |= kAsciiSpace;
  return t;
}();

bool is_continuation(char c) { return (uint8_t(c) & 0xC0) == 0x80; }

// Length of the white-space character at `pos`, or 0 when there is none.
size_t white_space_at(std::string_view s, size_t pos) {
  const uint8_t b = uint8_t(s[pos]);
  if (b < 0x80) return (kClass[b] & kAsciiSpace) ? 1 : 0;
  size_t p = pos;
  const char32_t c = unicode::next_code_point(s, p);
  return unicode::is_white_space(c) ? p - pos : 0;
}

std::string_view strip_front(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t n = white_space_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return s.substr(pos);
}

std::string_view trim(std::string_view s) {
  s = strip_front(s);
  // Fast path for the usual ASCII end; anything else goes to the full trim.
  while (!s.empty() && uint8_t(s.back()) < 0x80 && (kClass[uint8_t(s.back())] & kAsciiSpace)) s.remove_suffix(1);
  if (!s.empty() && uint8_t(s.back()) >= 0x80) return unicode::trim(s);
  return s;
}

}  // namespace

Pieces::Pieces(std::string_view text, size_t max_bytes) : text_(text), max_(max_bytes == 0 ? 1 : max_bytes) {}

std::optional<std::string_view> Pieces::next() {
  for (;;) {
    if (!pending_.empty()) {
      if (pending_.size() <= max_) {
        std::string_view last = pending_;
        pending_ = {};
        return last;
      }
      std::string_view head = split_head();
      if (!head.empty()) return head;
      continue;
    }
    if (pos_ >= text_.size()) return std::nullopt;
    size_t end = pos_;
    // A ".", "?" or "!" ends a sentence only before white space or the end:
    // inside "987.00", "1.200.000 €" or "plan.md" it is the word's own.
    const auto ends_here = [&](size_t at) {
      const char c = text_[at];
      if (!(kClass[uint8_t(c)] & kSeparator)) return false;
      return c == '\n' || at + 1 >= text_.size() || white_space_at(text_, at + 1) != 0;
    };
    while (end < text_.size() && !ends_here(end)) ++end;
    if (end < text_.size()) ++end;  // the separator stays with its piece
    pending_ = trim(text_.substr(pos_, end - pos_));
    pos_ = end;
  }
}

// Takes the head off a piece longer than the budget: at the last white space
// that ends within the budget, else at the budget's last character boundary,
// else after the first character (one character larger than the budget).
std::string_view Pieces::split_head() {
  const std::string_view p = pending_;
  size_t t = max_;
  while (t >= 1 && is_continuation(p[t])) --t;

  size_t cut = t;
  for (size_t i = t; i-- > 1;) {
    if (is_continuation(p[i])) continue;
    const size_t n = white_space_at(p, i);
    if (n != 0 && i + n <= t) {
      cut = i;
      break;
    }
  }
  if (cut == 0) {
    cut = 1;
    while (cut < p.size() && is_continuation(p[cut])) ++cut;
  }
  pending_ = strip_front(p.substr(cut));
  return trim(p.substr(0, cut));
}

Pieces pieces(std::string_view text, size_t max_bytes) { return Pieces(text, max_bytes); }

std::vector<std::string> chunk_text(std::string_view text, size_t max_bytes, size_t overlap_bytes) {
  if (max_bytes == 0) max_bytes = 1;
  std::vector<std::string> chunks;
  std::string current;
  // The budgets are bounds chosen by the caller, not sizes: reserve no more
  // than this text can fill, so that a huge budget costs nothing.
  current.reserve(std::min(max_bytes, text.size()) + std::min(overlap_bytes, text.size()) + 1);
  Pieces reader(text, max_bytes);
  while (auto piece = reader.next()) {
    if (current.empty()) {
      current.assign(piece->data(), piece->size());
    } else if (current.size() + 1 + piece->size() <= max_bytes) {
      current += ' ';
      current += *piece;
    } else {
      chunks.push_back(current);
      const std::string& done = chunks.back();
      size_t start = 0;
      if (done.size() > overlap_bytes) {
        start = done.size() - overlap_bytes;
        while (start < done.size() && is_continuation(done[start])) ++start;
      }
      current.assign(done, start, std::string::npos);
      if (!current.empty()) current += ' ';
      current += *piece;
    }
  }
  if (!trim(current).empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace brindlemark::chunk
