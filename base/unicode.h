// Unicode helpers on UTF-8 text, backed by ICU. Text rules of the program
// use these, never the C library's byte-wise classification.
#pragma once

#include <string>
#include <string_view>

namespace brindlemark::unicode {

// Removes Unicode white space (White_Space property) from both ends.
std::string_view trim(std::string_view text);
// Decodes one code point at `pos`, advancing it; invalid bytes give U+FFFD
// and advance by one.
char32_t next_code_point(std::string_view text, size_t& pos);
bool is_white_space(char32_t c);
// Full Unicode lower-casing (locale independent).
std::string to_lower(std::string_view text);
// True when both are equal ignoring ASCII case only.
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace brindlemark::unicode
