// List rows: the text limit and its ellipsis, the menu button's visibility
// and colours, the recording marker and the selected look.
#include <gtest/gtest.h>

#include "app/testing/gui_harness.h"
#include "app/widgets/list_row.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;
using widgets::Role;

namespace {

// The tests count on this being too wide for both a 200-px galley and the text space of a 300-px
// row; a shorter string would fail the checks for an ellipsis.
const char* kLong = "Quarterly planning with the design team and everyone from sales and support";

// Holds what the row is drawn from together with its latest response. Tests change the fields
// between frames, and the next draw() picks the change up.
struct Row {
  bool selected = false;
  bool recording = false;
  std::string title = kLong;
  std::string meta = "Today 09:05 · 45 min";
  theme::ListRowResponse last;
  int menu_clicks = 0;
  void draw() {
    last = theme::list_row(ImGui::GetID("meeting-row"), selected, title, meta, recording);
    // ImGui wants EndPopup only when the matching begin returned true, so it stays inside this
    // branch.
    if (theme::begin_row_menu(last.menu)) {
      ImGui::TextUnformatted("menu");
      ImGui::EndPopup();
    }
    // `last` is overwritten by each draw, so the count is what keeps a click from an earlier
    // frame.
    if (last.menu.clicked) ++menu_clicks;
  }
};

// The title as drawn is the label recorded at the row's text position.
std::string drawn_title(const Harness& ui) {
  const auto* row = ui.widgets().all(Role::ListItem).at(0);
  // The lookup goes by place because the caller cannot know where the text was cut. The offsets,
  // 12 across and 8 down, are compared exactly, so moving the title in the row means changing them
  // here.
  for (const auto& r : ui.widgets().records)
    if (r.role == Role::Label && r.rect.Min.x == row->rect.Min.x + 12 && r.rect.Min.y == row->rect.Min.y + 8)
      return r.label;
  return {};
}

}  // namespace

TEST(ElidedGalley, OneRowCutWithEllipsis) {
  Harness ui;
  ui.frame([] {});
  const theme::FontSpec f{14, theme::Family::Medium};
  struct Case {
    const char* text;
    float width;
    bool elided;
  };
  // A line break does not start a second row, and a word with no place to break is cut inside the
  // word.
  for (const Case& c : {Case{"short", 200, false}, Case{kLong, 200, true}, Case{"two\nlines", 200, false},
                        Case{"unbrokenwordthatistoolongforthespace", 60, true}}) {
    theme::Galley g = theme::elided_galley(c.text, f, 0, c.width);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(g.rows.size(), 1u);
    EXPECT_EQ(g.elided, c.elided);
    EXPECT_LE(g.size.x, c.width);
    if (c.elided) {
      // The ellipsis is one character but three bytes in UTF-8, hence the last three bytes.
      EXPECT_EQ(g.visible_text().substr(g.visible_text().size() - 3), "\u2026");
    }
  }
  EXPECT_EQ(theme::elided_galley("two\nlines", f, 0, 200).visible_text(), "two lines");
}

TEST(ListRow, TitleIsCutEarlierWhileTheMenuButtonShows) {
  Harness ui({.display = ImVec2(348, 400)});  // a 300-px row
  Row row;
  auto draw = [&] { row.draw(); };
  ui.frame(draw);
  const ImRect r = ui.widgets().all(Role::ListItem).at(0)->rect;
  EXPECT_FLOAT_EQ(r.GetWidth(), 300);
  EXPECT_FLOAT_EQ(r.GetHeight(), 52);
  const std::string resting = drawn_title(ui);
  EXPECT_EQ(resting.substr(resting.size() - 3), "\u2026");
  const float resting_w = ui.widgets().find(resting)->rect.GetWidth();
  // The title may use 300 - 24 = 276 px. Being wider than 276 - 28 = 248 shows that the hidden
  // button takes no space from it.
  EXPECT_LE(resting_w, 300 - 24);
  EXPECT_GT(resting_w, 300 - 24 - 28);

  ui.move_mouse(ImVec2(r.Min.x + 50, r.GetCenter().y));
  ui.frame(draw);
  const std::string hovered = drawn_title(ui);
  // Both strings end in the ellipsis, so fewer bytes means that more of the title was cut.
  EXPECT_LT(hovered.size(), resting.size());
  EXPECT_LE(ui.widgets().find(hovered)->rect.GetWidth(), 300 - 24 - 28);
  EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.hover));
  EXPECT_TRUE(ui.has_fill(ui.rect_of("More actions"), Palette::LIGHT.text_muted));  // dots
}

TEST(ListRow, RecordingMarkerReplacesTheMetaLine) {
  Harness ui;
  Row row;
  row.recording = true;
  row.meta = "should not show";
  ui.frame([&] { row.draw(); });
  const ImRect r = ui.widgets().all(Role::ListItem).at(0)->rect;
  ASSERT_NE(ui.find("Recording now"), nullptr);
  EXPECT_EQ(ui.find("should not show"), nullptr);
  EXPECT_FLOAT_EQ(ui.rect_of("Recording now").Min.x, r.Min.x + 24);
  EXPECT_FLOAT_EQ(ui.rect_of("Recording now").Min.y, r.Min.y + 30);
  // The marker is 7 px square, from 12 to 19 px across, which leaves 5 px before the text at 24.
  EXPECT_TRUE(ui.has_fill(ImRect(r.Min.x + 12, r.Min.y + 34, r.Min.x + 19, r.Min.y + 41), Palette::LIGHT.danger));
}

TEST(ListRow, SelectedRowShowsAccentTitleAndItsMenuButton) {
  for (bool dark : {false, true}) {
    const Palette& p = theme::palette(dark);
    Harness ui({.dark = dark});
    Row row;
    row.selected = true;
    row.title = "Standup";
    // The pointer is never moved onto the row, so the dots checked below come from the selection
    // alone.
    ui.frame([&] { row.draw(); });
    const auto* item = ui.widgets().all(Role::ListItem).at(0);
    EXPECT_TRUE(item->selected);
    EXPECT_TRUE(ui.has_fill(item->rect, p.accent_soft));
    EXPECT_TRUE(ui.has_fill(ui.rect_of("Standup"), p.accent));
    EXPECT_TRUE(ui.has_fill(ui.rect_of("More actions"), p.text_muted));
  }
}

TEST(ListRow, OpenMenuKeepsHoverAndPressedFillsAfterThePointerLeaves) {
  Harness ui;
  const Palette& p = Palette::LIGHT;
  Row row;
  row.title = "Standup";
  auto draw = [&] { row.draw(); };
  ui.frame(draw);
  // The button is hidden at rest, but a click on its place reaches it.
  EXPECT_FALSE(ui.has_fill(ui.rect_of("More actions"), p.text_muted));
  ASSERT_TRUE(ui.click("More actions", draw));
  EXPECT_EQ(row.menu_clicks, 1);
  // Far below the row, so hovering can no longer explain the fills that follow.
  ui.move_mouse(ImVec2(600, 700));
  ui.frame(draw);
  const ImRect r = ui.widgets().all(Role::ListItem).at(0)->rect;
  EXPECT_TRUE(ImGui::IsPopupOpen(row.last.menu.id, 0));
  EXPECT_TRUE(ui.has_fill(r, p.hover));
  EXPECT_TRUE(ui.has_fill(ui.rect_of("More actions"), p.pressed));
  EXPECT_TRUE(ui.has_fill(ui.rect_of("More actions"), p.text));
  // A click elsewhere closes it.
  ui.click_at(ImVec2(600, 700), draw);
  EXPECT_FALSE(ImGui::IsPopupOpen(row.last.menu.id, 0));
}

TEST(ListRow, MenuButtonTogglesTheMenu) {
  Harness ui;
  Row row;
  row.title = "Standup";
  auto draw = [&] { row.draw(); };
  ui.frame(draw);
  // The second click is the delicate one: ImGui closes a popup when the mouse goes down outside
  // it, and a button that then simply opened its menu on release would bring it straight back.
  const std::vector<bool> expected{true, false, true};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ui.click("More actions", draw));
    ui.frame(draw);
    EXPECT_EQ(ImGui::IsPopupOpen(row.last.menu.id, 0), expected[i]);
  }
}

TEST(ListRow, ClickOnTheRowOpensIt) {
  Harness ui;
  Row row;
  row.title = "Standup";
  bool opened = false;
  auto draw = [&] {
    row.draw();
    // Gathered with |= because a click may span several frames and the response reports it in one
    // of them.
    opened |= row.last.row.clicked;
  };
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Standup", draw));
  EXPECT_TRUE(opened);
  // A click on the title must not count as one on the menu button in the same row.
  EXPECT_EQ(row.menu_clicks, 0);
}
