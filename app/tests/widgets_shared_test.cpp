// The shared widgets' geometry and colours: progress fill, meter pill,
// empty-state spacing, choice cards and chips, status dots, the app mark
// and the heading blocks.
#include <gtest/gtest.h>

#include <cmath>

#include "app/testing/gui_harness.h"
#include "app/theme/text_layout.h"
#include "app/widgets/widgets.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;
using widgets::Role;

TEST(ProgressBar, FillWidthFromFraction) {
  // The host is 448 wide with 24 px margins: a 400-px track.
  Harness ui({.display = ImVec2(448, 300)});
  struct Case {
    float fraction;
    float fill;  // 0: track only
  };
  // On the 400-px track 0.001 and 0.01 would give 0.4 and 4 px, and both are raised to 6, the
  // bar's own height. Anything above 1 stops at 400, infinity included, while zero, negative and
  // NaN fractions draw no fill at all.
  const Case cases[] = {{0, 0},      {-0.5f, 0}, {NAN, 0},    {0.001f, 6},    {0.01f, 6},
                        {0.5f, 200}, {1, 400},   {3.5f, 400}, {INFINITY, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    ui.frame([&] { theme::progress_bar(c.fraction, "Downloading", "3 of 5"); });
    const auto* fill = ui.widgets().find("progress-fill");
    if (c.fill == 0) {
      EXPECT_EQ(fill, nullptr);
      // No fill means no record, so the size checks below would have nothing to read.
      continue;
    }
    ASSERT_NE(fill, nullptr);
    EXPECT_FLOAT_EQ(fill->rect.GetWidth(), c.fill);
    EXPECT_FLOAT_EQ(fill->rect.GetHeight(), 6);
    EXPECT_TRUE(ui.has_fill(fill->rect, Palette::LIGHT.accent));
  }
  // The label row is as high as the smallest interactive widget.
  EXPECT_FLOAT_EQ(ui.rect_of("Downloading").GetHeight(), 32);
}

TEST(MeterPill, WidthAndBarHeights) {
  Harness ui;
  const float label_w = theme::text_width("Mic", {12, theme::Family::Medium});
  for (size_t n : {size_t(0), size_t(1), size_t(40)}) {
    std::vector<float> levels(n, 0.25f);
    ui.frame([&] { theme::meter_pill("Mic", levels, true); });
    // The 28 px are 10 before the label, 8 between label and bars, and 10 after the bars. Each
    // level adds 2.5 px, so 40 levels add 100.
    EXPECT_FLOAT_EQ(ui.rect_of("Mic").GetWidth(), 28 + label_w + 2.5f * float(n)) << n;
    EXPECT_FLOAT_EQ(ui.rect_of("Mic").GetHeight(), 32);
  }
  // Bars: level 1 or more is 20 px tall, silence a 1.5-px stub, 0.25 is 10 px.
  std::vector<float> levels{1.0f, 4.0f, 0.0f, -1.0f, 0.25f};
  for (bool active : {true, false}) {
    ui.frame([&] { theme::meter_pill("Mic", levels, active); });
    const ImRect pill = ui.rect_of("Mic");
    const ImU32 bar = active ? Palette::LIGHT.accent : Palette::LIGHT.info;
    std::vector<float> heights(levels.size(), 0);
    // Bar heights are read back from the raw vertices: those in the bar colour are sorted into
    // 2.5-px columns, and twice the greatest distance from the pill's middle line is the height.
    for (const auto& v : ui.vertices()) {
      if (v.col != bar) continue;
      float x = v.pos.x - (pill.Min.x + 10 + label_w + 8);
      // floor and not a plain cast: a vertex just left of the first bar gives -1 and is dropped
      // below, where a cast would round it to 0 and count it in.
      int i = int(std::floor(x / 2.5f));
      if (i >= 0 && i < int(levels.size()))
        heights[size_t(i)] = std::max(heights[size_t(i)], 2 * std::fabs(v.pos.y - pill.GetCenter().y));
    }
    EXPECT_FLOAT_EQ(heights[0], 20);
    // A level of 4 is held to the height of level 1, and -1 further down is drawn as silence.
    EXPECT_FLOAT_EQ(heights[1], 20);
    EXPECT_FLOAT_EQ(heights[2], 1.5f);
    EXPECT_FLOAT_EQ(heights[3], 1.5f);
    // Half the full height for a quarter of the level fits a square-root scale, 0.5 * 20; a linear
    // one would give 5.
    EXPECT_FLOAT_EQ(heights[4], 10);
  }
}

TEST(EmptyState, SpaceAboveTitleFollowsAvailableHeight) {
  struct Case {
    float available;
    float space;
  };
  // The space is 0.28 of the available height but at least 48: 1000 gives 280 and 200 gives 56,
  // while 150 would give 42 and is raised to 48.
  for (const Case& c : {Case{100, 48}, Case{1000, 280}, Case{150, 48}, Case{200, 56}}) {
    // The extra 48 px make up for the padding above and below, so that `available` is what the
    // widget really gets.
    Harness ui({.display = ImVec2(900, c.available + 48), .host_padding = ImVec2(24, 24)});
    // Starts as true so that the check below proves the call returned false, as it must without a
    // button.
    bool clicked = true;
    ui.frame([&] { clicked = theme::empty_state("No meetings yet", "Press Record to start your first meeting."); });
    EXPECT_FALSE(clicked);
    EXPECT_FLOAT_EQ(ui.rect_of("No meetings yet").Min.y - 24, c.space) << c.available;
  }
}

TEST(EmptyState, CentredColumnAndButton) {
  Harness ui({.display = ImVec2(1048, 800)});
  std::optional<theme::AppButton> button = theme::AppButton{"Start", 0, false, false, theme::ButtonKind::Primary};
  bool clicked = false;
  auto draw = [&] { clicked |= theme::empty_state("Nothing here", "Some body text that is short.", button); };
  ui.frame(draw);
  const ImRect title = ui.rect_of("Nothing here");
  const ImRect body = ui.rect_of("Some body text that is short.");
  const ImRect start = ui.rect_of("Start");
  EXPECT_NEAR(title.GetCenter().x, 524, 0.5f);
  // The body's recorded width is that of the whole column, not of its short text.
  EXPECT_FLOAT_EQ(body.GetWidth(), 420);  // the column
  EXPECT_NEAR(body.GetCenter().x, 524, 0.5f);
  EXPECT_NEAR(start.GetCenter().x, 524, 0.5f);
  EXPECT_FLOAT_EQ(body.Min.y - title.Max.y, 12);  // 4 + item spacing
  EXPECT_FLOAT_EQ(start.Min.y - body.Max.y, 24);  // 16 + item spacing
  ASSERT_TRUE(ui.click("Start", draw));
  EXPECT_TRUE(clicked);
}

TEST(ChoiceCard, HeightChipToneAndSelection) {
  Harness ui;
  const Palette& p = Palette::LIGHT;
  bool selected = false;
  std::string description;
  std::optional<std::string_view> chip = "Recommended";
  auto draw = [&] {
    // The card only reports the click and the caller keeps the selection. It is set after the card
    // was drawn, so the selected look needs one more frame.
    if (theme::choice_card(selected, "Whisper small", description, chip).clicked) selected = true;
  };
  ui.frame(draw);
  EXPECT_FLOAT_EQ(ui.rect_of("Whisper small").GetHeight(), 60);  // never below 60
  EXPECT_TRUE(ui.has_fill(ui.rect_of("Whisper small"), p.info_soft));
  EXPECT_FALSE(ui.has_fill(ui.rect_of("Whisper small"), p.accent_soft));
  chip = "Included";
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(ui.rect_of("Whisper small"), p.accent_soft));

  // The 400 letters without a break and the words after them cannot fit on one row, so the card
  // has to grow past its minimum.
  description = std::string(400, 'x') + " a long description that wraps over several rows of text";
  ui.frame(draw);
  EXPECT_GT(ui.rect_of("Whisper small").GetHeight(), 60);

  // The "Included" chip has the same soft accent fill as a selected card. With the chip gone, that
  // colour can only come from the selection.
  chip.reset();
  ASSERT_TRUE(ui.click("Whisper small", draw));
  EXPECT_TRUE(selected);
  ui.frame(draw);
  const auto* card = ui.widgets().find("Whisper small", Role::RadioButton);
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->selected);
  EXPECT_TRUE(ui.has_fill(card->rect, p.accent_soft));
}

TEST(Chip, SizeAndColoursByTone) {
  Harness ui;
  const Palette& p = Palette::LIGHT;
  for (auto [tone_case, fill] : {std::pair{theme::Tone::Neutral, p.inset}, std::pair{theme::Tone::Info, p.info_soft},
                                 std::pair{theme::Tone::Success, p.accent_soft}}) {
    const theme::Tone tone = tone_case;  // clang 14 cannot capture a structured binding in a lambda
    ui.frame([&] { theme::chip("Local", tone); });
    const ImRect r = ui.rect_of("Local");
    // 12 px wider than its text, measured in the same 12-px medium font.
    EXPECT_FLOAT_EQ(r.GetWidth(), theme::text_width("Local", {12, theme::Family::Medium}) + 12);
    EXPECT_FLOAT_EQ(r.GetHeight(), 20);
    EXPECT_TRUE(ui.has_fill(r, fill));
  }
}

TEST(StatusDot, SevenBySevenInTheToneColour) {
  Harness ui;
  ImRect r;
  ui.frame([&] { r = theme::status_dot(theme::DotTone::Warning).rect; });
  EXPECT_FLOAT_EQ(r.GetWidth(), 7);
  EXPECT_FLOAT_EQ(r.GetHeight(), 7);
  EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.warning));
}

TEST(AppMark, CornerRadiiAreCutToWholePixels) {
  // The radius is 0.22 of the size, cut and not rounded: 8.8 becomes 8, not 9. The bars use 0.04,
  // so 1.6 becomes 1.
  EXPECT_FLOAT_EQ(theme::app_mark_corner_radius(40), 8);  // 8.8
  EXPECT_FLOAT_EQ(theme::app_mark_bar_radius(40), 1);     // 1.6
  // 0.22 * 2000 would be 440; the radius is capped at 255.
  EXPECT_FLOAT_EQ(theme::app_mark_corner_radius(2000), 255);
  Harness ui;
  ImRect r;
  ui.frame([&] { r = theme::app_mark(40).rect; });
  EXPECT_FLOAT_EQ(r.GetWidth(), 40);
  EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.accent));
  EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.on_accent));
}

TEST(Headings, SubtitleSpacing) {
  Harness ui;
  ImVec2 after;
  ui.frame([&] {
    theme::page_title("Library", std::string_view("Documents you can ask about"));
    // Read inside the frame, right after the heading, where the cursor stands at the place of the
    // next item, with the item spacing already added.
    after = ImGui::GetCursorScreenPos();
  });
  const ImRect title = ui.rect_of("Library");
  const ImRect sub = ui.rect_of("Documents you can ask about");
  EXPECT_FLOAT_EQ(sub.Min.y - title.Max.y, 4);   // 8 of item spacing less 4
  EXPECT_FLOAT_EQ(after.y - sub.Max.y, 8 + 16);  // item spacing and 16
  EXPECT_TRUE(ui.has_fill(sub, Palette::LIGHT.text_muted));
  ui.frame([&] {
    theme::section_heading("Models", std::string_view("On this PC"));
    after = ImGui::GetCursorScreenPos();
  });
  EXPECT_FLOAT_EQ(ui.rect_of("On this PC").Min.y - ui.rect_of("Models").Max.y, 4);
  // In all 16 px, item spacing included, against 24 below a page title.
  EXPECT_FLOAT_EQ(after.y - ui.rect_of("On this PC").Max.y, 16);
  EXPECT_TRUE(ui.has_fill(ui.rect_of("On this PC"), Palette::LIGHT.text_weak));
}

TEST(TextField, EditsTheBorrowedText) {
  Harness ui;
  std::string text;
  bool changed = false;
  auto draw = [&] { changed |= theme::text_field(text, "Search meetings").add(); };
  ui.frame(draw);
  const auto* field = ui.widgets().find("Search meetings", Role::TextField);
  ASSERT_NE(field, nullptr);
  EXPECT_FLOAT_EQ(field->rect.GetWidth(), 280);
  EXPECT_TRUE(ui.has_fill(field->rect, Palette::LIGHT.text_weak));  // the hint
  // The click gives the field the keyboard focus; without it the characters below would go
  // nowhere.
  ui.click("Search meetings", draw);
  // ImGui only queues the characters here; the field takes them in during the next frame.
  ImGui::GetIO().AddInputCharactersUTF8("plan");
  ui.frame(draw);
  EXPECT_EQ(text, "plan");
  EXPECT_TRUE(changed);
}
