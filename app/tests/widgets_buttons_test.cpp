// The action button: its size from label, padding and minimum width, and
// the fill and label colours of every kind in every state, read back from
// what the frame drew.
#include <gtest/gtest.h>

#include "app/testing/gui_harness.h"
#include "app/theme/text_layout.h"
#include "app/widgets/buttons.h"

using namespace brindlemark;
using theme::AppButton;
using theme::ButtonKind;
using Harness = brindlemark::testing::GuiHarness;

namespace {

// Fills the button's fields in their declared order. Those not named here, such as `enabled`, keep
// their defaults.
AppButton button(std::string label, float min_width, bool small, bool dot, ButtonKind kind = ButtonKind::Secondary) {
  return AppButton{std::move(label), min_width, small, dot, kind};
}

}  // namespace

// The width is label plus dot plus padding, raised to the minimum width if that is larger. The
// height depends on `small` alone.
TEST(AppButton, SizeFollowsLabelPaddingDotAndMinimumWidth) {
  Harness ui;
  struct Case {
    const char* label;
    float min_width;
    bool small, dot;
  };
  const Case cases[] = {
      {"Record", 0, false, false}, {"Record", 0, true, false},
      {"Record", 0, false, true},  {"", 0, false, false},
      {"", 0, true, true},         {"", 120, false, false},
      {"", 10, false, true},       {"A much longer label than that", 60, false, false},
  };
  for (const auto& c : cases) {
    // The text must be measured in the size and family the button draws with, 13 px for small and
    // 14 px otherwise, or the expected width would be off.
    const float text_w = theme::text_width(c.label, {c.small ? 13.0f : 14.0f, theme::Family::Medium});
    const float padding = c.small ? 20 : 28;
    // An empty small button with a dot is 0 + 16 + 20 = 36 px wide. An empty normal one needs only
    // 28 px, so a minimum of 120 wins, while with a dot its 44 px beat a minimum of 10.
    const float expected_w = std::max(text_w + (c.dot ? 16 : 0) + padding, c.min_width);
    ImRect r;
    // The rectangle comes from the call's own response, because some of the labels are empty.
    ui.frame([&] { r = theme::app_button(button(c.label, c.min_width, c.small, c.dot)).rect; });
    SCOPED_TRACE(c.label);
    EXPECT_FLOAT_EQ(r.GetWidth(), expected_w);
    EXPECT_FLOAT_EQ(r.GetHeight(), c.small ? 28 : 32);
  }
}

TEST(AppButton, FillAndLabelColoursByKindAndState) {
  for (bool dark : {false, true}) {
    const Palette& p = theme::palette(dark);
    struct Case {
      ButtonKind kind;
      ImU32 rest, hovered, pressed;
    };
    // A resting colour of 0 stands for no fill at all, as for Quiet. Danger has no separate
    // pressed colour and reuses its hover one.
    const Case cases[] = {
        {ButtonKind::Primary, p.accent, p.accent_hover, p.accent_pressed},
        {ButtonKind::Secondary, p.surface, p.hover, p.pressed},
        {ButtonKind::Quiet, 0, p.hover, p.pressed},
        {ButtonKind::Danger, p.danger, p.danger_hover, p.danger_hover},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "dark " << dark << " kind " << int(c.kind));
      // A new harness for each kind starts with the pointer off the button, so the resting state
      // is seen first.
      Harness ui({.dark = dark});
      auto draw = [&] { theme::app_button(button("Go", 100, false, false, c.kind)); };
      ui.frame(draw);
      ImRect r = ui.rect_of("Go");
      ASSERT_GT(r.GetWidth(), 0);
      // With no resting colour to look for, the check is that the hover fill is absent until the
      // pointer arrives.
      if (c.rest)
        EXPECT_TRUE(ui.has_fill(r, c.rest));
      else
        EXPECT_FALSE(ui.has_fill(r, p.hover));
      ASSERT_TRUE(ui.hover("Go", draw));
      ui.frame(draw);
      EXPECT_TRUE(ui.has_fill(r, c.hovered));
      ui.mouse_down();
      ui.frame(draw);
      EXPECT_TRUE(ui.has_fill(r, c.pressed));
      ui.mouse_up();
      ui.frame(draw);
    }
  }
}

// has_fill looks at whatever was drawn inside the rectangle, so it finds the label's colour as
// well as the fill. The colours are written out here, so a change to the palette shows up in this
// test.
TEST(AppButton, PrimaryLabelIsOnAccentInBothThemes) {
  for (bool dark : {false, true}) {
    Harness ui({.dark = dark});
    ui.frame([] { theme::app_button(button("Start", 0, false, false, ButtonKind::Primary)); });
    const ImRect r = ui.rect_of("Start");
    EXPECT_TRUE(ui.has_fill(r, dark ? theme::rgb(0x0B1F17) : theme::rgb(0xFFFFFF)));
    EXPECT_TRUE(ui.has_fill(r, dark ? theme::rgb(0x6CCBA3) : theme::rgb(0x1E6B50)));
  }
}

TEST(AppButton, QuietButtonPressedThenLeftKeepsPressedFillAndMutedLabel) {
  Harness ui;
  const Palette& p = Palette::LIGHT;
  auto draw = [] { theme::app_button(button("Later", 0, false, false, ButtonKind::Quiet)); };
  ui.frame(draw);
  ASSERT_TRUE(ui.hover("Later", draw));
  const ImRect r = ui.rect_of("Later");
  EXPECT_TRUE(ui.has_fill(r, p.text));  // label in `text` while hovered
  ui.mouse_down();
  ui.frame(draw);
  // The button is still held while the pointer leaves it. The fill follows the press and the label
  // follows the hover, so the two part ways here.
  ui.move_mouse(ImVec2(r.Max.x + 300, r.Max.y + 300));
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(r, p.pressed));
  EXPECT_TRUE(ui.has_fill(r, p.text_muted));
  EXPECT_FALSE(ui.has_fill(r, p.text));
  // Releasing outside ends the press, and the pressed fill goes with it.
  ui.mouse_up();
  ui.frame(draw);
  EXPECT_FALSE(ui.has_fill(r, p.pressed));
}

TEST(AppButton, ClickIsReportedOnceAndNotInsideADisabledArea) {
  Harness ui;
  int clicks = 0;
  bool disabled = false;
  auto draw = [&] {
    // Begin and End must pair up within one frame, so `disabled` changes only between draws.
    if (disabled) ImGui::BeginDisabled();
    if (theme::app_button(button("Save", 0, false, false, ButtonKind::Primary)).clicked) ++clicks;
    if (disabled) ImGui::EndDisabled();
  };
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Save", draw));
  // One more frame would reveal a click that is reported twice.
  ui.frame(draw);
  EXPECT_EQ(clicks, 1);
  disabled = true;
  ui.frame(draw);
  // The click finds the button and returns true, yet the count stays at 1 because the disabled
  // area swallows it.
  ASSERT_TRUE(ui.click("Save", draw));
  EXPECT_EQ(clicks, 1);
  // Drawn at 40 % opacity: the accent fill's alpha is 0.4 of 255.
  const ImU32 dimmed = (Palette::LIGHT.accent & ~IM_COL32_A_MASK) | (ImU32(102) << IM_COL32_A_SHIFT);
  EXPECT_TRUE(ui.has_fill(ui.rect_of("Save"), dimmed));
}

TEST(AppButton, KeyboardFocusDrawsAnAccentRingOutside) {
  Harness ui;
  auto draw = [] {
    theme::app_button(button("One", 0, false, false));
    theme::app_button(button("Two", 0, false, false));
  };
  ui.frame(draw);
  const ImRect one = ui.rect_of("One");
  // The buttons here are Secondary, whose fill is not the accent, so an accent vertex beyond the
  // left or top edge comes from a focus ring. The 1.5 px limit lies just inside the ring's inner
  // edge at 2 px.
  auto ring_around = [&](const ImRect& r) {
    // The ring lies 2 to 4 px outside the button.
    for (const auto& v : ui.vertices())
      if (v.col == Palette::LIGHT.accent && (v.pos.x < r.Min.x - 1.5f || v.pos.y < r.Min.y - 1.5f)) return true;
    return false;
  };
  EXPECT_FALSE(ring_around(one));
  ui.press_key(ImGuiKey_DownArrow, draw);
  ui.frame(draw);
  // The arrow key may focus either button first, so a ring around one of them is enough.
  const bool any = ring_around(ui.rect_of("One")) || ring_around(ui.rect_of("Two"));
  EXPECT_TRUE(any);
}
