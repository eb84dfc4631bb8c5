// From Markdown text to the blocks it is drawn as: the CommonMark cases
// model answers produce, what unsupported syntax turns into, and how
// citation marks are split out of the text.
#include <gtest/gtest.h>

#include "app/markdown/markdown.h"

using namespace brindlemark;
using Tag = MarkdownBlockKind::Tag;

namespace {

// A compact picture of the blocks: one line per block, "kind|marker|depth|
// text", with runs separated by "¦" and citations shown as "#n".
std::string picture(const std::vector<MarkdownBlock>& blocks) {
  // Indexed by the block's tag, so the order here must follow the enum's; a new tag needs its name
  // added in the same place.
  static const char* names[] = {"H", "P", "LI", "CODE", "QUOTE", "RULE"};
  std::string out;
  for (const auto& b : blocks) {
    out += names[b.kind.tag];
    if (b.kind.tag == Tag::Heading) out += std::to_string(b.kind.level);
    // The marker is empty for a further paragraph of the same item: "second para" gives "LI(,0)",
    // which keeps it apart from a new item.
    if (b.kind.tag == Tag::ListItem) out += "(" + b.kind.marker + "," + std::to_string(b.kind.depth) + ")";
    out += ":";
    for (size_t i = 0; i < b.runs.size(); ++i) {
      const TextRun& r = b.runs[i];
      if (i) out += "¦";
      if (r.kind == TextRun::Citation)
        out += "#" + std::to_string(r.number);
      else
        out += r.text;
      // A run can carry several styles, and they are written in this fixed order: "***both***"
      // gives "both{b}{i}".
      if (r.strong) out += "{b}";
      if (r.emphasis) out += "{i}";
      if (r.code) out += "{c}";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// Syntax that isn't supported, such as tables, HTML tags and strikethrough, stays as the text that
// was typed, while links and images keep only their words. Items, headings and code blocks with
// nothing in them leave no block. A heading or list inside a quote keeps its own kind and loses
// the quote.
TEST(MarkdownBlocks, EdgeCases) {
  struct Case {
    const char* markdown;
    const char* blocks;
  };
  // Both kinds of line break stay inside one block as a newline, so "a  \nb" and "a\nb" give the
  // same picture. An unknown entity is kept as typed, and character number zero becomes U+FFFD.
  const Case cases[] = {
      {"", ""},
      {"  \n\t\n   ", ""},
      {"# A\n\ntext", "H1:A\nP:text\n"},
      {"## Two\n###### Six", "H2:Two\nH6:Six\n"},
      {"1. one\n2. two", "LI(1.,0):one\nLI(2.,0):two\n"},
      {"3. x\n4. y", "LI(3.,0):x\nLI(4.,0):y\n"},
      {"- a\n  - b", "LI(•,0):a\nLI(•,1):b\n"},
      {"- first\n\n  second para\n- next", "LI(•,0):first\nLI(,0):second para\nLI(•,0):next\n"},
      {"- ", ""},
      {"-\n- b", "LI(•,0):b\n"},
      {"```\nx\n\n```", "CODE:x\n"},
      {"```rust\nfn a() {}\n  b\n```", "CODE:fn a() {}\n  b\n"},
      {"```\n\n\n```", ""},
      {"    indented\n    code", "CODE:indented\ncode\n"},
      {"> quoted", "QUOTE:quoted\n"},
      {"> # Title", "H1:Title\n"},
      {"> - a", "LI(•,0):a\n"},
      {"> one\n> two", "QUOTE:one\ntwo\n"},
      {"a\nb", "P:a\nb\n"},
      {"a  \nb", "P:a\nb\n"},
      {"[link](target)", "P:link\n"},
      {"![alt](img.png)", "P:alt\n"},
      {"<b>bold</b>", "P:<b>bold</b>\n"},
      {"a <b>bold</b> c", "P:a <b>bold</b> c\n"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "P:| a | b |\n|---|---|\n| 1 | 2 |\n"},
      {"~~x~~", "P:~~x~~\n"},
      {"- [ ] task", "LI(•,0):[ ] task\n"},
      {"a\n\n---\n\nb", "P:a\nRULE:\nP:b\n"},
      {"***", "RULE:\n"},
      {"**bold [1]**", "P:bold {b}¦#1{b}\n"},
      {"*it* and **b**", "P:it{i}¦ and ¦b{b}\n"},
      {"***both***", "P:both{b}{i}\n"},
      {"`[1]` and [2]", "P:[1]{c}¦ and ¦#2\n"},
      {"AT&amp;T &copy; &#65;&#x42; &bogus; &#0;", "P:AT&T © AB &bogus; \uFFFD\n"},
      {"# ", ""},
      {"para\n# head", "P:para\nH1:head\n"},
      {"1. a\n\n   - b\n2. c", "LI(1.,0):a\nLI(•,1):b\nLI(2.,0):c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture(markdown::to_blocks(c.markdown)), c.blocks) << "markdown: " << c.markdown;
  }
}

// A bracket becomes citations only if every entry in it is a decimal number above zero that fits
// 64 bits. One bad entry leaves the whole bracket as text: "[1, 0]" doesn't even yield 1.
TEST(MarkdownBlocks, CitationSplitting) {
  struct Case {
    const char* text;
    const char* runs;
  };
  // One plus sign and leading zeros are accepted and dropped. 18446744073709551615 is the largest
  // number that fits; one more stays text instead of wrapping to 0. In "[[3]]" the inner bracket
  // still counts, and inside code nothing is split.
  const Case cases[] = {
      {"see [2, 3]", "P:see ¦#2¦#3\n"},
      {"see [ 2 , 3 ]", "P:see ¦#2¦#3\n"},
      {"[+7]", "P:#7\n"},
      {"[07]", "P:#7\n"},
      {"[0]", "P:[0]\n"},
      {"[1;2]", "P:[1;2]\n"},
      {"[x]", "P:[x]\n"},
      {"[]", "P:[]\n"},
      {"[1,]", "P:[1,]\n"},
      {"[1, 0]", "P:[1, 0]\n"},
      {"[-1]", "P:[-1]\n"},
      {"[++1]", "P:[++1]\n"},
      {"[1][2]", "P:#1¦#2\n"},
      {"[[3]]", "P:[¦#3¦]\n"},
      {"[a [4] b]", "P:[a ¦#4¦ b]\n"},
      {"open [5 only", "P:open [5 only\n"},
      {"[18446744073709551615]", "P:#18446744073709551615\n"},
      {"[18446744073709551616]", "P:[18446744073709551616]\n"},
      {"[99999999999999999999]", "P:[99999999999999999999]\n"},
      {"`code [1]`", "P:code [1]{c}\n"},
      {"```\n[1]\n```", "CODE:[1]\n"},
      {"tail [1].", "P:tail ¦#1¦.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(picture(markdown::to_blocks(c.text)), c.runs) << "text: " << c.text;
}

TEST(MarkdownBlocks, CitationRunsShowTheNumberInDecimal) {
  // The shown text is rebuilt from the parsed number, not copied: "+07" is read as 7 and appears
  // as "[7]". The emphasis around the mark stays on the run.
  auto blocks = markdown::to_blocks("*[+07]*");
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].runs.size(), 1u);
  const TextRun& r = blocks[0].runs[0];
  EXPECT_EQ(r.kind, TextRun::Citation);
  EXPECT_EQ(r.number, 7u);
  EXPECT_EQ(r.text, "[7]");
  EXPECT_TRUE(r.emphasis);
  EXPECT_FALSE(r.code);
}
