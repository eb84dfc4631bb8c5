// Lossy UTF-8: bytes to text where each maximal invalid subsequence becomes
// one U+FFFD, the rule every byte-level decoder of the program follows so
// that decoding never fails.
//
//   std::string text = utf8::lossy(bytes);  // "\xE2\x82" -> "\uFFFD"
#pragma once

#include <string>
#include <string_view>

namespace brindlemark::utf8 {

// What starts at `pos` (inside `bytes`): a well-formed character of `size`
// bytes (1 for ASCII), or none (`size` 0). Then `prefix` bytes from `pos`
// could begin one, at least 1: the maximal invalid subsequence that
// lossy() reads as one U+FFFD; `cut` when `bytes` ends inside that
// beginning (a character the end cut off).
struct Sequence {
  size_t size = 0;
  size_t prefix = 0;
  bool cut = false;
};
inline Sequence sequence_at(std::string_view bytes, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b = at(pos);
  if (b < 0x80) return {1, 1, false};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte; later ones are 80..BF
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t k = 1; k < need; ++k) {
    if (pos + k >= bytes.size()) return {0, k, true};
    const unsigned char c = at(pos + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, k, false};
  }
  return {need, need, false};
}

std::string lossy(std::string_view bytes);

// The bytes as a person can tell them apart: well-formed UTF-8 as it is,
// each byte of anything else as "\xFE" (upper-case hex), so that two names
// differing only there look different.
std::string shown(std::string_view bytes);

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// Appends the UTF-8 encoding of `c` (any value up to U+10FFFF).
void append(std::string& out, char32_t c);

}  // namespace brindlemark::utf8
