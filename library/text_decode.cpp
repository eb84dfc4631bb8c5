#include "library/text_decode.h"

#include <errno.h>
#include <iconv.h>
#include <uchardet/uchardet.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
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
// Each byte left unread is counted in `unread`, at its offset plus
// `offset`.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& label, size_t limit,
                                             UnreadBytes* unread = nullptr, size_t offset = 0) {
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
    if (unread) {
      if (unread->count == 0) unread->first = offset + static_cast<size_t>(in - bytes.data());
      unread->count += err == EILSEQ ? 1 : in_left;
    }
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

std::string repaired_utf8(std::string_view bytes, size_t limit, size_t offset, UnreadBytes* unread);

// `bytes` read by `route`; UTF-8 (and a route no decoder takes) lossily.
// Bytes the route's encoding does not read are counted in `unread` where
// the decoder counts them (iconv's and UTF-8's), at `offset` on.
std::string decode_view(std::string_view bytes, const Route& route, size_t limit, UnreadBytes* unread = nullptr,
                        size_t offset = 0) {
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
      if (auto out = decode_with_iconv(bytes, route.iconv_name, limit, unread, offset)) return std::move(*out);
      break;  // known a moment ago; read as UTF-8 rather than lose the text
    case Route::Icu:
      if (auto out = decode_with_icu(bytes, route.iconv_name, limit)) return std::move(*out);
      break;
    case Route::Utf8:
    case Route::Unknown:
      break;
  }
  return repaired_utf8(bytes, limit, offset, unread);
}

// As decode_view; valid UTF-8 is handed on without a copy. `lossy`: each
// stray byte of UTF-8 is a U+FFFD, none read as windows-1252.
std::string decode_by(std::string bytes, size_t mark, const Route& route, size_t limit, UnreadBytes* unread,
                      bool lossy) {
  mark = std::min(mark, bytes.size());
  if (route.kind != Route::Utf8 && route.kind != Route::Unknown)
    return decode_view(std::string_view(bytes).substr(mark), route, limit, unread, mark);
  if (mark) bytes.erase(0, mark);
  if (utf8::is_valid(bytes)) return bytes;
  if (lossy) return lossy_up_to(bytes, limit);
  return repaired_utf8(bytes, limit, mark, unread);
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
  // Its start ends at a line's end too, when one is near.
  if (const size_t last = sample.rfind('\n'); last != std::string::npos && sample.size() - last <= kSamplePiece)
    sample.resize(last + 1);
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

// ---- How a file's bytes are told apart, when nothing declares them ----

// What the bytes hold as UTF-8: sequences of two to four bytes, bytes no
// sequence takes, and a sequence cut off by the end.
struct Utf8Shape {
  size_t sequences = 0;  // valid multibyte sequences
  size_t stray = 0;      // bytes in no sequence, the cut end apart
  size_t first_stray = SIZE_MAX;
  size_t cut = 0;  // bytes of a sequence the end cut off
};

Utf8Shape utf8_shape(std::string_view bytes) {
  Utf8Shape shape;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const utf8::Sequence seq = utf8::sequence_at(bytes, pos);
    const size_t n = seq.size;
    if (seq.cut) {
      shape.cut = bytes.size() - pos;
      break;
    }
    if (n == 0) {
      if (shape.stray == 0) shape.first_stray = pos;
      ++shape.stray;
      ++pos;
      continue;
    }
    ++shape.sequences;
    pos += n;
  }
  return shape;
}

// Text that is UTF-8 but for a few bytes: a stray byte of another
// encoding, a line pasted from a legacy file, an end cut off by a copy.
// A file in a legacy encoding nearly never holds one valid sequence for
// every byte that is not in one.
bool mostly_utf8(const Utf8Shape& shape) {
  if (shape.stray == 0) return true;  // only the end is cut
  return shape.sequences > 0 && shape.sequences >= shape.stray;
}

// The windows-1252 character of a byte; none where it defines none.
char32_t windows_1252(unsigned char b) {
  static constexpr char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  if (b < 0x80 || b >= 0xA0) return b;
  return k80[b - 0x80];
}

// UTF-8 whose stray bytes cost only themselves: a run of at most three
// (the accented letters of a word typed in a legacy code page) reads as
// windows-1252, a longer run and a cut end as U+FFFD each. Every such byte
// is counted in `unread`.
std::string repaired_utf8(std::string_view bytes, size_t limit, size_t offset, UnreadBytes* unread) {
  constexpr size_t kLatinRun = 3;
  std::string out;
  out.reserve(std::min(bytes.size() + 16, limit));
  const auto note = [&](size_t at, size_t n) {
    if (!unread) return;
    if (unread->count == 0) unread->first = offset + at;
    unread->count += n;
  };
  size_t pos = 0;
  while (pos < bytes.size() && out.size() <= limit) {
    const size_t start = pos;
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    out.append(bytes.substr(start, pos - start));
    if (pos >= bytes.size()) break;
    const utf8::Sequence seq = utf8::sequence_at(bytes, pos);
    if (seq.size > 0) {
      out.append(bytes.substr(pos, seq.size));
      pos += seq.size;
      continue;
    }
    if (seq.cut) {
      note(pos, bytes.size() - pos);
      out += kReplacement;
      break;
    }
    size_t end = pos;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x80 && [&] {
      const utf8::Sequence at = utf8::sequence_at(bytes, end);
      return at.size == 0 && !at.cut;
    }())
      ++end;
    note(pos, end - pos);
    for (size_t i = pos; i < end; ++i) {
      const char32_t c = end - pos <= kLatinRun ? windows_1252(static_cast<unsigned char>(bytes[i])) : 0;
      if (c)
        utf8::append(out, c);
      else
        out += kReplacement;
    }
    pos = end;
  }
  return out;
}

// The multibyte encodings of East Asia, by how their bytes make
// characters: a reading of them is judged by its lead and trail bytes,
// which tell a common character (kana, the first level of kanji or hanzi,
// the 2,350 hangul of KS X 1001, punctuation) from the rare ones a
// misread Latin or Cyrillic text falls on.
enum class Wide : uint8_t { ShiftJis, EucJp, Gb18030, Big5, Cp949 };

struct WideEncoding {
  Wide kind;
  const char* iconv_name;
};
constexpr WideEncoding kWideEncodings[] = {
    {Wide::ShiftJis, "CP932"},  {Wide::Gb18030, "GB18030"}, {Wide::Cp949, "CP949"},
    {Wide::Big5, "BIG5-HKSCS"}, {Wide::EucJp, "EUC-JP"},
};

struct WideShape {
  size_t characters = 0;  // of more than one byte, and Shift_JIS's half-width kana
  size_t common = 0;
  size_t invalid = 0;  // bytes where no character starts
  size_t cut = 0;      // a character cut off by the end
};

WideShape wide_shape(std::string_view bytes, Wide kind) {
  WideShape shape;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  size_t pos = 0;
  while (pos < bytes.size()) {
    const unsigned char b = at(pos);
    if (b < 0x80) {
      ++pos;
      continue;
    }
    // The character's length when valid, 0 when not; `common` as above.
    size_t n = 0;
    bool common = false;
    const size_t left = bytes.size() - pos;
    const unsigned char t = left > 1 ? at(pos + 1) : 0;
    switch (kind) {
      case Wide::ShiftJis:
        if (in(b, 0xA1, 0xDF)) {
          n = 1;
          common = true;
        } else if ((in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) && left > 1 && (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFC))) {
          n = 2;
          common = in(b, 0x81, 0x84) || (in(b, 0x88, 0x98) && !(b == 0x88 && t < 0x9F));
        } else if (left == 1 && (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC))) {
          shape.cut = 1;
          return shape;
        }
        break;
      case Wide::EucJp:
        if (b == 0x8E) {
          if (left > 1 && in(t, 0xA1, 0xDF)) n = 2, common = true;
        } else if (b == 0x8F) {
          if (left > 2 && in(t, 0xA1, 0xFE) && in(at(pos + 2), 0xA1, 0xFE)) n = 3;
        } else if (in(b, 0xA1, 0xFE) && left > 1 && in(t, 0xA1, 0xFE)) {
          n = 2;
          common = in(b, 0xA1, 0xA5) || in(b, 0xB0, 0xCF);
        }
        if (n == 0 && (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) && left <= (b == 0x8F ? 2u : 1u)) {
          shape.cut = left;
          return shape;
        }
        break;
      case Wide::Gb18030:
        if (in(b, 0x81, 0xFE) && left > 1 && (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFE))) {
          n = 2;
          common = in(t, 0xA1, 0xFE) && (in(b, 0xA1, 0xA9) || in(b, 0xB0, 0xD7));
        } else if (in(b, 0x81, 0xFE) && left > 3 && in(t, 0x30, 0x39) && in(at(pos + 2), 0x81, 0xFE) &&
                   in(at(pos + 3), 0x30, 0x39)) {
          n = 4;
        } else if (in(b, 0x81, 0xFE) && (left == 1 || (left <= 3 && in(t, 0x30, 0x39)))) {
          shape.cut = left;
          return shape;
        }
        break;
      case Wide::Big5:
        if (in(b, 0x81, 0xFE) && left > 1 && (in(t, 0x40, 0x7E) || in(t, 0xA1, 0xFE))) {
          n = 2;
          common = in(b, 0xA1, 0xC6) && !(b == 0xC6 && t > 0x7E);
        } else if (in(b, 0x81, 0xFE) && left == 1) {
          shape.cut = 1;
          return shape;
        }
        break;
      case Wide::Cp949:
        if (in(b, 0x81, 0xFE) && left > 1 && (in(t, 0x41, 0x5A) || in(t, 0x61, 0x7A) || in(t, 0x81, 0xFE))) {
          n = 2;
          common = in(t, 0xA1, 0xFE) && (in(b, 0xA1, 0xAC) || in(b, 0xB0, 0xC8));
        } else if (in(b, 0x81, 0xFE) && left == 1) {
          shape.cut = 1;
          return shape;
        }
        break;
    }
    if (n == 0) {
      ++shape.invalid;
      ++pos;
      continue;
    }
    ++shape.characters;
    shape.common += common;
    pos += n;
  }
  return shape;
}

// What a wrong reading shows: U+FFFD, a C1 control, the private use area
// (the code pages' user-defined characters).
size_t odd_characters(std::string_view text) {
  size_t odd = 0, pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::next_code_point(text, pos);
    odd += c == 0xFFFD || (c >= 0x80 && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF);
  }
  return odd;
}

// The script of a letter; Common for what belongs to none.
UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status) || script == USCRIPT_INHERITED) return USCRIPT_COMMON;
  // Kana and kanji are written together in one word.
  if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_HAN) return USCRIPT_HAN;
  return script;
}

// Words of letters of more than one script, and the words that hold a
// letter outside ASCII.
struct ScriptMix {
  size_t mixed = 0, words = 0;
};
ScriptMix script_mix(std::string_view text) {
  ScriptMix mix;
  size_t pos = 0;
  UScriptCode word = USCRIPT_INVALID_CODE;
  bool counted = false, wide = false;
  const auto end_word = [&] {
    mix.words += wide;
    word = USCRIPT_INVALID_CODE;
    counted = wide = false;
  };
  while (pos < text.size()) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (!unicode::is_alphabetic(c)) {
      end_word();
      continue;
    }
    wide = wide || c >= 0x80;
    const UScriptCode script = script_of(c);
    if (script == USCRIPT_COMMON) continue;
    if (word == USCRIPT_INVALID_CODE) {
      word = script;
    } else if (script != word && !counted) {
      ++mix.mixed;
      counted = true;
    }
  }
  end_word();
  return mix;
}

// The names the detectors give, folded, for the wide encodings.
std::optional<Wide> wide_named(std::string_view label) {
  const std::string name = folded(label);
  if (name == "shiftjis" || name == "cp932" || name == "windows31j" || name == "sjis") return Wide::ShiftJis;
  if (name == "eucjp") return Wide::EucJp;
  if (name == "gb18030" || name == "gb2312" || name == "gbk" || name == "euccn" || name == "hzgb2312")
    return Wide::Gb18030;
  if (name == "big5" || name == "big5hkscs" || name == "euctw") return Wide::Big5;
  if (name == "euckr" || name == "cp949" || name == "uhc" || name == "windows949") return Wide::Cp949;
  return std::nullopt;
}

// ICU's detector's names for the text's encoding, most likely first.
std::vector<std::string> icu_detected(std::string_view sample) {
  std::vector<std::string> names;
  UErrorCode status = U_ZERO_ERROR;
  struct Detector {
    UCharsetDetector* d;
    ~Detector() {
      if (d) ucsdet_close(d);
    }
  } detector{ucsdet_open(&status)};
  if (U_FAILURE(status)) return names;
  const std::string_view text = sample.substr(0, size_t(1) << 16);
  ucsdet_setText(detector.d, text.data(), static_cast<int32_t>(text.size()), &status);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.d, &found, &status);
  if (U_FAILURE(status)) return names;
  for (int32_t i = 0; i < found; ++i) {
    UErrorCode s = U_ZERO_ERROR;
    if (const char* name = ucsdet_getName(matches[i], &s);
        U_SUCCESS(s) && name && ucsdet_getConfidence(matches[i], &s) > 10)
      names.emplace_back(name);
  }
  return names;
}

// The wide encoding the sample is in: one whose reading leaves no byte
// unread (but a character cut by the end), whose characters are mostly
// common ones, and whose words hold one script each. A single-byte page
// reads any bytes "clean", so such a reading wins over any. Among several,
// the detector's, then ICU's, then the one with the most common
// characters. `named`: what uchardet said, whose reading may leave a few
// bytes unread.
std::optional<Wide> wide_reading(std::string_view sample, std::string_view named) {
  const std::optional<Wide> detected = wide_named(named);
  struct Candidate {
    Wide kind;
    double common;
  };
  std::vector<Candidate> found;
  for (const WideEncoding& e : kWideEncodings) {
    const WideShape shape = wide_shape(sample, e.kind);
    if (shape.characters == 0) continue;
    const bool told = detected == e.kind;
    if (shape.invalid > (told ? shape.characters / 100 : 0)) continue;
    if (shape.common * 10 < shape.characters * 8) continue;
    const auto text = decode_with_iconv(sample.substr(0, sample.size() - shape.cut), e.iconv_name, SIZE_MAX);
    if (!text || odd_characters(*text) > (told ? shape.invalid : 0)) continue;
    const ScriptMix mix = script_mix(*text);
    if (mix.mixed * 10 > mix.words) continue;
    found.push_back({e.kind, double(shape.common) / double(shape.characters)});
  }
  if (found.empty()) return std::nullopt;
  for (const Candidate& c : found)
    if (c.kind == detected) return c.kind;
  if (found.size() > 1)
    for (const std::string& name : icu_detected(sample))
      if (const auto k = wide_named(name))
        for (const Candidate& c : found)
          if (c.kind == *k) return c.kind;
  return std::max_element(found.begin(), found.end(),
                          [](const Candidate& a, const Candidate& b) { return a.common < b.common; })
      ->kind;
}

std::string_view wide_iconv_name(Wide kind) {
  for (const WideEncoding& e : kWideEncodings)
    if (e.kind == kind) return e.iconv_name;
  return {};
}

// The single-byte pages a file is read in, the more common first: when
// two read a text alike (a Russian text in KOI8-R and KOI8-U, a German one
// in CP437 and CP850), the first is taken.
constexpr const char* kPages[] = {
    "WINDOWS-1252", "ISO-8859-15",  "WINDOWS-1250", "ISO-8859-2",   "WINDOWS-1251", "KOI8-R",
    "KOI8-U",       "CP850",        "CP437",        "MACINTOSH",    "WINDOWS-1253", "ISO-8859-7",
    "WINDOWS-1254", "WINDOWS-1257", "ISO-8859-13",  "WINDOWS-1255", "WINDOWS-1256", "IBM866",
    "ISO-8859-5",   "MAC-CYRILLIC", "CP852",        "WINDOWS-874",  "WINDOWS-1258",
};

// The letters outside ASCII of the languages written in those pages, in
// lower case.
constexpr std::string_view kLanguages[] = {
    "äöüß",                                                        // German
    "àâæçéèêëîïôœùûüÿ",                                            // French
    "áéíñóúü",                                                     // Spanish
    "àáâãçéêíóôõú",                                                // Portuguese
    "àèéìíîòóùú",                                                  // Italian
    "àçéèíïòóúü",                                                  // Catalan
    "éëïóöüèáí",                                                   // Dutch
    "æøåéóô",                                                      // Danish, Norwegian
    "åäöé",                                                        // Swedish
    "äöåšž",                                                       // Finnish
    "áðéíóúýþæö",                                                  // Icelandic
    "äöõüšž",                                                      // Estonian
    "ąćęłńóśźż",                                                   // Polish
    "áčďéěíňóřšťúůýž",                                             // Czech
    "áäčďéíĺľňóôŕšťúýž",                                           // Slovak
    "áéíóöőúüű",                                                   // Hungarian
    "ăâîșțşţ",                                                     // Romanian
    "čćđšž",                                                       // Croatian, Slovene, Bosnian
    "ąčęėįšųūž",                                                   // Lithuanian
    "āčēģīķļņšūž",                                                 // Latvian
    "çğıöşüâî",                                                    // Turkish
    "ëç",                                                          // Albanian
    "абвгдеёжзийклмнопрстуфхцчшщъыьэюя",                           // Russian
    "абвгґдеєжзиіїйклмнопрстуфхцчшщьюя",                           // Ukrainian
    "абвгдеёжзійклмнопрстуўфхцчшыьэюя",                            // Belarusian
    "абвгдежзийклмнопрстуфхцчшщъьюя",                              // Bulgarian
    "абвгдђежзијклљмнњопрстћуфхцчџш",                              // Serbian
    "абвгдѓежзѕијклљмнњопрстќуфхцчџш",                             // Macedonian
    "αβγδεζηθικλμνξοπρστυφχψωάέήίόύώϊϋΐΰς",                        // Greek
    "ءآأؤإئابةتثجحخدذرزسشصضطظعغفقكلمنهوىيپچژگکیًٌٍَُِّْـ",                 // Arabic, Persian
    "אבגדהוזחטיךכלםמןנסעףפץצקרשת",                                 // Hebrew
    "กขฃคฅฆงจฉชซฌญฎฏฐฑฒณดตถทธนบปผฝพฟภมยรฤลฦวศษสหฬอฮฯะัาำิีึืฺุู฿เแโใไๅๆ็่้๊๋์ํ๎",  // Thai
};

// Characters outside ASCII that text holds between words, as programs
// write them: dashes, bullets, the marks of numbers.
bool free_standing(char32_t c) {
  static constexpr std::u32string_view kMarks = U"\u00A0–—•·§¶±×÷½¼¾†‡′″№";
  return kMarks.find(c) != std::u32string_view::npos;
}

// Characters that stand next to a word but not inside one: quotes,
// currency, units, the punctuation of Arabic.
bool next_to_words(char32_t c) {
  static constexpr std::u32string_view kMarks = U"«»“”„‘’‚‹›…¿¡€£¥¢©®™°²³¹‰µ،؛؟";
  return kMarks.find(c) != std::u32string_view::npos || (c >= 0x0660 && c <= 0x066D);
}

// Characters a word holds between its letters: apostrophes, hyphens, the
// points of Hebrew.
bool inside_word(char32_t c) {
  return c == U'’' || c == U'‑' || c == U'·' || c == U'ʼ' || (c >= 0x05B0 && c <= 0x05C7);
}

// The lines of the DOS code pages' tables stand in runs of one character
// ("════") or next to white space and ASCII, never between letters.
bool box_drawing(char32_t c) { return c >= 0x2500 && c <= 0x25FF; }

bool is_lower_letter(char32_t c) { return u_islower(static_cast<UChar32>(c)); }

// How far a single-byte page's reading is from text: each character
// outside ASCII that is not a letter of the one or two languages most of
// its letters are of, a mark inside a word, a capital after a small letter
// inside a word, a word of two scripts, what the page leaves undefined.
size_t reading_faults(std::string_view text) {
  struct Languages {
    std::vector<std::u32string> sets;
    Languages() {
      for (std::string_view l : kLanguages) sets.push_back(unicode::to_u32(l));
    }
  };
  static const Languages languages;
  const std::u32string chars = unicode::to_u32(text);
  size_t faults = 0;
  std::vector<std::pair<char32_t, size_t>> letters;  // small letters outside ASCII, and how often
  UScriptCode word_script = USCRIPT_INVALID_CODE;
  bool mixed = false;
  const auto letter_at = [&](size_t i) { return i < chars.size() && unicode::is_alphabetic(chars[i]); };
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const bool letter = unicode::is_alphabetic(c);
    if (letter) {
      const UScriptCode script = script_of(c);
      if (script != USCRIPT_COMMON) {
        if (word_script == USCRIPT_INVALID_CODE)
          word_script = script;
        else if (script != word_script && !mixed)
          mixed = true, ++faults;
      }
    } else if (!inside_word(c)) {
      word_script = USCRIPT_INVALID_CODE;
      mixed = false;
    }
    // A digit between letters, one of them outside ASCII ("N2ô"): what
    // pairs of bytes of UTF-16 show read one by one.
    if (c >= '0' && c <= '9' && i > 0 && i + 1 < chars.size() && unicode::is_alphabetic(chars[i - 1]) &&
        unicode::is_alphabetic(chars[i + 1]) && (chars[i - 1] >= 0x80 || chars[i + 1] >= 0x80))
      ++faults;
    if (c < 0x80) continue;
    if (c == 0xFFFD || (c >= 0x80 && c <= 0x9F)) {
      ++faults;
      continue;
    }
    const bool before = i > 0 && unicode::is_alphabetic(chars[i - 1]);
    if (!letter) {
      const bool after = letter_at(i + 1);
      const auto plain = [&](size_t k) {
        return k >= chars.size() || (chars[k] < 0x80 && !unicode::is_alphabetic(chars[k]));
      };
      if (inside_word(c)) continue;
      if (box_drawing(c)) {
        const bool run = (i > 0 && chars[i - 1] == c) || (i + 1 < chars.size() && chars[i + 1] == c);
        faults += before || after || !(run || (i > 0 && plain(i - 1)) || plain(i + 1));
      } else if (next_to_words(c)) {
        faults += before && after;
      } else {
        faults += before || after || !free_standing(c);
      }
      continue;
    }
    if (before && is_lower_letter(chars[i - 1]) && unicode::is_uppercase(c)) ++faults;
    // The vowel marks of Arabic and Hebrew stand on their own letters.
    const auto in = [](char32_t x, char32_t lo, char32_t hi) { return x >= lo && x <= hi; };
    if (in(c, 0x064B, 0x0652) && !(i > 0 && in(chars[i - 1], 0x0600, 0x06FF))) ++faults;
    if (in(c, 0x05B0, 0x05C7) && !(i > 0 && in(chars[i - 1], 0x0590, 0x05FF))) ++faults;
    // Polish writes "ni", "si", "zi" before a vowel, never "ń", "ś", "ź":
    // what a Western "niño" shows in a Central European page.
    if ((c == U'ń' || c == U'ś' || c == U'ź') && i + 1 < chars.size() &&
        std::u32string_view(U"aeiouyąęó").find(chars[i + 1]) != std::u32string_view::npos)
      ++faults;
    // Latin words hold one or two letters outside ASCII in a row, seldom
    // more ("żół"); a misread page gives runs of them.
    if (i >= 2 && chars[i - 1] >= 0x80 && chars[i - 2] >= 0x80 && unicode::is_alphabetic(chars[i - 1]) &&
        unicode::is_alphabetic(chars[i - 2]) && script_of(c) == USCRIPT_LATIN)
      ++faults;
    const char32_t small = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    auto it = std::find_if(letters.begin(), letters.end(), [&](const auto& p) { return p.first == small; });
    if (it == letters.end())
      letters.emplace_back(small, 1);
    else
      ++it->second;
  }
  size_t all = 0;
  for (const auto& [c, n] : letters) all += n;
  size_t best = 0;
  const auto& sets = languages.sets;
  for (size_t a = 0; a < sets.size(); ++a)
    for (size_t b = a; b < sets.size(); ++b) {
      size_t known = 0;
      for (const auto& [c, n] : letters)
        if (sets[a].find(c) != std::u32string::npos || sets[b].find(c) != std::u32string::npos) known += n;
      best = std::max(best, known);
    }
  return faults + (all - best);
}

// The single-byte page that reads the sample as text best (see
// reading_faults): the detector's own first when it reads as well as any.
// Also how many of its characters outside ASCII are faults.
struct PageChoice {
  std::string iconv_name;
  size_t faults = 0, outside_ascii = 0;
};
PageChoice best_page(std::string_view whole_sample, const std::string& named) {
  // Only lines with bytes outside ASCII tell the pages apart: at most
  // 64 KiB of them are read in each page.
  std::string sample;
  for (size_t pos = 0; pos < whole_sample.size() && sample.size() < (size_t(64) << 10);) {
    size_t end = whole_sample.find('\n', pos);
    end = end == std::string_view::npos ? whole_sample.size() : end + 1;
    const std::string_view line = whole_sample.substr(pos, end - pos);
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      sample += line;
    pos = end;
  }
  std::vector<std::string> pages;
  if (!named.empty()) pages.push_back(named);
  for (const char* page : kPages)
    if (page != named && iconv_knows(page)) pages.emplace_back(page);
  PageChoice best;
  bool first = true;
  for (const std::string& page : pages) {
    const auto text = decode_with_iconv(sample, page, SIZE_MAX);
    if (!text) continue;
    const size_t faults = reading_faults(*text);
    if (first || faults < best.faults) best = {page, faults, 0};
    first = false;
  }
  best.outside_ascii = static_cast<size_t>(
      std::count_if(sample.begin(), sample.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  return best;
}

// Whether the escapes of an encoding that switches character sets by them
// (ISO-2022, HZ) enclose text of its script's common characters: ASCII
// text holds "~{" (a template's "~{name~}") and now and then an ESC, but
// what follows them then falls on rare characters or none. `name`: the
// detector's, folded.
bool escapes_enclose_text(std::string_view bytes, std::string_view name) {
  const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  // The rows of the double-byte set that hold its punctuation, kana or
  // hangul, and its first level of characters.
  const auto common = [&](unsigned char row) {
    if (name.starts_with("iso2022jp")) return in(row, 0x21, 0x28) || in(row, 0x30, 0x4F);
    if (name.starts_with("iso2022kr")) return in(row, 0x21, 0x2C) || in(row, 0x30, 0x48);
    return in(row, 0x21, 0x29) || in(row, 0x30, 0x57);  // GB 2312
  };
  const bool hz = name == "hzgb2312";
  const bool shifts = name.starts_with("iso2022kr") || name.starts_with("iso2022cn");
  size_t pairs = 0, usual = 0, pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    size_t enter = 0;  // the length of an escape into the double-byte set
    if (hz) {
      if (rest.starts_with("~~")) {
        pos += 2;
        continue;
      }
      if (rest.starts_with("~{")) enter = 2;
    } else if (shifts) {
      if (rest[0] == '\x0E') enter = 1;
    } else if (rest.starts_with("\x1B$@") || rest.starts_with("\x1B$B")) {
      enter = 3;
    } else if (rest.starts_with("\x1B$(D") || rest.starts_with("\x1B$(O") || rest.starts_with("\x1B$(Q")) {
      enter = 4;
    }
    if (enter == 0) {
      ++pos;
      continue;
    }
    pos += enter;
    for (;;) {
      if (pos >= bytes.size()) break;
      const auto a = static_cast<unsigned char>(bytes[pos]);
      if (a == '\n' || a == '\x1B' || a == '\x0F' || (hz && bytes.substr(pos).starts_with("~}"))) break;
      if (pos + 1 >= bytes.size() || !in(a, 0x21, 0x7E) || !in(static_cast<unsigned char>(bytes[pos + 1]), 0x21, 0x7E))
        return false;  // what these sets never hold
      ++pairs;
      usual += common(a);
      pos += 2;
    }
  }
  return pairs > 0 && usual * 10 >= pairs * 9;
}

// The readings of an escape encoding the detector names for 7-bit bytes,
// best first; none when its escapes do not enclose its text.
std::vector<Route> escape_routes(std::string_view sample) {
  const std::string name = folded(detected_label(sample));
  std::vector<Route> routes;
  if (!escapes_enclose_text(sample, name)) return routes;
  // The escape encodings are read here, whatever a page may name: the
  // web reads three of them as no text at all (see kWebEncodings).
  if (name.starts_with("iso2022jp")) {
    for (const char* jp : {"ISO-2022-JP", "ISO-2022-JP-2", "ISO-2022-JP-3"}) routes.push_back({Route::Iconv, jp});
  } else if (name.starts_with("iso2022kr")) {
    routes.push_back({Route::Iconv, "ISO-2022-KR"});
  } else if (name.starts_with("iso2022cn")) {
    routes.push_back({Route::Iconv, "ISO-2022-CN-EXT"});
  } else if (name == "hzgb2312") {
    routes.push_back({Route::Icu, "HZ"});
  }
  return routes;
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
// use or controls. Such a file is text whose encoding is not told. Its
// first and its last 64 KiB are judged: text, then binary, is binary.
bool reads_as_utf16(std::string_view bytes) {
  const size_t units = std::min(bytes.size(), size_t(1) << 16) / 2;
  if (units < 8) return false;
  const size_t last = (bytes.size() - units * 2) & ~size_t(1);
  for (bool little : {true, false}) {
    bool reads = true;
    for (size_t from : {size_t(0), last}) {
      const std::string text = decode_utf16(bytes.substr(from, units * 2), little);
      size_t pos = 0, odd = 0;
      while (pos < text.size())
        if (const char32_t c = unicode::next_code_point(text, pos); is_not_text(c, true)) ++odd;
      reads = reads && odd * 100 <= units;
    }
    if (reads) return true;
  }
  return false;
}

bool wide_route(Route::Kind k) {
  return k == Route::Utf16Le || k == Route::Utf16Be || k == Route::Utf32Le || k == Route::Utf32Be;
}

// How a text file or page with nothing declared, whose bytes are not
// UTF-8, is read: as UTF-8 when only a few bytes are not (see
// mostly_utf8); else in a wide encoding of East Asia when one reads it
// (see wide_reading); else in the single-byte page that reads it as text
// best (see best_page). None for a text file no page reads as text.
std::optional<Route> undeclared_route(std::string_view bytes, bool page) {
  if (mostly_utf8(utf8_shape(bytes))) return Route{};
  const std::string sample = detection_sample(bytes);
  const std::string named = detected_label(sample);
  if (const auto wide = wide_reading(sample, named)) return Route{Route::Iconv, std::string(wide_iconv_name(*wide))};
  const Route told = route_for(named, false);
  const bool single = told.kind == Route::Iconv && !wide_named(named) && !folded(named).starts_with("iso2022") &&
                      !folded(named).starts_with("utf");
  const PageChoice choice = best_page(sample, single ? told.iconv_name : std::string());
  // Two characters in five wrong in every page: an encoding of its own;
  // one in five, and the bytes read as UTF-16 throughout: UTF-16 without
  // its mark, whose script is not told.
  if (!page && (choice.faults * 5 >= choice.outside_ascii * 2 ||
                (choice.faults * 5 >= choice.outside_ascii && reads_as_utf16(bytes))))
    return std::nullopt;
  return Route{Route::Iconv, choice.iconv_name};
}

}  // namespace

Result<std::string, DecodeRefusal> decode_document_bytes(std::string bytes, TextSource source, size_t limit,
                                                         UnreadBytes* unread) {
  UnreadBytes ignored;
  if (!unread) unread = &ignored;
  *unread = {};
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
    if (has_charset_escapes(detection_sample(bytes))) {
      // A reading that leaves controls or drops characters is wrong, and
      // the next is tried; with none, the bytes are ASCII.
      for (const Route& r : escape_routes(detection_sample(bytes))) {
        std::string text = decode_view(bytes, r, limit);
        if (!reads_clean(text)) continue;
        if (!is_text_throughout(text, false, true)) return Err(DecodeRefusal{DecodeRefusal::Kind::NotText, {}});
        return text;
      }
    } else if (!utf8::is_valid(bytes)) {
      const auto found = undeclared_route(bytes, page);
      if (!found) {
        if (reads_as_utf16(bytes)) return Err(DecodeRefusal{DecodeRefusal::Kind::Undetected, {}});
        // The bytes as UTF-8 tell binary from text that is in some encoding.
        const std::string lossy = lossy_up_to(bytes, limit);
        if (!is_text_throughout(lossy, false, false)) return Err(DecodeRefusal{DecodeRefusal::Kind::NotText, {}});
        return Err(DecodeRefusal{DecodeRefusal::Kind::Undetected, {}});
      }
      std::string text = decode_view(bytes, *found, limit, unread);
      // A detector names an encoding for a file of one repeated byte.
      if (is_text_throughout(text, false, found->kind != Route::Utf8)) return text;
      *unread = {};
      return Err(DecodeRefusal{DecodeRefusal::Kind::NotText, {}});
    }
  }
  std::string text = decode_by(std::move(bytes), mark.length, route, limit, unread, source == TextSource::XmlPart);
  if (source != TextSource::XmlPart && !is_text_throughout(text, wide_route(route.kind), false)) {
    *unread = {};
    return Err(DecodeRefusal{DecodeRefusal::Kind::NotText, {}});
  }
  return text;
}

std::string unread_text(const UnreadBytes& unread) {
  if (unread.count == 0) return {};
  const auto grouped = [](uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  };
  const bool one = unread.count == 1;
  // Offsets count from 1, as editors and hex viewers show them.
  return grouped(unread.count) + (one ? " byte" : " bytes") + " of the file couldn't be read and " +
         (one ? "stands" : "stand") + " as a replacement character or a Western letter; the first is byte " +
         grouped(unread.first + 1);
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
