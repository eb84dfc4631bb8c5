/*
 * Builds the byte-to-character table and its inverse together, once, on first use; both lookups
 * then read the same pair.
 */
#include "asr/tokenizer/byte_level.h"

namespace brindlemark::tokenizer {
namespace {

struct Tables {
  std::array<char32_t, 256> to_char{};
  std::array<int16_t, 0x144> to_byte{};  // every mapped character is below U+0144
  Tables() {
    to_byte.fill(-1);
    unsigned n = 0;
    for (unsigned b = 0; b < 256; ++b) {
      const bool itself = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // n counts only the moved bytes: 0..32 take 0x100..0x120, so 127 takes 0x121.
      to_char[b] = itself ? char32_t(b) : char32_t(0x100 + n++);
      to_byte[to_char[b]] = int16_t(b);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const std::array<char32_t, 256>& byte_to_char_table() { return tables().to_char; }

std::optional<uint8_t> char_to_byte(char32_t c) {
  // Must come first, or larger characters would index past the array.
  if (c >= tables().to_byte.size()) return std::nullopt;
  const int16_t b = tables().to_byte[c];
  if (b < 0) return std::nullopt;
  return uint8_t(b);
}

}  // namespace brindlemark::tokenizer
