// Bytes of documents into UTF-8 text: the one place where an encoding is
// told and decoded, for text files, HTML and XHTML pages and the XML parts
// of office packages. What each may declare, and in which order:
//
// - a byte order mark (UTF-8, UTF-16 or UTF-32 in either byte order) wins;
// - an XML part, an XHTML page and a text file: an XML declaration (also one
//   written in UTF-16 or UTF-32 without a mark), even when the bytes would
//   pass as UTF-8;
// - an HTML page: a <meta charset> or <meta http-equiv="Content-Type">
//   anywhere in its head (html::meta_charset), as browsers re-decode when
//   they meet one; an XHTML page when it has no declaration.
//
// Labels are the web's (every label of the WHATWG Encoding standard, to
// the encoding it names there) and else any iconv knows. A declared label
// that names no encoding refuses a page or a part; a text file is only text
// to us, and reads as if nothing were declared.
//
// With nothing declared: valid UTF-8 is UTF-8. A text file is then UTF-16
// without a mark when its bytes have that shape, else in the encoding a
// detector made for this (uchardet) names, else refused. A page is in the
// encoding the detector names, else in windows-1252, as browsers read an
// undeclared page. A part reads as UTF-8, each stray byte a U+FFFD.
//
// Text files and pages are judged text block by block over the whole
// decoded text: one block of binary (after a text start, or random bytes
// after a mark) refuses the file.
//
//   auto text = decode_document_bytes(std::move(bytes), TextSource::TextFile, kMaxTextBytes);
//   if (!text) reason = refusal_text(text.error(), "notes.txt");
//
// Decoding stops once its text passes the limit: the text it gives is then
// longer than the limit, which is how the caller knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlemark {

enum class TextSource : uint8_t { TextFile, HtmlPage, XhtmlPage, XmlPart };

struct DecodeRefusal {
  enum class Kind : uint8_t {
    UnknownEncoding,  // `label` names no encoding read here
    NotText,          // a block of the decoded text is not text
    Undetected,       // not UTF-8, and no encoding could be told
  };
  Kind kind = Kind::NotText;
  std::string label;
  friend bool operator==(const DecodeRefusal&, const DecodeRefusal&) = default;
};

Result<std::string, DecodeRefusal> decode_document_bytes(std::string bytes, TextSource source, size_t limit = SIZE_MAX);

// The reason a file is refused, in the user's words, with its file name
// ("notes.txt doesn't look like a text file").
std::string refusal_text(const DecodeRefusal& refusal, std::string_view file_name, TextSource source);

// How much decoded text is judged at once: a share of controls and U+FFFD
// in any one block refuses the file.
constexpr size_t kTextBlockBytes = 65536;

// Unpaired surrogates, and an odd byte left at the end, become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian, size_t limit = SIZE_MAX);
// Values past U+10FFFF, surrogates, and 1 to 3 bytes left at the end
// become U+FFFD.
std::string decode_utf32(std::string_view bytes, bool little_endian, size_t limit = SIZE_MAX);

// From a front-matter "title:" or the first "# " heading in the first 40
// lines; may be empty, which means "use the file name".
std::optional<std::string> markdown_title(std::string_view text);

}  // namespace brindlemark
