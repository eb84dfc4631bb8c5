// Documents reaching the library through the App: the library jobs, what is
// stored from their results, and the status line.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "app/hosts/hosts.h"
#include "app/pages/library_page.h"
#include "app/pages/page_parts.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/views/status_bar.h"
#include "asr/tests/tools.h"
#include "inference/mock.h"
#include "library/export/export.h"
#include "library/folders.h"
#include "library/watcher.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// What an export that could not be written says after the file's path.
const std::string kNotWritten =
    " couldn't be written; a file already there is left as it was. Check that the folder exists, that you may write "
    "to it and that its disk has room, then export again. Details: ";

class AppLibrary : public testing::AppHome {
 protected:
  void SetUp() override {
    app = make();
    ASSERT_TRUE(app->store);
  }
  void deliver(JobMsg::SourcesAdded msg) {
    ++app->jobs_in_flight;
    app->job_tx.send(JobMsg{std::move(msg)});
    app->poll_jobs();
    drain();
  }
  // The frames that follow, until the writer has put what it was handed
  // into the file (or met a refusal).
  void drain() { testing::until_written(*app); }
  // Runs the reads of the counts the App asked for, and applies them.
  // Runs the reads asked for, also one the second between reads holds back.
  void read_counts() {
    for (int i = 0; i < 3 && !jobs.bodies.empty(); ++i) {
      jobs.run_all();
      app->poll_jobs();
    }
    while (app->counts_reads.due || !jobs.bodies.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)app->start_due_counts();
      jobs.run_all();
      app->poll_jobs();
    }
  }
  PreparedSource source(const std::string& title) {
    PreparedSource s{title, "/docs/" + title + ".md", "Text of " + title + ".", {}, SourceKind::File};
    s.chunks.push_back(EmbeddedChunk{s.text, std::vector<float>(256, 0.0625f)});
    return s;
  }
  // Sources in the file itself (the library's list also shows those whose
  // writes wait).
  size_t stored() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return 999;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sources", -1, &st, nullptr);
    const size_t n = sqlite3_step(st) == SQLITE_ROW ? size_t(sqlite3_column_int64(st, 0)) : 999;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::unique_ptr<App> app;
};

TEST_F(AppLibrary, SourcesAddedStoresTheListAndSaysWhatCameOfIt) {
  struct Case {
    const char* name;
    Result<std::vector<std::string>, std::string> titles;
    bool lock_database;
    size_t stored_after;
    Status status;
    std::optional<Status> once_in;  // once what waited is in the file
  };
  const Case cases[] = {
      {"error",
       Err(std::string("backend error: no")),
       false,
       0,
       {"notes couldn't be added to the library: backend error: no", StatusKind::Error}, std::nullopt},
      {"none",
       std::vector<std::string>{},
       false,
       0,
       {"Nothing was added from notes: no files the library can read.", StatusKind::Warning}, std::nullopt},
      {"one", std::vector<std::string>{"Plan"}, false, 1, {"Plan is in your library now.", StatusKind::Success}, std::nullopt},
      {"three",
       std::vector<std::string>{"A", "B", "C"},
       false,
       3,
       {"Added 3 items from notes to your library.", StatusKind::Success}, std::nullopt},
      // Another program holds the database's write lock: nothing is stored
      // yet, and the status says that both wait rather than that they are in
      // the library or were refused.
      {"waiting",
       std::vector<std::string>{"A", "B"},
       true,
       0,
       {"2 items are kept here and will be saved when the database can be written.", StatusKind::Info},
       Status{"Added 2 items from notes to your library.", StatusKind::Success}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const uint64_t refresh = app->begin_library_refresh(1, c.titles ? c.titles->size() : 0);
    sqlite3* other = nullptr;
    if (c.lock_database) {
      ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
      sqlite3_busy_timeout(other, 5000);
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
      // The writer has met the lock with what was written before.
      ASSERT_TRUE(app->store->save_meeting(new_meeting("Before")).ok());
      drain();
      ASSERT_TRUE(app->store->waiting_error());
    }
    JobMsg::SourcesAdded msg{"notes", Err(std::string()), "mock/256", 0, refresh};
    if (c.titles) {
      std::vector<PreparedSource> list;
      for (const std::string& t : *c.titles) list.push_back(source(t));
      msg.result = std::move(list);
    } else {
      msg.result = Err(c.titles.error());
    }
    deliver(std::move(msg));
    // Read while the lock still holds: once it goes, the writer's next try
    // may land what waited at any moment.
    EXPECT_EQ(app->status, c.status);
    EXPECT_EQ(stored(), c.stored_after);
    if (other) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    }
    read_counts();
    // The library's count is what its list shows, what waits included.
    EXPECT_EQ(app->stats.sources, int64_t(c.titles ? c.titles->size() : 0u));
    // The library lists what waits as well.
    EXPECT_EQ(app->store->list_sources()->size(), c.titles ? c.titles->size() : 0u);
    EXPECT_FALSE(app->reindexing);
    EXPECT_EQ(app->jobs_in_flight, 0u);
    // Only a complete result names the model the library is embedded with
    // (one that waits for the lock is complete: it lands in order).
    EXPECT_EQ(app->config.indexed_with.has_value(), c.titles.ok());
    // What waited lands once the lock is gone.
    drain();
    EXPECT_EQ(stored(), c.titles ? c.titles->size() : 0u);
    EXPECT_EQ(app->status, c.once_in.value_or(c.status));
    app.reset();
    fs::remove(database());
    fs::remove(config_file());
  }
}

// Under another program's lock what waits is counted where it shows: the
// library's count is its list's, and the words and questions counted
// include the ones that wait. A read that began before they reached the
// file is dropped and read again, never shown.
TEST_F(AppLibrary, UnderALockEveryCountIncludesWhatWaitsAndAReadFromBeforeItsWriteIsReadAgain) {
  Meeting m = new_meeting("Sync");
  app->meetings.push_back(m);
  ASSERT_TRUE(app->store->save_meeting(m));
  deliver(JobMsg::SourcesAdded{"notes", std::vector<PreparedSource>{source("Before")}, "mock/256", 0, 0});
  read_counts();
  ASSERT_EQ(app->stats.sources, 1);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  deliver(JobMsg::SourcesAdded{"notes", std::vector<PreparedSource>{source("A"), source("B"), source("C")}, "mock/256",
                               0, 0});
  ASSERT_TRUE(app->store->add_segment(m.id, TranscriptLine{"Ship it on Friday", 0, 900, Speaker::Me, true}));
  ASSERT_TRUE(app->store->count_chat_question());
  ASSERT_GT(app->store->waiting_writes(), 0u);
  EXPECT_EQ(stored(), 1u);
  app->request_counts();
  read_counts();
  EXPECT_EQ(app->sources.size(), 4u);
  EXPECT_EQ(app->stats.sources, 4);
  EXPECT_EQ(app->stats.words, 4u);
  EXPECT_EQ(app->stats.chat_questions, 1);

  // A read runs while the file still lacks them; meanwhile the lock goes
  // and they are written. What it brings lacks them, and nothing waits any
  // more to add them: it is dropped, and read again.
  std::this_thread::sleep_for(App::kCountsGap);
  app->request_counts();
  ASSERT_EQ(jobs.bodies.size(), 1u);
  jobs.run_all();
  const uint64_t started = app->counts_reads.started;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  app->retry_waiting_writes(true);
  drain();
  ASSERT_EQ(app->store->waiting_writes(), 0u);
  EXPECT_EQ(stored(), 4u);
  app->poll_jobs();
  EXPECT_EQ(app->sources.size(), 4u);
  EXPECT_EQ(app->stats.sources, 4);
  EXPECT_EQ(app->stats.words, 4u);
  EXPECT_EQ(app->stats.chat_questions, 1);
  read_counts();
  EXPECT_GT(app->counts_reads.started, started) << "read again";
  EXPECT_EQ(app->sources.size(), 4u);
  EXPECT_EQ(app->stats.sources, 4);
  EXPECT_EQ(app->stats.words, 4u);
  EXPECT_EQ(app->stats.chat_questions, 1);
}

// A change to the library alone (a folder's files added one by one) leaves
// every other count as it was: the read after it takes the list, and the
// lines are counted again only once something beyond the library changed.
TEST_F(AppLibrary, EveryLineIsCountedAgainOnlyAfterAChangeBeyondTheLibrary) {
  Meeting m = new_meeting("Sync");
  app->meetings.push_back(m);
  ASSERT_TRUE(app->store->save_meeting(m));
  ASSERT_TRUE(app->store->add_segment(m.id, TranscriptLine{"Ship the beta on Friday.", 0, 900, Speaker::Me, true}));
  drain();
  app->request_counts();
  read_counts();
  ASSERT_EQ(app->stats.words, 5u);
  ASSERT_EQ(app->counts_reads.counted, 1u);
  struct Case {
    const char* change;
    std::function<void()> make;
    bool counts_lines;
    int64_t sources, meetings;
    uint64_t words;
  };
  const Case cases[] = {
      // Stored past the window's list: only the read shows it.
      {"a source stored",
       [&] {
         ASSERT_TRUE(app->store->add_source(SourceKind::File, "a", "/docs/a.md", std::string("A note."), {}));
         app->request_counts();
       },
       false, 1, 1, 5},
      {"a folder's sources added",
       [&] {
         deliver(
             JobMsg::SourcesAdded{"notes", std::vector<PreparedSource>{source("B"), source("C")}, "mock/256", 0, 0});
       },
       false, 3, 1, 5},
      {"a source removed", [&] { app->remove_source(app->sources.front().id); }, false, 2, 1, 5},
      {"a line added",
       [&] {
         ASSERT_TRUE(app->store->add_segment(m.id, TranscriptLine{"Two more.", 1000, 1900, Speaker::Me, true}));
         drain();
         app->request_counts();
       },
       true, 2, 1, 7},
      {"a meeting deleted",
       [&] {
         ASSERT_TRUE(app->store->delete_meeting(m.id));
         drain();
         app->request_counts();
       },
       true, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const uint64_t counted = app->counts_reads.counted, started = app->counts_reads.started;
    c.make();
    read_counts();
    EXPECT_GT(app->counts_reads.started, started);
    EXPECT_EQ(app->counts_reads.counted - counted, c.counts_lines ? 1u : 0u);
    EXPECT_EQ(app->sources.size(), size_t(c.sources));
    EXPECT_EQ(app->stats.sources, c.sources);
    EXPECT_EQ(app->stats.meetings, c.meetings);
    EXPECT_EQ(app->stats.words, c.words);
  }
}

// A deleted meeting leaves the stats with the delete itself, before the
// count of the whole file comes back.
TEST_F(AppLibrary, ADeletedMeetingLeavesTheStatsAtOnce) {
  Meeting kept = new_meeting("Kept"), gone = new_meeting("Gone");
  for (const Meeting& m : {kept, gone}) {
    app->meetings.push_back(m);
    ASSERT_TRUE(app->store->save_meeting(m));
  }
  ASSERT_TRUE(app->store->add_segment(kept.id, TranscriptLine{"Ship on Friday.", 0, 900, Speaker::Me, true}));
  ASSERT_TRUE(app->store->add_segment(gone.id, TranscriptLine{"Two words.", 0, 900, Speaker::Me, true}));
  ASSERT_TRUE(app->store->add_segment(gone.id, TranscriptLine{"And three more.", 1000, 1900, Speaker::Me, true}));
  drain();
  app->request_counts();
  read_counts();
  ASSERT_EQ(app->stats.meetings, 2);
  ASSERT_EQ(app->stats.words, 8u);
  app->delete_meeting(gone.id);
  EXPECT_EQ(app->stats.meetings, 1);
  app->poll_jobs();  // its words, read off the window's thread
  EXPECT_EQ(app->stats.words, 3u);
  read_counts();
  EXPECT_EQ(app->stats.meetings, 1);
  EXPECT_EQ(app->stats.words, 3u);
}

// A meeting's new title reaches its transcript in the library, in the file
// and in the list; a list read before the transcript was stored is read
// again to show it.
TEST_F(AppLibrary, ARenamedMeetingsTranscriptIsRenamedAndReadWhereTheListLacksIt) {
  Meeting m = new_meeting("Sync");
  app->meetings.push_back(m);
  ASSERT_TRUE(app->store->save_meeting(m));
  read_counts();
  ASSERT_TRUE(app->sources.empty());
  // Stored behind the list's back, as a start's owed transcript is.
  ASSERT_TRUE(app->store->add_source(SourceKind::Transcript, "Sync", "meeting:" + m.id.to_string(),
                                     std::string("We spoke."), {}));
  app->retitle_meeting_source(m.id, "Budget review");
  read_counts();
  ASSERT_EQ(app->sources.size(), 1u);
  EXPECT_EQ(app->sources.front().title, "Budget review");
  app->retitle_meeting_source(m.id, "Budget review 2");
  EXPECT_EQ(app->sources.front().title, "Budget review 2") << "in the list at once";
  EXPECT_EQ(app->store->list_sources()->front().title, "Budget review 2");
}

// Sources the file refuses once their turn comes (another program's
// trigger) leave the list: it shows what the file holds.
TEST_F(AppLibrary, SourcesTheFileRefusesLeaveTheList) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TRIGGER no_b BEFORE INSERT ON sources WHEN NEW.title LIKE 'b%' "
                         "BEGIN SELECT RAISE(ROLLBACK, 'no'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  std::vector<PreparedSource> folder;
  for (const char* t : {"a1", "b1", "a2", "b2", "a3"}) folder.push_back(source(t));
  ++app->jobs_in_flight;
  app->job_tx.send(JobMsg{JobMsg::SourcesAdded{"notes", std::move(folder), "mock/256", 0, 0}});
  app->poll_jobs();
  // The counts asked at the add are read while the rest still waits.
  read_counts();
  drain();
  read_counts();
  EXPECT_EQ(stored(), 3u);
  std::vector<std::string> titles;
  for (const LibrarySource& l : app->sources) titles.push_back(l.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"a3", "a2", "a1"}));
  EXPECT_EQ(app->stats.sources, 3);
}

// What another program writes can be anything: the read after it counts
// every line again, even when this run changed nothing but the library.
TEST_F(AppLibrary, AnotherProgramsChangeIsCountedInFull) {
  deliver(JobMsg::SourcesAdded{"notes", std::vector<PreparedSource>{source("Before")}, "mock/256", 0, 0});
  read_counts();
  const int64_t meetings = app->stats.meetings;
  deliver(JobMsg::SourcesAdded{"notes", std::vector<PreparedSource>{source("After")}, "mock/256", 0, 0});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other,
                         "INSERT INTO meetings (id, title, started_at) VALUES "
                         "('6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f', 'From elsewhere', 1700000000);"
                         "INSERT INTO segments VALUES ('6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f', 0, 900, 'me', "
                         "'three more words')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  // The writer looks for other programs' commits once a second.
  const uint64_t before = app->store->changes().beyond_library;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       app->store->changes().beyond_library == before && std::chrono::steady_clock::now() < until;) {
    app->last_outside_check = {};
    app->follow_outside_changes();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(app->store->changes().beyond_library, before);
  std::this_thread::sleep_for(App::kCountsGap);
  read_counts();
  EXPECT_EQ(app->stats.sources, 2);
  EXPECT_EQ(app->stats.meetings, meetings + 1);
  EXPECT_EQ(app->stats.words, 3u);
}

// A folder's sources are taken in a frame's share at a time: the messages
// behind them wait their turn, so the list ends in the order the jobs
// reported, and a close while they are being taken in writes them all.
TEST_F(AppLibrary, AFoldersSourcesAreTakenInOverFramesInOrder) {
  constexpr size_t kFiles = 400;
  std::vector<PreparedSource> folder;
  for (size_t i = 0; i < kFiles; ++i) folder.push_back(source("file-" + std::to_string(i)));
  app->jobs_in_flight += 2;
  app->job_tx.send(JobMsg{JobMsg::SourcesAdded{"the folder", std::move(folder), "mock/256", 0, 0}});
  app->job_tx.send(
      JobMsg{JobMsg::SourcesAdded{"notes", std::vector<PreparedSource>{source("Later")}, "mock/256", 0, 0}});
  ASSERT_TRUE(app->poll_jobs(std::chrono::microseconds(1)));
  ASSERT_TRUE(app->intake);
  EXPECT_LT(app->sources.size(), kFiles) << "one frame took the whole folder";
  EXPECT_EQ(app->jobs_in_flight, 2u) << "the folder's job counts as running until its last source is in";
  int frames = 1;
  while (app->poll_jobs(std::chrono::microseconds(1))) {
    ++frames;
    const auto later = std::count_if(app->sources.begin(), app->sources.end(),
                                     [](const LibrarySource& l) { return l.title == "Later"; });
    if (app->sources.size() < kFiles) {
      EXPECT_EQ(later, 0) << "a later message overtook the folder";
    }
  }
  EXPECT_GT(frames, 2);
  ASSERT_EQ(app->sources.size(), kFiles + 1);
  EXPECT_EQ(app->sources.front().title, "Later");
  EXPECT_EQ(app->sources.back().title, "file-0");
  EXPECT_EQ(app->jobs_in_flight, 0u);
  drain();
  EXPECT_EQ(app->status, (Status{"Later is in your library now.", StatusKind::Success}));
  EXPECT_EQ(stored(), kFiles + 1);

  // Closed in the middle of another folder: what was not taken in yet is
  // written on the way out.
  std::vector<PreparedSource> second;
  for (size_t i = 0; i < kFiles; ++i) second.push_back(source("second-" + std::to_string(i)));
  ++app->jobs_in_flight;
  app->job_tx.send(JobMsg{JobMsg::SourcesAdded{"another folder", std::move(second), "mock/256", 0, 0}});
  ASSERT_TRUE(app->poll_jobs(std::chrono::microseconds(1)));
  ASSERT_TRUE(app->intake);
  app.reset();
  EXPECT_EQ(stored(), 2 * kFiles + 1);
}

TEST_F(AppLibrary, IndexedWithNamesTheModelTheJobUsed) {
  // A document added while the real search model was still loading is
  // embedded by the placeholder; that is what must be recorded.
  app->models.search = std::make_shared<MockEmbedder>(256);
  deliver({"notes", std::vector<PreparedSource>{source("A")}, "mock/256", 0});
  EXPECT_EQ(app->config.indexed_with, "mock/256");
  // A later addition to a library that is not empty changes nothing.
  deliver({"notes", std::vector<PreparedSource>{source("B")}, "EmbeddingGemma/768", 0});
  EXPECT_EQ(app->config.indexed_with, "mock/256");
  // A failed refresh keeps it; a complete one takes the refresh's model.
  uint64_t refresh = app->begin_library_refresh(1, 2);
  deliver({"the library", Err(std::string("backend error: out of memory")), "EmbeddingGemma/768", 0, refresh});
  EXPECT_EQ(app->config.indexed_with, "mock/256");
  EXPECT_FALSE(app->reindexing);
  refresh = app->begin_library_refresh(1, 2);
  deliver({"the library", std::vector<PreparedSource>{source("A"), source("B")}, "EmbeddingGemma/768", 0, refresh});
  EXPECT_EQ(app->config.indexed_with, "EmbeddingGemma/768");
}

// A refresh runs one job for the texts in hand and one per document read
// again from disk; it ends, and names the new model, only when all of them
// have reported and every one brought back what it was given.
TEST_F(AppLibrary, RefreshEndsWhenAllItsJobsHaveReported) {
  using Added = Result<std::vector<PreparedSource>, std::string>;
  const Added failed = Err(std::string("backend error: out of memory"));
  struct Case {
    const char* name;
    Added first, second;
    bool renamed;
    Status status;
  };
  const Case cases[] = {
      {"both stored",
       std::vector<PreparedSource>{source("A")},
       std::vector<PreparedSource>{source("B")},
       true,
       {"B is in your library now.", StatusKind::Success}},
      {"the library job fails last",
       std::vector<PreparedSource>{source("A")},
       failed,
       false,
       {"the library couldn't be added to the library: backend error: out of memory", StatusKind::Error}},
      {"a file job fails first",
       failed,
       std::vector<PreparedSource>{source("B")},
       false,
       {"/docs/A.md couldn't be added to the library: backend error: out of memory", StatusKind::Error}},
      {"a file read nothing",
       std::vector<PreparedSource>{},
       std::vector<PreparedSource>{source("B")},
       false,
       {"B is in your library now.", StatusKind::Success}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->config.indexed_with = "mock/256";
    const uint64_t refresh = app->begin_library_refresh(2, 2);
    deliver({"/docs/A.md", c.first, "EmbeddingGemma/768", 0, refresh});
    EXPECT_TRUE(app->reindexing);
    EXPECT_EQ(app->config.indexed_with, "mock/256");
    deliver({"the library", c.second, "EmbeddingGemma/768", 0, refresh});
    EXPECT_FALSE(app->reindexing);
    EXPECT_EQ(app->config.indexed_with, c.renamed ? "EmbeddingGemma/768" : "mock/256");
    EXPECT_EQ(app->status, c.status);
  }
  // A job outside the refresh neither ends it nor names a model.
  const uint64_t refresh = app->begin_library_refresh(1, 1);
  app->config.indexed_with = "mock/256";
  deliver({"notes", std::vector<PreparedSource>{source("C")}, "EmbeddingGemma/768", 0});
  EXPECT_TRUE(app->reindexing);
  deliver({"the library", std::vector<PreparedSource>{source("C")}, "EmbeddingGemma/768", 0, refresh});
  EXPECT_FALSE(app->reindexing);
  EXPECT_EQ(app->config.indexed_with, "EmbeddingGemma/768");
}

// A transcript queued after Stop stays owed to the library until stored; a
// refresh only re-embeds what is stored already, so one cut short owes
// nothing and the next start does not embed every meeting again.
TEST_F(AppLibrary, OnlyATranscriptNotYetInTheLibraryIsOwedToIt) {
  auto model = std::make_shared<MockEmbedder>(256);
  const Uuid stopped = Uuid::new_v4(), refreshed = Uuid::new_v4();
  auto transcript = [](const Uuid& id) {
    return IndexItem{"Meeting", "meeting:" + id.to_string(), "Some words.", SourceKind::Transcript};
  };
  app->start_indexing(model, "Meeting", {transcript(stopped)});
  app->start_indexing(model, "the library", {transcript(refreshed)}, app->begin_library_refresh(1, 1));
  drain();  // the marks are read from the file
  EXPECT_EQ(app->store->library_pending().value(), std::vector<Uuid>{stopped});
}

TEST_F(AppLibrary, IndexingJobsReportInOrderAndFailWhole) {
  auto model = std::make_shared<MockEmbedder>(256);
  app->start_indexing(model, "the library", {});
  app->start_indexing(
      model, "the library",
      {IndexItem{"One", "/1", "First text.", SourceKind::File}, IndexItem{"Two", "/2", "   ", SourceKind::File},
       IndexItem{"Three", "/3", "Third text.", SourceKind::File}});
  jobs.run_all();
  std::vector<JobMsg> msgs;
  while (auto m = app->job_rx.try_recv()) msgs.push_back(std::move(*m));
  ASSERT_EQ(msgs.size(), 2u);
  auto& empty = std::get<JobMsg::SourcesAdded>(msgs[0].value);
  ASSERT_TRUE(empty.result.ok());
  EXPECT_TRUE(empty.result->empty());
  EXPECT_EQ(empty.embedded_with, "mock/256");
  auto& failed = std::get<JobMsg::SourcesAdded>(msgs[1].value);
  ASSERT_FALSE(failed.result.ok());
  EXPECT_EQ(failed.result.error(), "no text found in Two");
}

// Stored under the meeting's title at the time it is stored, and not at all
// for a meeting deleted meanwhile.
TEST_F(AppLibrary, TranscriptIsStoredAsItsMeetingIsNow) {
  Meeting kept = new_meeting("Kept"), gone = new_meeting("Gone");
  app->meetings = {kept, gone};
  auto model = std::make_shared<MockEmbedder>(256);
  for (const Meeting& m : app->meetings)
    app->start_indexing(
        model, "the transcript",
        {IndexItem{m.title, "meeting:" + m.id.to_string(), "We spoke at length.", SourceKind::Transcript}});
  app->meetings.pop_back();                  // deleted while its transcript was embedded
  app->meetings[0].title = "Budget review";  // titled meanwhile
  jobs.run_all();
  app->poll_jobs();
  auto list = app->store->list_sources();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().title, "Budget review");
}

TEST_F(AppLibrary, AddToLibraryChecksThePathFirst) {
  const fs::path dir = home_.path() / "docs";
  write(dir / "plan.md", "The quarterly plan covers the harbour bridge.");
  write(dir / "photo.png", "png");
  app->add_to_library(dir / "missing.md");
  EXPECT_EQ(app->status, (Status{"Couldn't find " + (dir / "missing.md").string() + ".", StatusKind::Error}));
  app->add_to_library(dir / "photo.png");
  EXPECT_EQ(app->status,
            (Status{(dir / "photo.png").string() +
                        " can't be added. The library takes text, Markdown, CSV, JSON, web pages, PDF, Word, "
                        "PowerPoint, Excel and OpenDocument files.",
                    StatusKind::Warning}));
  EXPECT_EQ(app->jobs_in_flight, 0u);
  // Listed too: the next of several paths replaces the status.
  ASSERT_EQ(app->refused_files.size(), 2u);
  EXPECT_EQ(app->refused_files[0].path, dir / "missing.md");
  EXPECT_EQ(app->refused_files[1].path, dir / "photo.png");
  app->add_to_library(dir / "plan.md");
  EXPECT_EQ(app->status, (Status{"Adding " + (dir / "plan.md").string() + " to the library…", StatusKind::Info}));
  // A name that is not UTF-8 reads as the folder card shows it, "\xFF",
  // never as a U+FFFD that another name could share.
  write(dir / "wdir\xff" / "a.md", "Notes.");
  app->add_to_library(dir / "wdir\xff");
  EXPECT_EQ(app->status, (Status{"Adding " + dir.string() + "/wdir\\xFF to the library…", StatusKind::Info}));
  EXPECT_EQ(pages::path_text(dir / "wdir\xff"), dir.string() + "/wdir\\xFF");
}

TEST_F(AppLibrary, AnAddedDocumentIsFoundBySearch) {
  const fs::path dir = home_.path() / "docs";
  write(dir / "bridge.md", "The harbour bridge opens in spring.\n\nTolls are waived for cyclists.");
  write(dir / "garden.txt", "Tomatoes need sun and water.");
  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  ASSERT_TRUE(testing::until_written(*app));  // the passages are searched in the file
  EXPECT_EQ(app->status, (Status{"Added 2 items from " + dir.string() + " to your library.", StatusKind::Success}));
  const std::string question = "When does the harbour bridge open?";
  auto q = app->models.search->embed(std::vector<EmbedInput>{{question, std::nullopt, EmbedPurpose::Question}});
  ASSERT_TRUE(q);
  auto hits = app->store->search((*q)[0], 32);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().source_location, prepare::source_location(dir / "bridge.md"));
  EXPECT_EQ(hits->front().source_title, "bridge");
}

// A folder's addition a close cuts off (its files still being read) is
// said at the next start, and the Library page's "Finish adding" adds it
// again; one that ends is not.
TEST_F(AppLibrary, AFolderAddCutOffByACloseIsSaidAtTheNextStartAndFinishedFromTheLibraryPage) {
  const fs::path dir = home_.path() / "docs";
  for (const char* name : {"a.md", "b.md"}) write(dir / name, std::string("Notes of ") + name + ".");
  app->add_to_library(dir);
  app.reset();  // closed while the folder's job had not reported
  jobs = {};
  app = make();
  ASSERT_EQ(app->cut_off_adds, std::vector<std::string>{dir.string()});
  EXPECT_EQ(app->status.text, "Adding " + dir.string() +
                                  " to the library was cut off when the program last stopped, so part of it may be "
                                  "missing. Finish adding on the Library page.");
  testing::GuiHarness ui{testing::HarnessOptions{ImVec2(1400, 1000)}};
  LibraryPageReport report;
  const auto page = [&] { pages::library_page(*app, app->sources, report); };
  ui.frame(page);
  EXPECT_TRUE(ui.find("Adding a folder was cut off"));
  EXPECT_TRUE(ui.click("Finish adding", page));
  apply_library_report(*app, report);
  jobs.run_all();
  app->poll_jobs();
  drain();
  EXPECT_EQ(stored(), 2u);
  EXPECT_TRUE(app->cut_off_adds.empty());
  app.reset();
  jobs = {};
  app = make();
  EXPECT_TRUE(app->cut_off_adds.empty()) << "the addition ended";
}

// The Cancel beside a folder's addition: the files read before it stay in
// the library, the rest are not read, and the status says it was stopped.
TEST_F(AppLibrary, AStoppedFolderAddKeepsWhatItRead) {
  const fs::path dir = home_.path() / "docs";
  for (const char* name : {"a.md", "b.md", "c.md"}) write(dir / name, std::string("Notes of ") + name + ".");
  // A search model that has the user press Cancel while the first file is
  // embedded, and the window show the bar in between.
  struct PressesCancel final : Embedder {
    App* app = nullptr;
    MockEmbedder inner{256};
    bool shown = false;
    std::string name() const override { return inner.name(); }
    size_t dim() const override { return inner.dim(); }
    Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override {
      if (!shown) {
        shown = true;
        testing::GuiHarness ui{testing::HarnessOptions{ImVec2(1800, 1000)}};
        views::StatusBarReport bar;
        const auto status_bar = [&] { bar = views::status_bar(*app); };
        ui.frame(status_bar);
        EXPECT_TRUE(ui.click("Cancel", status_bar));
        EXPECT_TRUE(bar.stop_library_add);
        app->stop_library_add();
      }
      return inner.embed(items);
    }
  };
  auto search = std::make_shared<PressesCancel>();
  search->app = app.get();
  app->models.search = search;
  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  EXPECT_EQ(app->status,
            (Status{"Stopped adding " + dir.string() + ": 1 item was added before the stop.", StatusKind::Info}));
  ASSERT_TRUE(testing::until_written(*app));
  EXPECT_EQ(stored(), 1u);
  ASSERT_EQ(app->sources.size(), 1u);
  EXPECT_EQ(app->sources[0].title, "a");
  // The next addition reads whole again.
  app->models.search = std::make_shared<MockEmbedder>(256);
  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  drain();
  EXPECT_EQ(stored(), 3u);
}

// A folder with files the readers refuse: the status counts them, each is
// listed with its reason until the user dismisses the list, and a file that
// is added after all leaves the list.
TEST_F(AppLibrary, AFolderAddNamesTheFilesItCouldNotRead) {
  const fs::path dir = home_.path() / "docs";
  write(dir / "bridge.md", "The harbour bridge opens in spring.");
  write(dir / "garden.txt", "Tomatoes need sun and water.");
  write(dir / "open.md", "The open plan.");
  ASSERT_EQ(
      testing::run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOwnerPassword=owner",
                            "-sUserPassword=secret", "-sOutputFile=" + (dir / "locked.pdf").string(), "-c",
                            "/Helvetica findfont 12 scalefont setfont 72 720 moveto (Locked away) show showpage"}),
      0)
      << "ghostscript";
  write(dir / "report.docx", std::string("PK\x03\x04", 4) + "not really a package");
  write(dir / "blank.md", "   \n\n");
  write(dir / "huge.txt", "");
  fs::resize_file(dir / "huge.txt", (uint64_t(256) << 20) + 1);  // sparse: costs no disk
  const std::string tail = "; 4 files couldn't be read.";

  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  drain();
  EXPECT_EQ(app->status,
            (Status{"Added 3 items from " + dir.string() + " to your library" + tail, StatusKind::Warning}));
  EXPECT_EQ(stored(), 3u);
  const struct {
    const char* file;
    const char* reason;  // a part of the reader's words
  } expected[] = {{"blank.md", "no text found"},
                  {"huge.txt", "256 MB"},
                  {"locked.pdf", "password"},
                  {"report.docx", "isn't really a Word document"}};
  ASSERT_EQ(app->refused_files.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].file);
    EXPECT_EQ(app->refused_files[i].path, dir / expected[i].file);
    EXPECT_NE(app->refused_files[i].reason.find(expected[i].reason), std::string::npos) << app->refused_files[i].reason;
  }

  // Later statuses do not hide them: the status bar keeps a chip that opens
  // the Library page, which lists every file with its reason.
  app->set_status("Something else happened.", StatusKind::Info);
  testing::GuiHarness ui{testing::HarnessOptions{ImVec2(1800, 1000)}};
  views::StatusBarReport bar;
  const auto status_bar = [&] { bar = views::status_bar(*app); };
  ui.frame(status_bar);
  ASSERT_TRUE(ui.click("4 files couldn't be read", status_bar));
  EXPECT_TRUE(bar.show_refused);
  LibraryPageReport report;
  std::vector<LibrarySource> sources;
  const auto page = [&] { pages::library_page(*app, sources, report); };
  ui.frame(page);
  EXPECT_TRUE(ui.find("4 files couldn't be read"));
  for (const auto& e : expected) EXPECT_TRUE(ui.find((dir / e.file).string())) << e.file;
  EXPECT_TRUE(ui.find(app->refused_files[0].reason)) << app->refused_files[0].reason;

  // The repaired file, added alone, leaves the list; one refused alone joins it.
  write(dir / "blank.md", "Now with text.");
  app->add_to_library(dir / "blank.md");
  write(dir / "empty.txt", "");
  app->add_to_library(dir / "empty.txt");
  jobs.run_all();
  app->poll_jobs();
  std::vector<fs::path> listed;
  for (const RefusedFile& f : app->refused_files) listed.push_back(f.path.filename());
  EXPECT_EQ(listed, (std::vector<fs::path>{"huge.txt", "locked.pdf", "report.docx", "empty.txt"}));

  ASSERT_TRUE(ui.click("Dismiss", page));
  apply_library_report(*app, report);
  EXPECT_TRUE(app->refused_files.empty());
  ui.frame(page);
  EXPECT_FALSE(ui.find("4 files couldn't be read"));

  // A folder of refusals only says so too.
  const fs::path bad = home_.path() / "bad";
  write(bad / "blank.md", "\n");
  app->add_to_library(bad);
  jobs.run_all();
  app->poll_jobs();
  EXPECT_EQ(app->status,
            (Status{"Nothing was added from " + bad.string() + ": 1 file couldn't be read.", StatusKind::Warning}));
}

// A document stored without its text (by an older version) is read from
// disk again when the library is refreshed; one whose file is gone is named
// as unreadable, and nothing is read in the frame itself.
TEST_F(AppLibrary, RefreshReadsDocumentsStoredWithoutTheirTextFromDisk) {
  const fs::path file = home_.path() / "docs/plan.md";
  write(file, "The launch moves to May.");
  const std::string location = prepare::source_location(file);
  auto old = app->store->add_source(SourceKind::File, "plan", location, std::nullopt, {});
  ASSERT_TRUE(old);
  ASSERT_TRUE(app->store->add_source(SourceKind::Url, "gone", "https://example.org/gone", std::nullopt, {}));
  drain();  // in the file, as an earlier run left them
  const size_t queued = jobs.bodies.size();
  LibraryPageReport refresh;
  refresh.refresh = true;
  apply_library_report(*app, refresh);
  EXPECT_TRUE(app->reindexing) << "the button is off from the click on";
  ASSERT_EQ(jobs.bodies.size(), queued + 1);  // the read of what the library holds
  jobs.run_last();
  app->poll_jobs();
  EXPECT_EQ(jobs.bodies.size(), queued + 2);  // the refresh and the library worker
  EXPECT_EQ(app->status.text, "1 items couldn't be read again, so search uses what it had for them.");
  EXPECT_TRUE(app->reindexing);
  jobs.run_all();
  app->poll_jobs();
  EXPECT_FALSE(app->reindexing);
  EXPECT_EQ(app->store->source_text(*old).value(), "The launch moves to May.");
  auto list = app->store->list_sources();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(app->jobs_in_flight, 0u);
}

// What the card says of how a document was read lasts through a refresh:
// kept with the stored text, found again when the text was not stored and
// the file is read again, and in the file for the next start.
TEST_F(AppLibrary, ARefreshKeepsWhatTheCardSaysOfHowADocumentWasRead) {
  const fs::path dir = home_.path() / "docs";
  // UTF-8 but for one windows-1252 letter.
  const std::string text = "R\xC3\xA9union du lundi \xC3\xA0 10 h.\nCaf\xE9 offert.\n";
  write(dir / "kept.txt", text);
  write(dir / "old.txt", text);
  const std::string note = prepare::extract_text(dir / "kept.txt")->read_note;
  ASSERT_EQ(note.substr(0, 38), "1 byte of the file couldn't be read an");
  app->add_to_library(dir / "kept.txt");
  jobs.run_all();
  app->poll_jobs();
  drain();
  // As an older version left it: no text and no note.
  ASSERT_TRUE(
      app->store->add_source(SourceKind::File, "old", prepare::source_location(dir / "old.txt"), std::nullopt, {}));
  drain();
  app->refresh_library();
  for (int i = 0; i < 100 && app->reindexing; ++i) {
    jobs.run_all();
    app->poll_jobs();
  }
  ASSERT_FALSE(app->reindexing);
  drain();
  const auto notes = [&] {
    std::map<std::string, std::string> by_title;
    for (const LibrarySource& s : app->sources) by_title[s.title] = s.read_note;
    return by_title;
  };
  const std::map<std::string, std::string> want = {{"kept", note}, {"old", note}};
  EXPECT_EQ(notes(), want);
  app.reset();
  jobs = {};
  app = make();
  app->request_counts();
  read_counts();
  EXPECT_EQ(notes(), want) << "after a restart";
}

// The preview of such a document shows the cited passage at once and the
// whole file once a worker has read it; a file that is gone leaves the
// passage and says so.
TEST_F(AppLibrary, PreviewOfADocumentStoredWithoutItsTextReadsTheFileOnAWorker) {
  const fs::path file = home_.path() / "docs/plan.md";
  write(file, "# Plan\n\nThe launch moves to May.\n\nBudget stays the same.");
  auto old = app->store->add_source(SourceKind::File, "plan", prepare::source_location(file), std::nullopt, {});
  ASSERT_TRUE(old);
  app->open_source_preview(*old, std::string("The launch moves to May."));
  ASSERT_TRUE(app->preview);
  EXPECT_EQ(app->preview->text, "The launch moves to May.");  // nothing read in the frame
  EXPECT_TRUE(app->preview->reading);
  jobs.run_all();
  app->poll_jobs();
  EXPECT_FALSE(app->preview->reading);
  EXPECT_EQ(app->preview->text, "# Plan\n\nThe launch moves to May.\n\nBudget stays the same.");
  EXPECT_EQ(app->jobs_in_flight, 0u);

  fs::remove(file);
  app->open_source_preview(*old, std::string("The launch moves to May."));
  jobs.run_all();
  app->poll_jobs();
  EXPECT_EQ(app->preview->text, "The launch moves to May.");
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  EXPECT_EQ(app->status.text, "plan couldn't be read from " + prepare::source_location(file) +
                                  ", so the preview shows only what the library kept of it.");
}

}  // namespace
}  // namespace brindlemark

namespace brindlemark {
namespace {

// Blocks inside embed() until released, so a test can act while a document
// is being embedded.
class GatedEmbedder final : public Embedder {
 public:
  std::string name() const override { return "gated"; }
  size_t dim() const override { return 256; }
  Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return MockEmbedder(256).embed(items);
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
};

class AppWatching : public AppLibrary {
 protected:
  // Applies the watcher's changes until `done` holds (at most a minute: the
  // watcher's thread may wait for a processor on a loaded machine).
  bool frames_until(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      app->apply_watch_changes();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Makes a file appear to a watcher that may still be taking its baseline:
  // the file grows until `done` holds.
  bool appear(const fs::path& p, const std::function<bool()>& done) {
    for (int round = 0; round < 25; ++round) {
      write(p, "Short lived" + std::string(size_t(round), '!'));
      for (int i = 0; i < 100; ++i) {
        app->apply_watch_changes();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return false;
  }
};

TEST_F(AppWatching, ChangedFilesAreAddedAndRemovedOnesLeave) {
  const fs::path dir = home_.path() / "watched";
  write(dir / "kept.md", "Kept all along.");
  // The library holds kept.md as it is now, and gone.md, deleted while the
  // program was closed.
  for (const char* name : {"kept.md", "gone.md"})
    ASSERT_TRUE(app->store->add_source(SourceKind::File, name, prepare::source_location(dir / name),
                                       std::string("Kept all along."), {}));
  drain();  // in the file, as the last run left them
  app->config.watched_folders = {dir};
  app->watch_interval = std::chrono::milliseconds(10);
  app->respawn_watcher();
  ASSERT_TRUE(frames_until([&] { return stored() == 1; }));
  drain();  // said once the window has taken the writer's word
  EXPECT_EQ(app->status, (Status{"gone.md was removed, so it's out of the library too.", StatusKind::Info}));
  jobs.run_all();  // the counts the removal asked for; kept.md is not read again
  app->poll_jobs();
  EXPECT_EQ(app->jobs_in_flight, 0u);

  ASSERT_TRUE(appear(dir / "new.md", [&] { return !jobs.bodies.empty(); }));
  jobs.run_all();
  app->poll_jobs();
  drain();
  EXPECT_EQ(app->status, (Status{"new is in your library now.", StatusKind::Success}));
  ASSERT_EQ(stored(), 2u);

  fs::remove(dir / "new.md");
  ASSERT_TRUE(frames_until([&] { return stored() == 1; }));
  drain();
  EXPECT_EQ(app->status, (Status{"new.md was removed, so it's out of the library too.", StatusKind::Info}));
  read_counts();
  EXPECT_EQ(app->stats.sources, 1);
}

// Names that differ only in a byte that is not UTF-8 are two files: two
// sources, each at its own path's bytes, and removing one keeps the other.
TEST_F(AppWatching, NamesThatDifferInANonUtf8ByteAreTwoSources) {
  const fs::path dir = home_.path() / "watched";
  const fs::path fe = dir / std::string("bad\xfe.txt"), ff = dir / std::string("bad\xff.txt");
  write(fe, "The fe file.");
  write(ff, "The ff file.");
  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  // The counts the addition asked for, so that the next job is the watcher's.
  jobs.run_all();
  app->poll_jobs();
  const auto texts = [&] {
    std::map<std::string, std::string> out;  // location -> stored text
    const auto list = app->store->list_sources();
    for (const LibrarySource& s : *list) out[s.location] = app->store->source_text(s.id).value().value_or("");
    return out;
  };
  EXPECT_EQ(texts(), (std::map<std::string, std::string>{{prepare::source_location(fe), "The fe file."},
                                                         {prepare::source_location(ff), "The ff file."}}));
  EXPECT_EQ(prepare::source_location(fe), (dir / std::string("bad\xfe.txt")).string());

  app->config.watched_folders = {dir};
  app->watch_interval = std::chrono::milliseconds(10);
  app->respawn_watcher();
  ASSERT_TRUE(appear(dir / "probe.md", [&] { return !jobs.bodies.empty(); }));  // the watcher runs
  jobs.run_all();
  app->poll_jobs();
  fs::remove(fe);
  ASSERT_TRUE(frames_until([&] { return !texts().contains(prepare::source_location(fe)); }));
  const auto left = texts();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(left.at(prepare::source_location(ff)), "The ff file.");
  // The name shows its byte, so that it tells the two files apart.
  ASSERT_TRUE(testing::until_written(*app));
  EXPECT_EQ(app->status, (Status{"bad\\xFE.txt was removed, so it's out of the library too.", StatusKind::Info}));
}

TEST_F(AppWatching, ABurstOfRemovalsIsCountedOnceOrTwiceAndTheLastCountsStayShown) {
  const fs::path dir = home_.path() / "watched";
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = dir / ("note-" + std::to_string(i) + ".md");
    write(p, "A note.");
    ASSERT_TRUE(app->store->add_source(SourceKind::File, p.filename().string(), prepare::source_location(p),
                                       std::string("A note about the beta."), {}));
  }
  Meeting m = new_meeting("Beta");
  ASSERT_TRUE(app->store->save_meeting(m));
  ASSERT_TRUE(app->store->add_segment(m.id, TranscriptLine{"Ship the beta on Friday.", 0, 900, Speaker::Me, true}));
  drain();  // in the file, as the last run left them
  // A read on a connection of its own, as the first frame asks for.
  app->request_counts();
  jobs.run_all();
  app->poll_jobs();
  EXPECT_EQ(app->stats.sources, kFiles);
  EXPECT_EQ(app->stats.words, 5u);
  EXPECT_EQ(app->sources.size(), size_t(kFiles));

  const uint64_t before = app->counts_reads.started;
  // Each change asks for the counts, as each frame of a burst does.
  for (int i = 0; i < kFiles; ++i) {
    app->apply_watch_change(WatchChange{WatchChange::Kind::Removed, dir / ("note-" + std::to_string(i) + ".md")});
    app->request_counts();
  }
  drain();
  EXPECT_EQ(stored(), 0u);
  // Until a read reports, the page keeps the counts it had, not zeros.
  EXPECT_EQ(app->stats.sources, kFiles);
  EXPECT_EQ(app->stats.words, 5u);
  EXPECT_TRUE(app->sources.empty()) << "the list drops what left at once";
  for (int round = 0; round < 4 && !jobs.bodies.empty(); ++round) {
    jobs.run_all();
    app->poll_jobs();
  }
  // A read asked within a second of the one before waits for the second to
  // pass, and a frame then starts it.
  while (app->counts_reads.due || app->counts_reads.running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)app->start_due_counts();
    jobs.run_all();
    app->poll_jobs();
  }
  EXPECT_LE(app->counts_reads.started - before, 2u);
  EXPECT_FALSE(app->counts_reads.running);
  EXPECT_EQ(app->stats.sources, 0);
  EXPECT_EQ(app->stats.meetings, 1);
  EXPECT_EQ(app->stats.words, 5u);
}

// Results arriving all the time (a folder added file by file) start a read
// of the counts at most once a second, and the last change is counted once
// they stop.
TEST_F(AppWatching, AStreamOfChangesIsCountedAtMostOnceASecondAndOnceItEnds) {
  app->request_counts();
  jobs.run_all();
  app->poll_jobs();
  const uint64_t before = app->counts_reads.started;
  const int64_t had = app->stats.sources;
  const auto began = std::chrono::steady_clock::now();
  int added = 0;
  while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1600)) {
    ASSERT_TRUE(
        app->store->add_source(SourceKind::File, "n", "/notes/" + std::to_string(added++), std::string("A note."), {}));
    app->request_counts();
    (void)app->start_due_counts();
    jobs.run_all();
    app->poll_jobs();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LE(double(app->counts_reads.started - before), seconds / 1.0 + 1.0);
  while (app->counts_reads.due || app->counts_reads.running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)app->start_due_counts();
    jobs.run_all();
    app->poll_jobs();
  }
  EXPECT_EQ(app->stats.sources, had + added);
}

TEST_F(AppWatching, AFileRemovedWhileItsAdditionRunsStaysOut) {
  const fs::path dir = home_.path() / "watched";
  fs::create_directories(dir);
  auto gate = std::make_shared<GatedEmbedder>();
  app->models.search = gate;
  app->config.watched_folders = {dir};
  app->watch_interval = std::chrono::milliseconds(10);
  app->respawn_watcher();

  // Waiting in the queue when the removal comes: dropped from it.
  ASSERT_TRUE(appear(dir / "queued.md", [&] { return app->jobs_in_flight == 1; }));
  fs::remove(dir / "queued.md");
  ASSERT_TRUE(frames_until([&] { return app->jobs_in_flight == 0; }));

  // Being embedded when the removal comes: its result is not stored.
  ASSERT_TRUE(appear(dir / "embedding.md", [&] { return app->jobs_in_flight == 1; }));
  ASSERT_EQ(jobs.bodies.size(), 2u);  // the library's worker, and the read of the counts the removal asked for
  JobBody worker = std::move(jobs.bodies.front());
  jobs.bodies.clear();
  std::thread t(worker);
  gate->wait_entered();
  fs::remove(dir / "embedding.md");
  const std::string location = prepare::source_location(dir / "embedding.md");
  ASSERT_TRUE(frames_until([&] { return app->removed_locations.count(location) == 1; }));
  gate->release();
  t.join();
  app->poll_jobs();
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(app->jobs_in_flight, 0u);
}

}  // namespace
}  // namespace brindlemark

namespace brindlemark {
namespace {

class AppExport : public AppLibrary {
 protected:
  Meeting& add_meeting() {
    Meeting m = new_meeting("Budget review");
    EXPECT_TRUE(app->store->save_meeting(m));
    EXPECT_TRUE(app->store->add_segment(m.id, TranscriptLine{"We agreed.", 1000, 2000, Speaker::Others, true}));
    app->meetings.insert(app->meetings.begin(), m);
    return app->meetings.front();
  }
};

TEST_F(AppExport, WritesTheFileWholeOrLeavesTheOldOne) {
  const Meeting& m = add_meeting();
  const fs::path md = home_.path() / "out/meeting.md";
  fs::create_directories(md.parent_path());
  write(md, "old notes");
  app->export_meeting(m.id, ExportFormat::Markdown, md);
  EXPECT_EQ(app->status, (Status{"Saved a copy to " + md.string() + ".", StatusKind::Success}));
  EXPECT_EQ(testing::file_bytes(md), exports::export_markdown(m, *app->store->segments(m.id)));
  EXPECT_NE(testing::file_bytes(md).find("**[00:01] Others:** We agreed."), std::string::npos);

  const fs::path docx = home_.path() / "out/meeting.docx";
  app->export_meeting(m.id, ExportFormat::Word, docx);
  EXPECT_EQ(app->status.kind, StatusKind::Success);
  EXPECT_EQ(testing::file_bytes(docx).substr(0, 2), "PK");

  // The disk fills up half way: the old file stays byte for byte.
  const std::string before = testing::file_bytes(docx);
  Meeting& big = app->meetings.front();
  big.summary = std::string(400000, 'x');
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  app->export_meeting(big.id, ExportFormat::Markdown, docx);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(app->status, (Status{docx.string() + kNotWritten + "File too large (os error 27)", StatusKind::Error}));
  EXPECT_EQ(testing::file_bytes(docx), before);
  // No temporary file is left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(docx.parent_path())) ++files;
  EXPECT_EQ(files, 2u);

  write(home_.path() / "plain", "a file");
  app->export_meeting(m.id, ExportFormat::Markdown, home_.path() / "plain/x.md");
  EXPECT_EQ(app->status, (Status{(home_.path() / "plain/x.md").string() + kNotWritten + "Not a directory (os error 20)",
                                 StatusKind::Error}));
}

// A watched folder with files the library refuses or passes over: the
// addition names both, the refused ones are listed again once the program
// has been started afresh, and a folder that went away says so on its card
// while its documents stay.
// The user's removal from a watched folder holds across a restart, a
// rescan and the catch-up; a file put back with other contents and an
// older time is read again all the same.
TEST_F(AppWatching, ARemovedFileStaysOutAndOneWithAnOlderTimeIsReadAgain) {
  const fs::path dir = home_.path() / "watched";
  write(dir / "a.md", "Alpha notes.");
  write(dir / "b.md", "Bravo notes.");
  write(dir / "c.md", "Charlie notes.");
  app->config.watched_folders = {dir};
  app->save_config();
  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  drain();
  ASSERT_EQ(stored(), 3u);
  const auto id_of = [&](const std::string& name) {
    for (const LibrarySource& s : app->sources)
      if (s.location == prepare::source_location(dir / name)) return s.id;
    ADD_FAILURE() << name << " is not listed";
    return Uuid{};
  };
  app->remove_source(id_of("b.md"));
  drain();
  ASSERT_EQ(stored(), 2u);
  // Put back with other contents and a time before it was stored, while
  // the program is closed (in a later second than the library stored it).
  app.reset();
  for (const std::time_t stored_at = std::time(nullptr); std::time(nullptr) <= stored_at;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write(dir / "c.md", "Delta replaces it.");
  fs::last_write_time(dir / "c.md", fs::file_time_type::clock::now() - std::chrono::hours(48));

  app = make();
  ASSERT_TRUE(app->store);
  app->watch_interval = std::chrono::milliseconds(10);
  app->respawn_watcher();
  const auto texts = [&] {
    std::vector<std::string> out;
    const auto listed = app->store->list_sources();
    if (!listed) return out;
    for (const LibrarySource& s : *listed) out.push_back(s.title + ": " + app->store->source_text(s.id)->value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  };
  // The catch-up tells its changes in path order: once c.md is read
  // again, b.md would have come before it.
  const std::vector<std::string> after = {"a: Alpha notes.", "c: Delta replaces it."};
  EXPECT_TRUE(frames_until([&] {
    jobs.run_all();
    app->poll_jobs();
    drain();
    return texts() == after;
  }));
  EXPECT_EQ(texts(), after);

  // A rescan reads the folder whole, and leaves b.md out.
  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  drain();
  EXPECT_EQ(texts(), (std::vector<std::string>{"a: Alpha notes.", "c: Delta replaces it."}));

  // The folder's card says so, and takes it back.
  testing::GuiHarness ui{testing::HarnessOptions{ImVec2(1800, 1000)}};
  LibraryPageReport report;
  const auto page = [&] { pages::library_page(*app, app->sources, report); };
  ui.frame(page);
  EXPECT_TRUE(ui.find("1 file you removed is left out."));
  ASSERT_TRUE(ui.click("Take them back", page));
  ASSERT_EQ(report.take_back_folder, dir);
  apply_library_report(*app, report);
  jobs.run_all();
  app->poll_jobs();
  drain();
  EXPECT_EQ(texts(), (std::vector<std::string>{"a: Alpha notes.", "b: Bravo notes.", "c: Delta replaces it."}));
  EXPECT_TRUE(app->left_out_files.empty());
}

TEST_F(AppWatching, AWatchedFolderKeepsTellingWhatItLeftOut) {
  const fs::path dir = home_.path() / "watched";
  write(dir / "bridge.md", "The harbour bridge opens in spring.");
  write(dir / "blank.md", "   \n\n");
  write(dir / "zero.pdf", "");
  write(dir / "letter.rtf", "{\\rtf1 Dear}");
  write(dir / "old.doc", "binary");
  write(dir / "older.doc", "binary");
  app->config.watched_folders = {dir};
  app->save_config();
  app->add_to_library(dir);
  jobs.run_all();
  app->poll_jobs();
  ASSERT_TRUE(testing::until_written(*app));
  EXPECT_EQ(app->status, (Status{"bridge is in your library now; 2 files couldn't be read; 3 files of kinds "
                                 "Brindlemark doesn't read: .doc, .rtf.",
                                 StatusKind::Warning}));
  const auto listed = [&] {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const RefusedFile& f : app->refused_files) out.emplace_back(f.path.filename(), f.reason);
    return out;
  };
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {"blank.md", "no text found: it is blank, or its pages are pictures (a scan) rather than text"},
      {"zero.pdf", "the file is empty (0 bytes)"}};  // the list names the file beside its reason
  EXPECT_EQ(listed(), refused);
  read_counts();

  // Started afresh: the first look at the library finds them again, quietly.
  app.reset();
  app = make();
  ASSERT_TRUE(app->store);
  EXPECT_TRUE(app->refused_files.empty());
  app->request_counts();  // as the first frame does
  read_counts();
  EXPECT_EQ(listed(), refused);
  EXPECT_EQ(app->stats.sources, 1);
  EXPECT_EQ(app->status.text.find("couldn't be read"), std::string::npos) << app->status.text;

  // Moved away: the card says so and the document stays.
  const std::string missing =
      "This folder isn't there: it was moved or renamed, or its drive isn't connected. Its files stay in the library "
      "until you remove them.";
  testing::GuiHarness ui{testing::HarnessOptions{ImVec2(1800, 1000)}};
  LibraryPageReport report;
  const auto page = [&] { pages::library_page(*app, app->sources, report); };
  app->watch_interval = std::chrono::milliseconds(10);
  app->respawn_watcher();
  ui.frame(page);
  EXPECT_FALSE(ui.find(missing));
  fs::rename(dir, home_.path() / "moved");
  ASSERT_TRUE(frames_until([&] { return !app->watcher->missing_roots().empty(); }));
  ui.frame(page);
  EXPECT_TRUE(ui.find(missing));
  EXPECT_EQ(stored(), 1u);
  fs::rename(home_.path() / "moved", dir);
  ASSERT_TRUE(frames_until([&] { return app->watcher->missing_roots().empty(); }));
  ui.frame(page);
  EXPECT_FALSE(ui.find(missing));
}

}  // namespace
}  // namespace brindlemark
