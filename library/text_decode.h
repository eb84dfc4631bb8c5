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
// With nothing declared: valid UTF-8 is UTF-8, and so is text that is
// UTF-8 but for a few stray bytes (no more than it has sequences of two
// to four bytes) or a last character cut off: a stray run of at most
// three bytes reads as windows-1252 (a word typed in a legacy code page),
// a longer one and the cut end as U+FFFD. A text file is then UTF-16
// without a mark when its bytes have that shape. Else a text file or a
// page is in the first of:
// - an escape encoding (ISO-2022, HZ) the detector (uchardet) names for
//   7-bit bytes whose escapes enclose that script's common characters;
//   else the bytes are ASCII;
// - a wide encoding of East Asia (Shift_JIS, EUC-JP, GB18030, Big5,
//   CP949) that reads every byte and mostly as common characters, words
//   of one script each; among several, the one the detector or ICU's
//   detector names; the one uchardet names may leave a byte in a hundred
//   unread;
// - the single-byte page whose reading holds the letters of a language or
//   two, not marks inside words, capitals after small letters, words of
//   two scripts or undefined bytes; uchardet's page where it reads as
//   well as any. A text file that no page reads mostly as letters is
//   refused; a page is read in the best one, as browsers read an
//   undeclared page. A part reads as UTF-8, each stray byte a U+FFFD.
// Every byte a reading leaves unread (a U+FFFD, or a stray byte read as
// windows-1252) is counted, with the offset of the first.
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

// Bytes a reading could not read, and the file offset of the first.
struct UnreadBytes {
  uint64_t count = 0;
  uint64_t first = 0;
  friend bool operator==(const UnreadBytes&, const UnreadBytes&) = default;
};

Result<std::string, DecodeRefusal> decode_document_bytes(std::string bytes, TextSource source, size_t limit = SIZE_MAX,
                                                         UnreadBytes* unread = nullptr);

// What a library item says of the bytes its reading left out: "3 bytes
// of the file couldn't be read and stand as a replacement character or a
// Western letter; the first is byte 1,004" (counted from 1); empty when
// none were.
std::string unread_text(const UnreadBytes& unread);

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
