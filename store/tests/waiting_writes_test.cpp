// Writes the file refuses for now (a full disk, another program's lock)
// wait in memory, in order, and reach the file once it takes writes again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/tests/support.h"
#include "tests/support/failing_vfs.h"

namespace brindlemark {
namespace {

using testing::FailingVfs;
using testing::RawDb;
using testing::TempDir;

TranscriptLine line(int n) { return {"line " + std::to_string(n), uint64_t(n) * 1000, uint64_t(n) * 1000 + 900, Speaker::Me, true}; }

TEST(StoreWaitingWrites, LinesRefusedByAFullDiskWaitAndAreStoredOnceInOrder) {
  TempDir dir;
  FailingVfs vfs;
  const std::filesystem::path file = dir.file("db.sqlite");
  auto opened = Store::open("file:" + file.string() + "?vfs=failing");
  ASSERT_TRUE(opened) << opened.error().display();
  Store store = std::move(*opened);
  Meeting m = new_meeting("Board");
  ASSERT_TRUE(store.save_meeting(m));
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(store.add_segment(m.id, line(n)));

  FailingVfs::fail = true;
  for (int n = 3; n <= 5; ++n) EXPECT_TRUE(store.add_segment(m.id, line(n))) << "kept, not refused";
  m.ended_at = m.started_at + std::chrono::minutes(5);
  m.summary = "## Overview\nDone.";
  EXPECT_TRUE(store.save_meeting(m));
  EXPECT_EQ(store.waiting_writes(), 4u);
  EXPECT_EQ(store.waiting_lines(), 3u);
  ASSERT_TRUE(store.waiting_error());
  EXPECT_EQ(store.waiting_error()->code & 0xff, SQLITE_FULL);
  EXPECT_FALSE(store.retry_waiting());
  EXPECT_EQ(store.waiting_writes(), 4u);
  // Reads go on while the disk is full.
  ASSERT_TRUE(store.list_meetings());

  FailingVfs::fail = false;
  // The next write takes the waiting ones first.
  ASSERT_TRUE(store.add_segment(m.id, line(6)));
  EXPECT_EQ(store.waiting_writes(), 0u);
  EXPECT_FALSE(store.waiting_error());
  auto lines = store.segments(m.id);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 6u);
  for (int n = 1; n <= 6; ++n) EXPECT_EQ((*lines)[size_t(n - 1)].text, "line " + std::to_string(n));
  RawDb raw(file);
  EXPECT_EQ(raw.one("SELECT count(*) FROM segments"), "6");
  EXPECT_EQ(raw.one("SELECT summary FROM meetings"), "## Overview\nDone.");
  EXPECT_NE(raw.one("SELECT ended_at FROM meetings"), "NULL");
}

TEST(StoreWaitingWrites, AnotherProgramsLockIsWaitedOutOrWaitedBehind) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Sync");
  ASSERT_TRUE(store.save_meeting(m));

  // A lock held for a moment is waited out.
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.exec("COMMIT");
  });
  EXPECT_TRUE(store.add_segment(m.id, line(1)));
  release.join();
  EXPECT_EQ(store.waiting_writes(), 0u);

  // One held for longer than the wait: the line waits, and is stored once
  // the lock is gone.
  other.exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(store.add_segment(m.id, line(2)));
  ASSERT_EQ(store.waiting_lines(), 1u);
  EXPECT_EQ(store.waiting_error()->code & 0xff, SQLITE_BUSY);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.retry_waiting());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "a retry does not wait";
  other.exec("COMMIT");
  EXPECT_TRUE(store.retry_waiting());
  EXPECT_EQ(other.one("SELECT group_concat(text, '|') FROM segments"), "line 1|line 2");
}

TEST(StoreWaitingWrites, AWriteRefusedForGoodIsNotKept) {
  Store store = testing::memory_store();
  // No such meeting: the foreign key refuses the line, and says so.
  auto r = store.add_segment(Uuid::new_v4(), line(1));
  EXPECT_FALSE(r);
  EXPECT_EQ(store.waiting_writes(), 0u);
}

}  // namespace
}  // namespace brindlemark
