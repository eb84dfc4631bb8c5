// A process killed while it writes must leave a sound database that holds
// every line it was told was stored.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "store/damage.h"
#include "support.h"

namespace brindlemark {
namespace {

using testing::RawDb;
using testing::TempDir;

// Stores lines from `first` on and reports on the pipe the start of each
// one the store has taken as written (it left the queue); runs until it is
// killed.
[[noreturn]] void writer(const std::filesystem::path& file, const Uuid& meeting, uint64_t first, int report) {
  auto store = Store::open(file);
  if (!store) _exit(3);
  std::deque<uint64_t> sent;
  for (uint64_t i = first;; ++i) {
    TranscriptLine line{"line " + std::to_string(i) + " of the meeting, with some words in it", i, i + 1,
                        Speaker::Others, true};
    if (!store->add_segment(meeting, line)) _exit(4);
    sent.push_back(i);
    // Only lines wait, in order: those that left the queue are the oldest.
    (void)store->retry_waiting();
    for (; sent.size() > store->waiting_writes(); sent.pop_front())
      if (write(report, &sent.front(), sizeof(uint64_t)) != ssize_t(sizeof(uint64_t))) _exit(5);
  }
}

TEST(StoreCrash, KilledWriterLosesNothingItReported) {
  TempDir dir;
  auto file = dir.file("crash.sqlite");
  Meeting meeting = new_meeting("Crash");
  {
    auto store = testing::open_store(file);
    ASSERT_OK(store.save_meeting(meeting));
  }
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(20, 200);
  std::set<uint64_t> reported;
  uint64_t next = 0;

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(file, meeting.id, next, fds[1]);
    }
    close(fds[1]);

    // Keep the pipe drained so the writer never waits on it, then kill it
    // at a moment it cannot see coming.
    auto read_reports = [&](int timeout_ms) {
      uint64_t buf[512];
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return true;
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return false;
      // Each report is written whole (far below the pipe's atomic size).
      for (ssize_t i = 0; i < n / ssize_t(sizeof(uint64_t)); ++i) reported.insert(buf[i]);
      return true;
    };
    // Every other round the moment is counted from the writer's first
    // report, which a loaded machine may take seconds to bring: those
    // rounds are sure to kill it while it writes, the others may catch it
    // opening the store.
    if (round % 2 == 1) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const size_t before = reported.size();
      while (reported.size() == before && std::chrono::steady_clock::now() < until) read_reports(5);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(rng));
    while (std::chrono::steady_clock::now() < deadline) read_reports(5);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself: " << status;
    while (read_reports(-1)) {
    }
    close(fds[0]);

    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(RawDb(file).one("PRAGMA integrity_check"), "ok");
    auto lines = store->segments(meeting.id);
    ASSERT_OK(lines);
    std::set<uint64_t> stored;
    for (const auto& l : *lines) stored.insert(l.start_ms);
    EXPECT_EQ(stored.size(), lines->size()) << "a line was stored twice";
    for (uint64_t r : reported) ASSERT_TRUE(stored.count(r)) << "reported line " << r << " is missing";
    if (!stored.empty()) next = *stored.rbegin() + 1;
  }
  // The writers did get to write (a few hundred lines on a quiet machine).
  EXPECT_FALSE(reported.empty());
  RecordProperty("reported_lines", int(reported.size()));
}

// A copy of the database file alone (a backup tool's, a file put back)
// holds a meeting soon after it ends, while the program still runs.
TEST(StoreCrash, TheFileAloneHoldsAMeetingOnceItEndsAndTheWriterIdles) {
  TempDir dir;
  const auto file = dir.file("brindlemark.sqlite");
  auto store = testing::open_store(file);
  Meeting m = new_meeting("Budget review");
  ASSERT_OK(store.save_meeting(m));
  for (uint64_t i = 0; i < 40; ++i)
    ASSERT_OK(store.add_segment(m.id, {"line " + std::to_string(i), i * 1000, i * 1000 + 900, Speaker::Me, true}));
  m.ended_at = utc_now();
  m.shorthand = "notes typed during it";
  ASSERT_OK(store.save_meeting(m));
  ASSERT_TRUE(testing::written(store));
  const uint64_t before = store.logs_folded();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       store.logs_folded() == before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(store.logs_folded(), before) << "the log was never folded in";
  TempDir elsewhere;
  const auto copy = elsewhere.file("brindlemark.sqlite");
  std::filesystem::copy_file(file, copy);
  RawDb alone(copy);
  EXPECT_EQ(alone.one("SELECT count(*) FROM segments"), "40");
  EXPECT_EQ(alone.one("SELECT shorthand FROM meetings WHERE ended_at IS NOT NULL"), "notes typed during it");
}

// An earlier copy of the file put back beside the log of a later run that
// did not end cleanly: the log's pages bring rows the file's indexes lack.
// The check due after such an end finds it; SQLite's quick check would not.
TEST(StoreCrash, TheCheckAfterAnUncleanEndFindsAFileMismatchedWithItsLog) {
  TempDir dir, aside;
  const auto file = dir.file("brindlemark.sqlite");
  const Uuid meeting = new_meeting("Weekly").id;
  {
    auto store = testing::open_store(file);
    Meeting m = new_meeting("Weekly");
    m.id = meeting;
    ASSERT_OK(store.save_meeting(m));
    for (uint64_t i = 0; i < 300; ++i)
      ASSERT_OK(store.add_segment(meeting, {fmt::format("line {:03}", i), i * 10, i * 10 + 5, Speaker::Me, true}));
  }
  std::filesystem::copy_file(file, aside.file("early.sqlite"));
  {
    // The later run: lines moved (their index entries with them), folded
    // in; then one more change to the same rows, left in its log.
    RawDb later(file);
    later.exec("UPDATE segments SET start_ms = start_ms + 1 WHERE rowid <= 3; PRAGMA wal_checkpoint(TRUNCATE);");
    later.exec("UPDATE segments SET text = 'changed' WHERE rowid = 2;");
    std::filesystem::copy_file(with_suffix(file, "-wal"), aside.file("crashed-wal"));
  }
  std::filesystem::copy_file(aside.file("early.sqlite"), file, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(aside.file("crashed-wal"), with_suffix(file, "-wal"),
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(with_suffix(file, ".running")) << "12345\n";
  auto store = testing::open_store(file);
  ASSERT_TRUE(store.check_due()) << "the last run did not end cleanly";
  auto checked = Store::check_whole(*store.read_place());
  ASSERT_FALSE(checked) << "the mismatch went unseen";
  EXPECT_TRUE(checked.error().is_damage()) << checked.error().display();
  EXPECT_NE(checked.error().display().find("missing from index segments_meeting"), std::string::npos)
      << checked.error().display();
}

}  // namespace
}  // namespace brindlemark
