#include "library/watcher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "library/folders.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchDir;
using Kind = WatchChange::Kind;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<WatchChange> rescan(const std::vector<fs::path>& roots, watch::ScanState& state) {
  auto next = watch::snapshot_roots(roots, &state);
  EXPECT_TRUE(next);
  auto changes = watch::changes_between(next->files, state.files);
  state = std::move(*next);
  return changes;
}

TEST(WatchScan, ReportsNewChangedMovedAndRemovedFilesInPathOrder) {
  ScratchDir dir;
  const fs::path r = dir.path();
  write(r / "a.md", "one");
  write(r / "b/keep.txt", "same");
  write(r / "b/old.txt", "move me");
  write(r / "node_modules/x.md", "tool");
  write(r / ".hidden.md", "hidden");
  const std::vector<fs::path> roots{r, r / "b", r / "a.md", r / "photo.png"};  // overlapping roots count once
  write(r / "photo.png", "png");
  watch::ScanState state = *watch::snapshot_roots(roots);
  EXPECT_EQ(state.files.size(), 3u);

  // Nothing done: no change.
  EXPECT_TRUE(rescan(roots, state).empty());
  // Rewritten with the same length and its old time put back (a backup
  // restored, a sync tool keeping the other device's time): the system's
  // change time tells.
  const auto stamp = fs::last_write_time(r / "b/keep.txt");
  write(r / "b/keep.txt", "SAME");
  fs::last_write_time(r / "b/keep.txt", stamp);
  EXPECT_EQ(rescan(roots, state), (std::vector<WatchChange>{{Kind::Changed, r / "b/keep.txt"}}));

  fs::last_write_time(r / "a.md", stamp + 5s);  // same content, new time
  fs::rename(r / "b/old.txt", r / "b/new.txt");
  write(r / "c-new.md", "new");
  write(r / "~$lock.docx", "lock");
  EXPECT_EQ(rescan(roots, state), (std::vector<WatchChange>{{Kind::Changed, r / "a.md"},
                                                            {Kind::Changed, r / "b/new.txt"},
                                                            {Kind::Removed, r / "b/old.txt"},
                                                            {Kind::Changed, r / "c-new.md"}}));
  fs::remove(r / "c-new.md");
  EXPECT_EQ(rescan(roots, state), (std::vector<WatchChange>{{Kind::Removed, r / "c-new.md"}}));
}

// Runs `body` in a child process (as an unprivileged user when the tests
// run as root, so permissions hold) and returns the number it reports.
int in_child(const fs::path& tree, const std::function<int()>& body) {
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(tree)) (void)!::lchown(e.path().c_str(), 65534, 65534);
    (void)!::lchown(tree.c_str(), 65534, 65534);
    ::chmod(tree.parent_path().c_str(), 0755);
  }
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    const int n = body();
    (void)!::write(fds[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(fds[1]);
  int n = -1;
  if (::read(fds[0], &n, sizeof n) != sizeof n) n = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return n;
}

int removals(const std::vector<WatchChange>& changes) {
  return int(
      std::count_if(changes.begin(), changes.end(), [](const WatchChange& c) { return c.kind == Kind::Removed; }));
}

TEST(WatchScan, WhatCannotBeListedIsNeverReportedRemoved) {
  ScratchDir dir;
  const fs::path r = dir.path() / "watched";
  for (const char* f : {"a.md", "sub/b.md", "sub/deep/c.md", "other/d.md"}) write(r / f, "text");
  const std::vector<fs::path> roots{r};

  // A folder that became unreadable.
  EXPECT_EQ(in_child(r,
                     [&] {
                       watch::ScanState state = *watch::snapshot_roots(roots);
                       ::chmod((r / "sub").c_str(), 0);
                       const int n = removals(rescan(roots, state));
                       ::chmod((r / "sub").c_str(), 0755);
                       return n + 100 * int(state.files.size());
                     }),
            400);
  // Out of file descriptors: not even the root can be listed.
  EXPECT_EQ(in_child(r,
                     [&] {
                       watch::ScanState state = *watch::snapshot_roots(roots);
                       rlimit lim{8, 8};
                       ::setrlimit(RLIMIT_NOFILE, &lim);
                       while (::dup(0) >= 0) {
                       }
                       return removals(rescan(roots, state)) + 100 * int(state.files.size());
                     }),
            400);

  // A root renamed away, then back; then a real deletion.
  watch::ScanState state = *watch::snapshot_roots(roots);
  fs::rename(r, dir.path() / "elsewhere");
  EXPECT_EQ(removals(rescan(roots, state)), 0);
  fs::rename(dir.path() / "elsewhere", r);
  EXPECT_TRUE(rescan(roots, state).empty());
  fs::remove(r / "sub/deep/c.md");
  EXPECT_EQ(rescan(roots, state), (std::vector<WatchChange>{{Kind::Removed, r / "sub/deep/c.md"}}));
}

TEST(FolderWatcher, ReportsOnItsThreadAndStopsPromptly) {
  ScratchDir dir;
  write(dir.path() / "b.md", "b");
  write(dir.path() / "a.md", "a");
  auto w = FolderWatcher::spawn({dir.path()}, 10ms, true);
  ASSERT_TRUE(w->running());
  std::vector<WatchChange> got;
  for (int i = 0; i < 500 && got.size() < 2; ++i) {
    while (auto c = w->try_next()) got.push_back(*c);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(got,
            (std::vector<WatchChange>{{Kind::Changed, dir.path() / "a.md"}, {Kind::Changed, dir.path() / "b.md"}}));
  write(dir.path() / "c.md", "c");
  std::optional<WatchChange> next;
  for (int i = 0; i < 500 && !next; ++i) {
    next = w->try_next();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(next, (WatchChange{Kind::Changed, dir.path() / "c.md"}));
  w->stop();
  w->stop();
  EXPECT_FALSE(w->running());
}

TEST(FolderWatcher, StopDuringALargeScanDoesNotWaitForIt) {
  ScratchDir dir;
  for (int d = 0; d < 500; ++d) {
    const fs::path sub = dir.path() / ("folder" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f)
      ::close(::open((sub / (std::to_string(f) + ".txt")).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  // The baseline scan starts at once; stop it part way.
  auto w = FolderWatcher::spawn({dir.path()}, 10s, false);
  std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  w->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 100ms);
  EXPECT_FALSE(w->try_next());
}

// What changed while the program was closed is told once, at the watch's
// start, against what the library holds; the rest of the first look stays
// the baseline.
TEST(FolderWatcher, AWatchThatStartsToldWhatChangedWhileNoneRan) {
  ScratchDir dir;
  const fs::path r = dir.path() / "watched", gone = dir.path() / "unplugged", empty = dir.path() / "empty",
                 fresh = dir.path() / "fresh";
  for (const char* f : {"d1.md", "d2.md", "sub/d4.md"}) write(r / f, "text");
  write(fresh / "new.md", "text");
  fs::create_directories(empty);
  const auto seconds = [](const fs::path& p) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
        .count();
  };
  watch::StoredFiles stored{
      {prepare::source_location(r / "d1.md"), seconds(r / "d1.md")},       // as it is
      {prepare::source_location(r / "d2.md"), seconds(r / "d2.md") - 60},  // written since it was stored
      {prepare::source_location(r / "d3.md"), seconds(r / "d1.md")},       // deleted
      {prepare::source_location(gone / "g.md"), 0},                        // its root is not there
      {prepare::source_location(empty / "e.md"), 0},                       // its root lists nothing
  };
  WatchCatchUp catch_up{[&stored] { return std::optional<watch::StoredFiles>(stored); }, {fresh}};
  auto w = FolderWatcher::spawn({r, gone, empty, fresh}, 10ms, false, catch_up);
  std::vector<WatchChange> got;
  for (int i = 0; i < 500 && got.size() < 3; ++i) {
    while (auto c = w->try_next()) got.push_back(*c);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(got, (std::vector<WatchChange>{
                     {Kind::Changed, r / "d2.md"}, {Kind::Removed, r / "d3.md"}, {Kind::Changed, r / "sub/d4.md"}}));
  // Then it watches as ever: nothing more until something changes.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(w->try_next());
  write(r / "d1.md", "changed text");
  std::optional<WatchChange> next;
  for (int i = 0; i < 500 && !next; ++i) {
    next = w->try_next();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(next, (WatchChange{Kind::Changed, r / "d1.md"}));

  // A library that cannot be read compares nothing.
  auto blind = FolderWatcher::spawn({r}, 10ms, false, WatchCatchUp{[] { return std::nullopt; }, {}});
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(blind->try_next());
}

}  // namespace
}  // namespace brindlemark
