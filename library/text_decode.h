// Readers for the documents that are text already: decoding bytes into
// UTF-8 (byte order marks, lossy UTF-8 and UTF-16), the title of a Markdown
// file, and JSON flattened into "path: value" lines.
//
// Only the JSON flattening can fail; none normalises line ends or blank lines (extraction
// does that afterwards for every kind alike).
//
//   std::string text = decode_text_bytes(bytes);
//   auto lines = json_to_text(text);   // error: refused; none: keep `text`
//   auto title = markdown_title(text);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "library/document_text.h"

namespace brindlemark {

// By the byte order mark: UTF-8 (mark dropped), UTF-16 BE/LE; anything else
// is lossy UTF-8.
std::string decode_text_bytes(std::string_view bytes);
// A last odd byte is ignored; unpaired surrogates become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian);

// From a front-matter "title:" or the first "# " heading in the first 40
// lines; may be empty, which means "use the file name".
std::optional<std::string> markdown_title(std::string_view text);

// One line per scalar: "a.b[0]: value", objects' keys in byte order, the
// last of duplicate keys winning, numbers as written when that is already
// their shortest form. None when the text is not exactly one JSON value
// (nesting deeper than 128 is refused). The lines are made while the text is
// parsed, without a tree, and what is held beside them is a few bytes per
// member of each open object; a valid document whose lines would pass the
// document text limit (a long key repeated over a long array) is an error,
// the reader's reason text.
Result<std::optional<std::string>, std::string> json_to_text(std::string_view text, size_t limit = kMaxTextBytes);

}  // namespace brindlemark
