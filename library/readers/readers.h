// The office readers: Word, PowerPoint, Excel and OpenDocument packages
// into text with light Markdown marks ("#" headings, "- " list items, one
// tab-separated line per table row, "## Slide {}" and "## {sheet}" blocks,
// one "Notes: " line per slide). One file per format.
//
//   auto doc = read_docx_text(bytes);      // DocumentText or a reason text
//   if (!doc) return LibraryError::read(path, doc.error());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "library/document_text.h"
#include "library/package.h"

namespace brindlemark {

Result<DocumentText, std::string> read_docx_text(std::string_view bytes);
Result<DocumentText, std::string> read_pptx_text(std::string_view bytes);
Result<DocumentText, std::string> read_xlsx_text(std::string_view bytes);
// `extension`: "odt", "ods" or "odp" (names the format in messages).
Result<DocumentText, std::string> read_odf_text(std::string_view bytes, std::string_view extension);

// A slide part of a presentation: ppt/slides/slide12.xml is number 12.
struct SlideEntry {
  uint32_t number = 0;
  std::string part;
};
// The package's slides in its entry order.
std::vector<SlideEntry> slide_parts(const Package& package);
// The paragraph and table-row lines of a slide or notes part.
Result<std::vector<std::string>, std::string> drawing_paragraphs(std::string_view xml_text);

}  // namespace brindlemark
