#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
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

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString nfc(const icu::UnicodeString& u) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return u;
  icu::UnicodeString out = n->normalize(u, status);
  return U_FAILURE(status) ? u : out;
}

}  // namespace

std::string search_fold(std::string_view text) {
  // Titles, notes and summaries are mostly ASCII, which folds to its lower case.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = nfc(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  // Folding can leave a sequence that composes further (a capital with a
  // mark above folds to a letter and the mark).
  std::string out;
  nfc(u).toUTF8String(out);
  return out;
}

std::string composed(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  nfc(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())))).toUTF8String(out);
  return out;
}

std::optional<std::string> from_utf16(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2) return std::nullopt;
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const auto hi = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 1 : 0)]);
    units[i] = char16_t(hi << 8 | lo);
  }
  // A lone surrogate is an error here, never a U+FFFD: text that cannot be
  // read exactly is not read.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, units.data(), int32_t(units.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(size_t(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, units.data(), int32_t(units.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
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
