// Draws the Markdown the language model writes (summaries, chat answers)
// and reports which citation mark the user clicked. Citations are library
// passages cited by number in square brackets: "[3]" or "[2, 5]".
//
// The text is parsed (CommonMark, no extensions) and laid out again every
// frame it is shown; nothing is kept between frames.
//
//   if (auto n = markdown::render(summary_text)) open_source(*n);
//
// markdown::to_blocks gives the blocks a text draws as, for tests and for
// callers that need the structure without drawing.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme/palette.h"
#include "app/widgets/interaction.h"

namespace brindlemark {

struct TextRun {
  enum Kind : uint8_t { Text, Citation };
  Kind kind = Text;
  uint64_t number = 0;  // citations only
  std::string text;     // a citation's is "[" + number + "]"
  bool strong = false, emphasis = false, code = false;

  friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct MarkdownBlockKind {
  enum Tag : uint8_t { Heading, Paragraph, ListItem, CodeBlock, Quote, Rule };
  Tag tag = Paragraph;
  uint8_t level = 0;   // Heading: 1 to 6
  std::string marker;  // ListItem: "•", "{n}." or empty
  size_t depth = 0;    // ListItem: 0 for a top-level list

  friend bool operator==(const MarkdownBlockKind&, const MarkdownBlockKind&) = default;
};

struct MarkdownBlock {
  std::vector<TextRun> runs;
  MarkdownBlockKind kind;
};

namespace markdown {

// Parses and finishes the blocks (citations split, code blocks trimmed).
std::vector<MarkdownBlock> to_blocks(std::string_view text);
// Splits one run at its citation marks; code runs come back unchanged.
std::vector<TextRun> split_citations(const TextRun& run);

// Draws the text at the current place of the window; the number of the
// citation clicked in this frame, if any.
std::optional<uint64_t> render(std::string_view text);

// The pieces render draws with, for the list, quote and code painters.
theme::Response text_format(const MarkdownBlock& block, const Palette& palette, std::optional<uint64_t>& clicked);
void list_item_row(size_t depth, float row_height, std::string_view marker, const Palette& palette,
                   const MarkdownBlock& block, std::optional<uint64_t>& clicked);
void quote_row(float row_height, const MarkdownBlock& block, std::optional<uint64_t>& clicked, const Palette& palette);
void code_block_body(std::string_view code, const Palette& palette);

// Height of one row of Body text as the blocks lay it out.
float body_row_height();

}  // namespace markdown
}  // namespace brindlemark
