// The pieces the pages share: disabled buttons with their hover texts, the
// repaint a widget asks for, measured widths placed from the right, typing
// in the harness, registered combo boxes, and long text that must draw
// without overflowing the toolkit's draw lists.
#include <gtest/gtest.h>

#include <string>

#include "app/markdown/markdown.h"
#include "app/testing/gui_harness.h"
#include "app/theme/style.h"
#include "app/widgets/buttons.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/widgets.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;
using widgets::Role;

// A disabled button still has a record, a tooltip and a hover, and only its click is withheld. The
// same draw function then runs enabled, to show that nothing else stood in the way.
TEST(DisabledButton, TakesNoClickAndStillExplainsItself) {
  Harness ui;
  int clicks = 0;
  bool enabled = false;
  auto draw = [&] {
    theme::AppButton b{"Apply"};
    b.enabled = enabled;
    if (theme::app_button(b).clicked) ++clicks;
    // The tooltip belongs to the item drawn just before it, so this call must directly follow the
    // button.
    theme::item_tooltip("Change a model setting first");
  };
  ui.frame(draw);
  const auto* rec = ui.find("Apply");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->enabled);
  EXPECT_EQ(rec->tooltip, "Change a model setting first");
  ASSERT_TRUE(ui.click("Apply", draw));
  EXPECT_EQ(clicks, 0);

  // A pointer at rest: the widget asks for the repaint that shows the text.
  ui.move_mouse(ImVec2(0, 0));
  // A frame with the pointer elsewhere ends the hover left by the click, so the tooltip's delay
  // starts afresh.
  ui.frame(draw);
  ui.hover("Apply", draw);
  EXPECT_FALSE(ui.tooltip_shown());
  // The request must come no later than the delay. With a resting pointer no input would cause
  // another frame, and the text would never appear.
  EXPECT_LE(ui.repaint_requested(), theme::Metrics::kTooltipDelay);
  ui.wait(theme::Metrics::kTooltipDelay + 0.1f, draw);
  EXPECT_TRUE(ui.tooltip_shown());

  enabled = true;
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Apply")->enabled);
  ASSERT_TRUE(ui.click("Apply", draw));
  EXPECT_EQ(clicks, 1);
}

TEST(Spinner, AsksForTheNextFrameItself) {
  Harness ui;
  ui.frame([] {});
  // Infinity means that nobody asked for a repaint; the empty frame sets this baseline before the
  // spinner is drawn.
  EXPECT_TRUE(std::isinf(ui.repaint_requested()));
  ui.frame([] { theme::spinner(14, theme::current_palette().text_weak); });
  EXPECT_LT(ui.repaint_requested(), 0.1);
  EXPECT_FLOAT_EQ(ui.rect_of("spinner").GetWidth(), 14);
}

TEST(RightToLeft, MeasuredItemsEndAtTheRightEdgeInOrder) {
  Harness ui({.display = ImVec2(800, 200)});
  // A plain, a small and a dotted button, so that widths and heights differ within the row.
  const std::vector<theme::AppButton> buttons{{"Close"}, {"Transcribe a file…", 0, true}, {"Start", 0, false, true}};
  ImRect row;
  ui.frame([&] {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    row = ImRect(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + 52));
    theme::RightToLeft rtl(row);
    for (const auto& b : buttons) {
      // The width must be known before drawing: place() puts the item so that its right edge meets
      // the free edge, and space() then moves that edge 12 px further left.
      rtl.place(theme::app_button_width(b), b.small ? 28 : 32);
      theme::app_button(b);
      rtl.space(12);
    }
    // Brings the cursor back to the row's left edge just under it, which the "below" label proves.
    rtl.finish();
    theme::label(theme::item_title("below"));
  });
  // Walks the buttons in drawing order, from the right edge inwards, repeating the placement by
  // hand.
  float right = row.Max.x;
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.label);
    const ImRect r = ui.rect_of(b.label);
    EXPECT_FLOAT_EQ(r.Max.x, right);
    EXPECT_FLOAT_EQ(r.GetWidth(), theme::app_button_width(b));
    EXPECT_NEAR(r.GetCenter().y, row.GetCenter().y, 0.5f);
    right = r.Min.x - 12;
  }
  EXPECT_FLOAT_EQ(ui.rect_of("below").Min.y, row.Max.y);
  EXPECT_FLOAT_EQ(ui.rect_of("below").Min.x, row.Min.x);
}

TEST(Harness, TypesIntoTheFocusedFieldOneCharacterPerFrame) {
  Harness ui;
  std::string text;
  int changes = 0;
  auto draw = [&] {
    if (theme::text_field(text, "Title").add()) ++changes;
  };
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Title", draw));
  ui.type_text("Plan·", draw);
  EXPECT_EQ(text, "Plan·");
  // Five characters make five changes although "·" takes two bytes in UTF-8, so the typing goes by
  // character and not by byte.
  EXPECT_EQ(changes, 5);
}

TEST(Harness, CombosAreRegisteredUnderTheirShownValue) {
  Harness ui;
  int choice = 0;
  const char* names[] = {"Mic + PC audio", "Mic only"};
  auto draw = [&] {
    // The "##" name serves only as an ID. EndCombo may be called only when begin_combo returned
    // true.
    if (theme::begin_combo("##sources", names[choice], 150)) {
      for (int i = 0; i < 2; ++i)
        if (theme::choice_entry(names[i], i == choice, "hover")) choice = i;
      ImGui::EndCombo();
    }
  };
  ui.frame(draw);
  const auto* combo = ui.widgets().find("Mic + PC audio", Role::ComboBox);
  ASSERT_NE(combo, nullptr);
  EXPECT_FLOAT_EQ(combo->rect.GetWidth(), 150);
  ASSERT_TRUE(ui.click("Mic + PC audio", draw));
  ui.frame(draw);  // the popup takes its size in its first frame
  ASSERT_TRUE(ui.click("Mic only", draw));
  EXPECT_EQ(choice, 1);
  ui.frame(draw);
  EXPECT_NE(ui.widgets().find("Mic only", Role::ComboBox), nullptr);
}

TEST(LongText, HundredThousandCharactersDrawScrollAndStayCheap) {
  Harness ui({.display = ImVec2(900, 700)});
  std::string text;
  while (text.size() < 100000) text += "A long summary sentence that goes on and on, with **bold** words. ";
  // Ten thousand short lines, against the single unbroken paragraph above: one stresses the line
  // count, the other the wrapping.
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }();
  // The cast gives both pointers the same type, since only `lines` is const and the list needs one
  // type.
  for (const std::string* t : {static_cast<const std::string*>(&text), &lines}) {
    float scroll_max = 0;
    auto draw = [&] {
      ImGui::BeginChild("scroll", ImVec2(0, 0));
      markdown::render(*t);
      // Read before EndChild, while the scrolling child is still the current window.
      scroll_max = ImGui::GetScrollMaxY();
      ImGui::EndChild();
    };
    // The toolkit works out the scroll range from the content size of the frame before, so the
    // first frame only measures.
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_GT(scroll_max, 10000);
    // Only what is on screen is painted.
    EXPECT_LT(ui.vertices().size(), 60000u);
    ui.move_mouse(ImVec2(450, 350));
    // A large negative wheel step scrolls far down. One frame takes it in and the next is drawn at
    // the new position, where the vertex count must stay within what 16-bit indices can reach.
    ImGui::GetIO().MouseWheel = -2000;
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_LT(ui.vertices().size(), 60000u);
  }
}
