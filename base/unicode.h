// Unicode helpers on UTF-8 text, backed by ICU. Text rules of the program
// use these, never the C library's byte-wise classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlemark::unicode {

// Removes Unicode white space (White_Space property) from both ends.
std::string_view trim(std::string_view text);
// Decodes one code point at `pos`, advancing it; invalid bytes give U+FFFD
// and advance by one.
char32_t next_code_point(std::string_view text, size_t& pos);
bool is_white_space(char32_t c);
// Words as maximal runs of characters without the White_Space property.
uint64_t count_words(std::string_view text);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// A general category of Number (Nd, Nl, No).
bool is_number(char32_t c);
// What the text rules call a letter or digit: Alphabetic, or a Number.
bool is_letter_or_digit(char32_t c);
// The Uppercase property.
bool is_uppercase(char32_t c);
// Number of code points (Unicode scalar values) in the text.
size_t char_count(std::string_view text);
// The longest prefix holding at most `n` code points.
std::string_view first_chars(std::string_view text, size_t n);
// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);
// The text split at code points, for per-character algorithms.
std::u32string to_u32(std::string_view text);
// Full Unicode lower-casing (locale independent).
std::string to_lower(std::string_view text);
// The text as a search compares it: composed (NFC) and case-folded, so that
// text that looks the same matches whatever form it was typed or pasted in
// ("Cafe\u0301" and "CAFÉ" both give "café"). Invalid bytes become U+FFFD.
std::string search_fold(std::string_view text);
// The text composed (NFC), its letters' case kept: what a search model is
// given, so that one word in two forms gives one vector.
std::string composed(std::string_view text);
// UTF-16 bytes (no mark) in UTF-8, or nothing when they are not well-formed
// UTF-16 (an odd length, a lone surrogate).
std::optional<std::string> from_utf16(std::string_view bytes, bool big_endian);
// True when both are equal ignoring ASCII case only.
bool equals_ascii_ci(std::string_view a, std::string_view b);
// The text without NUL and the other C0 controls, tab and newline kept:
// what text from outside (engines, models, documents, file names) becomes
// as it enters the program's records. A C0 byte is never part of a longer
// UTF-8 sequence, so pieces of a stream can be cleaned one by one.
std::string without_controls(std::string text);

}  // namespace brindlemark::unicode
