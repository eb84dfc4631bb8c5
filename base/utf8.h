// Lossy UTF-8: bytes to text where each maximal invalid subsequence becomes
// one U+FFFD, the rule every byte-level decoder of the program follows so
// that decoding never fails.
//
//   std::string text = utf8::lossy(bytes);  // "\xE2\x82" -> "\uFFFD"
#pragma once

#include <string>
#include <string_view>

namespace brindlemark::utf8 {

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
