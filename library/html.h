// HTML and XHTML pages into text, in one forward scan (no tree): tags are
// dropped, script-like elements skipped whole, block elements become line
// breaks, headings "#" lines, list items "- " lines, table cells spaces;
// character references are decoded and white space collapsed.
//
//   auto text = decode_document_bytes(bytes, TextSource::HtmlPage);
//   DocumentText page = html::html_to_text(*text);
//   // page.title: the first non-empty <title>
#pragma once

#include <string>
#include <string_view>

#include "library/document_text.h"

namespace brindlemark {

namespace html {

// Never fails; broken markup degrades to text. Past the reading's time
// (library/read_time.h) it ends with `timed_out` set.
DocumentText html_to_text(std::string_view page);

// The label a <meta charset> or <meta http-equiv="Content-Type"> in the
// page's head names, found as browsers find it: comments, other tags (with
// their quoted attribute values) and the text of styles, scripts and
// titles are passed over, so a "<meta" inside them does not count; the
// first tag of the body ends the search. Empty when none says one.
std::string meta_charset(std::string_view page);

}  // namespace html

// The page's character references replaced, one level only ("&amp;lt;"
// gives "&lt;"); unknown ones stay as written.
std::string decode_entities(std::string_view text);
// Appends page text with its references decoded and white space collapsed
// into single spaces (none at the start of a line).
void append_text(std::string& out, std::string_view raw);

}  // namespace brindlemark
