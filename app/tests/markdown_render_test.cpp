// The Markdown renderer on screen: spacing between blocks, fonts and
// colours of runs, clickable citation marks (their number comes back in the
// frame of the click only), and the list, quote and code painters.
#include <gtest/gtest.h>

#include <optional>

#include "app/markdown/markdown.h"
#include "app/testing/gui_harness.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;
using widgets::Role;

namespace {

struct Rendered {
  std::optional<uint64_t> clicked;
  ImRect group;
};

Harness::Draw drawer(const std::string& text, Rendered& out) {
  return [&out, text] {
    ImVec2 before = ImGui::GetCursorScreenPos();
    out.clicked = markdown::render(text);
    out.group = ImRect(before, ImGui::GetItemRectMax());
  };
}

std::vector<const widgets::WidgetRecord*> blocks(const Harness& ui) {
  std::vector<const widgets::WidgetRecord*> out;
  for (const auto& r : ui.widgets().records)
    if (r.role == Role::Label && r.id != 0) out.push_back(&r);
  return out;
}

}  // namespace

TEST(MarkdownRender, EmptyOrBlankTextDrawsNothing) {
  Harness ui;
  for (const char* text : {"", "   \n\n\t"}) {
    Rendered r;
    ImVec2 after;
    ui.frame([&] {
      r.clicked = markdown::render(text);
      after = ImGui::GetCursorScreenPos();
    });
    EXPECT_TRUE(ui.widgets().records.empty());
    EXPECT_FALSE(r.clicked);
    EXPECT_FLOAT_EQ(after.y, 24);  // the host's top margin: nothing was added
  }
}

TEST(MarkdownRender, SpacingBetweenBlocks) {
  Harness ui;
  Rendered r;
  struct Case {
    const char* text;
    float gap;  // from the bottom of the first block to the top of the second
    float first_height;
  };
  const Case cases[] = {
      {"# A\n\ntext", 8, 27},        // heading 18 pt rows of 27, then 4 + 4
      {"one\n\ntwo", 8, 21},         // two paragraphs
      {"one\n\n# Head", 16, 21},     // paragraph, then a heading: 4 + 4 + 8
      {"- a\n- b", 4, 21},           // two list items
      {"## Two\n\ntext", 8, 24},     // level 2: 16 pt, rows of 24
      {"#### Four\n\ntext", 8, 21},  // levels 3 to 6: 14 pt
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ui.frame(drawer(c.text, r));
    auto b = blocks(ui);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_FLOAT_EQ(b[0]->rect.GetHeight(), c.first_height);
    EXPECT_FLOAT_EQ(b[1]->rect.Min.y - b[0]->rect.Max.y, c.gap);
    EXPECT_FLOAT_EQ(b[0]->rect.Min.y, 24);  // no space above a first heading
  }
}

TEST(MarkdownRender, CallerKeepsItsOwnSpacingBelowTheText) {
  // The text's own area ends at its last block, or after the 4 px that follow
  // a closing code block or rule; the caller's next item then comes after the
  // caller's item spacing of 8, not the text's 4.
  struct Case {
    const char* text;
    const char* last;  // the record the gap is measured from
    float gap;
  };
  const Case cases[] = {
      {"para", "para", 8},
      {"# Head", "Head", 8},
      {"- item", "item", 8},
      {"> quoted", "quoted", 8},
      {"```\ncode\n```", "code-block", 4 + 4 + 8},
      {"a\n\n---", "rule", 4 + 4 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness ui;
    float next_top = 0;
    ui.frame([&] {
      markdown::render(c.text);
      next_top = ImGui::GetCursorScreenPos().y;
      ImGui::TextUnformatted("next");
    });
    const auto* last = ui.widgets().find(c.last);
    ASSERT_NE(last, nullptr);
    EXPECT_FLOAT_EQ(next_top - last->rect.Max.y, c.gap);
  }
}

TEST(MarkdownRender, SoftBreakStartsANewRow) {
  Harness ui;
  Rendered r;
  ui.frame(drawer("a\nb", r));
  auto b = blocks(ui);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FLOAT_EQ(b[0]->rect.GetHeight(), 42);  // two rows of 21
}

TEST(MarkdownRender, LongParagraphWrapsAtTheAvailableWidth) {
  Harness ui({.display = ImVec2(300, 600)});
  Rendered r;
  ui.frame(
      drawer("word word word word word word word word word word word word word word word word word word word word", r));
  auto b = blocks(ui);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FLOAT_EQ(b[0]->rect.GetWidth(), 300 - 48);
  EXPECT_GE(b[0]->rect.GetHeight(), 21 * 3);
  EXPECT_EQ(std::fmod(b[0]->rect.GetHeight(), 21.0f), 0.0f);
}

TEST(MarkdownRender, ClickOnCitationReturnsItsNumberInThatFrameOnly) {
  Harness ui;
  Rendered r;
  auto draw = drawer("Budget was agreed [3] and the date moved [4].", r);
  ui.frame(draw);
  const auto* mark = ui.widgets().find("[3]", Role::Link);
  ASSERT_NE(mark, nullptr);
  std::vector<std::optional<uint64_t>> seen;
  auto record = [&] {
    draw();
    seen.push_back(r.clicked);
  };
  ui.click_at(mark->rect.GetCenter(), record);
  ui.frame(record);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::nullopt);                // hover
  EXPECT_EQ(seen[1], std::nullopt);                // press
  EXPECT_EQ(seen[2], std::optional<uint64_t>(3));  // release: the click
  EXPECT_EQ(seen[3], std::nullopt);                // the next frame
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);

  // A click on the plain text of the same block gives nothing.
  const auto* block = ui.widgets().find("Budget was agreed [3] and the date moved [4].", Role::Label);
  ASSERT_NE(block, nullptr);
  seen.clear();
  ui.click_at(ImVec2(block->rect.Min.x + 5, block->rect.GetCenter().y), record);
  for (const auto& s : seen) EXPECT_EQ(s, std::nullopt);
  EXPECT_NE(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
}

TEST(MarkdownRender, HoveringACitationShowsItsTooltipAfterTheDelay) {
  Harness ui;
  Rendered r;
  auto draw = drawer("see [3]", r);
  ui.frame(draw);
  const auto* mark = ui.widgets().find("[3]", Role::Link);
  ASSERT_NE(mark, nullptr);
  ui.move_mouse(mark->rect.GetCenter());
  ui.frame(draw);
  EXPECT_EQ(ImGui::FindWindowByName("##Tooltip_00"), nullptr);
  ui.frames(30, draw);  // half a second
  ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->Active);
  bool found = false;
  for (const auto& v : ui.vertices()) found |= tip->Rect().Contains(v.pos);
  EXPECT_TRUE(found);
}

TEST(MarkdownRender, AdjacentCitationsShareTheBoundaryAndTheFirstWins) {
  Harness ui;
  Rendered r;
  auto draw = drawer("[1][2]", r);
  ui.frame(draw);
  const auto* one = ui.widgets().find("[1]", Role::Link);
  const auto* two = ui.widgets().find("[2]", Role::Link);
  ASSERT_TRUE(one && two);
  EXPECT_FLOAT_EQ(one->rect.Max.x, two->rect.Min.x);
  std::optional<uint64_t> got;
  ui.click_at(ImVec2(one->rect.Max.x, one->rect.GetCenter().y), [&] {
    draw();
    if (r.clicked) got = r.clicked;
  });
  EXPECT_EQ(got, std::optional<uint64_t>(1));
}

TEST(MarkdownRender, CitationsAreAccentAndQuotesMuted) {
  for (bool dark : {false, true}) {
    const Palette& p = theme::palette(dark);
    Harness ui({.dark = dark});
    Rendered r;
    ui.frame(drawer("> quoted [2]", r));
    EXPECT_TRUE(ui.has_fill(ui.rect_of("[2]"), p.accent));
    const auto* block = ui.widgets().find("quoted [2]", Role::Label);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(ui.has_fill(block->rect, p.text_muted));
    EXPECT_FALSE(ui.has_fill(block->rect, p.text));
    // The bar: a 2-px line of `border` centred 1 px into the 14-px gutter,
    // as tall as the text.
    const auto* bar = ui.widgets().find("quote-bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_FLOAT_EQ(bar->rect.Min.x, block->rect.Min.x - 14);
    EXPECT_FLOAT_EQ(bar->rect.GetCenter().x, block->rect.Min.x - 13);
    EXPECT_FLOAT_EQ(bar->rect.GetWidth(), 2);
    EXPECT_FLOAT_EQ(bar->rect.GetHeight(), block->rect.GetHeight());
    EXPECT_TRUE(ui.has_fill(bar->rect, p.border));
  }
}

TEST(MarkdownRender, MultiLineQuoteHasOneBarOverAllRows) {
  Harness ui;
  Rendered r;
  ui.frame(drawer("> one\n> two\n> three", r));
  const auto* bar = ui.widgets().find("quote-bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FLOAT_EQ(bar->rect.GetHeight(), 63);
  EXPECT_EQ(ui.widgets().all(Role::Other).size(), 1u);
}

TEST(MarkdownRender, ListMarkersAndIndentByDepth) {
  Harness ui;
  Rendered r;
  ui.frame(drawer("- a\n  - b\n    - c\n\n1. x\n2. y", r));
  std::vector<const widgets::WidgetRecord*> markers;
  for (const auto& w : ui.widgets().records)
    if (w.role == Role::Other) markers.push_back(&w);
  ASSERT_EQ(markers.size(), 5u);
  const float left = 24;
  EXPECT_FLOAT_EQ(markers[0]->rect.Min.x - left, 4);
  EXPECT_FLOAT_EQ(markers[1]->rect.Min.x - left, 22);
  EXPECT_FLOAT_EQ(markers[2]->rect.Min.x - left, 40);  // depth 2: 2 x 18 + 4
  EXPECT_EQ(markers[3]->label, "1.");
  EXPECT_EQ(markers[4]->label, "2.");
  for (const auto* m : markers) EXPECT_FLOAT_EQ(m->rect.GetWidth(), 18);
  // The item's text starts right after the marker column.
  const auto* c = ui.widgets().find("c", Role::Label);
  ASSERT_NE(c, nullptr);
  EXPECT_FLOAT_EQ(c->rect.Min.x, markers[2]->rect.Max.x);
  EXPECT_TRUE(ui.has_fill(markers[0]->rect, Palette::LIGHT.text_weak));
  // Each marker is centred on the first row (21 px) of its item's text.
  const char* items[] = {"a", "b", "c", "x", "y"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(items[i]);
    const auto* text = ui.widgets().find(items[i], Role::Label);
    ASSERT_NE(text, nullptr);
    EXPECT_FLOAT_EQ(markers[i]->rect.GetCenter().y, text->rect.Min.y + 21 * 0.5f);
  }
}

TEST(MarkdownRender, CodeBlockWrapsInsideItsFrame) {
  Harness ui({.display = ImVec2(320, 600)});
  Rendered r;
  ui.frame(drawer("```\nlet a_very_long_line = something_quite_long(with, many, arguments, here);\n```", r));
  const auto* frame = ui.widgets().find("code-block");
  ASSERT_NE(frame, nullptr);
  EXPECT_FLOAT_EQ(frame->rect.GetWidth(), 320 - 48);
  EXPECT_GT(frame->rect.GetHeight(), 16 + 13 * 2);  // more than one row of text
  EXPECT_TRUE(ui.has_fill(frame->rect, Palette::LIGHT.inset));
}

TEST(MarkdownRender, RuleIsAHairlineWithSpaceAround) {
  Harness ui;
  Rendered r;
  ui.frame(drawer("a\n\n---\n\nb", r));
  const auto* rule = ui.widgets().find("rule");
  const auto* a = ui.widgets().find("a", Role::Label);
  ASSERT_TRUE(rule && a);
  EXPECT_FLOAT_EQ(rule->rect.GetHeight(), 1);
  // After the paragraph: its 4 px, the item spacing of 4, then the rule's own 4.
  EXPECT_FLOAT_EQ(rule->rect.Min.y - a->rect.Max.y, 12);
  EXPECT_TRUE(ui.has_fill(rule->rect, Palette::LIGHT.hairline));
}
