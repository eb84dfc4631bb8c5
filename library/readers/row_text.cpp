// What the table readers share: the line of one row, and the refusal when
// what they hold passes the text limit.
#include "library/readers/readers.h"

namespace brindlemark {

void RowText::add(uint64_t bytes, const std::string_view* text) {
  if (bytes == 0) {
    empty_cells(1);
    return;
  }
  const uint64_t gap = std::min(pending_, kMaxGap);
  const size_t tabs = static_cast<size_t>(gap) + (written_ > 0 ? 1 : 0);
  if (text) {
    line_.append(tabs, '\t');
    line_.append(*text);
  }
  length_ += tabs + bytes;
  gap_bytes_ += gap;
  written_ += gap + 1;
  pending_ = 0;
}

void RowText::move_line_to(std::string& out) {
  line_ += '\n';
  if (line_.size() > out.size()) {
    line_.insert(0, out);
    out.swap(line_);
  } else {
    out += line_;
  }
  clear();
}

std::string held_too_much(std::string_view part, uint64_t held, uint64_t gap_bytes) {
  if (gap_bytes > held / 2)
    return "the document's " + std::string(part) + " holds more empty cells than Brindlemark reads";
  return std::string(kTextTooLarge);
}

}  // namespace brindlemark
