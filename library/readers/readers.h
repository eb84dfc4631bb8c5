// The office readers: Word, PowerPoint, Excel and OpenDocument packages
// into text with light Markdown marks ("#" headings, "- " list items, one
// tab-separated line per table row, "## Slide {}" and "## {sheet}" blocks,
// one "Notes: " line per slide). One file per format.
//
//   auto doc = read_docx_text(bytes);      // DocumentText or a reason text
//   if (!doc) return LibraryError::read(path, doc.error());
#pragma once

#include <algorithm>
#include <cstdint>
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

// The line of one table row, built as its cells arrive: cell texts joined
// by tabs. A run of empty cells is held as a count until a cell with text
// follows it, and then written as at most 64 tabs, so empty cells cost
// nothing until they stand between texts and then no more than the tabs
// the line shows; the empty cells at a row's end never cost anything.
class RowText {
 public:
  static constexpr uint64_t kMaxGap = 64;

  void empty_cells(uint64_t n) { pending_ = n > UINT64_MAX - pending_ ? UINT64_MAX : pending_ + n; }
  // `text` not empty; an empty text is one empty cell.
  void cell(std::string_view text) { add(text.size(), &text); }
  // As cell(text) for a text of `bytes`, the line only counted: a row
  // measured so that its line is made at its size, where growing it would
  // hold it one and a half times.
  void count_cell(uint64_t bytes) { add(bytes, nullptr); }
  // The line's bytes, written or counted.
  uint64_t length() const { return length_; }
  void reserve(size_t bytes) { line_.reserve(bytes); }
  // The bytes cell(text) would add to the line.
  uint64_t cost_of(std::string_view text) const {
    if (text.empty()) return 0;
    return std::min(pending_, kMaxGap) + (written_ > 0 ? 1 : 0) + text.size();
  }
  // Cells so far, empty ones included.
  uint64_t size() const { return written_ + pending_ < written_ ? UINT64_MAX : written_ + pending_; }
  // Whether any cell had text: only such a row gives a line.
  bool has_text() const { return written_ > 0; }
  const std::string& line() const { return line_; }
  // The line and a line feed after `out`: in the line's own buffer when the
  // line is the larger, so that a row of most of the text is not held
  // twice. The row is empty after.
  void move_line_to(std::string& out);
  // The bytes of the line that stand for empty cells.
  uint64_t gap_bytes() const { return gap_bytes_; }
  void clear() { *this = RowText(); }

 private:
  void add(uint64_t bytes, const std::string_view* text);

  std::string line_;
  uint64_t length_ = 0;
  uint64_t written_ = 0;  // cells the line holds
  uint64_t pending_ = 0;  // empty cells after them, not written yet
  uint64_t gap_bytes_ = 0;
};

// What a reader says when the text it would hold passes the document text
// limit: the cells' own text is too large, or (when tabs standing for empty
// cells are most of it) the part describes more empty cells than are read.
std::string held_too_much(std::string_view part, uint64_t held, uint64_t gap_bytes);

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
