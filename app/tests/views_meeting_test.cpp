// The meeting views: the date texts, the list's filter and menus, the body's
// arrangement, edits reaching the store, the transcript pane and the
// toolbar, each drawn in whole frames of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/views/meeting_body.h"
#include "app/views/meeting_header.h"
#include "app/views/meeting_list.h"
#include "app/views/meeting_tabs.h"
#include "app/views/silence_banner.h"
#include "app/views/transcript.h"

namespace brindlemark {
namespace {

using namespace std::chrono;
using testing::FakeViewport;
using widgets::Role;

// 3 March 2026 09:05 at the given offset, as a UTC instant.
UtcTime at_local(int hour, int minute, int32_t offset, int day = 3) {
  // The parameter day hides the chrono type of that name, so the type is written out in full.
  const sys_days d = year_month_day(year(2026), month(3), std::chrono::day(unsigned(day)));
  // Local time minus the offset gives UTC: 09:05 at 3600 is 08:05 UTC, and a negative offset moves
  // the instant later.
  return UtcTime(duration_cast<microseconds>(d.time_since_epoch() + hours(hour) + minutes(minute) - seconds(offset)));
}

// Starts at 09:05 local time and by default ends at 09:47, which is the 42 minutes the texts
// expect. Passing nullopt leaves the end unset, as in a meeting still running.
Meeting meeting_at(int32_t offset, std::optional<std::pair<int, int>> end = std::pair(9, 47)) {
  Meeting m = new_meeting("Weekly sync");
  m.utc_offset = offset;
  m.started_at = at_local(9, 5, offset);
  if (end) m.ended_at = at_local(end->first, end->second, offset);
  return m;
}

TEST(MeetingTexts, WhenAndMetaLine) {
  // Taken from the PC the test runs on, so the out-of-range check below holds in whatever time
  // zone that is.
  const int32_t local = init_local_offset().total_seconds();
  const Meeting plus_one = meeting_at(3600);
  EXPECT_EQ(views::meeting_when(plus_one), "Tuesday 3 March 2026 · 09:05–09:47 UTC+1 · 42 min");
  EXPECT_EQ(views::meeting_meta_line(plus_one, false), "3 Mar · 09:05 · 42 min");
  // While a recording is being transcribed, the notice replaces the date, time and length
  // altogether.
  EXPECT_EQ(views::meeting_meta_line(plus_one, true), "Transcribing a recording…");
  EXPECT_EQ(views::meeting_when(meeting_at(0)), "Tuesday 3 March 2026 · 09:05–09:47 UTC · 42 min");
  // 19800 seconds is five and a half hours. Minutes appear in the offset when it is not a whole
  // number of hours.
  EXPECT_EQ(views::meeting_when(meeting_at(5 * 3600 + 1800)), "Tuesday 3 March 2026 · 09:05–09:47 UTC+5:30 · 42 min");
  // Hours and minutes come from the size of the offset, with the sign put in front. Rounding -3.5
  // hours down would wrongly give -4.
  EXPECT_EQ(views::meeting_when(meeting_at(-(3 * 3600 + 1800))),
            "Tuesday 3 March 2026 · 09:05–09:47 UTC-3:30 · 42 min");
  EXPECT_EQ(views::meeting_when(meeting_at(-5 * 3600)), "Tuesday 3 March 2026 · 09:05–09:47 UTC-5 · 42 min");
  // Still running: no end and no length.
  const Meeting open = meeting_at(3600, std::nullopt);
  EXPECT_EQ(views::meeting_when(open), "Tuesday 3 March 2026 · 09:05 UTC+1");
  EXPECT_EQ(views::meeting_meta_line(open, false), "3 Mar · 09:05");
  // Past midnight: the start's date and only the end's time.
  Meeting late = meeting_at(0);
  // Twenty minutes before midnight and fifteen after it make the 35 expected.
  late.started_at = at_local(23, 40, 0);
  late.ended_at = at_local(0, 15, 0, 4);
  EXPECT_EQ(views::meeting_when(late), "Tuesday 3 March 2026 · 23:40–00:15 UTC · 35 min");
  // An offset out of range is shown in the PC's own.
  Meeting odd = meeting_at(0);
  // 93600 seconds is 26 hours, more than any real offset.
  odd.utc_offset = 93600;
  // Built for its offset alone. Its start and end are then replaced with those of the odd meeting,
  // so both texts describe the same instants. A meeting with no offset at all must read the same
  // way.
  Meeting as_local = meeting_at(local);
  as_local.started_at = odd.started_at;
  as_local.ended_at = odd.ended_at;
  EXPECT_EQ(views::meeting_when(odd), views::meeting_when(as_local));
  odd.utc_offset.reset();
  EXPECT_EQ(views::meeting_when(odd), views::meeting_when(as_local));
}

// Runs a whole App against a fake viewport. Tests change the App's state directly, let the harness
// draw frames through the frame callback, then read either the widgets recorded in the last frame
// or what reached the store.
class MeetingPage : public testing::AppHome {
 protected:
  void SetUp() override {
    app = App::make(AppOptions{std::nullopt, true}, env());
    // Clears the setup state so that frames show the meeting pages.
    app->setup.reset();
  }
  // Saves the meeting and also puts a copy in the App's own list, since the views read the list
  // and stored() reads the database. It returns the id because pointers into the list may not
  // survive the next add.
  Uuid add(std::string title, std::string notes = "", bool archived = false) {
    Meeting m = new_meeting(std::move(title));
    m.shorthand = std::move(notes);
    m.archived = archived;
    EXPECT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.push_back(m);
    return m.id;
  }
  // Puts an active recording in place directly, without starting any capture. With file set, it
  // counts as the transcription of a recorded file, which the list describes differently from a
  // live meeting.
  void record(const Uuid& id, bool file = false) {
    RecordingMode mode;
    if (file) mode.file = RecordingMode::File{60000, "call.m4a", 1000, std::nullopt, std::nullopt, {}};
    app->recording.emplace(ActiveRecording{
        sessions.open(), std::move(mode), app->now(), std::nullopt, std::nullopt, {}, id, 0, AudioSources::Both});
  }
  // Reads the database again on each call, so it shows what was saved and not what the App holds
  // in memory. Gives nullopt when no meeting has the id.
  std::optional<Meeting> stored(const Uuid& id) {
    auto list = app->store->list_meetings();
    for (const Meeting& m : *list)
      if (m.id == id) return m;
    return std::nullopt;
  }
  void draw() { app->frame_update(vp); }
  std::vector<std::string> row_titles() const {
    std::vector<std::string> out;
    // Meeting rows are told from other list items by place: below 300 and within the left 248
    // units. If the side column moves or widens, these bounds have to follow, or rows silently
    // drop out of the result.
    for (const auto* r : ui.widgets().all(Role::ListItem))
      if (r->rect.Min.y > 300 && r->rect.Max.x <= 248) out.push_back(r->label);
    return out;
  }
  // Declared before app so that it is destroyed after it: a recording held by the App uses a
  // session opened here.
  testing::OpenSessions sessions;
  std::unique_ptr<App> app;
  FakeViewport vp;
  testing::GuiHarness ui;
  // The harness takes this callback with each click, key or text, so that it can draw the frames
  // in which the input is handled.
  std::function<void()> frame = [this] { draw(); };
};

TEST_F(MeetingPage, ListFollowsTheViewAndTheSearch) {
  const Uuid plan = add("Quarterly plan");
  add("Standup", "budget talk");
  const Uuid hidden = add("Retro");
  // Changed in the App's list and not saved, so the "launch" case passes only if the search reads
  // the meetings in memory.
  app->find_meeting(hidden)->enhanced = "The launch date moved";
  // Archived, so no case below may list it, whatever the query.
  add("Old review", "", true);
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  };
  // Pasted in decomposed form (e + combining acute, u + combining diaeresis).
  add("Cafe\u0301 Zu\u0308rich", "STRASSE 5");
  const std::string cafe = "Cafe\u0301 Zu\u0308rich";
  // A query of spaces filters nothing, and spaces around a word are dropped. Accents still count:
  // "cafe z" finds nothing, because the title has an accent between the e and the space.
  const Case cases[] = {{"   ", {"Quarterly plan", "Standup", "Retro", cafe}},
                        {"PLAN", {"Quarterly plan"}},
                        {" launch ", {"Retro"}},
                        {"BUDGET", {"Standup"}},
                        {"nothing like it", {}},
                        // Typed composed, in either case: found in the decomposed title.
                        {"caf\u00e9", {cafe}},
                        {"Z\u00dcRICH", {cafe}},
                        {"e\u0301 z", {cafe}},
                        // Case folding: "ß" is "ss".
                        {"stra\u00dfe", {cafe}},
                        // A query never spans two texts of a meeting.
                        {"rich strasse", {}},
                        {"cafe z", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    app->meeting_search = c.query;
    ui.frames(2, frame);
    EXPECT_EQ(row_titles(), c.rows);
  }
  // The last case matched nothing, so its empty list is still on screen here.
  EXPECT_NE(ui.find("No meetings match that search."), nullptr);
  // A meeting's text changed while the query stays is searched as it is now.
  app->find_meeting(hidden)->enhanced = "The launch is on hold";
  app->meeting_search = "on hold";
  ui.frames(2, frame);
  EXPECT_EQ(row_titles(), std::vector<std::string>{"Retro"});
  // The query stays "on hold" while the text under it changes. A result remembered by query alone
  // would still list Retro.
  app->find_meeting(hidden)->enhanced = "The launch is off";
  ui.frames(2, frame);
  EXPECT_EQ(row_titles(), std::vector<std::string>{});
  app->meeting_search.clear();

  // Switching to the archived view and back.
  ui.frame(frame);
  // The button's label carries the number of archived meetings, so the expected text depends on
  // how many were added as archived above.
  ASSERT_TRUE(ui.click("Archived 1", frame));
  ui.frame(frame);
  EXPECT_EQ(row_titles(), std::vector<std::string>{"Old review"});
  EXPECT_NE(ui.find("Archived meetings"), nullptr);
  ASSERT_TRUE(ui.click("Back", frame));
  ui.frame(frame);
  EXPECT_EQ(row_titles().size(), 4u);

  // Every meeting archived: the current view says where they went.
  for (Meeting& m : app->meetings) m.archived = true;
  ui.frames(2, frame);
  EXPECT_NE(ui.find("Every meeting is archived. Archived above shows them."), nullptr);
  // All five meetings added above are archived now: the four current ones and the old review.
  EXPECT_NE(ui.find("Archived 5"), nullptr);
  (void)plan;
}

TEST_F(MeetingPage, AnEmptyListWhileADamagedFileIsReadSaysSoInFull) {
  app->meetings.clear();
  app->damage.reading = true;
  ui.frames(2, frame);
  EXPECT_NE(ui.find("The database is damaged. What it still holds is being read; your meetings appear here once it "
                    "is."),
            nullptr);
  // While the file is being read, an empty list does not mean there are no meetings, so the
  // ordinary text must not appear.
  EXPECT_EQ(ui.find("No meetings yet. Recordings appear here."), nullptr);
  app->damage.reading = false;
  ui.frames(2, frame);
  EXPECT_NE(ui.find("No meetings yet. Recordings appear here."), nullptr);
}

TEST_F(MeetingPage, RowMenuOffersArchiveAndDeleteOnlyWithoutARecording) {
  const Uuid idle = add("Idle");
  const Uuid busy = add("Busy");
  // Opens the row's menu, collects its labels and closes it with Escape, so the next call does not
  // find this menu still open. The frame drawn first brings in any recording started or ended
  // since the last call.
  auto entries = [&](const Uuid& id) {
    ui.frame(frame);
    const std::string title = app->find_meeting(id)->title;
    const auto* row = ui.widgets().find(title, Role::ListItem);
    EXPECT_NE(row, nullptr);
    // The pointer rests on the row for a frame before the click, which is aimed by position at the
    // menu button 20 units in from the row's right edge.
    ui.move_mouse(row->rect.GetCenter());
    ui.frame(frame);
    ui.click_at(ImVec2(row->rect.Max.x - 20, row->rect.GetCenter().y), frame);
    ui.frame(frame);
    std::vector<std::string> out;
    for (const auto* r : ui.widgets().all(Role::MenuItem)) out.push_back(r->label);
    ui.press_key(ImGuiKey_Escape, frame);
    return out;
  };
  const std::vector<std::string> full{"Open", "Export as Markdown…", "Export as Word (DOCX)…", "Archive", "Delete…"};
  const std::vector<std::string> exports{"Open", "Export as Markdown…", "Export as Word (DOCX)…"};
  EXPECT_EQ(entries(idle), full);
  record(busy, /*file=*/true);
  // Archive and Delete are left out of this menu altogether, whereas the toolbar's More menu keeps
  // them and disables them.
  EXPECT_EQ(entries(busy), exports);
  EXPECT_NE(ui.find("Transcribing a recording…"), nullptr);
  app->recording.reset();
  record(busy);
  EXPECT_EQ(entries(busy), exports);
  // The other meeting is still recording, so the restriction applies to the meeting being recorded
  // and not to the whole list.
  EXPECT_EQ(entries(idle), full);
}

TEST_F(MeetingPage, BodyLayoutRectangles) {
  struct Case {
    float w, h;
    bool summary;
    NotesLayout layout;
    ImRect notes;
    std::optional<ImRect> sum;
  };
  // The panes are 16 apart. Side by side, each gets half of the rest: (816 - 16) / 2 = 400. At 336
  // that is exactly the least width of 160, and at 300 it would be 142, so the panes are stacked.
  // Stacked notes keep at least 160 in height even on a page 100 high, where the summary gets no
  // height at 176 instead of a negative one.
  const Case cases[] = {
      {600, 300, false, NotesLayout::Stacked, ImRect(0, 0, 600, 300), std::nullopt},
      {600, 500, true, NotesLayout::Stacked, ImRect(0, 0, 600, 240), ImRect(0, 256, 600, 500)},
      {600, 300, true, NotesLayout::Stacked, ImRect(0, 0, 600, 160), ImRect(0, 176, 600, 300)},
      {600, 100, true, NotesLayout::Stacked, ImRect(0, 0, 600, 160), ImRect(0, 176, 600, 176)},
      {816, 300, true, NotesLayout::SideBySide, ImRect(0, 0, 400, 300), ImRect(416, 0, 816, 300)},
      {336, 300, true, NotesLayout::SideBySide, ImRect(0, 0, 160, 300), ImRect(176, 0, 336, 300)},
      // Too narrow for two columns of their least width: stacked.
      {300, 300, true, NotesLayout::SideBySide, ImRect(0, 0, 300, 160), ImRect(0, 176, 300, 300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.w, c.h, c.summary, int(c.layout))));
    const views::BodyLayout l = views::body_layout(c.w, c.h, c.summary, c.layout);
    // Compared exactly, as the expected edges are whole numbers.
    auto same = [](const ImRect& a, const ImRect& b) {
      return a.Min.x == b.Min.x && a.Min.y == b.Min.y && a.Max.x == b.Max.x && a.Max.y == b.Max.y;
    };
    EXPECT_TRUE(same(l.notes, c.notes));
    // Stops the test on a mismatch, because the summary rectangle is dereferenced next.
    ASSERT_EQ(l.summary.has_value(), c.sum.has_value());
    if (c.sum) {
      EXPECT_TRUE(same(*l.summary, *c.sum));
    }
  }
  Meeting m = new_meeting("x");
  const std::string blank = " \n ", streamed = "So far";
  // The order is the summary, then the enhanced text, then what has been streamed so far. Streamed
  // text of blanks counts as none, so the pane does not open on whitespace.
  EXPECT_EQ(views::summary_shown_text(m, &blank), std::nullopt);
  EXPECT_EQ(views::summary_shown_text(m, &streamed), "So far");
  m.enhanced = "Enhanced";
  EXPECT_EQ(views::summary_shown_text(m, &streamed), "Enhanced");
  m.summary = "Summary";
  EXPECT_EQ(views::summary_shown_text(m, &streamed), "Summary");

  // Only the notes without a summary, even stacked; the summary pane while live.
  const Uuid id = add("Solo");
  app->selected_meeting = id;
  app->config.notes_layout = NotesLayout::Stacked;
  ui.frames(2, frame);
  EXPECT_NE(ui.find("Your notes"), nullptr);
  EXPECT_EQ(ui.find("Summary"), nullptr);
  EXPECT_EQ(ui.find("Notes above the summary"), nullptr);
  // A live recording brings up the summary pane, and with it the layout button, before there is
  // any summary text.
  record(id);
  ui.frames(2, frame);
  EXPECT_NE(ui.find("Summary"), nullptr);
  EXPECT_NE(ui.find("Notes above the summary"), nullptr);
  EXPECT_GT(ui.rect_of("Summary").Min.y, ui.rect_of("Your notes").Max.y);
}

TEST_F(MeetingPage, TypedTitleIsSavedEachFrameAndNeverLandsInAnotherMeeting) {
  const Uuid a = add("");
  const Uuid b = add("Other", "keep me");
  // Ties a transcript source to the meeting through its "meeting:" origin. Renaming the meeting
  // has to rename this source as well.
  ASSERT_TRUE(
      app->store->add_source(SourceKind::Transcript, "", "meeting:" + a.to_string(), std::string("t"), {}).ok());
  app->selected_meeting = a;
  ui.frame(frame);
  // An empty title field is found by its placeholder, and the role picks the text field among
  // widgets with that label.
  ui.click_at(ui.widgets().find("Untitled meeting", Role::TextField)->rect.GetCenter(), frame);
  const std::string typed = "Plan!";
  // Types one character at a time and checks the store after each: "P", "Pl", "Pla" and so on. A
  // save that waited for the field to lose focus would fail at the first letter.
  for (size_t i = 0; i < typed.size(); ++i) {
    ui.type_text(typed.substr(i, 1), frame);
    const std::string want = typed.substr(0, i + 1);
    EXPECT_EQ(stored(a)->title, want);
    EXPECT_EQ(app->store->list_sources()->front().title, want);
  }
  // The selection moves while the field is still being edited.
  app->selected_meeting = b;
  // These keys must reach neither meeting. If the field kept its edit across the change of
  // selection, the first meeting's text would overwrite the second one's title.
  ui.type_text("xy", frame);
  EXPECT_EQ(stored(a)->title, "Plan!");
  EXPECT_EQ(stored(b)->title, "Other");
  EXPECT_EQ(app->find_meeting(b)->title, "Other");
  // Notes edits are saved as they are typed too.
  ui.frame(frame);
  // The click is expected to leave the cursor after the short text, so the typed mark lands at the
  // end.
  ui.click_at(ui.widgets().find("Your notes", Role::TextField)->rect.GetCenter(), frame);
  ui.type_text("!", frame);
  EXPECT_EQ(stored(b)->shorthand, "keep me!");
  EXPECT_EQ(stored(a)->shorthand, "");
}

TEST_F(MeetingPage, KindMenuStoresTheChoiceAndAsksForASummaryOnlyOnAChange) {
  const Uuid id = add("Interview with Sam", "strong on sql");
  app->find_meeting(id)->kind = MeetingKind::Interview;
  app->selected_meeting = id;
  ui.frame(frame);
  ASSERT_NE(ui.find("Interview"), nullptr);
  EXPECT_EQ(ui.find("Interview")->tooltip, "Kind of meeting: it picks the summary's sections");
  ASSERT_TRUE(ui.click("Interview", frame));
  ui.frame(frame);
  // The menu entry and the button that opens it have the same label, so the role is needed to tell
  // them apart.
  const auto* current = ui.widgets().find("Interview", Role::MenuItem);
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->selected);
  // The menu is at least 240 wide, and an entry fills it apart from the padding on both sides.
  // With a padding of 24, that leaves 192.
  EXPECT_GE(current->rect.GetWidth(), 240 - 2 * ImGui::GetStyle().WindowPadding.x);
  // The kind already chosen: nothing saved, nothing asked.
  ASSERT_TRUE(ui.click("Interview", frame));
  // Choosing the current kind again must not queue a job that rewrites the summary.
  EXPECT_FALSE(app->is_pending(JobKey::summary(id)));
  ui.frame(frame);
  ASSERT_TRUE(ui.click("Interview", frame));
  ui.frame(frame);
  EXPECT_EQ(ui.widgets().find("Customer call", Role::MenuItem)->tooltip,
            "The customer's needs, concerns, pricing and terms, and next steps");
  ASSERT_TRUE(ui.click("Customer call", frame));
  EXPECT_EQ(stored(id)->kind, MeetingKind::CustomerCall);
  EXPECT_EQ(meeting_kind_key(stored(id)->kind), "customer_call");
  // The jobs are not run in this test, so the request made by the click is still pending here.
  EXPECT_TRUE(app->is_pending(JobKey::summary(id)));
  ui.frame(frame);
  // The choice closes the menu, and the button now shows the new kind.
  EXPECT_EQ(ui.widgets().find("Customer call", Role::MenuItem), nullptr);
  EXPECT_NE(ui.widgets().find("Customer call", Role::Button), nullptr);
}

TEST_F(MeetingPage, ToolbarStatesAndTheMoreMenu) {
  struct Case {
    bool transcript;
    const char* notes;
    bool pending;
    const char* label;
    bool enabled;
    const char* hover;
  };
  // A transcript or notes with more than whitespace enable the button. A summary being written
  // overrides both: the label changes and the button is disabled even though there is material.
  const Case cases[] = {
      {false, "", false, "Update summary", false, "Record or type some notes first"},
      {false, " \n\t ", false, "Update summary", false, "Record or type some notes first"},
      {false, "x", false, "Update summary", true, "Rewrite the summary from the transcript and your notes (Ctrl+E)"},
      {true, "", false, "Update summary", true, "Rewrite the summary from the transcript and your notes (Ctrl+E)"},
      {true, "x", true, "Updating…", false, "Writing the summary"},
  };
  for (const Case& c : cases) {
    const views::SummaryButtonState s = views::summary_button_state(c.transcript, c.notes, c.pending);
    EXPECT_EQ(s.label, c.label);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.hover, c.hover);
  }

  const Uuid id = add("Sync");
  app->selected_meeting = id;
  app->lines.push_back(TranscriptLine{"so", 0, 500, Speaker::Me, false});  // a partial line only
  ui.frames(2, frame);
  const auto* button = ui.find("Update summary");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->enabled);
  // From left to right: the lengths, the update button, then More.
  EXPECT_LT(ui.rect_of("Concise").Max.x, ui.rect_of("Update summary").Min.x);
  EXPECT_LT(ui.rect_of("Update summary").Max.x, ui.rect_of("More").Min.x);
  app->lines.clear();
  ui.frame(frame);
  // With the line gone and the notes empty there is nothing to summarise, and the tooltip gives
  // the reason.
  EXPECT_FALSE(ui.find("Update summary")->enabled);
  EXPECT_EQ(ui.find("Update summary")->tooltip, "Record or type some notes first");

  // The length: a change is saved; the length already chosen does nothing.
  ASSERT_TRUE(ui.click("Standard", frame));
  EXPECT_EQ(stored(id)->style, SummaryStyle::Standard);
  ASSERT_TRUE(ui.click("Concise", frame));
  EXPECT_EQ(stored(id)->style, SummaryStyle::Concise);

  // Leaves the menu open, unlike the row menu's helper, so that the next click can choose one of
  // the entries just read.
  auto menu = [&] {
    ui.frame(frame);
    EXPECT_TRUE(ui.click("More", frame));
    ui.frame(frame);
    std::vector<std::pair<std::string, bool>> out;
    for (const auto* r : ui.widgets().all(Role::MenuItem)) out.emplace_back(r->label, r->enabled);
    return out;
  };
  using Entries = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(menu(), (Entries{{"Export as Markdown…", true},
                             {"Export as Word (DOCX)…", true},
                             {"Archive meeting", true},
                             {"Delete meeting…", true}}));
  ASSERT_TRUE(ui.click("Delete meeting…", frame));
  // The click just files a request. The meeting stays in the store, as the next check shows.
  EXPECT_EQ(app->delete_meeting_request, id);
  EXPECT_TRUE(stored(id).has_value());
  // Cleared so that a request found after the next click could come from that click alone.
  app->delete_meeting_request.reset();
  record(id);
  EXPECT_EQ(menu(), (Entries{{"Export as Markdown…", true},
                             {"Export as Word (DOCX)…", true},
                             {"Archive meeting", false},
                             {"Delete meeting…", false}}));
  // The click reports success although the entry is disabled: it tells that the entry was found,
  // not that it acted. What counts is that no request follows. The menu may stay open, hence the
  // Escape below.
  ASSERT_TRUE(ui.click("Delete meeting…", frame));
  EXPECT_EQ(app->delete_meeting_request, std::nullopt);

  // The Transcript tab keeps only "More".
  ui.press_key(ImGuiKey_Escape, frame);
  ASSERT_TRUE(ui.click("Transcript", frame));
  ui.frame(frame);
  EXPECT_EQ(ui.find("Update summary"), nullptr);
  EXPECT_EQ(ui.find("Concise"), nullptr);
  EXPECT_NE(ui.find("More"), nullptr);
  EXPECT_NE(ui.find("Listening"), nullptr);
}

// At the smallest window the summary toolbar does not fit beside the tabs:
// it moves to a line of its own instead of covering them.
TEST_F(MeetingPage, NarrowPageKeepsTheToolbarOffTheTabs) {
  const Uuid id = add("Sync", "notes");
  app->selected_meeting = id;
  // The recording makes the layout button appear, which gives the toolbar the most to avoid.
  record(id);
  for (const ImVec2 size : {ImVec2(1280, 800), ImVec2(960, 600)}) {
    // A second harness with its own window size draws the same App. Rectangles have to be read
    // from this one and not from the fixture's.
    testing::GuiHarness narrow(testing::HarnessOptions{size});
    narrow.frames(2, frame);
    const ImRect notes = narrow.rect_of("Notes"), concise = narrow.rect_of("Concise"), more = narrow.rect_of("More");
    const ImRect layout = narrow.rect_of("Notes above the summary");
    EXPECT_FALSE(concise.Overlaps(layout) || concise.Overlaps(notes)) << size.x;
    // Compares two truths: at 960 the toolbar must be below the tabs, and at 1280 it must not be.
    EXPECT_EQ(concise.Min.y > notes.Max.y, size.x < 1000) << size.x;  // a second line only when narrow
    // The side column takes 248 and the margin 32, so nothing may start left of 280. On the right
    // the limit is 32 short of the question field.
    EXPECT_GE(concise.Min.x, 248 + 32) << size.x;                     // inside the page's margins
    EXPECT_LE(more.Max.x, narrow.rect_of("Ask about this meeting or your library").Min.x - 32) << size.x;
  }
}

TEST_F(MeetingPage, DismissHidesOnlyThatKindOfSilence) {
  const Uuid id = add("Call");
  app->selected_meeting = id;
  record(id);
  app->tour.emplace();
  // The tour's override shows the banner without any audio having to fall silent.
  app->tour->forced_warning = SilenceWarning::PcAudioSilent;
  ui.frames(2, frame);
  EXPECT_NE(ui.find("No sound from PC audio"), nullptr);
  EXPECT_LT(ui.rect_of("Audio settings").Max.x, ui.rect_of("Dismiss").Min.x);
  ASSERT_TRUE(ui.click("Dismiss", frame));
  // The dismissal is kept in the recording and names this one kind, so other kinds of silence can
  // still be reported.
  EXPECT_EQ(app->recording->dismissed_warnings, std::set<SilenceWarning>{SilenceWarning::PcAudioSilent});
  ASSERT_TRUE(ui.click("Audio settings", frame));
  EXPECT_EQ(app->page, Page::Settings);
  // Going to the settings leaves the recording running.
  EXPECT_TRUE(app->recording.has_value());
}

// Draws the transcript pane by itself, without an App. Tests edit lines between frames and read
// the result from the harness.
class Transcript : public ::testing::Test {
 protected:
  void draw() {
    // A fixed size, so that wrapping and scrolling do not depend on the window.
    ImGui::BeginChild("card", ImVec2(700, 400));
    views::transcript_pane(lines, views::NoLines::NotTranscribed);
    ImGui::EndChild();
  }
  std::vector<TranscriptLine> lines;
  testing::GuiHarness ui;
  std::function<void()> frame = [this] { draw(); };
};

TEST_F(Transcript, RunsPartialLinesAndCopy) {
  lines = {{"Hello there.", 0, 900, Speaker::Me, true},
           {"Second thought.", 1000, 1900, Speaker::Me, true},
           {"Welcome.", 3599999, 3600500, Speaker::Others, true},
           {"still talking", 3600000, 3600900, Speaker::Me, false}};
  // A run starts at the first line and wherever the speaker changes, so the second line by the
  // same speaker does not start one.
  EXPECT_EQ(views::run_starts(lines), (std::vector<bool>{true, false, true, true}));
  ui.frames(2, frame);
  std::vector<float> speaker_rows;
  for (const auto& r : ui.widgets().records)
    if (r.label == "Me" || r.label == "Others") speaker_rows.push_back(r.rect.GetCenter().y);
  // Three runs give three speaker labels; the line that continues a run has none.
  ASSERT_EQ(speaker_rows.size(), 3u);
  EXPECT_NEAR(speaker_rows[0], ui.rect_of("Hello there.").Min.y + 10, 1);
  EXPECT_NEAR(speaker_rows[1], ui.rect_of("Welcome.").Min.y + 10, 1);
  EXPECT_NEAR(speaker_rows[2], ui.rect_of("still talking").Min.y + 10, 1);
  // 8 more before a new run than within one.
  const float within = ui.rect_of("Second thought.").Min.y - ui.rect_of("Hello there.").Max.y;
  EXPECT_FLOAT_EQ(ui.rect_of("Welcome.").Min.y - ui.rect_of("Second thought.").Max.y, within + 8);
  // Times are cut to whole seconds, not rounded: 3599999 ms is one short of the hour and still
  // reads 59:59, while 3600000 gives 1:00:00.
  EXPECT_NE(ui.find("59:59"), nullptr);
  EXPECT_NE(ui.find("1:00:00"), nullptr);

  const ImRect partial = ui.rect_of("still talking");
  EXPECT_TRUE(ui.has_fill(partial, Palette::LIGHT.text_weak));
  EXPECT_FALSE(ui.has_fill(partial, Palette::LIGHT.text));
  // When a line becomes final its colour changes but it stays where it was, so the text does not
  // jump under the reader.
  lines[3].is_final = true;
  ui.frame(frame);
  EXPECT_EQ(ui.rect_of("still talking").Min.y, partial.Min.y);
  EXPECT_TRUE(ui.has_fill(ui.rect_of("still talking"), Palette::LIGHT.text));

  // Drag from inside the first line to the middle of the third, then Ctrl+C.
  const ImRect first = ui.rect_of("Hello there."), third = ui.rect_of("Welcome.");
  // The drag's ends are measured in the body font, which must be the one the pane draws with. One
  // unit more puts the pointer just past the boundary, so the nearest cursor position is the one
  // wanted.
  const float hello_w = theme::text_width("Hello ", {14, theme::Family::Proportional});
  const float welcome_w = theme::text_width("Welc", {14, theme::Family::Proportional});
  ui.drag(ImVec2(first.Min.x + hello_w + 1, first.Min.y + 8), ImVec2(third.Min.x + welcome_w + 1, third.Min.y + 8),
          frame);
  // The copied text has one row per line, without speakers or times, and is cut inside the first
  // and last lines.
  EXPECT_EQ(views::transcript_selection_text(lines), "there.\nSecond thought.\nWelc");
  // Emptied first, so that text left from earlier cannot make the check pass.
  ImGui::SetClipboardText("");
  ui.press_ctrl_key(ImGuiKey_C, frame);
  EXPECT_STREQ(ImGui::GetClipboardText(), "there.\nSecond thought.\nWelc");
}

TEST_F(Transcript, TenThousandLinesStayAtTheBottomAndCostOnlyTheVisibleRows) {
  // Every third line is by the others, so runs of one and two lines alternate all the way down.
  for (uint64_t i = 0; i < 10000; ++i)
    lines.push_back({"Line number " + std::to_string(i) + " of a long meeting, wrapped when the pane is narrow enough.",
                     i * 4000, i * 4000 + 3000, i % 3 ? Speaker::Me : Speaker::Others, true});
  ui.frames(3, frame);
  // Nothing has scrolled the pane yet, so it opens at the newest line.
  EXPECT_NE(ui.find(lines.back().text), nullptr);
  EXPECT_EQ(ui.find(lines.front().text), nullptr);
  // A drawn letter takes four vertices. All 10000 lines, with about 60 letters each, would need
  // over two million, so the limit fails if rows out of view are drawn.
  EXPECT_LT(ui.vertices().size(), 60000u);
  lines.push_back({"And one more.", 40000000, 40000500, Speaker::Me, false});
  ui.frames(2, frame);
  EXPECT_NE(ui.find("And one more."), nullptr);
  // Scrolled up it stays put while lines keep coming.
  ui.move_mouse(ImVec2(300, 200));
  // A positive wheel value scrolls up, and it reaches the pane because the pointer was moved over
  // it first.
  ImGui::GetIO().MouseWheel = 20;
  ui.frames(2, frame);
  lines.push_back({"Unseen.", 40001000, 40001500, Speaker::Me, false});
  ui.frames(2, frame);
  // The new line is below the visible part, so finding it would mean the pane had jumped back to
  // the bottom.
  EXPECT_EQ(ui.find("Unseen."), nullptr);
}

}  // namespace
}  // namespace brindlemark
