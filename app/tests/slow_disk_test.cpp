// The window on a disk that reads 1 MB/s: the start and the models'
// arrival never wait on a read that grows with the data, and the rail never
// gives a count it has not read.
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "tests/support/failing_vfs.h"

namespace brindlemark {
namespace {

using Clock = std::chrono::steady_clock;
using testing::install;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
}

class SlowDisk : public testing::AppHome {
 protected:
  static constexpr int kMeetings = 60, kThreads = 12, kSources = 400;

  // Meetings with 20 KB each of notes, Live Enhance text and summary
  // (3.6 MB: seconds at 1 MB/s), conversations still titled by their
  // first question, and a library.
  void SetUp() override {
    install(models(), "gemma-4-e4b-q4");
    write_config(setup_done_config());
    std::filesystem::create_directories(database().parent_path());
    { ASSERT_TRUE(Store::open(database())); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    exec(db, "BEGIN");
    const std::string text(20000, 'n');
    for (int m = 0; m < kMeetings; ++m) {
      const std::string id = Uuid::new_v4().to_string();
      exec(db, "INSERT INTO meetings (id, title, started_at, ended_at, shorthand, enhanced, summary) VALUES ('" + id +
                   "', 'Weekly sync " + std::to_string(m) + "', " + std::to_string(1700000000 + m * 86400) + ", " +
                   std::to_string(1700003600 + m * 86400) + ", '" + text + "', '" + text + "', '" + text + "')");
      exec(db, "INSERT INTO segments (meeting_id, start_ms, end_ms, speaker, text) VALUES ('" + id +
                   "', 0, 900, 'me', 'we ship the beta')");
    }
    for (int t = 0; t < kThreads; ++t) {
      const std::string id = Uuid::new_v4().to_string();
      exec(db, "INSERT INTO chat_threads (id, title, created_at, updated_at, title_kind) VALUES ('" + id +
                   "', 'when is the beta', " + std::to_string(1700000000 + t) + ", " + std::to_string(1700000000 + t) +
                   ", 'first')");
      for (int q = 0; q < 20; ++q)
        exec(db, "INSERT INTO chat_turns (thread_id, kind, question, answer, created_at) VALUES ('" + id +
                     "', 'asked', 'when is the beta " + std::to_string(q) + "', '" + std::string(2000, 'a') + "', " +
                     std::to_string(1700000000 + q) + ")");
    }
    for (int s = 0; s < kSources; ++s)
      exec(db, "INSERT INTO sources (id, kind, title, location, added_at) VALUES ('" + Uuid::new_v4().to_string() +
                   "', 'file', 'note " + std::to_string(s) + "', '/docs/note-" + std::to_string(s) + ".txt', " +
                   std::to_string(1700000000 + s) + ")");
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
};

TEST_F(SlowDisk, TheStartAndTheModelsArrivalHoldNoFrameAndTheRailGivesNoUnreadCount) {
  testing::FailingVfs vfs(true);
  vfs.read_rate = 1e6;
  AppEnv e = env();
  e.spawner = thread_spawner();
  e.read_spawner = {};  // every read on a thread of its own, as in the program
  testing::GuiHarness ui;
  testing::FakeViewport vp;

  const auto began = Clock::now();
  std::unique_ptr<App> app = App::make(AppOptions{}, std::move(e));
  ui.frame([&] { app->frame_update(vp); });
  const double first_ms = ms_since(began);
  EXPECT_LT(first_ms, 1500.0);

  // Until everything is read and the models are there (and have asked for
  // the conversations' titles).
  double longest_ms = 0;
  bool unread_count = false, reading_said = false;
  // The conversations' titles are asked of the writing model once their
  // turns are read, and written.
  const auto titled = [&] {
    return std::count_if(app->threads.begin(), app->threads.end(),
                         [](const ChatThread& t) { return t.title_kind == TitleKind::Auto; });
  };
  const auto settled = [&] {
    return app->lists_reads.meetings_known && app->lists_reads.threads_known && app->counts_reads.listed &&
           !app->models_loading && app->real_model_seen && !app->lists_reads.running && app->jobs_in_flight == 0 &&
           titled() == kThreads;
  };
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (!settled() && Clock::now() < until) {
    const auto t0 = Clock::now();
    ui.frame([&] { app->frame_update(vp); });
    longest_ms = std::max(longest_ms, ms_since(t0));
    if ((!app->counts_reads.listed && !ui.find("Library …")) ||
        (!app->lists_reads.threads_known && !ui.find("Conversations …")))
      unread_count = true;
    if (!app->lists_reads.meetings_known && ui.find("Reading your meetings…")) reading_said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  ASSERT_TRUE(settled());
  ui.frame([&] { app->frame_update(vp); });
  std::printf("at 1 MB/s: first frame after %.0f ms, longest frame %.1f ms, %.1f MB read\n", first_ms, longest_ms,
              double(vfs.bytes_read) / 1e6);
  EXPECT_LT(longest_ms, 100.0);
  EXPECT_FALSE(unread_count);
  EXPECT_TRUE(reading_said);
  EXPECT_EQ(app->meetings.size(), size_t(kMeetings));
  EXPECT_EQ(app->threads.size(), size_t(kThreads));
  EXPECT_NE(ui.find("Library " + std::to_string(kSources)), nullptr);
  EXPECT_NE(ui.find("Conversations " + std::to_string(kThreads)), nullptr);
  vfs.read_rate = 0;
  (void)testing::until_written(*app);
}

}  // namespace
}  // namespace brindlemark
