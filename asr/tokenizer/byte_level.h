// The byte-to-character table of byte-level BPE: every byte value stands for
// one printable character, so token texts never hold raw control bytes or
// spaces. Bytes 33..126, 161..172 and 174..255 stand for themselves; the 68
// others, in increasing order, take U+0100 .. U+0143 (space is U+0120).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace brindlemark::tokenizer {

// Indexed by byte.
const std::array<char32_t, 256>& byte_to_char_table();

// The byte a character stands for, or none for characters outside the table.
std::optional<uint8_t> char_to_byte(char32_t c);

}  // namespace brindlemark::tokenizer
