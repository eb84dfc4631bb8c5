#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace brindlemark::unicode {

char32_t next_code_point(std::string_view text, size_t& pos) {
  UChar32 c;
  int32_t i = int32_t(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, int32_t(text.size()), c);
  if (c < 0) {
    // U8_NEXT skips a whole ill-formed sequence; we advance one byte so
    // that callers stepping byte offsets stay on the same track.
    pos += 1;
    return 0xFFFD;
  }
  pos = size_t(i);
  return char32_t(c);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // Transcripts are mostly ASCII, whose White_Space characters are tab to
    // carriage return and the space; asking ICU for each of them made the
    // count of a large store take seconds.
    const auto byte = static_cast<unsigned char>(text[pos]);
    const bool space = byte < 0x80 ? (++pos, byte == ' ' || (byte >= '\t' && byte <= '\r'))
                                   : is_white_space(next_code_point(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC); }

bool is_number(char32_t c) { return (U_GET_GC_MASK(UChar32(c)) & U_GC_N_MASK) != 0; }

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return is_alphabetic(c) || is_number(c);
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE); }

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return text.substr(0, pos);
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, UChar32(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, size_t(len));
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

std::string_view trim(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t p = b;
    if (!is_white_space(next_code_point(text, p))) break;
    b = p;
  }
  size_t e = text.size();
  while (e > b) {
    // step back to the start of the previous code point
    size_t s = e - 1;
    while (s > b && (uint8_t(text[s]) & 0xC0) == 0x80) --s;
    size_t p = s;
    char32_t c = next_code_point(text, p);
    if (p != e || !is_white_space(c)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string without_controls(std::string text) {
  const auto dropped = [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n'; };
  text.erase(std::remove_if(text.begin(), text.end(), dropped), text.end());
  return text;
}

}  // namespace brindlemark::unicode
