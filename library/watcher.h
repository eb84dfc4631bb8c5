// The folder watcher: one thread, "library-watcher", that polls the watched
// folders and reports each document that appears, changes (length or
// last-write time) or disappears.
//
// Detection is by polling only: a scan reads metadata, never contents. A
// folder that cannot be listed, a root that went missing or whose drive was
// unmounted, and a file whose metadata cannot be read for any reason but
// "no such file" keep what the previous scan saw, so an unplugged drive or
// a permission change never reads as "everything was deleted". Stopping
// takes at most one 50 ms sleep step or one folder listing, never a whole
// scan.
//
//   auto watcher = FolderWatcher::spawn(config.watched_folders, 10s, false);
//   while (auto change = watcher->try_next()) handle(*change);   // every frame
//   watcher.reset();                                              // stops and joins
//   watcher->let_go();                                            // stops, never waits
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"

namespace brindlemark {

struct WatchChange {
  enum class Kind : uint8_t { Changed = 0, Removed = 1 };
  Kind kind = Kind::Changed;
  // The root as given, joined with the names below it; not canonicalised.
  std::filesystem::path path;

  friend bool operator==(const WatchChange&, const WatchChange&) = default;
};

namespace watch {

struct FileStamp {
  uint64_t length = 0;
  std::optional<int64_t> modified_ns;  // last-write time, since 1970
  // The system's time of the last change, which a program putting an
  // older last-write time back (a restored backup, a sync tool) moves on.
  std::optional<int64_t> changed_ns = std::nullopt;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

using FileSnapshot = std::unordered_map<std::string, FileStamp>;

// One scan of every root, with each root's device as the scan found it.
struct ScanState {
  FileSnapshot files;
  std::vector<std::optional<dev_t>> root_devices;  // by root, in the roots' order
  // By root: not there (moved, renamed, or an empty mount point where its
  // drive used to be). Its entries are carried over all the same.
  std::vector<bool> missing;
};

// A scan of the roots; none when `stop` was seen before it ended. With a
// `previous` scan of the same roots, what could not be looked at this time
// is carried over from it.
std::optional<ScanState> snapshot_roots(const std::vector<std::filesystem::path>& roots,
                                        const ScanState* previous = nullptr, const std::atomic<bool>* stop = nullptr);

// Changed for new or different entries, Removed for vanished ones, sorted
// by path order.
std::vector<WatchChange> changes_between(const FileSnapshot& current, const FileSnapshot& previous);

// The files the library holds, by location (prepare::source_location),
// with the time it stored each (seconds since 1970).
// A file the user took out of the library stays out: its time is kLeftOut.
using StoredFiles = std::unordered_map<std::string, int64_t>;
inline constexpr int64_t kLeftOut = std::numeric_limits<int64_t>::max();

// What changed in the roots while nobody watched them, from a watch's
// first scan and what the library holds: a file it lacks, or last written
// (or changed, by the system's time) after the library stored it, is
// Changed, unless the user took it out (kLeftOut); a file it holds below a root
// that is no longer there is Removed. Only roots marked in `compare` are
// looked at. A root that is not there, or lists no file at all (a drive
// not mounted looks like that), a folder that cannot be listed and a file
// that cannot be looked at remove nothing. Sorted by path order.
std::vector<WatchChange> catch_up(const std::vector<std::filesystem::path>& roots, const std::vector<bool>& compare,
                                  const ScanState& scan, const StoredFiles& stored);

}  // namespace watch

// How a watch that starts catches up with the library: `read` runs on the
// watcher's thread after its first scan (none: the library could not be
// read, and nothing is compared); `fresh` roots are being added whole, so
// their first scan stays the baseline.
struct WatchCatchUp {
  std::function<std::optional<watch::StoredFiles>()> read;
  std::vector<std::filesystem::path> fresh;
};

class FolderWatcher {
 public:
  // Never fails: when no thread can be started the watcher reports nothing.
  // With `report_existing` every file found by the first scan is Changed;
  // otherwise the first scan is the baseline, and with `catch_up` only its
  // differences from the library are reported.
  static std::unique_ptr<FolderWatcher> spawn(std::vector<std::filesystem::path> roots,
                                              std::chrono::milliseconds interval, bool report_existing,
                                              std::optional<WatchCatchUp> catch_up = std::nullopt);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Sets the stop flag and waits for the thread; calling it again only sets
  // the flag again.
  void stop();
  // Sets the stop flag and lets the thread end by itself (within a sleep
  // step or one folder listing), without waiting: for a caller that must
  // not be held, the window's thread. The watcher reports nothing more.
  void let_go();
  // The next change, without blocking.
  std::optional<WatchChange> try_next() { return changes_.try_recv(); }
  bool running() const { return thread_.joinable(); }
  // The roots the latest scan found missing; never blocks on a scan.
  std::vector<std::filesystem::path> missing_roots() const;

  struct Missing {
    mutable std::mutex mu;
    std::vector<std::filesystem::path> roots;
  };

 private:
  FolderWatcher() = default;
  Receiver<WatchChange> changes_;
  std::shared_ptr<Missing> missing_ = std::make_shared<Missing>();
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  Thread thread_;
};

}  // namespace brindlemark
