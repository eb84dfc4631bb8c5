// Decoding the bytes of text files and of office parts into UTF-8, and the
// title of a Markdown file.
//
// One sniffing rule serves both: a byte order mark (UTF-8, UTF-16 or UTF-32
// in either byte order) decides; else the start of an XML declaration
// written in UTF-16 or UTF-32; else the encoding an XML declaration names,
// also when the bytes would pass as UTF-8; else UTF-8. Every named encoding
// but the Unicode ones is decoded by the C library's iconv, so every label
// it knows (windows-125x, ISO-8859-x, KOI8-R, Shift_JIS, GB18030, …) reads;
// a part whose label it does not know is refused by its caller, a text file
// reads as UTF-8. Whatever an encoding leaves undefined becomes U+FFFD.
// An HTML page may name its encoding in a <meta> instead, as browsers
// read it; a byte order mark still decides first.
//
// Decoding can be told to stop once its text passes a limit: the text it
// gives is then longer than the limit, which is how the caller knows.
//
//   std::string text = decode_text_bytes(std::move(bytes));
//   auto part = decode_in(bytes, sniff_encoding(bytes));  // none: label unknown
//   auto title = markdown_title(text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlemark {

struct TextEncoding {
  std::string label;      // empty: nothing said (UTF-8)
  size_t mark = 0;        // bytes of byte order mark before the text
  bool declared = false;  // named by an XML declaration, not by a mark
};
TextEncoding sniff_encoding(std::string_view bytes);
// The same, and then a <meta charset> or <meta http-equiv="Content-Type">
// in the first 1,024 bytes (counted as declared).
TextEncoding sniff_html_encoding(std::string_view bytes);

// Whether the label is one iconv knows (or none, or a Unicode encoding).
bool is_known_encoding(const TextEncoding& encoding);
// The bytes as UTF-8; none when the label is no encoding iconv knows.
std::optional<std::string> decode_in(std::string bytes, const TextEncoding& encoding, size_t limit = SIZE_MAX);

// A text file's bytes as UTF-8 by the rule above.
std::string decode_text_bytes(std::string bytes, size_t limit = SIZE_MAX);

// How much of a text file's start is judged by looks_like_text.
constexpr size_t kTextSampleBytes = 65536;
// Whether the file's first 64 KB, decoded, is text: at most one code point
// in ten is U+FFFD (what the encoding does not define) or a control
// character text does not use (NUL among them; tab, line ends, form feed
// and escape are text). A label iconv does not know is judged as UTF-8. A
// start of nothing but control characters and white space passes: it holds
// no text to judge.
bool looks_like_text(std::string_view bytes, const TextEncoding& encoding);

// Unpaired surrogates, and an odd byte left at the end, become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian, size_t limit = SIZE_MAX);
// Values past U+10FFFF, surrogates, and 1 to 3 bytes left at the end
// become U+FFFD.
std::string decode_utf32(std::string_view bytes, bool little_endian, size_t limit = SIZE_MAX);

// From a front-matter "title:" or the first "# " heading in the first 40
// lines; may be empty, which means "use the file name".
std::optional<std::string> markdown_title(std::string_view text);

}  // namespace brindlemark
