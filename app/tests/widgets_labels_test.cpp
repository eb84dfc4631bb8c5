// Time, day and duration labels, and the row menu's entries and results.
#include <gtest/gtest.h>

#include "app/testing/gui_harness.h"
#include "app/widgets/list_row.h"
#include "app/widgets/row_menu.h"
#include "app/widgets/time_labels.h"

using namespace brindlemark;
using namespace std::chrono;
using Harness = brindlemark::testing::GuiHarness;
using views::Timestamp;

namespace {

// Builds an instant from a UTC date and time, with a written offset of zero. Tests that need
// another offset set it afterwards or pass one to the label function.
Timestamp utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  sys_days date = year_month_day(year(y), month(m), std::chrono::day(d));
  return Timestamp{time_point_cast<microseconds>(date + hours(hh) + minutes(mm) + seconds(ss)), seconds(0)};
}

// The same instant in whole seconds, the form in which day_label takes the current time.
sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm) { return floor<seconds>(utc(y, m, d, hh, mm).instant); }

}  // namespace

TEST(TimeLabels, TimeOfDay) {
  EXPECT_EQ(views::time_label(utc(2026, 3, 1, 7, 5), seconds(0)), "07:05");
  EXPECT_EQ(views::time_label(utc(2026, 3, 1, 0, 0), seconds(0)), "00:00");
  // 23:30 plus two hours passes midnight and wraps to 01:30. The next case goes the other way:
  // 00:15 less 5 h 30 min is 18:45 of the day before.
  EXPECT_EQ(views::time_label(utc(2026, 3, 1, 23, 30), hours(2)), "01:30");
  EXPECT_EQ(views::time_label(utc(2026, 3, 1, 0, 15), -hours(5) - minutes(30)), "18:45");
  // A timestamp written in another offset is the same instant.
  Timestamp other = utc(2026, 3, 1, 12, 0);
  // Changes only how the timestamp was written, not its instant, so the label still counts from
  // 12:00 UTC.
  other.offset = hours(9);
  EXPECT_EQ(views::time_label(other, hours(1)), "13:00");
}

TEST(TimeLabels, DayLabels) {
  struct Case {
    Timestamp ts;
    seconds offset;
    sys_seconds now;
    const char* label;
  };
  // Days are compared by local date, not by elapsed hours. 1 March 23:30 UTC at +2 h is 2 March
  // locally, so it turns from "Today" to "Yesterday" to "2 Mar" as now moves on. A date in the
  // future or a year back shows day and month without the year. For 03:00 UTC at -5 h the event
  // falls on 31 December: at 12:00 UTC it is already 1 January locally, but at 04:00 it is still
  // 23:00 on the 31st.
  const Case cases[] = {
      {utc(2026, 3, 1, 23, 30), hours(2), at(2026, 3, 2, 10, 0), "Today 01:30"},
      {utc(2026, 3, 1, 23, 30), hours(2), at(2026, 3, 3, 10, 0), "Yesterday 01:30"},
      {utc(2026, 3, 1, 23, 30), hours(2), at(2026, 3, 4, 10, 0), "2 Mar 01:30"},
      {utc(2025, 12, 31, 18, 0), seconds(0), at(2026, 1, 1, 9, 0), "Yesterday 18:00"},
      {utc(2025, 12, 30, 18, 0), seconds(0), at(2026, 1, 1, 9, 0), "30 Dec 18:00"},
      {utc(2026, 2, 28, 8, 0), seconds(0), at(2026, 3, 1, 9, 0), "Yesterday 08:00"},
      {utc(2026, 3, 5, 8, 0), seconds(0), at(2026, 3, 1, 9, 0), "5 Mar 08:00"},
      {utc(2025, 6, 9, 14, 30), seconds(0), at(2026, 6, 9, 9, 0), "9 Jun 14:30"},
      {utc(2026, 3, 3, 9, 5), seconds(0), at(2026, 3, 3, 23, 59), "Today 09:05"},
      // West of UTC the local date falls back across the year's end.
      {utc(2026, 1, 1, 3, 0), -hours(5), at(2026, 1, 1, 12, 0), "Yesterday 22:00"},
      {utc(2026, 1, 1, 3, 0), -hours(5), at(2026, 1, 1, 4, 0), "Today 22:00"},
      // Before 1970 the day still starts at local midnight.
      {utc(1969, 12, 31, 23, 30), hours(1), at(1970, 1, 1, 12, 0), "Today 00:30"},
      {utc(1969, 12, 31, 22, 59), hours(1), at(1970, 1, 1, 12, 0), "Yesterday 23:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(views::day_label(c.ts, c.offset, c.now), c.label);
}

TEST(TimeLabels, OffsetIsFoundOncePerRun) {
  // The offset is set up before its first use, and later calls must return that same value.
  views::init_local_offset();
  const seconds first = views::local_offset();
  EXPECT_EQ(views::local_offset(), first);
  // Every timestamp, whatever its date, uses that one offset.
  Timestamp winter = utc(2026, 1, 15, 12, 0), summer = utc(2026, 7, 15, 12, 0);
  // Without an offset argument the label falls back on the stored one. Winter and summer are both
  // tried because a lookup by date could give them different offsets.
  EXPECT_EQ(views::time_label(winter), views::time_label(winter, first));
  EXPECT_EQ(views::time_label(summer), views::time_label(summer, first));
}

TEST(TimeLabels, Durations) {
  struct Case {
    int64_t seconds_long;
    const char* label;
  };
  // Rounds to the nearest minute, with a half going up and at least one minute shown. 89 s is 1
  // min and 90 s is 2; 3570 s is 59.5 min, which becomes 60 and so "1 h 0 min". Hours are not
  // folded into days, and an end before the start also gives "1 min".
  const Case cases[] = {{0, "1 min"},        {89, "1 min"},        {90, "2 min"},         {3569, "59 min"},
                        {3570, "1 h 0 min"}, {5400, "1 h 30 min"}, {86400, "24 h 0 min"}, {-600, "1 min"}};
  const Timestamp start = utc(2026, 3, 1, 9, 0);
  for (const auto& c : cases) {
    Timestamp end = start;
    end.instant += seconds(c.seconds_long);
    EXPECT_EQ(views::duration_label(start, end), std::optional<std::string>(c.label)) << c.seconds_long;
  }
  // The fraction of a second is cut off towards zero.
  Timestamp end = start;
  // 3569.999 s is cut to 3569 s and stays at 59 min. Rounding it to 3570 s first would tip it over
  // to "1 h 0 min".
  end.instant += milliseconds(3569999);
  EXPECT_EQ(views::duration_label(start, end), std::optional<std::string>("59 min"));
  EXPECT_EQ(views::duration_label(start, std::nullopt), std::nullopt);

  // A local type with just these two fields shows that the one-argument form takes anything that
  // has them. A missing end, as in a meeting still running, gives no label.
  struct Meeting {
    Timestamp started_at;
    std::optional<Timestamp> ended_at;
  };
  EXPECT_EQ(views::duration_label(Meeting{start, std::nullopt}), std::nullopt);
}

namespace {

// Draws one list row with its menu, as a page would, and keeps what the menu returned. The three
// flags are passed on to row_context_menu unchanged.
struct MenuHost {
  MenuHost(bool a = false, bool o = true, bool m = true) : archived(a), offer(o), meeting(m) {}
  bool archived, offer, meeting;
  RowAction action;
  // Gathers every action over all frames, so a test can tell one report from several. `action`
  // holds the last frame's result alone.
  std::vector<RowAction> actions;
  theme::ListRowResponse row;
  bool open_now = false;
  void draw() {
    row = theme::list_row(ImGui::GetID("row"), false, "Standup", "Today", false);
    // The popup is opened after the row is drawn, because its ID comes from the row's response.
    // The flag is cleared at once, so a menu closed by a click is not opened again.
    if (open_now) {
      ImGui::OpenPopupEx(row.menu.id);
      open_now = false;
    }
    // Reset in each frame, or a frame with the menu closed would report the former action again.
    action = {};
    if (theme::begin_row_menu(row.menu)) {
      action = views::row_context_menu(archived, offer, meeting);
      ImGui::EndPopup();
    }
    if (action.kind != RowAction::None) actions.push_back(action);
  }
};

std::vector<std::string> menu_items(const Harness& ui) {
  std::vector<std::string> out;
  for (const auto* r : ui.widgets().all(widgets::Role::MenuItem)) out.push_back(r->label);
  return out;
}

}  // namespace

TEST(RowMenu, EntriesByItemKind) {
  struct Case {
    bool archived, offer, meeting;
    std::vector<std::string> items;
  };
  // `archived` swaps "Archive" for "Restore from archive", `offer` set to false drops both that
  // entry and "Delete…", and `meeting` set to false drops the two exports. "Open" is in every list
  // here.
  const Case cases[] = {
      {false, true, true, {"Open", "Export as Markdown…", "Export as Word (DOCX)…", "Archive", "Delete…"}},
      {true, true, true, {"Open", "Export as Markdown…", "Export as Word (DOCX)…", "Restore from archive", "Delete…"}},
      {false, false, true, {"Open", "Export as Markdown…", "Export as Word (DOCX)…"}},
      {false, true, false, {"Open", "Archive", "Delete…"}},
      {true, true, false, {"Open", "Restore from archive", "Delete…"}},
  };
  for (const auto& c : cases) {
    Harness ui;
    MenuHost host(c.archived, c.offer, c.meeting);
    auto draw = [&] { host.draw(); };
    host.open_now = true;
    // The popup needs more than one frame to open and take its size, so several are drawn before
    // it is read.
    ui.frames(3, draw);
    EXPECT_EQ(menu_items(ui), c.items);
    // The last entry of the stack is the row menu just opened; back() relies on that popup being
    // open. A modal on top would give null and end the test.
    ImGuiWindow* popup = ImGui::GetTopMostPopupModal() ? nullptr : GImGui->OpenPopupStack.back().Window;
    ASSERT_NE(popup, nullptr);
    EXPECT_GE(popup->Size.x, 200);
  }
}

TEST(RowMenu, ClickReportsTheActionAndClosesTheMenu) {
  struct Case {
    bool archived;
    const char* item;
    RowAction action;
  };
  // The second value depends on the kind: for Export 0 is Markdown and 1 is Word, and for
  // ToggleArchive it is the state to set, 1 to archive and 0 to restore.
  const Case cases[] = {
      {false, "Open", {RowAction::Open, 0}},
      {false, "Export as Markdown…", {RowAction::Export, 0}},
      {false, "Export as Word (DOCX)…", {RowAction::Export, 1}},
      {false, "Archive", {RowAction::ToggleArchive, 1}},
      {true, "Restore from archive", {RowAction::ToggleArchive, 0}},
      {false, "Delete…", {RowAction::Delete, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    Harness ui;
    MenuHost host(c.archived, true, true);
    auto draw = [&] { host.draw(); };
    host.open_now = true;
    ui.frames(3, draw);
    ASSERT_TRUE(ui.click(c.item, draw));
    // Exactly one action over all the frames the click took. ASSERT keeps the next line from
    // reading an empty list.
    ASSERT_EQ(host.actions.size(), 1u);
    EXPECT_EQ(host.actions[0], c.action);
    // One more frame is drawn so that the records no longer hold the menu's entries from the frame
    // of the click.
    ui.frame(draw);
    EXPECT_FALSE(ImGui::IsPopupOpen(host.row.menu.id, 0));
    EXPECT_TRUE(menu_items(ui).empty());
  }
}

TEST(RowMenu, DeleteEntryIsDrawnInDanger) {
  Harness ui;
  MenuHost host;
  auto draw = [&] { host.draw(); };
  host.open_now = true;
  ui.frames(3, draw);
  // The entry's danger colour is found in what was drawn inside its rectangle. "Open" is checked
  // for the normal text colour too, so the danger colour can't have spread to the whole menu.
  EXPECT_TRUE(ui.has_fill(ui.rect_of("Delete…"), Palette::LIGHT.danger));
  EXPECT_FALSE(ui.has_fill(ui.rect_of("Open"), Palette::LIGHT.danger));
  EXPECT_TRUE(ui.has_fill(ui.rect_of("Open"), Palette::LIGHT.text));
  EXPECT_GE(ui.rect_of("Open").GetHeight(), 28);
}
