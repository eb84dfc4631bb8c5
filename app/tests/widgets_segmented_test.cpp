// The segmented control: widths from labels, the value written on click,
// the tint shown from the next frame, corners and dividers.
#include <gtest/gtest.h>

#include "app/testing/gui_harness.h"
#include "app/theme/text_layout.h"
#include "app/widgets/segmented.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;
using widgets::Role;

namespace {

enum class Choice { System, Light, Dark };
const std::vector<std::pair<Choice, std::string>> kOptions{
    {Choice::System, "Follow system"}, {Choice::Light, "Light"}, {Choice::Dark, "Dark"}};

}  // namespace

TEST(Segmented, SegmentWidthsAndHeight) {
  Harness ui;
  Choice value = Choice::System;
  ui.frame([&] { theme::segmented(value, kOptions); });
  float x = 24;
  for (const auto& [v, label] : kOptions) {
    const auto* seg = ui.widgets().find(label, Role::RadioButton);
    ASSERT_NE(seg, nullptr);
    EXPECT_FLOAT_EQ(seg->rect.Min.x, x);
    EXPECT_FLOAT_EQ(seg->rect.GetWidth(), theme::text_width(label, {13, theme::Family::Medium}) + 24) << label;
    EXPECT_FLOAT_EQ(seg->rect.GetHeight(), 28);
    EXPECT_EQ(seg->selected, v == value);
    x = seg->rect.Max.x;
  }
  EXPECT_LT(x, 1280 - 24);  // does not stretch to the available width
}

TEST(Segmented, ClickWritesValueAndTintFollowsNextFrame) {
  Harness ui;
  const Palette& p = Palette::LIGHT;
  Choice value = Choice::System;
  std::vector<Choice> after_call;
  auto draw = [&] {
    theme::segmented(value, kOptions);
    after_call.push_back(value);
  };
  ui.frame(draw);
  const ImRect dark = ui.rect_of("Dark");
  ui.move_mouse(dark.GetCenter());
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(dark, p.hover));
  ui.mouse_down();
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(dark, p.pressed));
  ui.mouse_up();
  after_call.clear();
  ui.frame(draw);
  EXPECT_EQ(after_call.at(0), Choice::Dark);       // changed when the call returns
  EXPECT_FALSE(ui.has_fill(dark, p.accent_soft));  // still drawn as before
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(dark, p.accent_soft));
  EXPECT_TRUE(ui.has_fill(dark, p.accent));

  // Clicking the current segment changes nothing.
  Choice before = value;
  ui.click("Dark", draw);
  EXPECT_EQ(value, before);
}

namespace {

// Whether the tint has a vertex at a corner of the segment shrunk by 1 px:
// a square corner has one, a rounded corner does not.
std::vector<bool> square_corners(const Harness& ui, const ImRect& seg) {
  const ImVec2 corners[4] = {{seg.Min.x + 1, seg.Min.y + 1},
                             {seg.Max.x - 1, seg.Min.y + 1},
                             {seg.Max.x - 1, seg.Max.y - 1},
                             {seg.Min.x + 1, seg.Max.y - 1}};
  std::vector<bool> out;
  for (const ImVec2& c : corners)
    out.push_back(ui.has_fill(ImRect(c.x - 0.6f, c.y - 0.6f, c.x + 0.6f, c.y + 0.6f), Palette::LIGHT.accent_soft));
  return out;
}

}  // namespace

TEST(Segmented, OuterCornersRoundedAndDividersBetween) {
  Harness ui;
  int value = 1;
  const std::vector<std::pair<int, std::string>> one{{1, "Only"}};
  ui.frame([&] { theme::segmented(value, one); });
  EXPECT_EQ(square_corners(ui, ui.rect_of("Only")), (std::vector<bool>{false, false, false, false}));

  Choice c = Choice::System;
  ui.frame([&] { theme::segmented(c, kOptions); });
  EXPECT_EQ(square_corners(ui, ui.rect_of("Follow system")), (std::vector<bool>{false, true, true, false}));
  c = Choice::Light;
  ui.frame([&] { theme::segmented(c, kOptions); });
  EXPECT_EQ(square_corners(ui, ui.rect_of("Light")), (std::vector<bool>{true, true, true, true}));
  c = Choice::Dark;
  ui.frame([&] { theme::segmented(c, kOptions); });
  EXPECT_EQ(square_corners(ui, ui.rect_of("Dark")), (std::vector<bool>{true, false, false, true}));
  for (const char* label : {"Light", "Dark"}) {
    const ImRect s = ui.rect_of(label);
    EXPECT_TRUE(ui.has_fill(ImRect(s.Min.x, s.Min.y + 1, s.Min.x + 1, s.Max.y - 1), Palette::LIGHT.border)) << label;
  }
}
