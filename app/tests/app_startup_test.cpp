// Building the App: the start-up modes, the database and its fallbacks, the
// first selection, and tearing down.
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/tests/app_support.h"
#include "core/prompts.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;

// Puts settings and database files into a scratch home folder, builds an App on them and checks
// the state it starts in, what it leaves on disk and how it goes down. Files must be in place
// before the App is made, since start-up reads them. The model load is a job held by the fixture:
// its result shows only after the body has run and the App has polled or drawn a frame. Tests that
// compare files or start a second App destroy the first one beforehand, so that whatever teardown
// writes is included.
class AppStartup : public testing::AppHome {};

TEST_F(AppStartup, ModeTable) {
  struct Row {
    const char* name;
    bool setup_done_in_file;
    AppOptions options;
    bool setup_shown;
    bool load_started;
    bool store_in_memory;
    uint64_t live_enhance_every;
  };
  // The last two rows turn demo on. There the settings file has no say: setup is shown although
  // the file calls it done, and the interval is 3 although the file holds 5. A load starts only in
  // the first row, as an open setup holds it back.
  const std::vector<Row> rows = {
      {"normal, setup done", true, {}, false, true, false, 5},
      {"normal, first run", false, {}, true, false, false, 5},
      {"demo with setup done in the file", true, {std::nullopt, true}, true, false, true, 3},
      {"tour", true, {fs::path("tour-out"), true}, true, false, true, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The first rows create a database file under this folder. Left in place, it would make the
    // check that a store in memory leaves no file fail for the demo rows.
    fs::remove_all(home_.path() / ".local");
    Config c = Config::defaults();
    c.setup_done = r.setup_done_in_file;
    // Must differ from the 3 the demo rows expect, or the check on the running config could not
    // tell the file's value from the demo's.
    c.live_enhance_every = 5;
    write_config(c);
    const std::string file_before = file_bytes(config_file());
    // Drops the load body still held from the row before and sets the count back to zero;
    // otherwise the second row would see 1 job started where it expects 0. The App of the row
    // before is already gone by now.
    jobs = {};
    auto app = make(r.options);
    EXPECT_EQ(app->setup.has_value(), r.setup_shown);
    EXPECT_EQ(app->models_loading, r.load_started);
    EXPECT_EQ(jobs.started, r.load_started ? 1u : 0u);
    EXPECT_EQ(app->config.live_enhance_every, r.live_enhance_every);
    EXPECT_EQ(app->demo, r.options.demo);
    EXPECT_EQ(app->tour.has_value(), r.options.tour_folder.has_value());
    // A store in memory leaves no database file behind.
    EXPECT_EQ(fs::exists(database()), !r.store_in_memory);
    EXPECT_FALSE(app->store_notice);
    // Start values that hold in every mode.
    EXPECT_EQ(app->page, Page::Meeting);
    EXPECT_EQ(app->meeting_tab, MeetingTab::Notes);
    EXPECT_FALSE(app->applied_theme);
    EXPECT_EQ(app->jobs_in_flight, 0u);
    EXPECT_TRUE(app->applied_config == app->config);
    // The load's body is still waiting in the held jobs, so these are the models an App has before
    // any load has finished.
    EXPECT_EQ(app->models.writer->name(), "mock");
    EXPECT_EQ(app->models.search->dim(), 256u);
    EXPECT_EQ(app->models.speech, nullptr);
    // The save is asked for outright and the App is destroyed before the file is read again, so a
    // write at either moment would show up in the byte comparison.
    app->save_config();
    app.reset();
    // Demo mode never writes the settings back.
    if (r.options.demo) {
      EXPECT_EQ(file_bytes(config_file()), file_before);
    }
  }
}

TEST_F(AppStartup, FirstRunWithoutSettingsShowsSetupWithTheRecommendation) {
  auto app = make();
  ASSERT_TRUE(app->setup);
  EXPECT_FALSE(app->models_loading);
  // The fixture reports 16 << 30 bytes of installed memory, which comes out as 16 GB here, and no
  // GPU. The expected speech model belongs to that machine, so changing the fixture's probes can
  // change it.
  EXPECT_EQ(app->setup->ram_gb, 16u);
  EXPECT_EQ(app->setup->speech, "whisper-small");
  EXPECT_EQ(jobs.started, 0u);
}

TEST_F(AppStartup, TourHasTwentyEightStepsLightThenDark) {
  auto app = make({fs::path("shots"), true});
  ASSERT_TRUE(app->tour);
  ASSERT_EQ(app->tour->steps.size(), 28u);
  // The 28 steps are the same 14 scenes twice. Index 13 is the last light step, with scene 13;
  // index 14 starts the dark round again at scene 0.
  EXPECT_FALSE(app->tour->steps[13].dark);
  EXPECT_EQ(app->tour->steps[13].scene, 13u);
  EXPECT_TRUE(app->tour->steps[14].dark);
  EXPECT_EQ(app->tour->steps[14].scene, 0u);
  EXPECT_EQ(app->tour->folder, "shots");
}

TEST_F(AppStartup, GarbageDatabaseFileGivesAnEmptyListAWarningAndIsLeftAlone) {
  write_config(setup_done_config());
  fs::create_directories(database().parent_path());
  const std::string garbage(4096, 'Z');
  { std::ofstream(database(), std::ios::binary) << garbage; }

  auto app = make();
  // A file that cannot be opened as a database must not stop the start: the App goes on with an
  // empty store in memory, and the warning names the file by its full path so the user can find
  // it.
  EXPECT_TRUE(app->meetings.empty());
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  EXPECT_NE(app->status.text.find(database().string()), std::string::npos) << app->status.text;
  EXPECT_NE(app->status.text.find("nothing will be saved this run"), std::string::npos) << app->status.text;
  // The run works in memory (once what the file still holds is read).
  Meeting m = new_meeting("Kept only in memory");
  ASSERT_TRUE(app->store->save_meeting(m).ok());

  // The model load's "Ready" does not hide the warning.
  jobs.run_all();
  // Running the load only posts its result; the poll is what lets the App react to it, and so the
  // moment at which the warning could be overwritten.
  app->poll_jobs();
  ASSERT_EQ(app->store->list_meetings()->size(), 1u);
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  EXPECT_NE(app->status.text.find("nothing will be saved"), std::string::npos);
  // Destroyed before the comparison, so that a write at shutdown would be caught too. The meeting
  // saved above must not reach the file.
  app.reset();
  EXPECT_EQ(file_bytes(database()), garbage);
}

TEST_F(AppStartup, UnreadableSettingsAreSaidOnceAndSetAside) {
  fs::create_directories(config_file().parent_path());
  // Cut off after the comma, so the text as a whole is not JSON. One bad value inside a
  // well-formed file is a different case, tested below.
  const std::string broken = "{\"theme\": \"dark\", ";
  { std::ofstream(config_file(), std::ios::binary) << broken; }
  auto app = make();
  EXPECT_EQ(app->status.text, kSettingsUnreadText);
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  EXPECT_EQ(testing::file_bytes(config_file().string() + ".bad"), broken) << "the old file is kept as the text says";
  // The second App starts on the same home once the first is gone. As the broken file was set
  // aside, there is nothing left to complain about.
  app.reset();
  auto again = make();
  EXPECT_NE(again->status.text, kSettingsUnreadText) << "said once";
}

// One value the program does not understand costs that value alone: the
// rest of the settings (the first-run setup done, a watched folder whose
// name is not UTF-8) are used, and the status names the value.
TEST_F(AppStartup, OneSettingNotUnderstoodIsNamedAndTheRestKept) {
  Config c = setup_done_config();
  // The byte 0xff never occurs in UTF-8, so the folder name cannot go into JSON as plain text; the
  // test needs it to come back byte for byte.
  fs::create_directories(home_.path() / "wdir\xff");
  c.watched_folders = {home_.path() / "wdir\xff"};
  c.terms = "Ana, Priya";
  write_config(c);
  std::string text = testing::file_bytes(config_file());
  // Relies on the exact spacing the settings writer uses. If that changes, the assertion below
  // stops the test instead of letting it go on with an undamaged file.
  const size_t at = text.find("\"theme\": \"System\"");
  ASSERT_NE(at, std::string::npos) << text;
  // 17 is the length of the text searched for: 7 for the quoted key, 2 for the colon and space, 8
  // for the quoted value. The result is still valid JSON, only with a number where a name belongs.
  text.replace(at, 17, "\"theme\": 2");
  { std::ofstream(config_file(), std::ios::binary) << text; }
  auto app = make();
  EXPECT_EQ(app->status.text, "Setting \"Theme\" was not understood and is back to its default");
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  EXPECT_TRUE(app->config.setup_done);
  EXPECT_EQ(app->config.terms, "Ana, Priya");
  ASSERT_EQ(app->config.watched_folders.size(), 1u);
  // Compares the native bytes, so that no text conversion can hide a changed 0xff.
  EXPECT_EQ(app->config.watched_folders[0].native(), (home_.path() / "wdir\xff").native());
  EXPECT_FALSE(fs::exists(config_file().string() + ".bad"));
  // The models' load, a moment later, does not hide it.
  jobs.run_all();
  app->poll_jobs();
  EXPECT_EQ(app->status.text, "Setting \"Theme\" was not understood and is back to its default");
}

// A save that fails keeps its message over what later steps say, until a
// save goes through.
TEST_F(AppStartup, FailedSaveMessageStaysUntilASaveWorks) {
  write_config(setup_done_config());
  auto app = make();
  // The file has to go first, because a folder cannot be created over it. A folder in its place
  // makes the save fail for whichever user runs the test, while a read-only file would not stop
  // root.
  fs::remove(config_file());
  fs::create_directory(config_file());  // the file's place taken by a folder
  app->config.terms = "Ana";
  app->save_config();
  const std::string failed = "Your settings couldn't be saved: config.json is a folder, not a file";
  EXPECT_EQ(app->status.text, failed);
  // A success message from another step arrives while the save error stands; text and kind must
  // both stay those of the error.
  app->set_status("3 files added to the library.", StatusKind::Success);
  EXPECT_EQ(app->status.text, failed);
  EXPECT_EQ(app->status.kind, StatusKind::Error);
  // Works because the folder is empty, and frees the path so the next save can succeed and release
  // the status line.
  fs::remove(config_file());
  app->save_config();
  EXPECT_EQ(app->status.text, "Settings saved.");
  // Read from disk again, not from the App's memory, to show that the value changed during the
  // failed save was written by the later one.
  EXPECT_EQ(Config::load().terms, "Ana");
}

TEST_F(AppStartup, DatabaseFileKeepsWhatTheRunStores) {
  write_config(setup_done_config());
  Meeting m = new_meeting("Stays on disk");
  {
    // The inner scope ends this App before the next one starts, so the meeting seen afterwards can
    // only have come from the file.
    auto app = make();
    EXPECT_EQ(app->status.kind, StatusKind::None);
    ASSERT_TRUE(app->store->save_meeting(m).ok());
  }
  auto again = make();
  ASSERT_EQ(again->meetings.size(), 1u);
  EXPECT_EQ(again->meetings[0].id, m.id);
  EXPECT_EQ(again->selected_meeting, m.id);
}

TEST_F(AppStartup, SelectsTheNewestMeetingThatIsNotArchivedAndReadsItsLines) {
  write_config(setup_done_config());
  fs::create_directories(database().parent_path());
  Meeting older = new_meeting("Older");
  // Set two hours back so that the archived meeting is clearly the newest. Picking simply the
  // first by date would then select the wrong one.
  older.started_at -= std::chrono::hours(2);
  Meeting newer = new_meeting("Newer, archived");
  newer.archived = true;
  TranscriptLine line{"Hello", 0, 900, Speaker::Others, true};
  {
    auto store = Store::open(database());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->save_meeting(older).ok());
    ASSERT_TRUE(store->save_meeting(newer).ok());
    ASSERT_TRUE(store->add_segment(older.id, line).ok());
  }
  auto app = make();
  // Archived meetings stay in the list; only the selection skips them.
  ASSERT_EQ(app->meetings.size(), 2u);
  EXPECT_EQ(app->selected_meeting, older.id);
  ASSERT_EQ(app->lines.size(), 1u);
  EXPECT_EQ(app->lines[0].text, "Hello");
  app.reset();

  {
    auto store = Store::open(database());
    older.archived = true;
    ASSERT_TRUE(store->save_meeting(older).ok());
  }
  auto all_archived = make();
  // With nothing left to select there is no fallback to an archived meeting, and no lines are
  // read.
  EXPECT_FALSE(all_archived->selected_meeting);
  EXPECT_TRUE(all_archived->lines.empty());
}

// A recording the program was killed in: on the next start its meeting ends
// where its last stored line ends; one without lines ends where it began.
TEST_F(AppStartup, MeetingsOfInterruptedRecordingsEndAtTheirLastLine) {
  write_config(setup_done_config());
  fs::create_directories(database().parent_path());
  Meeting cut = new_meeting("Cut off");
  Meeting empty = new_meeting("Nothing said");
  // Gives the three meetings distinct starts. This one gets no lines, and the finished one below
  // already has an end that the repair must leave as it is.
  empty.started_at -= std::chrono::hours(1);
  Meeting done = new_meeting("Finished");
  done.started_at -= std::chrono::hours(2);
  done.ended_at = done.started_at + std::chrono::minutes(30);
  {
    auto store = Store::open(database());
    ASSERT_TRUE(store.ok());
    for (const Meeting& m : {cut, empty, done}) ASSERT_TRUE(store->save_meeting(m).ok());
    ASSERT_TRUE(store->add_segment(cut.id, TranscriptLine{"Hello", 0, 900, Speaker::Others, true}).ok());
    ASSERT_TRUE(store->add_segment(cut.id, TranscriptLine{"Bye", 64000, 65200, Speaker::Me, true}).ok());
  }
  auto app = make();
  // Seconds from a meeting's start to its end, or nothing when it is missing or still open, so
  // that a missing end is not taken for 0. The start is cut to the whole second: with a fraction
  // of 0.4 left in, an end at 66 would give 65.6 and be truncated to 65.
  auto ended = [&](const Meeting& m) -> std::optional<int64_t> {
    for (const Meeting& got : app->meetings)
      if (got.id == m.id && got.ended_at)
        return std::chrono::duration_cast<std::chrono::seconds>(*got.ended_at -
                                                                std::chrono::floor<std::chrono::seconds>(m.started_at))
            .count();
    return std::nullopt;
  };
  // The last line ends at 65200 ms, which is 65.2 s; the end is expected at the next whole second,
  // 66.
  EXPECT_EQ(ended(cut), 66);
  EXPECT_EQ(ended(empty), 0);
  EXPECT_EQ(ended(done), 30 * 60);

  // Once the models are there and the ends are in the file, the cut-off
  // transcript joins the library.
  app->job_tx.send(JobMsg{JobMsg::ModelsLoaded{app->models, app->model_load}});
  app->poll_jobs();
  // The repaired ends are written on the store's own thread, so the test waits for them before it
  // runs the jobs that follow.
  ASSERT_TRUE(testing::until_written(*app));
  jobs.run_all();
  app->poll_jobs();
  // Its lines are read off the window's thread, then embedded.
  jobs.run_all();
  app->poll_jobs();
  auto sources = app->store->list_sources();
  ASSERT_TRUE(sources.ok());
  // Only the cut-off meeting gets in: the empty one has no text, and the finished one was not
  // interrupted.
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ(sources->front().location, "meeting:" + cut.id.to_string());
  EXPECT_EQ(app->store->source_text(sources->front().id).value(),
            prompts::transcript_text(*app->store->segments(cut.id)));
}

TEST_F(AppStartup, DroppingTheAppStopsARunningRecordingWithoutWaiting) {
  auto app = make();
  // The test keeps its own hold on the flag and hands the session another, so the flag can still
  // be read after the App and its session are gone.
  StopFlag stop = make_stop_flag();
  app->recording.emplace(ActiveRecording{testing::session_with_stop_flag(stop),
                                         RecordingMode{},
                                         MonoTime{},
                                         std::nullopt,
                                         std::nullopt,
                                         {},
                                         Uuid::new_v4(),
                                         0,
                                         AudioSources::Both});
  EXPECT_FALSE(stop->load());
  app.reset();
  EXPECT_TRUE(stop->load());
}

// Built and torn down with fonts, styles and one frame, the way the window
// does it; run under valgrind or a sanitizer build to check for leaks.
TEST_F(AppStartup, HeadlessWithFontsAndOneFrame) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from writing its window layout to an ini file in the working directory. Display
  // size and frame time, normally supplied by a platform backend, are set by hand below.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 800);
  io.DeltaTime = 1.0f / 60.0f;
  write_config(setup_done_config());
  AppEnv e = env();
  // The fixture turns this off. With it on, App::make builds the fonts into the current ImGui
  // context, so the context must exist by then.
  e.install_look = true;
  {
    // Made directly, not through the fixture's make, so nothing has been polled yet: the frame
    // below has to pick up the load's result by itself.
    auto app = App::make({}, std::move(e));
    EXPECT_TRUE(io.Fonts->IsBuilt());
    jobs.run_all();
    struct NoViewport final : Viewport {
      void request_repaint_after(double) override {}
      void close() override {}
      void request_screenshot() override {}
      bool take_screenshot(Screenshot&) override { return false; }
      void begin_move() override {}
      void begin_resize(ResizeDirection) override {}
      void minimize() override {}
      void set_hidden(bool) override {}
      void toggle_maximized() override {}
      bool is_maximized() const override { return false; }
      bool is_fullscreen() const override { return false; }
      std::vector<std::string> take_dropped_files() override { return {}; }
    } viewport;
    // ImGui demands this order: widgets may only be drawn between NewFrame and Render, and
    // NewFrame needs the fonts built.
    ImGui::NewFrame();
    app->frame_update(viewport);
    ImGui::Render();
    EXPECT_FALSE(app->models_loading);
    EXPECT_EQ(app->status.kind, StatusKind::Warning);  // nothing is downloaded
  }
  // Comes after the inner scope, so the App was torn down while its ImGui context was still alive.
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace brindlemark
