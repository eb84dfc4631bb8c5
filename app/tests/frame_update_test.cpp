// The frame update's own steps: shortcuts, dropped files, the rail, the
// page column and the resize zones.
#include <gtest/gtest.h>

#include <fstream>

#include "app/frame_steps.h"
#include "app/hosts/hosts.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

using testing::FakeViewport;

// Each test gets its own App here, built from the environment the base fixture supplies. Two table
// tests also call SetUp inside their loops, so that a row starts from a new App and not from the
// state the row before it left behind.
class Frame : public testing::AppHome {
 protected:
  void SetUp() override {
    app = App::make(AppOptions{std::nullopt, true}, env());
    // First-run setup has to be out of the way: while it is present, shortcuts such as Ctrl+R are
    // ignored.
    app->setup.reset();
  }
  // Leaves the new meeting selected, so a second call moves the selection to the second meeting. A
  // failed save ends this helper only: the calling test runs on, with nothing added to the list
  // and the selection as it was.
  void add_meeting(std::string notes) {
    Meeting m = new_meeting("Standup");
    m.shorthand = std::move(notes);
    ASSERT_TRUE(app->store->save_meeting(m).ok());
    // The list takes a copy, so m.id can still be read on the next line.
    app->meetings.push_back(m);
    app->selected_meeting = m.id;
  }
  std::unique_ptr<App> app;
};

// Passes ready-made presses straight to apply_shortcuts, with no GUI frame, so the table covers
// what a press does and not how it is read from the keyboard.
TEST_F(Frame, ShortcutTable) {
  struct Case {
    const char* name;
    ShortcutPresses keys;
    bool selected;
    std::function<void(App&)> check;
  };
  // Builds a set of presses in which the callback turns on the keys it names and the others keep
  // their defaults.
  auto with = [](auto set) {
    ShortcutPresses p;
    set(p);
    return p;
  };
  // Rows with more than one key down fix the order of precedence: settings comes before ask and
  // notes, and notes before transcript.
  const std::vector<Case> cases = {
      {"Ctrl+R asks for consent first", with([](auto& p) { p.record = true; }), false,
       [](App& a) { EXPECT_TRUE(a.consent_requested); }},
      {"Ctrl+E with nothing selected does nothing", with([](auto& p) { p.summary = true; }), false,
       [](App& a) { EXPECT_TRUE(a.pending.empty()); }},
      {"Ctrl+E summarizes the selected meeting", with([](auto& p) { p.summary = true; }), true,
       [](App& a) { EXPECT_TRUE(a.is_pending(JobKey::summary(*a.selected_meeting))); }},
      {"Ctrl+K opens the meeting page and the ask box", with([](auto& p) { p.ask = true; }), false,
       [](App& a) {
         EXPECT_EQ(a.page, Page::Meeting);
         EXPECT_TRUE(a.focus_ask);
       }},
      {"Ctrl+F focuses the search box and keeps the page", with([](auto& p) { p.search = true; }), false,
       [](App& a) {
         EXPECT_EQ(a.page, Page::Library);
         EXPECT_TRUE(a.focus_search);
       }},
      {"Ctrl+1 beats Ctrl+2", with([](auto& p) { p.notes = p.transcript = true; }), false,
       [](App& a) { EXPECT_EQ(a.meeting_tab, MeetingTab::Notes); }},
      {"Ctrl+2 shows the transcript", with([](auto& p) { p.transcript = true; }), false,
       [](App& a) {
         EXPECT_EQ(a.page, Page::Meeting);
         EXPECT_EQ(a.meeting_tab, MeetingTab::Transcript);
       }},
      {"Ctrl+comma beats Ctrl+K and Ctrl+1", with([](auto& p) { p.settings = p.ask = p.notes = true; }), false,
       [](App& a) { EXPECT_EQ(a.page, Page::Settings); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A known starting page gives the page checks their meaning: Page::Meeting afterwards proves
    // that the shortcut moved there, and Page::Library that it stayed.
    app->page = Page::Library;
    // This has to follow SetUp, because the meeting is saved in the store of the App just made.
    if (c.selected) add_meeting("ship it friday");
    apply_shortcuts(*app, c.keys);
    c.check(*app);
  }
}

TEST_F(Frame, ShortcutsAreTakenFromTheInputAndBlockedBySetup) {
  testing::GuiHarness ui;
  FakeViewport vp;
  // Plays one Ctrl chord over two frames, down and then up, and returns whether widgets drawn
  // after the update could still have seen the key or its character. The second frame matters
  // because ImGui reports a fresh press only for a key that was up before, and R is pressed twice
  // below.
  auto press = [&](int key, char typed) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown[key] = true;
    io.AddInputCharacter(ImWchar(typed));
    // Starts as true so that a frame body that did not run would fail the check instead of passing
    // it.
    bool seen = true;
    std::string field;
    ui.frame([&] {
      app->frame_update(vp);
      // Read inside the frame, after the update: ImGui empties the character queue itself when a
      // frame ends, so a later look would prove nothing.
      seen = ImGui::IsKeyPressed(key) || !ImGui::GetIO().InputQueueCharacters.empty();
    });
    io.KeyCtrl = false;
    io.KeysDown[key] = false;
    ui.frame([&] { app->frame_update(vp); });
    return seen;
  };
  // Nothing selected: Ctrl+E does nothing, and the press reaches no widget.
  EXPECT_FALSE(press('E', 'e'));
  EXPECT_TRUE(app->pending.empty());

  // The same chord is tried with setup present and then without it, so setup alone accounts for
  // the different result.
  app->setup = recommend_setup(16, std::nullopt);
  press('R', 'r');
  EXPECT_FALSE(app->consent_requested);
  app->setup.reset();
  press('R', 'r');
  EXPECT_TRUE(app->consent_requested);
}

TEST_F(Frame, ResizeZonesAndNoneWhenMaximized) {
  const ImVec2 lo(0, 0), hi(1280, 800);
  struct Case {
    ImVec2 p;
    std::optional<ResizeDirection> dir;
  };
  // Read the points as distances from the nearest edges of the 1280 by 800 window. {11, 789} is 11
  // from the left and 800 - 789 = 11 from the bottom, still a corner. {1275, 8} is 5 from the
  // right but 8 from the top, so it counts as the right edge alone.
  const Case cases[] = {
      {{2, 2}, ResizeDirection::NorthWest},
      {{11, 11}, ResizeDirection::NorthWest},
      {{1275, 3}, ResizeDirection::NorthEast},
      {{1275, 8}, ResizeDirection::East},  // that corner is 5 high
      {{5, 795}, ResizeDirection::SouthWest},
      {{11, 789}, ResizeDirection::SouthWest},
      {{1270, 790}, ResizeDirection::SouthEast},
      {{640, 2}, ResizeDirection::North},
      {{640, 797}, ResizeDirection::South},
      {{3, 400}, ResizeDirection::West},
      {{640, 400}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resize_zone(c.p, lo, hi), c.dir) << c.p.x << "," << c.p.y;

  testing::GuiHarness ui;
  FakeViewport vp;
  vp.maximized = true;
  // Two pixels from the left and two from the bottom: a corner when the window is not maximized.
  // The pointer stays here for both presses, so only the maximized flag differs.
  ui.move_mouse(ImVec2(2, 798));
  ui.mouse_down();
  ui.frame([&] { app->frame_update(vp); });
  EXPECT_FALSE(vp.resize);
  // The release needs a frame of its own, or the next mouse_down would continue the old press
  // instead of starting a new one.
  ui.mouse_up();
  ui.frame([&] { app->frame_update(vp); });
  vp.maximized = false;
  ui.mouse_down();
  ui.frame([&] { app->frame_update(vp); });
  EXPECT_EQ(vp.resize, ResizeDirection::SouthWest);
}

// Writes 0.2 s of silence: 3200 mono samples of 16 bits at 16000 Hz, 6400 bytes after a 44-byte
// header. Numbers go out in the machine's own byte order, which must be little-endian to match the
// WAV format. The stream closes on return, so the caller gets the path of a complete file.
fs::path write_wav(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t samples = 3200;
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header plus 6400 of
  // samples gives 6436.
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second, which must agree with the fields around it: 16000 samples of 2 bytes on one
  // channel.
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) u16(0);
  return p;
}

TEST_F(Frame, DropTable) {
  const fs::path dir = home_.path();
  // The upper-case extension is deliberate: the first row expects b.WAV to be recognised as a
  // recording too.
  const fs::path a = write_wav(dir / "a.wav"), b = write_wav(dir / "b.WAV");
  // A bare header is enough, because this test counts the library job but does not run it.
  std::ofstream(dir / "plan.pdf") << "%PDF-1.4";
  std::ofstream(dir / "notes.xyz") << "?";
  // The dot makes the name look as if it had an extension; the folder row expects it to be added
  // as a folder all the same.
  fs::create_directories(dir / "Reports.v2");
  struct Case {
    const char* name;
    std::vector<std::string> dropped;
    bool transcribing;
    uint64_t library_jobs;
    Status status;
  };
  const Case cases[] = {
      {"two recordings",
       {a.string(), b.string()},
       true,
       0,
       {"Recordings are transcribed one at a time; drop the next one when this is done.", StatusKind::Warning}},
      {"a recording and a PDF",
       {a.string(), (dir / "plan.pdf").string()},
       true,
       1,
       {"Adding " + (dir / "plan.pdf").string() + " to the library…", StatusKind::Info}},
      {"a folder",
       {(dir / "Reports.v2").string()},
       false,
       1,
       {"Adding " + (dir / "Reports.v2").string() + " to the library…", StatusKind::Info}},
      {"an unknown file",
       {(dir / "notes.xyz").string()},
       false,
       0,
       {"notes.xyz isn't a recording or a document Brindlemark can read.", StatusKind::Warning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the App but leaves the files written above in place, and every row depends on them.
    SetUp();
    handle_dropped_files(*app, c.dropped);
    EXPECT_EQ(app->recording.has_value(), c.transcribing);
    if (c.transcribing) {
      ASSERT_TRUE(app->recording->mode.file);
      // Of two recordings dropped together, the first is the one transcribed.
      EXPECT_EQ(app->recording->mode.file->file_name, "a.wav");
    }
    EXPECT_EQ(app->jobs_in_flight, c.library_jobs);
    EXPECT_EQ(app->status, c.status);
  }
}

TEST_F(Frame, LibraryAdditionsShareOneWorkerAndMergeRepeats) {
  std::vector<fs::path> seen;
  // Stands in for reading the documents: it notes the order in which paths are prepared and
  // reports success with nothing in them.
  app->prepare_library_path = [&](const fs::path& p, Embedder&) -> Result<PreparedDocuments, std::string> {
    seen.push_back(p);
    return PreparedDocuments{};
  };
  // Counting from here keeps any job started earlier out of the totals.
  const size_t before = jobs.started;
  for (const char* p : {"/docs/a.md", "/docs/b.md", "/docs/a.md", "/docs/a.md"})
    app->start_library_add(app->models.search, p);
  EXPECT_EQ(jobs.started - before, 1u);  // one worker thread
  // Counts distinct documents, not requests or threads: four requests for two paths give 2.
  EXPECT_EQ(app->jobs_in_flight, 2u);
  jobs.run_all();
  EXPECT_EQ(seen, (std::vector<fs::path>{"/docs/a.md", "/docs/b.md"}));
  // Once the worker has ended, the next addition starts a new one.
  app->start_library_add(app->models.search, "/docs/a.md");
  // The path a.md is accepted again here, so repeats are merged only while the earlier request is
  // still waiting.
  EXPECT_EQ(jobs.started - before, 2u);
  int added = 0;
  while (auto m = app->job_rx.try_recv()) added += std::holds_alternative<JobMsg::SourcesAdded>(m->value);
  // Both messages come from the first worker. The second was started but has not been run, so it
  // has sent none.
  EXPECT_EQ(added, 2);
}

TEST_F(Frame, OpeningAnotherMeetingWhileRecording) {
  add_meeting("");
  const Uuid first = *app->selected_meeting;
  add_meeting("");
  const Uuid second = *app->selected_meeting;
  // The recording belongs to the second meeting, which add_meeting also left selected.
  app->recording.emplace(ActiveRecording{testing::session_with_stop_flag(make_stop_flag()),
                                         RecordingMode{},
                                         MonoTime{},
                                         std::nullopt,
                                         std::nullopt,
                                         {},
                                         second,
                                         0,
                                         AudioSources::Both});
  // A page other than Meeting, so that a refused request can be told from one that went through.
  app->page = Page::Stats;
  open_meeting(*app, first);
  EXPECT_EQ(app->selected_meeting, second);
  EXPECT_EQ(app->page, Page::Stats);
  EXPECT_EQ(app->status, (Status{"Stop recording before you open another meeting.", StatusKind::Warning}));
  open_meeting(*app, second);
  EXPECT_EQ(app->page, Page::Meeting);
}

TEST_F(Frame, RailEntriesChooseThePageAndShowCounts) {
  testing::GuiHarness ui;
  FakeViewport vp;
  auto draw = [&] { app->frame_update(vp); };
  ui.frame(draw);
  ASSERT_TRUE(ui.find("Library"));
  EXPECT_TRUE(ui.find("Notes and chat")->selected);
  // Goes straight into the store, behind the App's back, so the count stays old until something
  // reads it again.
  ASSERT_TRUE(app->store->add_source(SourceKind::File, "Plan", "/plan.md", "text", {}).ok());
  ASSERT_TRUE(ui.click("Library", draw));
  EXPECT_EQ(app->page, Page::Library);
  EXPECT_EQ(app->stats.sources, 1);    // read again on the click
  EXPECT_FALSE(ui.find("ask-input"));  // no assistant panel off the meeting page
}

TEST_F(Frame, AssistPanelWidthFollowsItsEdgeWithinLimits) {
  testing::GuiHarness ui;
  FakeViewport vp;
  auto draw = [&] { app->frame_update(vp); };
  // The panel is on the right, so its edge lies at the window width minus the panel width: 1280 -
  // 380 = 900 to begin with. Dragging to 800 gives 480; dragging to 100 would give 1180, which is
  // cut to the limit of 560.
  ui.move_mouse(ImVec2(1280 - 380, 300));
  ui.frame(draw);
  ui.mouse_down();
  ui.frame(draw);
  ui.move_mouse(ImVec2(1280 - 480, 300));
  ui.frame(draw);
  EXPECT_FLOAT_EQ(app->assist_width, 480);
  ui.move_mouse(ImVec2(100, 300));
  ui.frame(draw);
  EXPECT_FLOAT_EQ(app->assist_width, 560);
  ui.mouse_up();
  ui.frame(draw);

  // A narrow window shows the panel narrower and keeps the chosen width.
  testing::GuiHarness narrow(testing::HarnessOptions{ImVec2(960, 600)});
  narrow.frames(2, draw);
  ASSERT_TRUE(narrow.find("Ask about this meeting or your library"));
  // The question box starts at 660 or further right, while a panel of the chosen 560 would already
  // begin at 400.
  EXPECT_GE(narrow.rect_of("Ask about this meeting or your library").Min.x, 960 - 300);
  EXPECT_FLOAT_EQ(app->assist_width, 560);
}

// A window smaller than its usual least size (a small screen's, or a large
// scale's) puts the chat under the page rather than beside a squeezed one,
// and keeps the page's button, the window buttons and the status bar on it.
TEST_F(Frame, ASmallWindowStacksTheChatUnderThePage) {
  FakeViewport vp;
  auto draw = [&] { app->frame_update(vp); };
  const char* ask = "Ask about this meeting or your library";
  for (const ImVec2 size :
       {ImVec2(1280, 800), ImVec2(960, 600), ImVec2(800, 600), ImVec2(640, 480), ImVec2(640, 400)}) {
    SCOPED_TRACE(::testing::Message() << size.x << "x" << size.y);
    testing::GuiHarness ui(testing::HarnessOptions{size});
    ui.frames(2, draw);
    const ImRect display(ImVec2(0, 0), size);
    const widgets::WidgetRecord *page_start = nullptr, *status = nullptr, *bar_start = nullptr;
    std::vector<const widgets::WidgetRecord*> bar;
    for (const auto& r : ui.widgets().records) {
      // The top bar is the first 52 pixels; whatever ends within them must not overlap its
      // neighbours.
      if (r.rect.Max.y <= 52) bar.push_back(&r);
      if (r.label == "Start transcribing" && r.rect.Max.y <= 52) bar_start = &r;
      // The same label is also on a button in the bar, so the page's own button is picked by
      // place: right of the rail and below the bar.
      if (r.label == "Start transcribing" && r.rect.Min.x > 248 && r.rect.Min.y > 52) page_start = &r;
      if (r.rect.Min.y >= size.y - 28) status = &r;
    }
    ASSERT_TRUE(page_start && status && bar_start && ui.find(ask) && ui.find("Chat"));
    for (const auto* r : {page_start, status, bar_start, ui.find(ask), ui.find("Ask"), ui.find("Close"),
                          ui.find("Minimise"), ui.find("Maximise")}) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(display.Contains(r->rect)) << r->label;
    }
    for (size_t i = 0; i < bar.size(); ++i)
      for (size_t j = i + 1; j < bar.size(); ++j)
        EXPECT_FALSE(bar[i]->rect.Overlaps(bar[j]->rect)) << bar[i]->label << " and " << bar[j]->label;
    const ImRect chat = ui.rect_of("Chat"), box = ui.rect_of(ask);
    // Of the sizes above, 1280 and 960 wide keep the chat beside the page; 800 and 640 put it
    // underneath.
    if (size.x < 960) {
      // Under the page, across its width; the page's button above the chat.
      EXPECT_GE(chat.Min.y, page_start->rect.Max.y);
      EXPECT_LT(box.Min.x, page_start->rect.Min.x);
      EXPECT_GT(box.Max.x, page_start->rect.Max.x);
    } else {
      EXPECT_GE(chat.Min.x, page_start->rect.Max.x);
      EXPECT_LT(chat.Min.y, page_start->rect.Min.y);
    }
  }
}

// A question of several lines grows its box upward, into the room the
// turns had: the box stays whole above the status bar, on the chat panel
// and on the Conversations page alike.
TEST_F(Frame, AQuestionOfSeveralLinesKeepsItsBoxInView) {
  add_meeting("");
  testing::GuiHarness ui;
  FakeViewport vp;
  auto draw = [&] { app->frame_update(vp); };
  for (const Page page : {Page::Meeting, Page::Conversations}) {
    SCOPED_TRACE(page == Page::Meeting ? "chat panel" : "Conversations page");
    app->page = page;
    app->ask_text = "one line";
    ui.frames(2, draw);
    const char* hint = "Ask about this meeting or your library";
    ASSERT_TRUE(ui.find(hint));
    // Measured afresh on each page, since the box need not stand in the same place on both.
    const ImRect one = ui.rect_of(hint);
    app->ask_text = "What did Ana say\nabout the budget\nand the plan?";
    ui.frames(2, draw);
    const ImRect three = ui.rect_of(hint);
    EXPECT_GT(three.GetHeight(), one.GetHeight() + 20);
    EXPECT_FLOAT_EQ(three.Max.y, one.Max.y);
  }
}

TEST_F(Frame, EmptyMeetingPageStartsARecordingLikeCtrlR) {
  testing::GuiHarness ui;
  FakeViewport vp;
  auto draw = [&] { app->frame_update(vp); };
  ui.frame(draw);
  ASSERT_TRUE(ui.find("No meeting open"));
  const widgets::WidgetRecord* start = nullptr;
  for (const widgets::WidgetRecord* r : ui.widgets().all(widgets::Role::Button))
    if (r->label == "Start transcribing" && r->rect.Min.x > 248) start = r;  // the page's, not the rail's
  ASSERT_TRUE(start);
  // Clicked by position because the label alone would not tell this button from the rail's.
  ui.click_at(start->rect.GetCenter(), draw);
  EXPECT_TRUE(app->consent_requested);  // consent first, as with Ctrl+R
  EXPECT_FALSE(app->recording);
}

TEST(PageColumn, WidthAndPlace) {
  struct Case {
    float w, max, left, width;
  };
  for (const Case c :
       {Case{1000, 880, 60, 880}, Case{500, 880, 32, 436}, Case{200, 880, 0, 240}, Case{1032, 640, 196, 640}}) {
    // With a margin of 32 on each side, the width is the window less 64, held between 240 and the
    // rule's maximum, and the column is centred but not pushed past the left edge. For 1000: 936
    // is cut to 880, leaving (1000 - 880) / 2 = 60. For 200: 136 is raised to 240, and the
    // negative left becomes 0.
    const ColumnPlace p = column_place(c.w, ColumnRule{c.max, 32});
    EXPECT_FLOAT_EQ(p.width, c.width) << c.w;
    EXPECT_FLOAT_EQ(p.left, c.left) << c.w;
  }
}

}  // namespace
}  // namespace brindlemark
