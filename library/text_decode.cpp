#include "library/text_decode.h"

#include <errno.h>
#include <iconv.h>
#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "library/html.h"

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

// How a label is decoded: by our own decoders, by iconv under the name it
// knows, or not at all.
struct Route {
  // Icu: a converter iconv lacks (HZ), named as ICU names it.
  enum Kind : uint8_t { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be, UserDefined, Iconv, Icu, Unknown } kind = Utf8;
  std::string iconv_name;
};

// The WHATWG Encoding standard's labels (folded as above) by the encoding
// they name there, as iconv names it. Its decoders are supersets of the
// older standards: its GBK reads as GB18030, its Big5 with the Hong Kong
// additions, its Shift_JIS and EUC-KR as the Windows code pages, and
// ISO-8859-1 and ASCII as windows-1252, whose punctuation (not C1 controls)
// stands at 0x80 to 0x9F in real files.
struct WebEncoding {
  const char* iconv_name;  // or "": see `kind`
  Route::Kind kind;
  std::initializer_list<std::string_view> labels;
};
const WebEncoding kWebEncodings[] = {
    {"", Route::Utf8, {"unicode11utf8", "unicode20utf8", "utf8", "xunicode20utf8"}},
    {"IBM866", Route::Iconv, {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", Route::Iconv, {"csisolatin2", "iso88592", "isoir101", "iso885921987", "l2", "latin2"}},
    {"ISO-8859-3", Route::Iconv, {"csisolatin3", "iso88593", "isoir109", "iso885931988", "l3", "latin3"}},
    {"ISO-8859-4", Route::Iconv, {"csisolatin4", "iso88594", "isoir110", "iso885941988", "l4", "latin4"}},
    {"ISO-8859-5", Route::Iconv, {"csisolatincyrillic", "cyrillic", "iso88595", "isoir144", "iso885951988"}},
    {"ISO-8859-6",
     Route::Iconv,
     {"arabic", "asmo708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma114", "iso88596", "iso88596e",
      "iso88596i", "isoir127", "iso885961987"}},
    {"ISO-8859-7",
     Route::Iconv,
     {"csisolatingreek", "ecma118", "elot928", "greek", "greek8", "iso88597", "isoir126", "iso885971987",
      "suneugreek"}},
    {"ISO-8859-8",
     Route::Iconv,
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso88598", "iso88598e", "isoir138", "iso885981988", "visual",
      "csiso88598i", "iso88598i", "logical"}},
    {"ISO-8859-10", Route::Iconv, {"csisolatin6", "iso885910", "isoir157", "l6", "latin6"}},
    {"ISO-8859-13", Route::Iconv, {"iso885913"}},
    {"ISO-8859-14", Route::Iconv, {"iso885914"}},
    {"ISO-8859-15", Route::Iconv, {"csisolatin9", "iso885915", "l9"}},
    {"ISO-8859-16", Route::Iconv, {"iso885916"}},
    {"KOI8-R", Route::Iconv, {"cskoi8r", "koi", "koi8", "koi8r"}},
    {"KOI8-U", Route::Iconv, {"koi8ru", "koi8u"}},
    {"MACINTOSH", Route::Iconv, {"csmacintosh", "mac", "macintosh", "xmacroman"}},
    {"WINDOWS-874", Route::Iconv, {"dos874", "iso885911", "tis620", "windows874"}},
    {"WINDOWS-1250", Route::Iconv, {"cp1250", "windows1250", "xcp1250"}},
    {"WINDOWS-1251", Route::Iconv, {"cp1251", "windows1251", "xcp1251"}},
    {"WINDOWS-1252",
     Route::Iconv,
     {"ansix341968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso88591", "isoir100", "iso885911987", "l1",
      "latin1", "usascii", "windows1252", "xcp1252"}},
    {"WINDOWS-1253", Route::Iconv, {"cp1253", "windows1253", "xcp1253"}},
    {"WINDOWS-1254",
     Route::Iconv,
     {"cp1254", "csisolatin5", "iso88599", "isoir148", "iso885991989", "l5", "latin5", "windows1254", "xcp1254"}},
    {"WINDOWS-1255", Route::Iconv, {"cp1255", "windows1255", "xcp1255"}},
    {"WINDOWS-1256", Route::Iconv, {"cp1256", "windows1256", "xcp1256"}},
    {"WINDOWS-1257", Route::Iconv, {"cp1257", "windows1257", "xcp1257"}},
    {"WINDOWS-1258", Route::Iconv, {"cp1258", "windows1258", "xcp1258"}},
    {"MAC-CYRILLIC", Route::Iconv, {"xmaccyrillic", "xmacukrainian"}},
    {"GB18030",
     Route::Iconv,
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb231280", "gbk", "isoir58", "xgbk", "gb18030"}},
    {"BIG5-HKSCS", Route::Iconv, {"big5", "big5hkscs", "cnbig5", "csbig5", "xxbig5"}},
    {"EUC-JP", Route::Iconv, {"cseucpkdfmtjapanese", "eucjp", "xeucjp"}},
    {"ISO-2022-JP", Route::Iconv, {"csiso2022jp", "iso2022jp"}},
    {"CP932", Route::Iconv, {"csshiftjis", "ms932", "mskanji", "shiftjis", "sjis", "windows31j", "xsjis"}},
    {"CP949",
     Route::Iconv,
     {"cseuckr", "csksc56011987", "euckr", "isoir149", "korean", "ksc56011987", "ksc56011989", "ksc5601",
      "windows949"}},
    // Encodings the standard reads as one U+FFFD, so that nothing of their
    // escapes passes as text: no text to read when a page names them.
    // ("replacement" is the standard's name for that, not a label.)
    {"", Route::Unknown, {"csiso2022kr", "hzgb2312", "iso2022cn", "iso2022cnext", "iso2022kr"}},
    {"", Route::Utf16Be, {"unicodefffe", "utf16be"}},
    {"", Route::Utf16Le, {"csunicode", "iso10646ucs2", "ucs2", "unicode", "unicodefeff", "utf16", "utf16le"}},
    {"", Route::UserDefined, {"xuserdefined"}},
};

bool iconv_knows(const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

// Whether browsers know `label`: one they don't (UTF-7, "replacement", a
// misspelling) is ignored where a page names it, and the page is read as
// if it named none.
bool is_web_label(std::string_view label) {
  const std::string name = folded(label);
  for (const WebEncoding& e : kWebEncodings)
    for (std::string_view l : e.labels)
      if (l == name) return true;
  return false;
}

// `declared`: named inside text read as single bytes (an XML declaration
// or a meta), where an encoding of wider units cannot be right: the bytes
// are ASCII's, read as UTF-8.
Route route_for(std::string_view label, bool declared) {
  if (label.empty()) return {};
  const std::string name = folded(label);
  const bool wide = name.rfind("utf16", 0) == 0 || name.rfind("utf32", 0) == 0 || name.rfind("ucs", 0) == 0 ||
                    name == "unicode" || name == "csunicode" || name == "iso10646ucs2" ||
                    name.rfind("unicodef", 0) == 0;
  if (declared && wide) return {};
  if (name == "utf32le") return {Route::Utf32Le, {}};
  if (name == "utf32be") return {Route::Utf32Be, {}};
  for (const WebEncoding& e : kWebEncodings)
    for (std::string_view l : e.labels)
      if (l == name) {
        if (e.kind != Route::Iconv) return {e.kind, {}};
        if (!iconv_knows(e.iconv_name)) return {Route::Unknown, {}};
        return {Route::Iconv, e.iconv_name};
      }
  if (!well_formed_label(label) || !iconv_knows(std::string(label))) return {Route::Unknown, {}};
  return {Route::Iconv, std::string(label)};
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

// x-user-defined: ASCII, and each high byte as a private-use character of
// its own, so that nothing is lost.
std::string decode_user_defined(std::string_view bytes, size_t limit) {
  std::string out;
  out.reserve(std::min(bytes.size(), limit));
  for (size_t i = 0; i < bytes.size() && out.size() <= limit; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80)
      out += static_cast<char>(b);
    else
      utf8::append(out, 0xF780 + (b - 0x80));
  }
  return out;
}

// Through ICU, for what iconv does not know. Stops as iconv's reading does
// once the text passes `limit`.
std::optional<std::string> decode_with_icu(std::string_view bytes, const std::string& name, size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  struct Converter {
    UConverter* c;
    ~Converter() {
      if (c) ucnv_close(c);
    }
  } converter{ucnv_open(name.c_str(), &status)};
  if (U_FAILURE(status) || !converter.c) return std::nullopt;
  std::string out;
  out.reserve(std::min(bytes.size() + bytes.size() / 2, limit));
  const char* in = bytes.data();
  const char* const in_end = bytes.data() + bytes.size();
  UChar buf[8192];
  char32_t high = 0;  // a lead surrogate waiting for its trail across buffers
  for (;;) {
    UChar* dst = buf;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.c, &dst, buf + std::size(buf), &in, in_end, nullptr, true, &status);
    for (const UChar* u = buf; u < dst; ++u) {
      const char32_t c = *u;
      if (high && c >= 0xDC00 && c <= 0xDFFF) {
        utf8::append(out, 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
        high = 0;
        continue;
      }
      if (high) out += kReplacement;
      high = 0;
      if (c >= 0xD800 && c <= 0xDBFF)
        high = c;
      else if (c >= 0xDC00 && c <= 0xDFFF)
        out += kReplacement;
      else
        utf8::append(out, c);
    }
    if (out.size() > limit) return out;
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  if (high) out += kReplacement;
  return out;
}

// `bytes` read by `route`; UTF-8 (and a route no decoder takes) lossily.
std::string decode_view(std::string_view bytes, const Route& route, size_t limit) {
  switch (route.kind) {
    case Route::Utf16Le:
    case Route::Utf16Be:
      return decode_utf16(bytes, route.kind == Route::Utf16Le, limit);
    case Route::Utf32Le:
    case Route::Utf32Be:
      return decode_utf32(bytes, route.kind == Route::Utf32Le, limit);
    case Route::UserDefined:
      return decode_user_defined(bytes, limit);
    case Route::Iconv:
      if (auto out = decode_with_iconv(bytes, route.iconv_name, limit)) return std::move(*out);
      break;  // known a moment ago; read as UTF-8 rather than lose the text
    case Route::Icu:
      if (auto out = decode_with_icu(bytes, route.iconv_name, limit)) return std::move(*out);
      break;
    case Route::Utf8:
    case Route::Unknown:
      break;
  }
  return lossy_up_to(bytes, limit);
}

// As decode_view; valid UTF-8 is handed on without a copy.
std::string decode_by(std::string bytes, size_t mark, const Route& route, size_t limit) {
  if (route.kind != Route::Utf8 && route.kind != Route::Unknown)
    return decode_view(std::string_view(bytes).substr(std::min(mark, bytes.size())), route, limit);
  if (mark) bytes.erase(0, std::min(mark, bytes.size()));
  if (utf8::is_valid(bytes)) return bytes;
  return lossy_up_to(bytes, limit);
}

// A mark at the start: the encoding it names and its length; an XML
// declaration's start written in wide units is named with length 0 (it is
// text).
struct Mark {
  Route::Kind kind = Route::Utf8;
  size_t length = 0;
  bool found = false;
};

Mark byte_order_mark(std::string_view bytes, bool wide_declarations) {
  // The longer marks first: FF FE 00 00 is UTF-32's, not UTF-16's followed
  // by a NUL.
  struct Known {
    std::string_view bytes;
    Route::Kind kind;
    size_t length;  // 0: the start of a declaration, kept as text
  };
  static constexpr Known kMarks[] = {
      {{"\xEF\xBB\xBF", 3}, Route::Utf8, 3},      {{"\xFF\xFE\0\0", 4}, Route::Utf32Le, 4},
      {{"\0\0\xFE\xFF", 4}, Route::Utf32Be, 4},   {{"\xFF\xFE", 2}, Route::Utf16Le, 2},
      {{"\xFE\xFF", 2}, Route::Utf16Be, 2},       {{"<\0\0\0?\0\0\0", 8}, Route::Utf32Le, 0},
      {{"\0\0\0<\0\0\0?", 8}, Route::Utf32Be, 0}, {{"<\0?\0", 4}, Route::Utf16Le, 0},
      {{"\0<\0?", 4}, Route::Utf16Be, 0},
  };
  for (const Known& m : kMarks)
    if (starts_with(bytes, m.bytes) && (m.length > 0 || wide_declarations)) return {m.kind, m.length, true};
  return {};
}

// UTF-16 without a mark shows in its shape: in text of one script the
// bytes of one parity (the high bytes) are zero for its spaces, digits and
// punctuation or for all of its Latin letters, and the other parity's
// nearly never are. The decoded text must also pair its surrogates.
std::optional<Route::Kind> utf16_by_shape(std::string_view bytes) {
  const size_t units = std::min(bytes.size(), size_t(1) << 20) / 2;
  if (units < 2 || bytes.size() % 2) return std::nullopt;
  size_t zero_even = 0, zero_odd = 0;
  for (size_t i = 0; i < units; ++i) {
    zero_even += bytes[2 * i] == 0;
    zero_odd += bytes[2 * i + 1] == 0;
  }
  std::optional<Route::Kind> kind;
  if (zero_odd * 10 >= units && zero_even * 100 <= units) kind = Route::Utf16Le;
  if (zero_even * 10 >= units && zero_odd * 100 <= units) kind = Route::Utf16Be;
  if (!kind) return std::nullopt;
  const std::string sample = decode_utf16(bytes.substr(0, units * 2), *kind == Route::Utf16Le);
  if (sample.find(kReplacement) != std::string::npos) return std::nullopt;
  return kind;
}

// The detector's name for the bytes' encoding; empty when it cannot tell.
std::string detected_label(std::string_view bytes) {
  struct Detector {
    uchardet_t d = uchardet_new();
    ~Detector() { uchardet_delete(d); }
  } detector;
  if (!detector.d) return {};
  if (uchardet_handle_data(detector.d, bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(detector.d);
  const char* name = uchardet_get_charset(detector.d);
  return name ? std::string(name) : std::string();
}

// What the detector and the judging of its readings see of a file: its
// start, and pieces spread over the rest, each from a line's start to a
// line's end so that no sequence of a multibyte encoding is cut. A file is
// in one encoding throughout; the pieces catch one whose first pages are
// ASCII (a header, a licence). Reading a whole 200 MB file told nothing
// more, at three times the cost of reading it.
constexpr size_t kSampleStart = size_t(192) << 10;
constexpr size_t kSamplePiece = size_t(4) << 10;
constexpr size_t kSamplePieces = 16;

std::string detection_sample(std::string_view bytes) {
  if (bytes.size() <= kSampleStart + 2 * kSamplePiece * kSamplePieces) return std::string(bytes);
  std::string sample(bytes.substr(0, kSampleStart));
  const size_t step = (bytes.size() - kSampleStart) / kSamplePieces;
  for (size_t k = 0; k < kSamplePieces; ++k) {
    std::string_view piece = bytes.substr(kSampleStart + k * step, std::min(step, 2 * kSamplePiece));
    // A piece without line ends is taken whole: some sequences are cut,
    // which the detector weighs as it weighs noise.
    if (const size_t line = piece.find('\n'); line != std::string_view::npos && line + 1 < piece.size())
      piece.remove_prefix(line + 1);
    piece = piece.substr(0, kSamplePiece);
    if (const size_t last = piece.rfind('\n'); last != std::string_view::npos) piece = piece.substr(0, last + 1);
    sample += piece;
  }
  return sample;
}

// Whether the bytes are 7-bit with the escapes of an encoding that
// switches character sets by them (ISO-2022, HZ): their text passes as
// ASCII, and so as UTF-8, and only the detector tells what it is.
bool has_charset_escapes(std::string_view bytes) {
  const bool escapes = bytes.find("\x1B$") != std::string_view::npos || bytes.find("\x1B(") != std::string_view::npos ||
                       bytes.find("~{") != std::string_view::npos;
  return escapes &&
         std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// What a wrong reading leaves in the text: a character the encoding does
// not define (U+FFFD), or a C1 control, where files saved by real programs
// hold the punctuation and the euro sign of a windows-125x code page.
bool reads_clean(std::string_view text) {
  if (text.find(kReplacement) != std::string_view::npos) return false;
  for (size_t at = text.find('\xC2'); at != std::string_view::npos; at = text.find('\xC2', at + 1))
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9F) return false;
  return true;
}

// Words whose letters are of more than one script ("Renι Dupont"): what a
// text read in the code page of a neighbouring alphabet shows.
size_t mixed_script_words(std::string_view text) {
  size_t mixed = 0, pos = 0;
  UScriptCode word = USCRIPT_INVALID_CODE;
  bool counted = false;
  while (pos < text.size()) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (!unicode::is_alphabetic(c)) {
      word = USCRIPT_INVALID_CODE;
      counted = false;
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    if (word == USCRIPT_INVALID_CODE) {
      word = script;
    } else if (script != word && !counted) {
      ++mixed;
      counted = true;
    }
  }
  return mixed;
}

bool single_byte(const std::string& iconv_name) {
  const std::string name = folded(iconv_name);
  for (std::string_view wide :
       {"utf", "ucs", "shift", "sjis", "cp932", "euc", "uhc", "cp949", "johab", "big5", "gb", "iso2022", "hz"})
    if (name.rfind(wide, 0) == 0) return false;
  return true;
}

// The windows-125x code page that holds an ISO-8859 part's alphabet, with
// letters where the part has C1 controls.
std::string_view windows_counterpart(std::string_view iconv_name) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"ISO-8859-2", "WINDOWS-1250"}, {"ISO-8859-4", "WINDOWS-1257"},  {"ISO-8859-5", "WINDOWS-1251"},
      {"ISO-8859-6", "WINDOWS-1256"}, {"ISO-8859-7", "WINDOWS-1253"},  {"ISO-8859-8", "WINDOWS-1255"},
      {"ISO-8859-11", "WINDOWS-874"}, {"ISO-8859-13", "WINDOWS-1257"}, {"ISO-8859-16", "WINDOWS-1250"},
      {"TIS-620", "WINDOWS-874"},     {"KOI8-R", "WINDOWS-1251"},      {"IBM866", "WINDOWS-1251"},
  };
  for (const auto& [iso, windows] : kPairs)
    if (iso == iconv_name) return windows;
  return "WINDOWS-1252";
}

// The readings to try for a file the detector judged, best first, each
// read cleanly in the sample (see reads_clean); none when the encoding
// cannot be told. A single-byte reading that is not clean (an ISO-8859
// label for bytes with 0x80 to 0x9F in them) gives way to the
// windows-125x code pages that read the sample cleanly: the counterpart of
// the detector's alphabet first, then windows-1252, the one most files
// are saved in, and the others after; one that mixes scripts within words
// less goes first.
std::vector<Route> detected_routes(std::string_view sample) {
  const std::string found = detected_label(sample);
  if (found.empty()) return {};
  const std::string name = folded(found);
  std::vector<Route> routes;
  // The escape encodings are read here, whatever a page may name: the
  // web reads three of them as no text at all (see kWebEncodings).
  if (name.rfind("iso2022jp", 0) == 0) {
    for (const char* jp : {"ISO-2022-JP", "ISO-2022-JP-2", "ISO-2022-JP-3"}) routes.push_back({Route::Iconv, jp});
  } else if (name.rfind("iso2022kr", 0) == 0) {
    routes.push_back({Route::Iconv, "ISO-2022-KR"});
  } else if (name.rfind("iso2022cn", 0) == 0) {
    routes.push_back({Route::Iconv, "ISO-2022-CN-EXT"});
  } else if (name == "hzgb2312") {
    routes.push_back({Route::Icu, "HZ"});
  } else {
    const Route named = route_for(found, false);
    if (named.kind == Route::Unknown) return {};
    routes.push_back(named);
    if (named.kind != Route::Iconv || !single_byte(named.iconv_name) ||
        reads_clean(decode_view(sample, named, SIZE_MAX)))
      return routes;
    routes.clear();
    std::vector<std::pair<size_t, Route>> ranked;
    const std::string_view counterpart = windows_counterpart(named.iconv_name);
    std::vector<std::string> pages{std::string(counterpart)};
    for (const char* windows : {"WINDOWS-1252", "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1253", "WINDOWS-1254",
                                "WINDOWS-1255", "WINDOWS-1256", "WINDOWS-1257", "WINDOWS-1258", "WINDOWS-874"})
      if (windows != counterpart) pages.emplace_back(windows);
    for (const std::string& page : pages) {
      const Route candidate{Route::Iconv, page};
      if (page == named.iconv_name || !iconv_knows(page)) continue;
      const std::string text = decode_view(sample, candidate, SIZE_MAX);
      if (reads_clean(text)) ranked.emplace_back(mixed_script_words(text), candidate);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [mixed, route] : ranked) routes.push_back(std::move(route));
    return routes;
  }
  std::vector<Route> clean;
  for (const Route& r : routes)
    if (reads_clean(decode_view(sample, r, SIZE_MAX))) clean.push_back(r);
  return clean;
}

// Not text in a text file: NUL and the other control characters but the
// ones text uses (tab, line ends, form feed, the escape of coloured logs),
// and U+FFFD, what the encoding did not define. Decoded from wide units,
// also the private use area and the noncharacters: random bytes after a
// UTF-16 mark decode as characters of every block, a tenth of them there.
bool is_not_text(char32_t c, bool wide) {
  if (c == 0xFFFD) return true;
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1B;
  if (c >= 0x7F && c <= 0x9F) return true;
  return wide && ((c >= 0xE000 && c <= 0xF8FF) || c == 0xFFFE || c == 0xFFFF);
}

// Zeroes a file system leaves where a log was preallocated or a crash cut
// it: a run of NUL this long is the file's, not its text's, and is not
// judged.
constexpr size_t kNulRun = 1024;

// Whether every block of the text is text: at most one code point in ten
// is not text (see is_not_text). A block of nothing but white space,
// controls and NUL runs holds no text to judge and passes. `spaced`: a
// block of over a kilobyte of text must hold white space too (a detector
// names an encoding for a file of one repeated byte).
bool is_text_throughout(std::string_view text, bool wide, bool spaced) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.size(), pos + kTextBlockBytes);
    uint64_t all = 0, not_text = 0, shown = 0, white = 0, nul_run = 0;
    const auto end_run = [&] {
      if (nul_run > 0 && nul_run < kNulRun) {
        all += nul_run;
        not_text += nul_run;
      }
      nul_run = 0;
    };
    while (pos < end) {
      const char32_t c = unicode::next_code_point(text, pos);
      if (c == 0) {
        ++nul_run;
        continue;
      }
      end_run();
      ++all;
      if (is_not_text(c, wide))
        ++not_text;
      else if (unicode::is_white_space(c))
        ++white;
      else
        ++shown;
      if (c == 0xFFFD) ++shown;
    }
    end_run();
    if (shown == 0) continue;
    if (not_text * 10 > all) return false;
    if (spaced && white == 0 && shown > 1024) return false;
  }
  return true;
}

// UTF-16 of a script outside Latin, without a mark: no zero bytes to show
// its shape (see utf16_by_shape), yet in one byte order it reads as
// characters throughout, its surrogates paired, where binary reads as
// every block of Unicode and a tenth of it unpaired surrogates, private
// use or controls. Such a file is text whose encoding is not told.
bool reads_as_utf16(std::string_view bytes) {
  const size_t units = std::min(bytes.size(), size_t(1) << 16) / 2;
  if (units < 8) return false;
  for (bool little : {true, false}) {
    const std::string text = decode_utf16(bytes.substr(0, units * 2), little);
    size_t pos = 0, odd = 0;
    while (pos < text.size())
      if (const char32_t c = unicode::next_code_point(text, pos); is_not_text(c, true)) ++odd;
    if (odd * 100 <= units) return true;
  }
  return false;
}

bool wide_route(Route::Kind k) {
  return k == Route::Utf16Le || k == Route::Utf16Be || k == Route::Utf32Le || k == Route::Utf32Be;
}

}  // namespace

Result<std::string, DecodeRefusal> decode_document_bytes(std::string bytes, TextSource source, size_t limit) {
  const bool page = source == TextSource::HtmlPage || source == TextSource::XhtmlPage;
  const bool xml = source != TextSource::HtmlPage;
  const Mark mark = byte_order_mark(bytes, xml);
  Route route{mark.kind, {}};
  bool told = mark.found;
  std::string label;
  if (!told && xml) label = declared_label(bytes);
  if (!told && label.empty() && page) {
    label = html::meta_charset(bytes);
    if (!is_web_label(label)) label.clear();
  }
  if (!told && !label.empty()) {
    route = route_for(label, true);
    told = true;
    if (route.kind == Route::Unknown) {
      if (source != TextSource::TextFile) return Err(DecodeRefusal{DecodeRefusal::Kind::UnknownEncoding, label});
      // A label nobody knows, on a file that is text to us anyway: as if
      // nothing were said.
      told = false;
      route = {};
    }
  }
  // UTF-16 of Latin letters passes as UTF-8, its NULs and all: its shape
  // is looked at first.
  if (!told && source == TextSource::TextFile) {
    if (const auto utf16 = utf16_by_shape(bytes)) {
      route = {*utf16, {}};
      told = true;
    }
  }
  if (!told && source != TextSource::XmlPart) {
    const std::string sample = detection_sample(bytes);
    const bool valid = utf8::is_valid(bytes);
    if (has_charset_escapes(sample) || !valid) {
      const std::vector<Route> routes = detected_routes(sample);
      // A reading the detector chose is judged whole: one that leaves
      // controls or drops characters is wrong, and the next is tried.
      bool first_is_text = true;
      for (size_t i = 0; i < routes.size(); ++i) {
        std::string text = decode_view(bytes, routes[i], limit);
        const bool is_text = is_text_throughout(text, wide_route(routes[i].kind), true);
        if (i == 0) first_is_text = is_text;
        if (!reads_clean(text)) continue;
        if (!is_text) return Err(DecodeRefusal{DecodeRefusal::Kind::NotText, {}});
        return text;
      }
      if (page) {
        // As browsers read an undeclared page; 7-bit bytes as they are.
        if (!valid) route = {Route::Iconv, "WINDOWS-1252"};
      } else if (!routes.empty()) {
        return Err(DecodeRefusal{first_is_text ? DecodeRefusal::Kind::Undetected : DecodeRefusal::Kind::NotText, {}});
      } else if (!valid) {
        if (reads_as_utf16(bytes)) return Err(DecodeRefusal{DecodeRefusal::Kind::Undetected, {}});
        // The bytes as UTF-8 tell binary from text that is in some encoding.
        const std::string lossy = lossy_up_to(bytes, limit);
        if (!is_text_throughout(lossy, false, false)) return Err(DecodeRefusal{DecodeRefusal::Kind::NotText, {}});
        return Err(DecodeRefusal{DecodeRefusal::Kind::Undetected, {}});
      }
    }
  }
  std::string text = decode_by(std::move(bytes), mark.length, route, limit);
  if (source != TextSource::XmlPart && !is_text_throughout(text, wide_route(route.kind), false))
    return Err(DecodeRefusal{DecodeRefusal::Kind::NotText, {}});
  return text;
}

std::string refusal_text(const DecodeRefusal& refusal, std::string_view file_name, TextSource source) {
  switch (refusal.kind) {
    case DecodeRefusal::Kind::UnknownEncoding:
      return std::string(source == TextSource::XmlPart ? "the part" : "the page") +
             " is in an encoding Brindlemark does not read: \"" + refusal.label + "\"";
    case DecodeRefusal::Kind::Undetected:
      return std::string(file_name) + " is not UTF-8 and its encoding couldn't be told";
    case DecodeRefusal::Kind::NotText:
      break;
  }
  return std::string(file_name) + " doesn't look like a text file";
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
