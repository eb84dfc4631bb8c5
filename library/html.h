// HTML and XHTML pages into text, in one forward scan (no tree): tags are
// dropped, script-like elements skipped whole, block elements become line
// breaks, headings "#" lines, list items "- " lines, table cells spaces;
// character references are decoded and white space collapsed.
//
//   DocumentText page = html::html_to_text(decode_text_bytes(bytes));
//   // page.title: the first non-empty <title>
#pragma once

#include <string>
#include <string_view>

#include "library/document_text.h"

namespace brindlemark {

namespace html {

// Never fails; broken markup degrades to text.
DocumentText html_to_text(std::string_view page);

}  // namespace html

// The page's character references replaced, one level only ("&amp;lt;"
// gives "&lt;"); unknown ones stay as written.
std::string decode_entities(std::string_view text);
// Appends page text with its references decoded and white space collapsed
// into single spaces (none at the start of a line).
void append_text(std::string& out, std::string_view raw);

}  // namespace brindlemark
