// Cutting a document into the overlapping passages the library embeds.
//
// The text is cut after every line feed, and every ".", "?" and "!" before
// white space or the end (not inside "987.00" or "plan.md"), into trimmed
// pieces; a piece longer than the budget breaks at its last white space
// inside the budget (or at the budget when there is none). Pieces are packed
// greedily, joined by single spaces, into chunks of at most `max_bytes`;
// every chunk after the first starts with the last `overlap_bytes` of the one
// before (moved forward to a character boundary), so a chunk can reach
// overlap + 1 + max bytes. Lengths are UTF-8 bytes; no cut falls inside a
// character.
//
//   for (std::string& passage : chunk::chunk_text(document_text, 1200, 200))
//     embed(passage);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::chunk {

// The pieces `chunk_text` packs, produced one at a time; each is a view into
// the text, which must outlive the reader.
class Pieces {
 public:
  Pieces(std::string_view text, size_t max_bytes);
  // The next piece, or none at the end. Pieces are never empty.
  std::optional<std::string_view> next();

 private:
  std::string_view split_head();

  std::string_view text_;
  size_t pos_ = 0;
  size_t max_;
  std::string_view pending_;  // the rest of the current piece
};

// A max_bytes of 0 counts as 1.
Pieces pieces(std::string_view text, size_t max_bytes);

// The chunks of `text`; empty for a text of white space only. Never fails.
std::vector<std::string> chunk_text(std::string_view text, size_t max_bytes, size_t overlap_bytes);

}  // namespace brindlemark::chunk
