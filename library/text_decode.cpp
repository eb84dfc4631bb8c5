#include "library/text_decode.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>

#include "base/unicode.h"
#include "base/utf8.h"

namespace brindlemark {

namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// The encoding an XML declaration at the start of `bytes` names, as
// written; empty without one.
std::string declared_label(std::string_view bytes) {
  if (!starts_with(bytes, "<?xml")) return {};
  const std::string_view decl = bytes.substr(0, bytes.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  at = decl.find_first_of("\"'", at);
  if (at == std::string_view::npos) return {};
  const size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return {};
  return std::string(decl.substr(at + 1, end - at - 1));
}

// Lower-case letters and digits only: "ISO_8859-1" and "iso88591" are one
// name to the comparisons below.
std::string folded(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// A name as XML allows an encoding to be written. Anything else is no
// label iconv is asked about: a "/" would be read as conversion options.
bool well_formed_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(label[0])) return false;
  for (char c : label)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view s, size_t at, std::string_view lower_prefix) {
  if (s.size() - at < lower_prefix.size()) return false;
  for (size_t k = 0; k < lower_prefix.size(); ++k)
    if (lower(s[at + k]) != lower_prefix[k]) return false;
  return true;
}

// One attribute of a tag, as a browser's encoding pre-scan reads it: the
// name lower-cased, the value as written. False at the tag's ">" (then
// past it) or the end.
bool next_attribute(std::string_view s, size_t& i, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  while (i < s.size() && (html_space(s[i]) || s[i] == '/')) ++i;
  if (i >= s.size()) return false;
  if (s[i] == '>') {
    ++i;
    return false;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c == '=' && !name.empty()) || html_space(c) || c == '/' || c == '>') break;
    name += lower(c);
  }
  while (i < s.size() && html_space(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return true;
  ++i;
  while (i < s.size() && html_space(s[i])) ++i;
  if (i >= s.size()) return true;
  if (s[i] == '"' || s[i] == '\'') {
    const char quote = s[i++];
    const size_t end = s.find(quote, i);
    value = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? s.size() : end + 1;
    return true;
  }
  while (i < s.size() && !html_space(s[i]) && s[i] != '>') value += s[i++];
  return true;
}

// "text/html; charset=koi8-r" gives "koi8-r"; empty without a charset.
std::string charset_in_content(std::string_view content) {
  for (size_t at = 0; at + 7 <= content.size(); ++at) {
    if (!starts_with_folded(content, at, "charset")) continue;
    size_t i = at + 7;
    while (i < content.size() && html_space(content[i])) ++i;
    if (i >= content.size() || content[i] != '=') {
      at = i - 1;
      continue;
    }
    ++i;
    while (i < content.size() && html_space(content[i])) ++i;
    if (i >= content.size()) return {};
    if (content[i] == '"' || content[i] == '\'') {
      const size_t end = content.find(content[i], i + 1);
      if (end == std::string_view::npos) return {};
      return std::string(content.substr(i + 1, end - i - 1));
    }
    const size_t end = content.find_first_of(" \t\n\f\r;", i);
    return std::string(content.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  }
  return {};
}

// The label a <meta charset> or a <meta http-equiv="Content-Type"> in the
// first 1,024 bytes names, found as browsers find it before they parse a
// page: comments and other tags (with their quoted attribute values) are
// passed over, so a "<meta" inside them does not count.
std::string meta_charset(std::string_view bytes) {
  const std::string_view s = bytes.substr(0, 1024);
  std::string name, value;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      // Ends at the first "-->", which may share its dashes with the "<!--".
      const size_t end = s.find("-->", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 3;
      continue;
    }
    if (starts_with_folded(s, i, "<meta") && i + 5 < s.size() && (html_space(s[i + 5]) || s[i + 5] == '/')) {
      i += 5;
      bool content_type = false;
      std::string charset, from_content;
      while (next_attribute(s, i, name, value)) {
        if (name == "http-equiv") {
          std::string v;
          for (char c : value) v += lower(c);
          content_type = content_type || v == "content-type";
        } else if (name == "charset" && charset.empty()) {
          charset = value;
          if (charset.empty()) charset = " ";  // said, and empty: not a label
        } else if (name == "content" && from_content.empty()) {
          from_content = charset_in_content(value);
        }
      }
      std::string label = !charset.empty() ? charset : content_type ? from_content : std::string();
      const auto trim = [](std::string& t) {
        while (!t.empty() && html_space(t.back())) t.pop_back();
        size_t k = 0;
        while (k < t.size() && html_space(t[k])) ++k;
        t.erase(0, k);
      };
      trim(label);
      if (!label.empty()) return label;
      continue;
    }
    const bool tag =
        i + 1 < s.size() && (ascii_letter(s[i + 1]) || (s[i + 1] == '/' && i + 2 < s.size() && ascii_letter(s[i + 2])));
    if (tag) {
      i += 2;
      while (i < s.size() && !html_space(s[i]) && s[i] != '>') ++i;
      while (next_attribute(s, i, name, value)) {
      }
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '/' || s[i + 1] == '?')) {
      const size_t end = s.find('>', i + 1);
      if (end == std::string_view::npos) return {};
      i = end + 1;
      continue;
    }
    ++i;
  }
  return {};
}

// Through iconv. Each sequence the encoding leaves undefined becomes
// U+FFFD and reading goes on with the next byte; a sequence cut off by the
// end becomes one U+FFFD. None when iconv does not know the label. Stops
// with a text longer than `limit` once the text passes it.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& label, size_t limit) {
  // Closed however decoding ends: a failed allocation below is caught by
  // the extractor, and the program goes on.
  struct Converter {
    iconv_t cd;
    ~Converter() {
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  } converter{iconv_open("UTF-8", label.c_str())};
  const iconv_t cd = converter.cd;
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Never more room than the limit and the 64 bytes that show it was
  // passed: one byte can be three of text, and the text limit is as large
  // as the file limit.
  const size_t cap = limit > SIZE_MAX - 64 ? SIZE_MAX : limit + 64;
  std::string out(std::min(bytes.size() + bytes.size() / 2 + 64, cap), '\0');
  size_t used = 0;
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; it only reads
  size_t in_left = bytes.size();
  // False once the text has passed the limit.
  const auto room = [&] {
    if (out.size() - used >= 64) return true;
    if (out.size() >= cap) return false;
    out.resize(std::min(cap, out.size() + std::max<size_t>(out.size() / 2, 64)));
    return true;
  };
  for (;;) {
    if (!room()) {
      out.resize(used);
      return out;
    }
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    const size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    const int err = errno;
    used = static_cast<size_t>(dst - out.data());
    if (r != static_cast<size_t>(-1)) break;  // all read
    if (err == E2BIG) continue;
    out.replace(used, kReplacement.size(), kReplacement);
    used += kReplacement.size();
    if (err != EILSEQ || in_left <= 1) break;  // EINVAL: cut off by the end
    ++in;
    --in_left;
  }
  // What a stateful encoding still holds back.
  if (!room()) {
    out.resize(used);
    return out;
  }
  char* dst = out.data() + used;
  size_t dst_left = out.size() - used;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  used = static_cast<size_t>(dst - out.data());
  out.resize(used);
  return out;
}

}  // namespace

TextEncoding sniff_html_encoding(std::string_view bytes) {
  TextEncoding encoding = sniff_encoding(bytes);
  if (!encoding.label.empty()) return encoding;
  std::string label = meta_charset(bytes);
  if (label.empty()) return {};
  return TextEncoding{std::move(label), 0, true};
}

TextEncoding sniff_encoding(std::string_view bytes) {
  // The longer marks first: FF FE 00 00 is UTF-32's, not UTF-16's followed
  // by a NUL.
  struct Mark {
    std::string_view bytes;
    const char* label;
    size_t length;  // 0: the start of a declaration, kept as text
  };
  static constexpr Mark kMarks[] = {
      {{"\xEF\xBB\xBF", 3}, "UTF-8", 3},      {{"\xFF\xFE\0\0", 4}, "UTF-32LE", 4},
      {{"\0\0\xFE\xFF", 4}, "UTF-32BE", 4},   {{"\xFF\xFE", 2}, "UTF-16LE", 2},
      {{"\xFE\xFF", 2}, "UTF-16BE", 2},       {{"<\0\0\0?\0\0\0", 8}, "UTF-32LE", 0},
      {{"\0\0\0<\0\0\0?", 8}, "UTF-32BE", 0}, {{"<\0?\0", 4}, "UTF-16LE", 0},
      {{"\0<\0?", 4}, "UTF-16BE", 0},
  };
  for (const Mark& m : kMarks)
    if (starts_with(bytes, m.bytes)) return TextEncoding{m.label, m.length, false};
  std::string label = declared_label(bytes);
  if (label.empty()) return {};
  return TextEncoding{std::move(label), 0, true};
}

namespace {

// How a sniffed encoding is decoded: by our own Unicode decoders, or by
// iconv under a name it knows.
struct Route {
  enum Kind : uint8_t { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be, Iconv, Unknown } kind = Utf8;
  std::string iconv_name;
};

Route route_for(const TextEncoding& encoding) {
  const std::string name = folded(encoding.label);
  // A declaration read as single bytes cannot be right when it names an
  // encoding of wider units: the bytes are ASCII's, read them as UTF-8.
  const bool wide = name.rfind("utf16", 0) == 0 || name.rfind("utf32", 0) == 0 || name.rfind("ucs", 0) == 0;
  if (encoding.label.empty() || name == "utf8" || (encoding.declared && wide)) return {};
  if (name == "utf16le") return {Route::Utf16Le, {}};
  if (name == "utf16be") return {Route::Utf16Be, {}};
  if (name == "utf32le") return {Route::Utf32Le, {}};
  if (name == "utf32be") return {Route::Utf32Be, {}};
  if (!well_formed_label(encoding.label)) return {Route::Unknown, {}};
  // Files labelled ISO-8859-1 are written in Windows-1252 in practice: its
  // punctuation, not C1 controls, stands at 0x80 to 0x9F.
  static constexpr std::string_view kLatin1[] = {"iso88591", "latin1", "l1",          "isoir100",
                                                 "cp819",    "ibm819", "csisolatin1", "iso885911987"};
  const bool latin1 = std::find(std::begin(kLatin1), std::end(kLatin1), name) != std::end(kLatin1);
  // Labels web pages use for encodings iconv knows under other names.
  static constexpr std::pair<std::string_view, const char*> kWebNames[] = {
      {"xsjis", "SHIFT_JIS"},
      {"xmacroman", "MACINTOSH"},
      {"xmaccyrillic", "MAC-CYRILLIC"},
      {"xmacukrainian", "MAC-CYRILLIC"},
      {"iso88598i", "ISO-8859-8"},
      {"csiso88598i", "ISO-8859-8"},
      {"xgbk", "GBK"},
      {"gb2312", "GBK"},
      {"xeucjp", "EUC-JP"},
      {"ksc56011987", "CP949"},
      {"euckr", "CP949"},
      {"usascii", "WINDOWS-1252"},
      {"ascii", "WINDOWS-1252"},
      {"tis620", "WINDOWS-874"},
      {"iso885911", "WINDOWS-874"},
  };
  std::string iconv_name = latin1 ? std::string("WINDOWS-1252") : encoding.label;
  for (const auto& [web, known] : kWebNames)
    if (name == web) iconv_name = known;
  Route r{Route::Iconv, std::move(iconv_name)};
  iconv_t cd = iconv_open("UTF-8", r.iconv_name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {Route::Unknown, {}};
  iconv_close(cd);
  return r;
}

// Lossy UTF-8 in pieces, so that a text that grows past the limit (each
// stray byte is three bytes of U+FFFD) stops there. A piece ends before a
// byte that no sequence can continue, or after three that could: a
// sequence is at most four bytes long, so each piece decodes as it would
// in the whole.
std::string lossy_up_to(std::string_view bytes, size_t limit) {
  constexpr size_t kPiece = size_t(1) << 20;
  std::string out;
  out.reserve(std::min(bytes.size(), limit));
  size_t pos = 0;
  while (pos < bytes.size() && out.size() <= limit) {
    size_t end = std::min(bytes.size(), pos + kPiece);
    for (int k = 0; k < 3 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80; ++k) ++end;
    out += utf8::lossy(bytes.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string decode_by(std::string bytes, size_t mark, const Route& route, size_t limit) {
  const std::string_view text = std::string_view(bytes).substr(mark);
  switch (route.kind) {
    case Route::Utf16Le:
    case Route::Utf16Be:
      return decode_utf16(text, route.kind == Route::Utf16Le, limit);
    case Route::Utf32Le:
    case Route::Utf32Be:
      return decode_utf32(text, route.kind == Route::Utf32Le, limit);
    case Route::Iconv:
      if (auto out = decode_with_iconv(text, route.iconv_name, limit)) return std::move(*out);
      break;  // known a moment ago; read as UTF-8 rather than lose the text
    case Route::Utf8:
    case Route::Unknown:
      break;
  }
  if (mark) bytes.erase(0, mark);
  if (utf8::is_valid(bytes)) return bytes;
  return lossy_up_to(bytes, limit);
}

// Not text in a text file: NUL and the other control characters but the
// ones text uses (tab, line ends, form feed, the escape of coloured logs),
// and U+FFFD, what the encoding did not define.
bool is_not_text(char32_t c) {
  if (c == 0xFFFD) return true;
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1B;
  return c >= 0x7F && c <= 0x9F;
}

}  // namespace

bool is_known_encoding(const TextEncoding& encoding) { return route_for(encoding).kind != Route::Unknown; }

std::optional<std::string> decode_in(std::string bytes, const TextEncoding& encoding, size_t limit) {
  const Route route = route_for(encoding);
  if (route.kind == Route::Unknown) return std::nullopt;
  return decode_by(std::move(bytes), encoding.mark, route, limit);
}

std::string decode_text_bytes(std::string bytes, size_t limit) {
  const TextEncoding encoding = sniff_encoding(bytes);
  // A label nobody knows, on a file that is text to us anyway: UTF-8.
  return decode_by(std::move(bytes), encoding.mark, route_for(encoding), limit);
}

bool looks_like_text(std::string_view bytes, const TextEncoding& encoding) {
  const Route route = route_for(encoding);
  const std::string head =
      decode_by(std::string(bytes.substr(0, kTextSampleBytes)), std::min(encoding.mark, bytes.size()), route, SIZE_MAX);
  uint64_t all = 0, not_text = 0, shown = 0;
  size_t pos = 0;
  // A sequence cut by the sample's end is not counted against the file.
  const size_t end = bytes.size() > kTextSampleBytes && head.size() >= 3 ? head.size() - 3 : head.size();
  while (pos < end) {
    ++all;
    const char32_t c = unicode::next_code_point(head, pos);
    if (is_not_text(c))
      ++not_text;
    else if (!unicode::is_white_space(c))
      ++shown;
    if (c == 0xFFFD) ++shown;
  }
  // Nothing but controls and white space is no text at all, which the
  // reading says in its own words.
  if (shown == 0) return true;
  return not_text * 10 <= all;
}

std::string decode_utf16(std::string_view bytes, bool little_endian, size_t limit) {
  std::string out;
  out.reserve(std::min(bytes.size() + bytes.size() / 2, limit));
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little_endian ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
  };
  for (size_t i = 0; i < units && out.size() <= limit; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        char32_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      utf8::append(out, u);
    }
  }
  if (bytes.size() % 2) out += kReplacement;
  return out;
}

std::string decode_utf32(std::string_view bytes, bool little_endian, size_t limit) {
  std::string out;
  out.reserve(std::min(bytes.size(), limit));
  const size_t units = bytes.size() / 4;
  for (size_t i = 0; i < units && out.size() <= limit; ++i) {
    char32_t u = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<unsigned char>(bytes[4 * i + (little_endian ? 3 - k : k)]);
      u = u << 8 | b;
    }
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
      out += kReplacement;
    else
      utf8::append(out, u);
  }
  if (bytes.size() % 4) out += kReplacement;
  return out;
}

std::optional<std::string> markdown_title(std::string_view text) {
  auto heading = [](std::string_view line) -> std::optional<std::string> {
    if (line.size() >= 2 && line.substr(0, 2) == "# ") return std::string(unicode::trim(line.substr(2)));
    return std::nullopt;
  };
  bool in_front_matter = false;
  size_t pos = 0;
  for (int n = 0; n < 40 && pos <= text.size(); ++n) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = unicode::trim(raw);
    if (n == 0) {
      if (line == "---") {
        in_front_matter = true;
        continue;
      }
      if (auto t = heading(line)) return t;
      continue;
    }
    if (in_front_matter) {
      if (line == "---") {
        in_front_matter = false;
      } else if (line.size() >= 6 && line.substr(0, 6) == "title:") {
        std::string_view value = unicode::trim(line.substr(6));
        auto quote = [](char c) { return c == '\'' || c == '"'; };
        while (!value.empty() && quote(value.front())) value.remove_prefix(1);
        while (!value.empty() && quote(value.back())) value.remove_suffix(1);
        return std::string(value);
      }
      continue;
    }
    if (auto t = heading(line)) return t;
  }
  return std::nullopt;
}

}  // namespace brindlemark
