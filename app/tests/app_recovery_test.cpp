// What a start takes up after a close, a crash or a damaged file: a damaged
// database is kept as it is and the run says for good that it saves
// nothing; transcripts owed to the library and summaries cut off are
// written at the next start even after a second stop; a question asked
// just before a stop is still there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <csignal>

#include <cstring>
#include <random>
#include <thread>

#include "app/live_upkeep.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/transcript_merge.h"
#include "app/user_text.h"
#include "app/views/meeting_body.h"
#include "app/views/status_bar.h"
#include "asr/pipeline/kept_audio.h"
#include "audio/wav_writer.h"
#include "base/testing/log_capture.h"
#include "core/prompts.h"
#include "library/export/export.h"
#include "store/schema.h"
#include "tests/support/failing_vfs.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::until_taken;

class AppRecovery : public testing::AppHome {
 protected:
  void SetUp() override {
    Config c = setup_done_config();
    c.custom_gguf = home_.path() / "writer.gguf";  // a writing model that loads, and writes its name
    { std::ofstream(*c.custom_gguf) << "model"; }
    write_config(c);
    fs::create_directories(database().parent_path());
  }

  Store open_store() {
    auto s = Store::open(database());
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }

  // A meeting with a line, ended or not, with or without a summary.
  Meeting stored_meeting(Store& store, const std::string& title, bool ended, bool summary = false) {
    Meeting m = new_meeting(title);
    if (ended) m.ended_at = m.started_at + std::chrono::minutes(1);
    if (summary) m.summary = "## Overview\nDone.";
    EXPECT_TRUE(store.save_meeting(m).ok());
    EXPECT_TRUE(store.add_segment(m.id, {"We ship in May.", 0, 1500, Speaker::Others, true}).ok());
    return m;
  }

  int64_t root_page(const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'").c_str(), -1, &st,
                       nullptr);
    const int64_t page = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return page;
  }

  void damage(const std::string& table) {
    const int64_t page = root_page(table);
    ASSERT_GT(page, 0) << table;
    std::fstream f(database(), std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 rng{1};
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = char(rng());
    f.seekp(std::streamoff((page - 1) * 4096));
    f.write(garbage.data(), std::streamsize(garbage.size()));
  }

  // A library document of 40 passages: most of a file's pages.
  void add_document(Store& store) {
    std::vector<EmbeddedChunk> chunks(40, EmbeddedChunk{std::string(300, 'p'), std::vector<float>(256, 0.5f)});
    ASSERT_TRUE(store.add_source(SourceKind::File, "doc", "/doc", std::string(3000, 't'), chunks).ok());
  }

  // The counters' page goes bad while the run has the file open (the check
  // at open passed); another program's write makes the run read the file
  // again, and the next count meets the damage.
  void meet_damage_later(App& app) {
    ASSERT_FALSE(app.store_notice);
    settle(app);
    // Every write of the run is in the file itself, none in its log (where
    // a later copy of the page would hide the damage).
    ASSERT_TRUE(until_taken(app));
    other_program("PRAGMA wal_checkpoint(TRUNCATE)");
    damage("counters");
    // The version it already has: a write that changes the file's header only.
    other_program(("PRAGMA user_version = " + std::to_string(schema::kSteps)).c_str());
    ASSERT_FALSE(app.store->counter("chat_questions"));
    app.poll_jobs();
    ASSERT_TRUE(app.store_notice);
  }

  // From now on the file refuses every new transcript line for good (a
  // trigger of another program), or takes them again.
  static constexpr const char* kRefuseLines =
      "CREATE TRIGGER refuse BEFORE INSERT ON segments BEGIN SELECT RAISE(ABORT, 'refused'); END";
  void refuse_lines(bool refuse) { other_program(refuse ? kRefuseLines : "DROP TRIGGER refuse"); }

  // Another program's statement on the file; it waits for the store's
  // writer as any program does. With `disk_free_first` the disk takes
  // writes again just before it, under its lock: the writes that wait are
  // tried only once it is in.
  void other_program(const char* sql, bool disk_free_first = false) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    if (disk_free_first) {
      EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      testing::FailingVfs::fail = false;
    }
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    if (disk_free_first) {
      EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
  }

  // A live recording of a new meeting "Weekly sync", opened, whose lines
  // the returned sender delivers.
  Sender<RecordingEvent> record_into(App& app, Meeting& m) {
    m = new_meeting("Weekly sync");
    EXPECT_TRUE(app.store->save_meeting(m).ok());
    app.meetings.insert(app.meetings.begin(), m);
    app.selected_meeting = m.id;
    auto [tx, rx] = channel<RecordingEvent>();
    app.recording.emplace(ActiveRecording{RecordingSession(std::move(rx), make_stop_flag(), std::nullopt),
                                          RecordingMode{},
                                          app.now(),
                                          std::nullopt,
                                          std::nullopt,
                                          {},
                                          m.id,
                                          0,
                                          AudioSources::Both});
    return std::move(tx);
  }

  // The models load, and whatever that starts runs to its end.
  void settle(App& app) {
    for (int i = 0; i < 20 && !jobs.bodies.empty(); ++i) {
      jobs.run_all();
      app.poll_jobs();
    }
  }

  // A run whose clock is the test's `clock`, its models loaded.
  std::unique_ptr<App> make_on(MonoTime& clock) {
    AppEnv e = env();
    e.now = [&clock] { return clock; };
    auto app = App::make({}, std::move(e));
    settle(*app);
    return app;
  }
};

TEST_F(AppRecovery, ADamagedDatabaseIsKeptAsItIsAndTheRunSaysForGoodThatItSavesNothing) {
  {
    Store store = open_store();
    stored_meeting(store, "Before the damage", true, true);
  }
  damage("meetings");
  const std::string before = file_bytes(database());

  auto app = make();
  ASSERT_TRUE(app->store_notice);
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::Damaged);
  const fs::path copy = database().string() + ".damaged";
  // Found by the start's checks, or by the first read of the damaged rows
  // the start makes: either way before anything is saved.
  const std::string& said = app->store_notice->text;
  EXPECT_TRUE(said.find(database().string() + " is damaged (") != std::string::npos ||
              said.find(database().string() + " turned out to be damaged (") != std::string::npos)
      << said;
  EXPECT_TRUE(said.find("so nothing will be saved this run") != std::string::npos ||
              said.find("so nothing more will be saved this run") != std::string::npos)
      << said;
  // The copy is made on a job, not before the first frame.
  EXPECT_NE(app->store_notice->text.find("a copy of it is being made"), std::string::npos);
  EXPECT_EQ(app->status.text, app->store_notice->text);
  settle(*app);
  EXPECT_NE(app->store_notice->text.find("with a copy in " + copy.string()), std::string::npos);
  // The meetings' table was the damaged one: what is lost is told.
  EXPECT_NE(app->store_notice->text.find("couldn't be read"), std::string::npos) << app->store_notice->text;
  EXPECT_EQ(file_bytes(copy), before);
  EXPECT_EQ(notes_saved_label(app->store_notice), "Not saved: kept only until you close");

  // A recording's meeting and lines go to memory; the file is never touched.
  Meeting m = new_meeting("Recorded after");
  ASSERT_TRUE(app->store->save_meeting(m).ok());
  ASSERT_TRUE(app->store->add_segment(m.id, {"Hello", 0, 900, Speaker::Me, true}).ok());
  settle(*app);
  // The next message does not replace the notice in the status bar.
  app->set_status("Meeting archived.", StatusKind::Success);
  testing::GuiHarness ui;
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_TRUE(ui.find("Not saving: the database is damaged"));
  app.reset();
  EXPECT_EQ(file_bytes(database()), before);
  EXPECT_FALSE(fs::exists(database().string() + ".damaged-2"));

  // The next start finds the same damage (its bytes compared on a job) and
  // makes no second copy.
  auto again = make();
  settle(*again);
  ASSERT_TRUE(again->store_notice);
  EXPECT_EQ(again->store_notice->kind, StoreNotice::Kind::Damaged);
  EXPECT_FALSE(fs::exists(database().string() + ".damaged-2"));
}

TEST_F(AppRecovery, DamageFoundLaterStopsEveryWriteToTheFileAndTheRunGoesOnInMemory) {
  Meeting kept;
  {
    Store store = open_store();
    kept = stored_meeting(store, "Kept meeting", true, true);
    ASSERT_NO_FATAL_FAILURE(add_document(store));
    ASSERT_TRUE(store.count_chat_question());
  }
  auto app = make();
  ASSERT_NO_FATAL_FAILURE(meet_damage_later(*app));
  const std::string before = file_bytes(database());
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::Damaged);
  EXPECT_NE(app->store_notice->text.find("turned out to be damaged"), std::string::npos) << app->store_notice->text;
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  settle(*app);  // the copy is made off the window's thread
  EXPECT_NE(app->store_notice->text.find("with a copy in " + database().string() + ".damaged."), std::string::npos)
      << app->store_notice->text;
  // The library came along with everything else.
  EXPECT_EQ(app->store->list_sources()->size(), 1u);
  // The run goes on with its meetings, now in memory.
  ASSERT_NE(app->find_meeting(kept.id), nullptr);
  EXPECT_TRUE(app->store->add_segment(kept.id, {"After", 5000, 6000, Speaker::Me, true}).ok());
  app.reset();
  EXPECT_EQ(file_bytes(database()), before);
  EXPECT_EQ(file_bytes(database().string() + ".damaged"), before);
}

// What a damaged file still holds is copied into memory in one transaction;
// the counts and the library's list are read once it is committed, never
// from the copy half done.
TEST_F(AppRecovery, TheCountsAreReadOnceADamagedFilesCopyIsWhole) {
  {
    Store store = open_store();
    stored_meeting(store, "Kept meeting", true, true);
    ASSERT_NO_FATAL_FAILURE(add_document(store));
    ASSERT_TRUE(store.count_chat_question());
  }
  auto app = make();
  app->request_counts();
  settle(*app);
  ASSERT_NO_FATAL_FAILURE(meet_damage_later(*app));
  ASSERT_TRUE(app->damage.reading);
  ASSERT_EQ(app->sources.size(), 1u);
  // Asked while the copy runs: a read started now would run before it
  // (the last job first), in an empty store.
  std::this_thread::sleep_for(App::kCountsGap);
  app->request_counts();
  while (!jobs.bodies.empty()) {
    jobs.run_last();
    app->poll_jobs();
    EXPECT_EQ(app->sources.size(), 1u) << "never a half-copied list";
  }
  for (int i = 0; i < 100 && (app->counts_reads.due || !jobs.bodies.empty() || app->counts_reads.running); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)app->start_due_counts();
    settle(*app);
  }
  EXPECT_FALSE(app->damage.reading);
  EXPECT_EQ(app->sources.size(), 1u);
  EXPECT_EQ(app->stats.sources, 1);
  EXPECT_EQ(app->stats.meetings, 1);
  EXPECT_EQ(app->stats.words, 4u);
}

TEST_F(AppRecovery, DamageFoundInARunIsRememberedAndEverythingIntactStaysReachable) {
  Meeting open_one, other;
  Uuid thread;
  {
    Store store = open_store();
    open_one = stored_meeting(store, "Open one", true, true);
    other = stored_meeting(store, "Other one", true, true);
    for (uint64_t i = 1; i < 40; ++i)
      ASSERT_TRUE(store.add_segment(other.id, {"Line", i * 2000, i * 2000 + 900, Speaker::Me, true}).ok());
    auto t = store.create_thread("Plans", other.id);
    ASSERT_TRUE(t.ok());
    thread = t->id;
    ASSERT_TRUE(store.append_turn(thread, ChatTurn{"Who ships?", "Ana.", {}, utc_now(), TurnKind::Asked}).ok());
    ASSERT_NO_FATAL_FAILURE(add_document(store));
    ASSERT_TRUE(store.count_chat_question());
  }
  std::string before;

  // Run 1 meets the damage and goes on in memory.
  {
    auto app = make();
    ASSERT_NO_FATAL_FAILURE(meet_damage_later(*app));
    before = file_bytes(database());
    settle(*app);
    // Another meeting opens with all its lines.
    app->selected_meeting = other.id;
    app->reload_segments();
    app->poll_jobs();  // its lines, read off the window's thread
    EXPECT_EQ(app->lines.size(), 40u);
    // A question in a conversation from the file is answered and kept.
    app->open_conversation(thread);
    app->ask_question("What did we decide?", false);
    settle(*app);
    auto turns = app->store->turns(thread);
    ASSERT_TRUE(turns.ok());
    ASSERT_EQ(turns->size(), 2u);
    EXPECT_EQ((*turns)[0].answer, "Ana.");
    EXPECT_EQ((*turns)[1].question, "What did we decide?");
    EXPECT_FALSE((*turns)[1].answer.empty());
  }
  EXPECT_EQ(file_bytes(database()), before);

  // Run 2 remembers: the file is not opened for writing again. Compared
  // and read on jobs: the window does not wait for a large file.
  auto again = make();
  EXPECT_TRUE(again->store->read_only()) << "only read until the bytes are compared";
  settle(*again);
  ASSERT_TRUE(again->store_notice);
  EXPECT_EQ(again->store_notice->kind, StoreNotice::Kind::Damaged);
  EXPECT_NE(again->store_notice->text.find("found damaged in an earlier run"), std::string::npos)
      << again->store_notice->text;
  EXPECT_EQ(again->meetings.size(), 2u) << "the intact meetings are shown";
  Meeting added = new_meeting("Recorded in run 2");
  ASSERT_TRUE(again->store->save_meeting(added).ok());
  EXPECT_FALSE(again->writes_waiting());
  again.reset();
  EXPECT_EQ(file_bytes(database()), before);
  EXPECT_FALSE(fs::exists(database().string() + ".damaged-2"));
}

TEST_F(AppRecovery, QuestionsWhoseConversationWasLostAreKeptUnderARecoveredConversation) {
  Uuid thread;
  {
    Store store = open_store();
    stored_meeting(store, "Kept meeting", true);
    auto t = store.create_thread("Plans", std::nullopt);
    ASSERT_TRUE(t.ok());
    thread = t->id;
    ASSERT_TRUE(store.append_turn(thread, ChatTurn{"Who ships?", "Ana.", {}, utc_now(), TurnKind::Asked}).ok());
    ASSERT_TRUE(store.append_turn(thread, ChatTurn{"When?", "In May.", {}, utc_now(), TurnKind::Asked}).ok());
  }
  damage("chat_threads");
  auto app = make();
  app->poll_jobs();  // the start's reads met the damage
  ASSERT_TRUE(app->store_notice);
  settle(*app);
  EXPECT_NE(app->store_notice->text.find("1 conversation in it couldn't be read"), std::string::npos)
      << app->store_notice->text;
  EXPECT_NE(app->store_notice->text.find("1 conversation whose own row was lost is kept from its questions as "
                                         "\"Recovered conversation\" with a date."),
            std::string::npos)
      << app->store_notice->text;
  ASSERT_EQ(app->threads.size(), 1u);
  EXPECT_EQ(app->threads[0].id, thread);
  EXPECT_EQ(app->threads[0].title, recovered_conversation_title(unix_seconds(utc_now())));
  auto turns = app->store->turns(thread);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[1].answer, "In May.");
  // It keeps its title when asked in again.
  app->open_conversation(thread);
  app->ask_question("Who reviews?", false);
  settle(*app);
  ASSERT_EQ(app->threads.size(), 1u);
  EXPECT_EQ(app->threads[0].title.rfind("Recovered conversation ", 0), 0u) << app->threads[0].title;
}

TEST_F(AppRecovery, AFileReplacedOrDeletedWhileRecordingIsKeptUnderADatedNameAndTheRecordingGoesOnInTheNewFile) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "replaced");
    const fs::path folder = database().parent_path();
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    MonoTime clock = std::chrono::steady_clock::now();
    auto app = make_on(clock);
    Meeting m;
    auto tx = record_into(*app, m);
    ASSERT_TRUE(app->store->add_segment(m.id, {"Before", 0, 900, Speaker::Me, true}).ok());
    ASSERT_TRUE(until_taken(*app));
    if (deleted) {
      fs::remove(database());
    } else {
      // What a sync tool does: another device's file renamed over this one.
      const fs::path other = folder / "incoming.sqlite";
      {
        auto o = Store::open(other);
        ASSERT_TRUE(o);
        ASSERT_TRUE(o->save_meeting(new_meeting("Other device")).ok());
      }
      fs::rename(other, database());
    }
    // The next line waits for the next look, which finds the file gone.
    ASSERT_TRUE(app->store->add_segment(m.id, {"Between", 1000, 1900, Speaker::Me, true}).ok());
    clock += std::chrono::seconds(3);
    app->follow_outside_changes();
    settle(*app);
    const std::string said = std::string("Another program ") + (deleted ? "deleted" : "replaced") +
                             " your database file. What this run saved is kept in " + folder.string() +
                             "/brindlemark-20";
    EXPECT_EQ(app->status.text.rfind(said, 0), 0u) << app->status.text;
    EXPECT_EQ(app->status.kind, StatusKind::Warning);
    ASSERT_TRUE(app->store->add_segment(m.id, {"After", 2000, 2900, Speaker::Me, true}).ok());
    EXPECT_TRUE(until_taken(*app));
    app->retry_waiting_writes(true);
    EXPECT_EQ(app->status.text.rfind(said, 0), 0u) << "the notice stays: " << app->status.text;
    app->recording.reset();
    app.reset();

    fs::path kept;
    for (const auto& f : fs::directory_iterator(folder))
      if (f.path().filename().string().rfind("brindlemark-20", 0) == 0) kept = f.path();
    ASSERT_FALSE(kept.empty());
    {
      auto copy = Store::open(kept);
      ASSERT_TRUE(copy);
      auto lines = copy->segments(m.id);
      ASSERT_TRUE(lines);
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_EQ((*lines)[0].text, "Before");
    }
    Store file = open_store();
    auto list = file.list_meetings();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), deleted ? 1u : 2u) << "their meeting is kept, this run's goes on";
    // The whole recording, the line stored before the swap too.
    auto lines = file.segments(m.id);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0].text, "Before");
    EXPECT_EQ((*lines)[1].text, "Between");
    EXPECT_EQ((*lines)[2].text, "After");
    // The next start says it again, once.
    auto again = make();
    EXPECT_NE(again->status.text.find("In an earlier run, another program"), std::string::npos) << again->status.text;
  }
}

// A file put at the path that cannot be opened (a newer program's) never
// sends the run to memory for good: what is recorded waits, unwritten,
// and goes into the file once a usable one is there.
TEST_F(AppRecovery, AnUnusableFileAtThePathIsTriedAgainAndNothingWaitsInMemory) {
  const fs::path folder = database().parent_path();
  MonoTime clock = std::chrono::steady_clock::now();
  auto app = make_on(clock);
  Meeting m;
  auto tx = record_into(*app, m);
  ASSERT_TRUE(app->store->add_segment(m.id, {"Before", 0, 900, Speaker::Me, true}).ok());
  ASSERT_TRUE(until_taken(*app));
  const fs::path newer = folder / "newer.sqlite";
  {
    sqlite3* n = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &n), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(n, "CREATE TABLE t (x); PRAGMA user_version = 999;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(n);
  }
  fs::rename(newer, database());
  ASSERT_TRUE(app->store->add_segment(m.id, {"Between", 1000, 1900, Speaker::Me, true}).ok());
  clock += std::chrono::seconds(3);
  app->follow_outside_changes();
  settle(*app);
  ASSERT_TRUE(app->store_notice);
  EXPECT_NE(app->store_notice->text.find("It is tried again every few seconds"), std::string::npos)
      << app->store_notice->text;
  EXPECT_TRUE(app->writes_waiting()) << "held, not written to memory";
  // The line stored before the swap is only in the kept copy: the page
  // says where, before what the recording says of itself from now on.
  const std::string start_kept = "The start of this recording (to 00:01) is kept only in " + folder.string() +
                                 "/brindlemark-20";
  const auto note = [&] { return app->find_meeting(m.id)->outcome.value_or(""); };
  EXPECT_EQ(note().rfind(start_kept, 0), 0u) << note();
  tx.send(RecordingEvent{RecordingEvent::Heard{Speaker::Me, false, 5000}});
  merge_recording_events(*app);
  EXPECT_EQ(note().rfind(start_kept, 0), 0u) << note();
  EXPECT_TRUE(note().ends_with(": the database file now in use couldn't take it. Your microphone wasn't heard from "
                               "00:05 to the end."))
      << note();
  // A usable file comes back (the other program is undone).
  fs::remove(database());
  clock += std::chrono::seconds(3);
  app->retry_waiting_writes(true);
  settle(*app);
  EXPECT_FALSE(app->store_notice);
  EXPECT_TRUE(until_taken(*app));
  app->recording.reset();
  app.reset();
  Store file = open_store();
  auto lines = file.segments(m.id);
  ASSERT_TRUE(lines);
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ(lines->back().text, "Between");
  // Stored with the meeting, for every later run.
  auto list = file.list_meetings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().outcome.value_or("").rfind(start_kept, 0), 0u) << list->front().outcome.value_or("");
}

TEST_F(AppRecovery, AMeetingAnotherProgramDeletesIsNotMadeAgainAndItsAdditionsShowWithoutARestart) {
  Meeting gone, kept;
  {
    Store store = open_store();
    kept = stored_meeting(store, "Meeting 012", true);
    gone = stored_meeting(store, "Meeting 011", true);
  }
  MonoTime clock = std::chrono::steady_clock::now();
  auto app = make_on(clock);
  app->follow_outside_changes();  // the first look: nothing changed
  app->selected_meeting = gone.id;
  app->reload_segments();
  app->poll_jobs();  // its lines, read off the window's thread
  // The user types in it: saved.
  app->find_meeting(gone.id)->shorthand = "first";
  app->save_meeting(gone.id);
  ASSERT_TRUE(until_taken(*app));
  // Another program deletes it and adds a meeting of its own.
  const Uuid added = Uuid::new_v4();
  other_program(("DELETE FROM meetings WHERE id = '" + gone.id.to_string() + "'").c_str());
  other_program(
      ("INSERT INTO meetings (id, title, started_at) VALUES ('" + added.to_string() + "', 'Added outside', 1700000000)")
          .c_str());
  // The user types again before the list was read again: not made again,
  // and told.
  app->find_meeting(gone.id)->shorthand = "second";
  app->save_meeting(gone.id);
  EXPECT_TRUE(until_taken(
      *app, [&] { return app->status.kind == StatusKind::Error; }, std::chrono::seconds(3)));
  EXPECT_EQ(app->status.kind, StatusKind::Error);
  EXPECT_NE(app->status.text.find("deleted by another program"), std::string::npos) << app->status.text;
  {
    Store file = open_store();
    auto list = file.list_meetings();
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::none_of(list->begin(), list->end(), [&](const Meeting& m) { return m.id == gone.id; }));
  }
  // The list follows the file at once (read on a job), and says what
  // became of the typing.
  app->follow_outside_changes();
  app->poll_jobs();
  EXPECT_EQ(app->find_meeting(gone.id), nullptr);
  ASSERT_NE(app->find_meeting(added), nullptr);
  EXPECT_NE(app->find_meeting(kept.id), nullptr);
  EXPECT_NE(app->selected_meeting, gone.id);
  EXPECT_EQ(app->status.text,
            "\"Meeting 011\" was deleted by another program, so it is no longer here; what you typed in it last "
            "wasn't saved.");
  // Another addition shows at the next look, a couple of seconds on.
  const Uuid later = Uuid::new_v4();
  other_program(
      ("INSERT INTO meetings (id, title, started_at) VALUES ('" + later.to_string() + "', 'Added later', 1700000100)")
          .c_str());
  app->follow_outside_changes();
  EXPECT_EQ(app->find_meeting(later), nullptr) << "looked for every two seconds";
  // The store's writer notes another program's commit within a second; the
  // window's next look, a couple of seconds on, follows it.
  EXPECT_TRUE(until_taken(*app, [&] {
    clock += std::chrono::seconds(3);
    app->follow_outside_changes();
    app->poll_jobs();
    return app->find_meeting(later) != nullptr;
  }));
  // The meeting the user kept saves as before.
  app->find_meeting(kept.id)->shorthand = "kept";
  app->save_meeting(kept.id);
  ASSERT_TRUE(until_taken(*app));
  Store file = open_store();
  auto list = file.list_meetings();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
}

TEST_F(AppRecovery, ADamagedLibraryStopsNothingElseAndRefreshMakesTheFileWholeAgain) {
  Meeting kept;
  {
    Store store = open_store();
    kept = stored_meeting(store, "Kept meeting", true, true);
    ASSERT_NO_FATAL_FAILURE(add_document(store));
  }
  damage("chunks");
  // As a crash leaves it: the start checks the whole file, on a job.
  { std::ofstream(database().string() + ".running") << "1\n"; }
  auto app = make();
  ASSERT_FALSE(app->store_notice) << "the file is not taken for damaged";
  settle(*app);
  EXPECT_TRUE(app->library_damaged()) << "the Library page says so for as long as it lasts";
  // A question is answered from what reads, and the passages left out are
  // said once.
  app->ask_question("What did we decide?", false);
  settle(*app);
  EXPECT_NE(app->status.text.find("40 passages of your library couldn't be read"), std::string::npos)
      << app->status.text;
  app->set_status("Ready.", StatusKind::Success);
  app->ask_question("And then?", false);
  settle(*app);
  EXPECT_EQ(app->status.text, "Ready.") << "said once";
  // Saving goes on in the file.
  Meeting added = new_meeting("Saved after");
  ASSERT_TRUE(app->store->save_meeting(added));
  ASSERT_TRUE(app->store->add_segment(added.id, {"Kept", 0, 900, Speaker::Me, true}));
  EXPECT_TRUE(until_taken(*app));
  EXPECT_FALSE(app->store_notice);

  // Refresh now makes the file whole from what reads, then embeds the
  // library again into it.
  app->refresh_library();
  EXPECT_TRUE(app->reindexing);
  settle(*app);
  EXPECT_FALSE(app->store_notice);
  EXPECT_FALSE(app->store->library_damage());
  EXPECT_TRUE(fs::exists(database().string() + ".damaged"));
  EXPECT_NE(app->status.kind, StatusKind::Error) << app->status.text;
  // Where the damaged file went is still said once the embedding is done.
  EXPECT_FALSE(app->reindexing);
  EXPECT_NE(app->status.text.find("the damaged file is kept as " + database().string() + ".damaged."),
            std::string::npos)
      << app->status.text;
  EXPECT_NE(app->status.text.find("The library is embedded again."), std::string::npos) << app->status.text;
  app.reset();

  // The next start finds nothing wrong, and holds everything saved.
  auto again = make();
  EXPECT_FALSE(again->store_notice);
  EXPECT_FALSE(again->store->library_damage());
  EXPECT_NE(again->find_meeting(added.id), nullptr);
  EXPECT_NE(again->find_meeting(kept.id), nullptr);
  auto sources = again->store->list_sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 1u);
}

TEST_F(AppRecovery, AGoodBackupPutBackWithTheDamagedFilesSizeAndTimeOpensAsUsual) {
  Meeting kept;
  {
    Store store = open_store();
    kept = stored_meeting(store, "Kept meeting", true, true);
  }
  const std::string good = file_bytes(database());
  damage("meetings");
  {
    auto app = make();
    settle(*app);  // the copy is set aside
    ASSERT_TRUE(app->store_notice);
  }
  const fs::path copy = database().string() + ".damaged";
  ASSERT_TRUE(fs::exists(copy));
  // The backup goes back as `cp -p` puts it: other bytes, same size and time.
  { std::ofstream(database(), std::ios::binary | std::ios::trunc) << good; }
  fs::last_write_time(database(), fs::last_write_time(copy));
  ASSERT_EQ(fs::file_size(database()), fs::file_size(copy));

  auto app = make();
  // Until the bytes are compared, the file is only read and a write waits.
  EXPECT_TRUE(app->store->read_only());
  Meeting added = new_meeting("Recorded meanwhile");
  ASSERT_TRUE(app->store->save_meeting(added).ok());
  EXPECT_TRUE(app->writes_waiting());
  settle(*app);
  EXPECT_FALSE(app->store_notice) << app->store_notice->text;
  EXPECT_FALSE(app->store->read_only());
  EXPECT_TRUE(until_taken(*app));
  ASSERT_NE(app->find_meeting(kept.id), nullptr);
  app.reset();
  EXPECT_FALSE(fs::exists(database().string() + ".damaged-2"));
  Store file = open_store();
  EXPECT_EQ(file.list_meetings()->size(), 2u) << "the write that waited is in the file";
}

TEST_F(AppRecovery, OneRowThatCannotBeReadHidesOnlyItself) {
  Meeting bad;
  {
    Store store = open_store();
    for (int i = 0; i < 30; ++i) stored_meeting(store, "Meeting " + std::to_string(i), true, true);
    bad = stored_meeting(store, "Bad one", true, true);
  }
  {
    sqlite3* db = nullptr;
    sqlite3_open(database().c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "UPDATE meetings SET started_at = 'yesterday' WHERE id = '" + bad.id.to_string() + "'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto app = make();
  EXPECT_FALSE(app->store_notice);
  EXPECT_EQ(app->meetings.size(), 30u);
  EXPECT_EQ(app->status.text, "1 stored row couldn't be read and is left out of the lists.");
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  // The count outlasts the next message, until the page is left.
  testing::GuiHarness ui;
  app->set_status("Ready. Everything runs on this PC.", StatusKind::Success);
  ui.frame([&] { views::status_bar(*app); });
  const auto* chip = ui.find("1 row unreadable");
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->tooltip, "1 stored row couldn't be read and is left out of the lists.");
  testing::FakeViewport vp;
  app->page = Page::Library;
  ui.frames(2, [&] { app->frame_update(vp); });
  EXPECT_FALSE(ui.find("1 row unreadable"));
}

TEST_F(AppRecovery, WritesRefusedByAFullDiskWaitAndTheWindowSaysSoUntilTheyAreWritten) {
  testing::FailingVfs vfs(/*as_default=*/true);
  auto app = make();
  settle(*app);
  ASSERT_FALSE(app->store_notice);
  Meeting m = new_meeting("Recording");
  ASSERT_TRUE(app->store->save_meeting(m).ok());
  app->meetings.insert(app->meetings.begin(), m);
  app->selected_meeting = m.id;
  ASSERT_TRUE(until_taken(*app));
  EXPECT_EQ(notes_saved_label(app->store_notice, false, app->writes_waiting()), "Saved on this PC");

  testing::FailingVfs::fail = true;
  for (uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(app->store->add_segment(m.id, {"Line", i * 1000, i * 1000 + 900, Speaker::Me, true}).ok());
  ASSERT_TRUE(app->writes_waiting());
  EXPECT_EQ(notes_saved_label(app->store_notice, false, app->writes_waiting()), "Not saved yet");
  // The meeting opened again shows the lines that wait.
  app->lines.clear();
  app->reload_segments();
  app->poll_jobs();  // its lines, read off the window's thread
  EXPECT_EQ(app->lines.size(), 3u);
  // Once the writer has met the full disk, a later message does not
  // replace the chip.
  ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
  app->set_status("The summary is ready.", StatusKind::Success);
  testing::GuiHarness ui;
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_TRUE(ui.find("Not saving: the disk is full"));
  app->retry_waiting_writes(true);
  EXPECT_TRUE(app->writes_waiting());

  testing::FailingVfs::fail = false;
  EXPECT_TRUE(until_taken(*app));
  EXPECT_EQ(app->status.text, "Everything that waited is saved now.");
  EXPECT_EQ(notes_saved_label(app->store_notice, false, app->writes_waiting()), "Saved on this PC");
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_FALSE(ui.find("Not saving: the disk is full"));
  EXPECT_EQ(app->store->segments(m.id)->size(), 3u);
}

TEST_F(AppRecovery, ABacklogDrainsOverFramesInOrderAndTheChipCountsDown) {
  testing::FailingVfs vfs(/*as_default=*/true);
  auto app = make();
  settle(*app);
  Meeting m = new_meeting("Long call");
  ASSERT_TRUE(app->store->save_meeting(m).ok());
  ASSERT_TRUE(until_taken(*app));
  testing::FailingVfs::fail = true;
  constexpr uint64_t kLines = 40;
  for (uint64_t i = 0; i < kLines; ++i)
    ASSERT_TRUE(
        app->store->add_segment(m.id, {"Line " + std::to_string(i), i * 1000, i * 1000 + 900, Speaker::Me, true}));
  ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
  testing::FailingVfs::fail = false;
  // The writer takes them again by itself; the frames that follow say so.
  testing::GuiHarness ui;
  app->retry_waiting_writes(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app->writes_waiting() && std::chrono::steady_clock::now() < until) {
    ui.frame([&] { views::status_bar(*app); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app->retry_waiting_writes();
  }
  EXPECT_FALSE(app->writes_waiting());
  EXPECT_EQ(app->status.text, "Everything that waited is saved now.");
  auto lines = app->store->segments(m.id);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), kLines);
  for (uint64_t i = 0; i < kLines; ++i) EXPECT_EQ((*lines)[i].text, "Line " + std::to_string(i));
}

TEST_F(AppRecovery, WaitingWritesTheFileRefusesForGoodAreToldAndNotCalledSaved) {
  testing::FailingVfs vfs(/*as_default=*/true);
  auto app = make();
  settle(*app);
  Meeting m = new_meeting("Board");
  ASSERT_TRUE(app->store->save_meeting(m).ok());
  ASSERT_TRUE(until_taken(*app));
  testing::FailingVfs::fail = true;
  for (uint64_t i = 0; i < 2; ++i)
    ASSERT_TRUE(app->store->add_segment(m.id, {"Line", i * 1000, i * 1000 + 900, Speaker::Me, true}).ok());
  ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
  // The disk takes writes again, but the file now refuses the lines.
  other_program(kRefuseLines, true);
  EXPECT_TRUE(until_taken(*app));
  EXPECT_EQ(app->status.kind, StatusKind::Error);
  // Named as what they were: the meeting is not in the window's list.
  EXPECT_EQ(app->status.text, "2 transcript lines of a meeting couldn't be saved: refused");
  app->retry_waiting_writes(true);
  EXPECT_EQ(app->status.text, "2 transcript lines of a meeting couldn't be saved: refused")
      << "not followed by the word that all is saved";
  // Only lines were refused: the meeting's notes card names nothing.
  const auto card = [&] {
    return notes_saved_label(app->store_notice, false, app->writes_waiting(), app->refused_saves.count(m.id) > 0);
  };
  EXPECT_EQ(card(), "Saved on this PC");
  // A refused save of the meeting itself: the card does not call it saved,
  // until a later save of the meeting is taken.
  testing::FailingVfs::fail = true;
  app->meetings.push_back(m);
  app->find_meeting(m.id)->shorthand = "refused notes";
  app->save_meeting(m.id);
  ASSERT_TRUE(app->writes_waiting());
  other_program(
      "CREATE TRIGGER refuse_notes BEFORE UPDATE ON meetings WHEN NEW.shorthand = 'refused notes' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      true);
  EXPECT_TRUE(until_taken(*app));
  EXPECT_EQ(card(), "Not saved: the database refused the change");
  EXPECT_EQ(app->status.text, "Your notes of Board couldn't be saved: refused");
  app->find_meeting(m.id)->shorthand = "taken";
  app->save_meeting(m.id);
  EXPECT_TRUE(until_taken(*app));
  EXPECT_EQ(card(), "Saved on this PC");
}

// Another program's trigger refuses some of the lines of the meeting being
// recorded (rolling its transaction back): the transcript keeps them in
// view marked, the meeting counts them also after a restart, and what is
// built from the transcript holds what the file holds.
TEST_F(AppRecovery, LinesRefusedWhileRecordingAreMarkedCountedAndLeftOutOfWhatIsBuiltFromThem) {
  auto app = make();
  settle(*app);
  other_program(
      "CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.text LIKE 'off the record%' "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused by a trigger'); END");
  Meeting m;
  Sender<RecordingEvent> tx = record_into(*app, m);
  const std::vector<TranscriptLine> heard = {{"We ship in May.", 0, 1500, Speaker::Others, true},
                                             {"off the record: the launch slips", 2000, 3500, Speaker::Me, true},
                                             {"Budget is fine.", 4000, 5000, Speaker::Others, true},
                                             {"off the record: Ana leaves", 6000, 7000, Speaker::Me, true}};
  for (const TranscriptLine& l : heard) tx.send(RecordingEvent::line(l));
  merge_recording_events(*app);
  ASSERT_TRUE(until_taken(*app));

  const auto check_transcript = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(app->lines.size(), heard.size());
    for (size_t i = 0; i < heard.size(); ++i)
      EXPECT_EQ(app->line_unsaved(m.id, app->lines[i]), i % 2 == 1) << app->lines[i].text;
    EXPECT_EQ(app->selected_unsaved_lines, 2);
  };
  check_transcript("while recording");
  EXPECT_EQ(app->store->segments(m.id)->size(), 2u);
  const auto request = app->build_summary_request(m.id);
  ASSERT_TRUE(request);
  std::string prompt;
  for (const ChatMessage& message : request->messages) prompt += message.content;
  EXPECT_NE(prompt.find("Budget is fine."), std::string::npos);
  EXPECT_EQ(prompt.find("off the record"), std::string::npos);

  tx.send(RecordingEvent::finished());
  stop_recording_sequence(*app, merge_recording_events(*app).gave_up);
  settle(*app);
  app->reload_segments();
  app->poll_jobs();  // its lines, read off the window's thread
  check_transcript("after the stop, read again");
  auto sources = app->store->list_sources();
  ASSERT_TRUE(sources);
  std::optional<std::string> transcript;
  for (const LibrarySource& s : *sources)
    if (s.location == "meeting:" + m.id.to_string()) transcript = *app->store->source_text(s.id);
  ASSERT_TRUE(transcript);
  EXPECT_NE(transcript->find("We ship in May."), std::string::npos);
  EXPECT_EQ(transcript->find("off the record"), std::string::npos);

  app.reset();
  app = make();
  settle(*app);
  app->selected_meeting = m.id;
  app->reload_segments();
  app->poll_jobs();  // its lines, read off the window's thread
  EXPECT_EQ(app->lines.size(), 2u);
  EXPECT_EQ(app->selected_unsaved_lines, 2) << "the file keeps the count";
}

// A side whose device went away: the meeting says from when it was not
// heard as soon as it is lost (a program ended then keeps it), to when it
// was heard again, and says so in every later run.
TEST_F(AppRecovery, TheStretchesASideWasNotHeardAreNotedOnTheMeetingForGood) {
  auto app = make();
  settle(*app);
  Meeting m;
  Sender<RecordingEvent> tx = record_into(*app, m);
  const auto heard = [&](Speaker side, bool is_heard, uint64_t at_ms) {
    tx.send(RecordingEvent{RecordingEvent::Heard{side, is_heard, at_ms}});
    merge_recording_events(*app);
  };
  const auto stored_note = [&] {
    // The file's word once the writer has taken the note, not a pass's.
    EXPECT_TRUE(until_taken(*app, {}, std::chrono::seconds(60)));
    auto list = app->store->list_meetings();
    for (const Meeting& s : *list)
      if (s.id == m.id) return s.outcome;
    return std::optional<std::string>();
  };
  tx.send(RecordingEvent::line({"We ship in May.", 1000, 3000, Speaker::Me, true}));
  heard(Speaker::Me, false, 12000);
  EXPECT_EQ(stored_note(), "Your microphone wasn't heard from 00:12 to the end.");
  heard(Speaker::Others, false, 21000);
  heard(Speaker::Me, true, 46200);
  heard(Speaker::Others, true, 55000);
  // One playback device of several, told on its own.
  tx.send(RecordingEvent{RecordingEvent::Heard{Speaker::Others, false, 60000, "Headset"}});
  heard(Speaker::Me, false, 70000);
  EXPECT_EQ(stored_note(),
            "Your microphone wasn't heard from 00:12 to 00:47 and from 01:10 to the end. PC audio wasn't heard from "
            "00:21 to 00:55. PC audio from Headset wasn't heard from 01:00 to the end.");
  // Still lost at the stop: not heard up to the stop.
  tx.send(RecordingEvent::finished());
  stop_recording_sequence(*app, merge_recording_events(*app).gave_up);
  settle(*app);
  const std::string said =
      "Your microphone wasn't heard from 00:12 to 00:47 and from 01:10 to 01:10. PC audio wasn't heard from 00:21 to "
      "00:55. PC audio from Headset wasn't heard from 01:00 to 01:00.";
  EXPECT_EQ(stored_note(), said);
  app.reset();
  app = make();
  settle(*app);
  const Meeting* again = app->find_meeting(m.id);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->outcome, said);
}

// Each side's kept file tells the stretch the disk refused it on its own,
// a moment apart: the word on the status line names every stretch of the
// meeting so far, none hiding another, and the meeting keeps them all.
TEST_F(AppRecovery, GapsInTheKeptAudioToldAMomentApartAreAllToldAndKept) {
  auto app = make();
  settle(*app);
  Meeting m;
  Sender<RecordingEvent> tx = record_into(*app, m);
  tx.send(RecordingEvent::line({"We ship in May.", 1000, 3000, Speaker::Me, true}));
  tx.send(RecordingEvent::audio_gap(Speaker::Me, 12000, 40000));
  tx.send(RecordingEvent::audio_gap(Speaker::Others, 12050, 40100));  // the same stretch, a buffer later
  tx.send(RecordingEvent::audio_gap(Speaker::Others, 61000, 64500));
  merge_recording_events(*app);
  const std::string said = "The kept audio has gaps from 00:12 to 00:41 and from 01:01 to 01:05, while the disk was full.";
  EXPECT_EQ(app->status, (Status{said, StatusKind::Warning}));
  EXPECT_EQ(audio_gaps_text(app->selected_audio_gaps), said);
  tx.send(RecordingEvent::finished());
  stop_recording_sequence(*app, merge_recording_events(*app).gave_up);
  settle(*app);
  ASSERT_TRUE(until_taken(*app));
  app.reset();
  app = make();
  settle(*app);
  app->selected_meeting = m.id;
  app->reload_segments();
  app->poll_jobs();  // read off the window's thread
  EXPECT_EQ(audio_gaps_text(app->selected_audio_gaps), said);
}

// A recording the program's end cut off carries the mark at the next start,
// before what its note already said of a side that wasn't heard, and only
// once.
TEST_F(AppRecovery, ARecordingCutOffByTheProgramsEndIsMarkedBeforeItsNote) {
  const std::string unheard = "Your microphone wasn't heard from 00:12 to the end.";
  Meeting plain, lost;
  {
    Store store = open_store();
    plain = stored_meeting(store, "Plain", false);
    lost = new_meeting("Lost microphone");
    lost.outcome = unheard;
    ASSERT_TRUE(store.save_meeting(lost).ok());
    ASSERT_TRUE(store.add_segment(lost.id, {"We ship in May.", 0, 1500, Speaker::Me, true}).ok());
  }
  for (int run = 0; run < 2; ++run) {
    auto app = make();
    settle(*app);
    ASSERT_NE(app->find_meeting(plain.id), nullptr);
    ASSERT_NE(app->find_meeting(lost.id), nullptr);
    EXPECT_EQ(app->find_meeting(plain.id)->outcome, std::string(kCutOffNote)) << "run " << run;
    EXPECT_EQ(app->find_meeting(lost.id)->outcome, std::string(kCutOffNote) + " " + unheard) << "run " << run;
  }
}

// Every line refused and no notes: the stop promises no summary it cannot
// write, and says why there is none.
TEST_F(AppRecovery, ARecordingWhoseEveryLineWasRefusedSaysThereIsNoSummary) {
  auto app = make();
  settle(*app);
  other_program("CREATE TRIGGER refuse BEFORE INSERT ON segments BEGIN SELECT RAISE(ROLLBACK, 'no'); END");
  Meeting m;
  Sender<RecordingEvent> tx = record_into(*app, m);
  for (uint64_t i = 0; i < 3; ++i)
    tx.send(RecordingEvent::line({"We ship in May.", i * 2000, i * 2000 + 1500, Speaker::Others, true}));
  merge_recording_events(*app);
  ASSERT_TRUE(until_taken(*app));
  tx.send(RecordingEvent::finished());
  stop_recording_sequence(*app, merge_recording_events(*app).gave_up);
  EXPECT_FALSE(app->is_pending(JobKey::summary(m.id)));
  EXPECT_EQ(app->status,
            (Status{"None of this transcript could be saved, so there's no summary. The transcript shows the lines "
                    "the database refused.",
                    StatusKind::Warning}));
  settle(*app);
  EXPECT_EQ(app->selected_unsaved_lines, 3);

  // A later run has no line to show, and says why rather than that the
  // meeting was never transcribed.
  app.reset();
  app = make();
  settle(*app);
  app->selected_meeting = m.id;
  app->reload_segments();
  app->poll_jobs();  // its lines, read off the window's thread
  app->meeting_tab = MeetingTab::Transcript;
  testing::GuiHarness ui;
  ui.frame([&] { views::meeting_body(*app, m.id, false); });
  EXPECT_TRUE(ui.find(unsaved_lines_text(3)));
  EXPECT_TRUE(ui.find("None of its lines were saved: the database refused them."));
  EXPECT_FALSE(ui.find("This meeting was not transcribed."));
}

// Lines that waited at the stop are summarised; once the file refuses them
// all, the summary written from them goes with them.
TEST_F(AppRecovery, ASummaryOfLinesTheFileThenRefusesGoesWithThem) {
  testing::FailingVfs vfs(/*as_default=*/true);
  auto app = make();
  settle(*app);
  Meeting m;
  Sender<RecordingEvent> tx = record_into(*app, m);
  testing::FailingVfs::fail = true;
  for (uint64_t i = 0; i < 2; ++i)
    tx.send(RecordingEvent::line({"We ship in May.", i * 2000, i * 2000 + 1500, Speaker::Others, true}));
  merge_recording_events(*app);
  tx.send(RecordingEvent::finished());
  stop_recording_sequence(*app, merge_recording_events(*app).gave_up);
  settle(*app);
  ASSERT_TRUE(app->find_meeting(m.id)->summary) << "written from the lines that wait";
  ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
  other_program(kRefuseLines, true);
  // The queue drains over the frames that follow, a refusal narrowed down
  // a write at a time.
  EXPECT_TRUE(until_taken(*app));
  settle(*app);
  EXPECT_FALSE(app->writes_waiting());
  EXPECT_FALSE(app->find_meeting(m.id)->summary);
  const auto stored = app->store->list_meetings();
  ASSERT_TRUE(stored);
  for (const Meeting& s : *stored) {
    if (s.id == m.id) {
      EXPECT_FALSE(s.summary);
    }
  }
}

TEST_F(AppRecovery, AStartOnAFullDiskShowsTheChipAndEndsTheCutOffMeetingOnceWritesPass) {
  testing::FailingVfs vfs(/*as_default=*/true);
  Meeting cut;
  {
    Store store = open_store();
    cut = stored_meeting(store, "Cut off", false);
  }
  testing::FailingVfs::fail = true;
  auto app = make();
  ASSERT_FALSE(app->store_notice);
  EXPECT_TRUE(app->writes_waiting()) << "the end waits";
  ASSERT_NE(app->find_meeting(cut.id), nullptr);
  // The window holds the end while it waits, so that a save of the meeting
  // (its notes typed meanwhile) keeps it.
  ASSERT_TRUE(app->find_meeting(cut.id)->ended_at);
  EXPECT_EQ(unix_seconds(*app->find_meeting(cut.id)->ended_at), unix_seconds(cut.started_at) + 2);
  ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
  testing::GuiHarness ui;
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_TRUE(ui.find("Not saving: the disk is full"));

  testing::FailingVfs::fail = false;
  EXPECT_TRUE(until_taken(*app));
  ASSERT_TRUE(app->find_meeting(cut.id)->ended_at);
  EXPECT_EQ(unix_seconds(*app->find_meeting(cut.id)->ended_at), unix_seconds(cut.started_at) + 2)
      << "its last line's end";
  app.reset();
  Store file = open_store();
  EXPECT_EQ(file.library_pending()->size(), 1u) << "owed to the library";
}

TEST_F(AppRecovery, AStartOnAFullDiskAfterACleanCloseListsTheFileAndSavesOnceThereIsSpace) {
  testing::FailingVfs vfs(/*as_default=*/true);
  Meeting kept;
  {
    Store store = open_store();
    kept = stored_meeting(store, "Kept", true, true);
  }
  ASSERT_FALSE(fs::exists(database().string() + "-wal")) << "closed cleanly, the log folded in";
  // No room for the log's shared-memory file either: the file cannot be
  // opened the usual way, not even to be read.
  testing::FailingVfs::fail = testing::FailingVfs::fail_shm = true;
  auto app = make();
  settle(*app);
  ASSERT_TRUE(app->store_notice);
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::DiskFull);
  ASSERT_EQ(app->meetings.size(), 1u) << "what the file holds is listed";
  app->reload_segments();
  app->poll_jobs();  // its lines, read off the window's thread
  EXPECT_EQ(app->lines.size(), 1u);
  testing::GuiHarness ui;
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_TRUE(ui.find("Not saving: the disk is full"));
  app->find_meeting(kept.id)->shorthand = "typed on a full disk";
  app->save_meeting(kept.id);
  EXPECT_TRUE(app->writes_waiting());
  app->retry_waiting_writes(true);
  settle(*app);
  EXPECT_TRUE(app->writes_waiting()) << "still full";

  // Space again: the file is opened for writing in the same run.
  testing::FailingVfs::fail = testing::FailingVfs::fail_shm = false;
  app->last_reopen_try = {};
  app->retry_waiting_writes(true);
  settle(*app);
  EXPECT_FALSE(app->store_notice);
  EXPECT_TRUE(until_taken(*app));
  EXPECT_FALSE(app->store->read_only());
  EXPECT_EQ(app->status.text, "Everything that waited is saved now.");
  app.reset();
  Store file = open_store();
  EXPECT_EQ(file.list_meetings()->front().shorthand, "typed on a full disk");
}

TEST_F(AppRecovery, ClosingWhileWritesWaitAsksAndClosesOnceTheyLandOrAreLetGo) {
  // Refuse: the file takes writes again but refuses these for good.
  enum class Then { Land, Damage, Lose, Refuse };
  struct Case {
    const char* button;
    Then then;
  };
  // Damage last: its run leaves the file set aside as damaged.
  for (const Case c : {Case{"Keep waiting", Then::Land}, Case{"Close and lose them", Then::Lose},
                       Case{"Keep waiting", Then::Refuse}, Case{"Keep waiting", Then::Damage}}) {
    SCOPED_TRACE(::testing::Message() << c.button << " " << int(c.then));
    testing::FailingVfs vfs(/*as_default=*/true);
    testing::GuiHarness ui;
    testing::FakeViewport vp;
    testing::LogCapture logs("app");
    auto app = make();
    settle(*app);
    const auto draw = [&] { app->frame_update(vp); };
    Meeting m = new_meeting("Board");
    ASSERT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.insert(app->meetings.begin(), m);
    app->selected_meeting = m.id;
    ASSERT_TRUE(until_taken(*app));
    // What the landing asked for (the summaries cut off, looked for on a
    // job) is done and stored first.
    app->poll_jobs();
    settle(*app);
    ASSERT_TRUE(until_taken(*app));

    testing::FailingVfs::fail = true;
    for (uint64_t i = 0; i < 2; ++i)
      ASSERT_TRUE(app->store->add_segment(m.id, {"Line", i * 1000, i * 1000 + 900, Speaker::Me, true}).ok());
    app->find_meeting(m.id)->shorthand = "action: Ana sends slides";
    app->save_meeting(m.id);
    ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
    EXPECT_FALSE(app->close_requested(CloseCause::Window));
    ui.frames(3, draw);
    const char* question = "2 transcript lines of Board and your notes of Board aren't saved yet (the disk is full).";
    const char* waiting = "Brindlemark closes by itself once they are saved.";
    EXPECT_TRUE(ui.find(question));
    EXPECT_FALSE(ui.find(waiting));
    EXPECT_FALSE(vp.closed);
    ASSERT_TRUE(ui.click(c.button, draw));
    ui.frames(2, draw);
    EXPECT_EQ(vp.closed, c.then == Then::Lose);
    // Waiting keeps the dialog up: nothing starts behind it, and the close
    // that follows is one the user sees coming.
    EXPECT_EQ(ui.find(question) != nullptr, c.then != Then::Lose);
    EXPECT_EQ(ui.find(waiting) != nullptr, c.then != Then::Lose);
    if (c.then == Then::Land) {
      // The queue's timer finds the disk taking writes again.
      testing::FailingVfs::fail = false;
      EXPECT_TRUE(until_taken(*app));
      ui.frames(1, draw);
      EXPECT_TRUE(vp.closed);
    }
    if (c.then == Then::Refuse) {
      other_program(kRefuseLines, true);
      EXPECT_TRUE(until_taken(*app));
      ui.frames(3, draw);
      // The window stays over the loss, which the dialog names, until the
      // user presses Close.
      EXPECT_FALSE(vp.closed);
      EXPECT_FALSE(app->writes_waiting());
      EXPECT_TRUE(ui.find("2 transcript lines of Board couldn't be saved: refused."));
      EXPECT_FALSE(ui.find(waiting));
      // The dialog's Close, right of "Stay open" (the window's own close
      // button has the same name).
      const ImRect stay = ui.rect_of("Stay open");
      ASSERT_GT(stay.GetWidth(), 0.0f);
      ui.click_at(ImVec2(stay.Max.x + 44, stay.GetCenter().y), draw);
      ui.frames(1, draw);
      EXPECT_TRUE(vp.closed);
    }
    if (c.then == Then::Damage) {
      // The writes go to a store in memory, not to the file: the program
      // stays, the dialog goes and the damage is told.
      app->move_to_memory(StoreError::sqlite(SQLITE_CORRUPT, "database disk image is malformed"), true);
      settle(*app);
      ui.frames(3, draw);
      EXPECT_FALSE(vp.closed);
      EXPECT_FALSE(app->writes_waiting());
      EXPECT_FALSE(ui.find(question));
      EXPECT_TRUE(ui.find("Not saving: the database is damaged"));
      EXPECT_NE(app->status.text, "Everything that waited is saved now.");
      continue;
    }
    EXPECT_TRUE(app->close_requested(CloseCause::Window)) << "the window's own close goes through";
    // Nothing says that writes which were lost are saved, nor takes up
    // what waited for them.
    if (c.then != Then::Land) {
      EXPECT_NE(app->status.text, "Everything that waited is saved now.");
      for (const auto& [level, text] : logs.events()) EXPECT_EQ(text.find("are stored"), std::string::npos) << text;
    }
    if (c.then == Then::Lose) {
      // Kept beside the file all the same, for the next start.
      const auto events = logs.events();
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
        return e.second.find("kept 3 waiting writes (2 transcript lines) in") != std::string::npos;
      }));
    }
    app.reset();
    testing::FailingVfs::fail = false;
    Store file = open_store();
    ASSERT_TRUE(file.retry_all_waiting());
    const bool kept = c.then == Then::Land || c.then == Then::Lose;
    EXPECT_EQ(file.segments(m.id)->size(), kept ? 2u : 0u);
    auto meetings = file.list_meetings();
    ASSERT_TRUE(meetings);
    for (const Meeting& stored : *meetings) {
      if (stored.id == m.id) {
        EXPECT_EQ(stored.shorthand, "action: Ana sends slides");
      }
    }
    ASSERT_TRUE(file.segments(m.id));
    if (c.then == Then::Refuse) refuse_lines(false);
  }
}

// A logout (SIGTERM) while another program holds the database, with notes
// typed under its lock: the next start saves them and says so; where
// nothing could keep them, it says what was lost.
TEST_F(AppRecovery, WhatASignalsCloseCouldNotSaveIsSavedAtTheNextStart) {
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "kept beside the file" : "no file may grow past 4 KiB, as on a full disk");
    fs::remove_all(database().parent_path());
    testing::GuiHarness ui;
    testing::FakeViewport vp;
    auto app = make();
    settle(*app);
    Meeting m = new_meeting("Budget review");
    m.shorthand = "before the lock";
    ASSERT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.insert(app->meetings.begin(), m);
    app->selected_meeting = m.id;
    ASSERT_TRUE(until_taken(*app));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string typed = "before the lock, and typed under it " + std::string(room ? 10 : 8000, 'x');
    app->find_meeting(m.id)->shorthand = typed;
    app->save_meeting(m.id);
    ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
    EXPECT_FALSE(app->close_requested(CloseCause::Signal));
    for (int i = 0; i < 2000 && !vp.closed; ++i) {
      app->hidden_update(vp);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(vp.closed) << "the signal's close has a deadline";
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    if (!room) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit small = was;
      small.rlim_cur = 4096;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    const auto closing = std::chrono::steady_clock::now();
    app.reset();
    const auto closed_in = std::chrono::steady_clock::now() - closing;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    EXPECT_LT(closed_in, std::chrono::seconds(2)) << "no second wait after the deadline";
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    auto next = make();
    settle(*next);
    ASSERT_TRUE(until_taken(*next));
    next->retry_waiting_writes(true);
    const Meeting* shown = next->find_meeting(m.id);
    ASSERT_NE(shown, nullptr);
    if (room) {
      EXPECT_EQ(shown->shorthand, typed);
      EXPECT_EQ(next->status.text,
                "Your notes of Budget review, made while the database was locked and kept when the program last "
                "closed, are saved now.");
      EXPECT_FALSE(fs::exists(database().native() + ".unsaved")) << "taken away once saved";
    } else {
      EXPECT_EQ(shown->shorthand, "before the lock");
      EXPECT_EQ(next->status.text,
                "When the program last closed, your notes of Budget review couldn't be saved or kept anywhere (the "
                "database is locked by another program), so they are lost.");
      EXPECT_TRUE(next->refused_saves.count(m.id)) << "the notes card says they are not saved";
    }
    next.reset();
    Store file = open_store();
    EXPECT_EQ(file.list_meetings()->front().shorthand, room ? typed : "before the lock");
  }
}

// A large document still being written when the window closes: the
// close is answered at once, the window leaves the screen, and the
// document is written whole once another program's lock is gone.
TEST_F(AppRecovery, ACloseDuringALargeDocumentsWriteHidesTheWindowAndWaitsForNothing) {
  for (const CloseCause cause : {CloseCause::Window, CloseCause::Signal}) {
    SCOPED_TRACE(cause == CloseCause::Window ? "the window's close" : "a signal");
    fs::remove(database());
    testing::GuiHarness ui;
    testing::FakeViewport vp;
    auto app = make();
    settle(*app);
    const auto draw = [&] { app->frame_update(vp); };
    ASSERT_TRUE(until_taken(*app));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string text(3 << 19, 'd');
    std::vector<EmbeddedChunk> chunks(200, EmbeddedChunk{std::string(300, 'p'), std::vector<float>(256, 0.5f)});
    auto id = app->store->add_source(SourceKind::File, "Report", "/report.txt", text, chunks);
    ASSERT_TRUE(id);
    ASSERT_TRUE(app->writes_waiting());
    // Answered while the lock is still held: nothing waits for the write.
    EXPECT_FALSE(app->close_requested(cause));
    ui.frames(1, draw);
    EXPECT_TRUE(vp.hidden) << "the window leaves the screen at once";
    EXPECT_FALSE(vp.closed);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // A hidden window draws no frames: only what goes on unseen runs.
    for (int i = 0; i < 2000 && !vp.closed; ++i) {
      app->hidden_update(vp);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(vp.closed) << "closed by itself once the document is in";
    EXPECT_FALSE(app->writes_waiting());
    app.reset();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(other,
                       "SELECT length(text), (SELECT count(*) FROM chunks WHERE source_id = ?1) FROM sources "
                       "WHERE id = ?1",
                       -1, &st, nullptr);
    const std::string want = id->to_string();
    sqlite3_bind_text(st, 1, want.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), int64_t(text.size()));
    EXPECT_EQ(sqlite3_column_int64(st, 1), 200);
    sqlite3_finalize(st);
    sqlite3_close(other);
  }
}

// Notes of megabytes are saved once the typing pauses, not at every key:
// the card says so meanwhile, and a close saves what was typed.
TEST_F(AppRecovery, LargeNotesAreSavedOnceTheTypingPausesAndAtTheClose) {
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "a pause" : "the close");
    fs::remove(database());
    testing::GuiHarness ui;
    testing::FakeViewport vp;
    auto app = make();
    settle(*app);
    const auto draw = [&] { app->frame_update(vp); };
    Meeting m = new_meeting("Long notes");
    m.shorthand = std::string(2 << 20, 'n');
    ASSERT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.insert(app->meetings.begin(), m);
    app->selected_meeting = m.id;
    app->page = Page::Meeting;
    for (int i = 0; i < 2000 && app->writes_waiting(); ++i) {
      ui.frames(1, draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ui.frames(2, draw);
    const auto* field = ui.widgets().find("Your notes", widgets::Role::TextField);
    ASSERT_NE(field, nullptr);
    ui.click_at(field->rect.GetCenter(), draw);
    ui.type_text("ab", draw);
    ASSERT_EQ(app->find_meeting(m.id)->shorthand.size(), m.shorthand.size() + 2);
    EXPECT_TRUE(ui.find("Not saved yet"));
    const auto stored_end = [&] {
      sqlite3* db = nullptr;
      sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT substr(shorthand, ?1) FROM meetings", -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, int64_t(m.shorthand.size()) + 1);
      std::string end =
          sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "?";
      sqlite3_finalize(st);
      sqlite3_close(db);
      return end;
    };
    EXPECT_EQ(stored_end(), "") << "not written at each key";
    if (pause) {
      for (int i = 0; i < 400 && (!app->typed_notes.empty() || app->writes_waiting()); ++i) {
        ui.frames(1, draw);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(ui.find("Saved on this PC"));
    } else {
      app->close_requested(CloseCause::Window);
      for (int i = 0; i < 2000 && !vp.closed; ++i) {
        ui.frames(1, draw);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_TRUE(vp.closed);
    }
    app.reset();
    EXPECT_EQ(stored_end(), "ab");
  }
}

TEST_F(AppRecovery, ADatabaseInAFolderThatCannotBeWrittenIsShownReadOnly) {
  {
    Store store = open_store();
    stored_meeting(store, "Readable", true, true);
  }
  const fs::path folder = database().parent_path();
  // Root writes anywhere: an immutable folder is what refuses it here.
  ASSERT_EQ(std::system(("chattr +i '" + folder.string() + "'").c_str()), 0) << "chattr +i is not available here";
  struct Undo {
    fs::path p;
    ~Undo() { (void)!std::system(("chattr -i '" + p.string() + "'").c_str()); }
  } undo{folder};
  auto app = make();
  ASSERT_TRUE(app->store_notice);
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::ReadOnly);
  ASSERT_EQ(app->meetings.size(), 1u);
  EXPECT_EQ(app->meetings[0].title, "Readable");
  app->reload_segments();
  app->poll_jobs();  // its lines, read off the window's thread
  EXPECT_EQ(app->lines.size(), 1u);
  // Notes typed meanwhile wait; the close keeps them aside (the folder
  // refuses a file beside the database), and the start after the folder
  // can be written again saves them.
  const Uuid id = app->meetings[0].id;
  app->selected_meeting = id;
  app->find_meeting(id)->shorthand = "typed while the folder was read-only";
  app->save_meeting(id);
  ASSERT_TRUE(until_taken(*app, [&] { return app->writes_held_back(); }));
  // Nothing can land meanwhile: the close does not wait for it.
  EXPECT_TRUE(app->close_requested(CloseCause::Signal));
  app.reset();
  EXPECT_FALSE(fs::exists(database().native() + ".unsaved"));
  ASSERT_EQ(std::system(("chattr -i '" + folder.string() + "'").c_str()), 0);
  auto next = make();
  settle(*next);
  ASSERT_TRUE(until_taken(*next));
  next->retry_waiting_writes(true);
  const Meeting* shown = next->find_meeting(id);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->shorthand, "typed while the folder was read-only");
  EXPECT_EQ(open_store().list_meetings()->front().shorthand, "typed while the folder was read-only");
}

TEST_F(AppRecovery, ADatabaseThatCannotBeOpenedOrOnlyReadSaysSoAtStart) {
  { std::ofstream(database(), std::ios::binary) << std::string(4096, 'Z'); }
  auto app = make();
  ASSERT_TRUE(app->store_notice);
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::Damaged);  // no database at all
  EXPECT_EQ(store_notice_label(*app->store_notice), "Not saving: the database is damaged");
  app.reset();
  // A read-only file is read, and the run says it keeps nothing new.
  fs::remove(database());
  fs::remove(database().string() + ".damaged");
  {
    Store store = open_store();
    stored_meeting(store, "Readable", true, true);
  }
  const StoreNotice read_only{StoreNotice::Kind::ReadOnly, ""};
  EXPECT_EQ(store_notice_label(read_only), "Not saving: the database is read-only");
  EXPECT_EQ(notes_saved_label(read_only), "Not saved: the database is read-only");
  EXPECT_EQ(notes_saved_label(std::nullopt), "Saved on this PC");
  EXPECT_EQ(notes_saved_label(std::nullopt, true), "Not saved: this is the demo");
}

TEST_F(AppRecovery, ATranscriptOwedToTheLibrarySurvivesASecondStop) {
  Meeting m;
  {
    Store store = open_store();
    m = stored_meeting(store, "Cut off", false);
  }
  // Started again, and stopped again before the models were loaded.
  make().reset();
  {
    Store store = open_store();
    EXPECT_TRUE(store.list_sources()->empty());
    EXPECT_EQ(store.library_pending().value(), std::vector<Uuid>{m.id});
  }
  auto app = make();
  settle(*app);
  std::vector<LibrarySource> sources = app->store->list_sources().value();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].location, "meeting:" + m.id.to_string());
  ASSERT_TRUE(until_taken(*app));  // the file alone says what is owed
  EXPECT_TRUE(app->store->library_pending()->empty());
  app.reset();
  // Added once: the next start adds nothing again.
  auto next = make();
  settle(*next);
  EXPECT_EQ(next->store->list_sources()->size(), 1u);
}

// With no writing model a meeting's end keeps no summary, and neither does
// the placeholder writer's notice an earlier version kept as one: the card
// and the status say where to get a model, no status calls anything ready,
// the export has no summary and the chat says why it can't answer. The
// model installed later (Apply and reload models) writes both.
TEST_F(AppRecovery, WithoutAWritingModelNoSummaryIsKeptUntilOneIsInstalled) {
  write_config(setup_done_config());
  Uuid earlier;
  {
    Store store = open_store();
    Meeting m = stored_meeting(store, "Kept by an earlier version", true);
    m.summary = std::string(prompts::PLACEHOLDER_NOTICE) + "\nRequest started with: Transcript:";
    ASSERT_TRUE(store.save_meeting(m).ok());
    earlier = m.id;
  }
  auto app = make();
  settle(*app);
  ASSERT_TRUE(app->writer_missing());
  // It sends the user to Settings, Models, where it isn't shown.
  EXPECT_EQ(app->status.points_to, Page::Settings) << app->status.text;
  ASSERT_NE(app->find_meeting(earlier), nullptr);
  EXPECT_FALSE(app->find_meeting(earlier)->summary);
  const auto says_ready = [&] {
    std::string lower = app->status.text;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("ready") != std::string::npos;
  };

  Meeting m = new_meeting("Q3/Q4 plan: budget \U0001F680 review");
  ASSERT_TRUE(app->store->save_meeting(m).ok());
  app->meetings.insert(app->meetings.begin(), m);
  app->selected_meeting = m.id;
  app->lines.clear();
  auto [tx, rx] = channel<RecordingEvent>();
  app->recording.emplace(
      testing::live_recording(RecordingSession(std::move(rx), make_stop_flag(), std::nullopt), app->now(), m.id));
  for (uint64_t i = 0; i < 8; ++i)
    tx.send(RecordingEvent::line(
        {"We ship in May, point " + std::to_string(i) + ".", i * 2000, i * 2000 + 1500, Speaker::Others, true}));
  merge_recording_events(*app);
  stop_recording_sequence(*app, false);
  EXPECT_EQ(app->status.text, "Recording stopped. " + std::string(NO_WRITER_SUMMARY));
  EXPECT_FALSE(app->is_pending(JobKey::summary(m.id)));
  settle(*app);
  ASSERT_TRUE(until_taken(*app));
  EXPECT_FALSE(app->find_meeting(m.id)->summary);
  EXPECT_FALSE(says_ready()) << app->status.text;
  for (const Uuid& id : {m.id, earlier}) {
    const std::string md = exports::export_markdown(*app->find_meeting(id), app->store->segments(id).value());
    EXPECT_EQ(md.find("Summary"), std::string::npos) << md;
    EXPECT_EQ(md.find(prompts::PLACEHOLDER_START), std::string::npos) << md;
  }
  std::vector<Uuid> owed = app->store->meetings_without_summary().value();
  std::sort(owed.begin(), owed.end());
  std::vector<Uuid> both{earlier, m.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(owed, both);
  app->ask_question("What did we decide about May?", false);
  settle(*app);
  ASSERT_FALSE(app->chat_turns.empty());
  EXPECT_EQ(app->chat_turns.back().state, ChatItem::State::Failed);
  EXPECT_EQ(app->chat_turns.back().error, NO_WRITER_ANSWER);

  // Installed, and applied: both are written, and kept.
  app->config.custom_gguf = home_.path() / "writer.gguf";
  ASSERT_TRUE(until_taken(*app));
  app->start_model_load();
  settle(*app);
  ASSERT_TRUE(app->models.real_writer);
  // One at a time, each once the file holds what came before it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(until_taken(*app));
    settle(*app);
  }
  for (const Uuid& id : {earlier, m.id}) {
    ASSERT_TRUE(app->find_meeting(id)->summary) << id.to_string();
    EXPECT_FALSE(prompts::is_placeholder_reply(*app->find_meeting(id)->summary));
  }
  ASSERT_TRUE(until_taken(*app));
  app.reset();
  EXPECT_TRUE(open_store().meetings_without_summary()->empty());
}

TEST_F(AppRecovery, SummariesCutOffAreWrittenOneAtATimeOnceTheWritingModelIsReady) {
  std::vector<Uuid> cut;
  Uuid done;
  {
    Store store = open_store();
    cut.push_back(stored_meeting(store, "First cut off", true).id);
    cut.push_back(stored_meeting(store, "Second cut off", true).id);
    done = stored_meeting(store, "Summarised", true, true).id;
  }
  auto app = make();
  jobs.run_next();  // the models
  app->poll_jobs();
  ASSERT_TRUE(app->models.real_writer);
  // Both started in the same second: either may come first, but one at a time.
  EXPECT_NE(app->is_pending(JobKey::summary(cut[0])), app->is_pending(JobKey::summary(cut[1])));
  EXPECT_FALSE(app->is_pending(JobKey::summary(done)));
  EXPECT_NE(app->status.text.find("Writing the summaries of meetings that don't have one yet"), std::string::npos)
      << app->status.text;
  EXPECT_NE(app->status.text.find("(1 of 2)"), std::string::npos) << app->status.text;
  settle(*app);
  for (const Uuid& id : cut) {
    ASSERT_NE(app->find_meeting(id), nullptr);
    EXPECT_TRUE(app->find_meeting(id)->summary) << id.to_string();
  }
  app.reset();
  Store store = open_store();
  EXPECT_TRUE(store.meetings_without_summary()->empty());
}

TEST_F(AppRecovery, AQuestionIsKeptFromTheMomentItIsAsked) {
  auto app = make();
  settle(*app);
  app->ask_question("What did we decide about the launch?", false);
  ASSERT_TRUE(app->open_thread);
  const Uuid thread = *app->open_thread;
  auto turns = app->store->turns(thread);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].question, "What did we decide about the launch?");
  // Opening the conversation while the answer is written shows it once.
  app->open_conversation(thread);
  EXPECT_EQ(app->chat_turns.size(), 1u);
  app.reset();  // closed before the answer

  auto again = make();
  again->open_conversation(thread);
  again->poll_jobs();  // its turns, read off the window's thread
  ASSERT_EQ(again->chat_turns.size(), 1u);
  EXPECT_EQ(again->chat_turns[0].question, "What did we decide about the launch?");
  EXPECT_EQ(again->chat_turns[0].state, ChatItem::State::Failed);
  // A question answered in time is one turn with its answer.
  settle(*again);
  again->ask_question("And the budget?", false);
  settle(*again);
  turns = again->store->turns(thread);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[1].question, "And the budget?");
  EXPECT_FALSE((*turns)[1].answer.empty());
}

TEST_F(AppRecovery, KeptAudioOfACutOffRecordingIsReadableAfterTheStart) {
  const fs::path folder = home_.path() / "audio" / "2026-12-16-101500";
  fs::create_directories(folder);
  { std::ofstream(folder / "others.wav", std::ios::binary); }  // killed before its first buffer
  {
    Store store = open_store();
    Meeting m = stored_meeting(store, "Cut off", false);
    ASSERT_TRUE(store.set_audio_path(m.id, folder.string()).ok());
  }
  // A recording whose meeting was never stored (its writes waited when
  // the program was killed): its sound was written, its header never.
  const fs::path orphan = Config::load().audio_dir / "2026-12-16-111500";
  fs::create_directories(orphan);
  {
    auto w = create_wav_writer(orphan / "me.wav");
    ASSERT_TRUE(w) << w.error();
    for (int i = 0; i < 3 * 4096; ++i) ASSERT_TRUE(w->write_sample(int16_t(i)));
  }
  std::string bytes = file_bytes(orphan / "me.wav");
  ASSERT_EQ(bytes.size(), 44u + 3 * 8192);
  bytes.replace(4, 4, 4, '\0');
  bytes.replace(40, 4, 4, '\0');
  { std::ofstream(orphan / "me.wav", std::ios::binary) << bytes; }
  auto app = make();
  EXPECT_EQ(file_bytes(folder / "others.wav").size(), 44u);
  const std::string completed = file_bytes(orphan / "me.wav");
  uint32_t data = 0;
  std::memcpy(&data, completed.data() + 40, 4);
  EXPECT_EQ(data, 3u * 8192) << "the data size is the file's";
}

}  // namespace
}  // namespace brindlemark
