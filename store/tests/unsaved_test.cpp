// What an ending could not write is kept beside the database and put back,
// in order and once, by the next open: also of a copy of the whole folder,
// and after a start that died while putting it back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::RawDb;
using testing::TempDir;

// Adds to the whole file name instead of replacing the extension: brindlemark.sqlite gives
// brindlemark.sqlite.unsaved.
fs::path unsaved_of(const fs::path& file) { return fs::path(file.native() + ".unsaved"); }

TEST(StoreUnsaved, WritesAnEndingCouldNotMakeGoBackInOrderAlsoInACopyOfTheFolder) {
  TempDir dir, copy;
  const fs::path file = dir.file("brindlemark.sqlite");
  Meeting m = new_meeting("Budget review");
  Uuid thread;
  {
    auto store = testing::open_store(file);
    ASSERT_OK(store.save_meeting(m));
    // The first save must be in the file before the lock is taken, so that only the writes made
    // under the lock are left to keep.
    ASSERT_TRUE(testing::written(store));
    RawDb other(file);
    other.exec("BEGIN EXCLUSIVE");
    for (uint64_t i = 0; i < 3; ++i)
      ASSERT_OK(store.add_segment(m.id, {"line " + std::to_string(i), i * 1000, i * 1000 + 900, Speaker::Me, true}));
    m.shorthand = "typed under the lock: ünïcode ✓";
    ASSERT_OK(store.save_meeting(m));
    auto t = store.create_thread("Questions", m.id);
    ASSERT_OK(t);
    thread = t->id;
    auto turn = store.append_turn(thread, ChatTurn{"What was decided?", "", {}, utc_now(), TurnKind::Asked});
    ASSERT_OK(turn);
    // The turn has no row yet, so the answer names it by a key given out ahead of the row. The
    // kept file has to carry that link, or the answer could not find its question after the next
    // open.
    ASSERT_OK(store.set_turn_answer(*turn, "The budget.", {}));
    // Gives the writer time to meet the lock, so that the reason kept with the writes is
    // SQLITE_BUSY, which why_code shows after the reopening.
    EXPECT_FALSE(store.retry_all_waiting(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500)));
    auto kept = store.keep_unsaved(file, "lost words");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->file, unsaved_of(file));
    // Keeping the writes empties the queue, so nothing is left to slip into the database when the
    // lock goes and the store closes.
    EXPECT_EQ(store.waiting_writes(), 0u);
    other.exec("COMMIT");
  }
  ASSERT_TRUE(fs::exists(unsaved_of(file)));
  // Copied before either database is opened again, because a successful open uses up the .unsaved
  // file beside it. Each folder then puts back its own.
  fs::copy(dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  for (const fs::path& at : {copy.file("brindlemark.sqlite"), file}) {
    SCOPED_TRACE(at.string());
    auto store = testing::open_store(at);
    // Shown while on their way, as every waiting write is.
    EXPECT_EQ(store.list_meetings()->front().shorthand, m.shorthand);
    ASSERT_TRUE(testing::written(store));
    auto back = store.take_put_back();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->written);
    EXPECT_EQ(back->why_code & 0xff, SQLITE_BUSY);
    ASSERT_EQ(back->parts.meetings.size(), 1u);
    EXPECT_EQ(back->parts.meetings[0].lines, 3u);
    EXPECT_TRUE(back->parts.meetings[0].saved);
    // Creating the thread, its turn and the answer are three writes, yet the conversation is named
    // once.
    EXPECT_EQ(back->parts.conversations, std::vector<Uuid>{thread});
    EXPECT_FALSE(store.take_put_back()) << "told once";
    EXPECT_FALSE(fs::exists(unsaved_of(at)));
    RawDb raw(at);
    EXPECT_EQ(raw.one("SELECT count(*) FROM segments"), "3");
    EXPECT_EQ(raw.one("SELECT shorthand FROM meetings"), m.shorthand);
    EXPECT_EQ(raw.one("SELECT answer FROM chat_turns"), "The budget.");
  }
  // Nothing comes back a second time.
  auto store = testing::open_store(file);
  EXPECT_FALSE(store.take_put_back());
  EXPECT_EQ(store.segments(m.id)->size(), 3u);
}

// A start killed while it puts back what an ending kept (its passes of a
// few megabytes each): the next start writes the rest, none twice.
TEST(StoreUnsaved, AStartKilledWhilePuttingBackLeavesNothingTwice) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  const Meeting m = new_meeting("Long");
  // At 1 MiB a line this is 64 MiB, enough for many passes, so the kill can fall between two of
  // them.
  constexpr int kLines = 64;
  {
    auto store = testing::open_store(file);
    ASSERT_OK(store.save_meeting(m));
    ASSERT_TRUE(testing::written(store));
    RawDb other(file);
    other.exec("BEGIN EXCLUSIVE");
    for (int i = 0; i < kLines; ++i)
      ASSERT_OK(store.add_segment(
          m.id, {std::string(1 << 20, char('a' + i % 26)), uint64_t(i), uint64_t(i) + 1, Speaker::Others, true}));
    ASSERT_TRUE(store.keep_unsaved(file, ""));
    other.exec("COMMIT");
  }
  // The store and the raw connection are closed by now: an SQLite connection must not be carried
  // across a fork.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = Store::open(file);
    if (!store) _exit(3);
    for (;;) {
      (void)store->retry_waiting();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  {
    RawDb watch(file);
    // Stops at the first rows committed, to kill the child as early in the work as can be seen.
    // The 30 seconds only keep a stuck child from hanging the test.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         watch.one("SELECT count(*) FROM segments") == "0" && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Once the child is reaped its file locks are gone, so the count and the next open do not
  // compete with it.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  const std::string cut_at = RawDb(file).one("SELECT count(*) FROM segments");
  RecordProperty("lines_in_when_killed", cut_at);
  auto store = testing::open_store(file);
  ASSERT_TRUE(testing::written(store));
  RawDb raw(file);
  EXPECT_EQ(raw.one("SELECT count(*) FROM segments"), std::to_string(kLines)) << "killed with " << cut_at << " in";
  // Each line has its own start_ms, from 0 to 63. The row count alone would pass with one line
  // lost and another doubled; the distinct count would then be 63.
  EXPECT_EQ(raw.one("SELECT count(DISTINCT start_ms) FROM segments"), std::to_string(kLines));
  EXPECT_FALSE(fs::exists(unsaved_of(file)));
}

// A file that does not read as one of ours is never taken away.
TEST(StoreUnsaved, AnUnreadableFileIsLeftAsItIs) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  // The length is given because the bytes hold NULs: 11 + 8 + 3 = 22. Without it the string would
  // end at the first NUL.
  for (const std::string& bytes : {std::string("BMUNSAVED1\n\x05\0\0\0\0\0\0\0abc", 22), std::string("not ours")}) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the store opens.
    std::ofstream(unsaved_of(file), std::ios::binary | std::ios::trunc) << bytes;
    auto store = testing::open_store(file);
    auto back = store.take_put_back();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unreadable, std::vector<fs::path>{unsaved_of(file)});
    EXPECT_EQ(testing::bytes_of(unsaved_of(file)), bytes);
  }
}

}  // namespace
}  // namespace brindlemark
