/*
 * Checks, displays and repairs byte strings as UTF-8. The three walks rely on sequence_at to judge
 * what starts at each position, and differ in what they do where no character starts: fail, write
 * hex, or substitute.
 */
#include "base/utf8.h"

#include "base/unicode.h"

namespace brindlemark::utf8 {

bool is_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequence_at(s, i).size;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append(std::string& s, char32_t c) { unicode::append_utf8(s, c); }

std::string shown(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (const size_t n = sequence_at(bytes, i).size; n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
    // One byte, not the whole prefix, so each bad byte shows: E2 82 gives "\xE2\x82".
    ++i;
  }
  return out;
}

std::string lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    const Sequence seq = sequence_at(bytes, i);
    if (seq.size > 0)
      out.append(bytes.substr(i, seq.size));
    else
      out += kReplacement;  // the prefix read so far, as one
    // For a well-formed character prefix equals size; otherwise it is at least 1, so the loop
    // advances. E2 82 41 gives one U+FFFD, then "A".
    i += seq.prefix;
  }
  return out;
}

}  // namespace brindlemark::utf8
