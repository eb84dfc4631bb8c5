// JSON documents flattened into "path: value" lines.
//
//   auto lines = json_to_text(text);   // error: refused; none: keep `text`
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "library/document_text.h"

namespace brindlemark {

// One line per scalar: "a.b[0]: value", objects' keys in byte order, the
// last of duplicate keys winning, numbers as they are written (past 40
// characters, their shortest form). None when the text is not exactly one
// JSON value (nesting deeper than 128 is refused). The lines are made while
// the text is parsed, without a tree, and what is held beside them is a few
// bytes per member of each open object; a valid document whose lines would
// pass the document text limit (a long key repeated over a long array) is
// an error, the reader's reason text.
Result<std::optional<std::string>, std::string> json_to_text(std::string_view text, size_t limit = kMaxTextBytes);

}  // namespace brindlemark
