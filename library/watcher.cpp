/*
 * Polls a set of roots and turns the differences between two scans into changes sent over a
 * channel. One thread takes a snapshot, compares it with the one before, sends what differs and
 * keeps the new snapshot as the next baseline. A watch that doesn't report existing files uses its
 * first snapshot as the baseline, and may compare that once with the times the library stored.
 * What a scan could not look at is copied from the previous snapshot, so it shows no difference.
 * The stop flag and the list of missing roots are shared with the thread; the snapshots are its
 * own.
 */
#include "library/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/platform/cpu_budget.h"
#include "library/folders.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace watch {

namespace {

// Folders are compared as strings, so "/docs/" and "/docs" must give one key; the size test keeps
// "/" from becoming empty.
std::string folder_key(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Keeps the previous entries below any of `folders` that this scan lacks.
void carry_under(const std::unordered_set<std::string>& folders, const FileSnapshot& previous, FileSnapshot& current) {
  if (folders.empty()) return;
  for (const auto& [path, stamp] : previous) {
    // What this scan found is newer and wins over the old entry.
    if (current.count(path)) continue;
    std::string_view p = path;
    if (folders.count(path)) {  // a root that was a single file
      current.emplace(path, stamp);
      continue;
    }
    // Climbs the parents of the path: "/a/b/c.txt" is looked up as "/a/b", then "/a", so an entry
    // deep below a kept folder is found as well.
    for (size_t slash = p.rfind('/'); slash != std::string_view::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
      if (folders.count(std::string(p.substr(0, slash)))) {
        current.emplace(path, stamp);
        break;
      }
    }
  }
}

}  // namespace

// Old entries are merged in only after every root was scanned, so a file also reached through
// another, readable root keeps its fresh stamp.
std::optional<ScanState> snapshot_roots(const std::vector<fs::path>& roots, const ScanState* previous,
                                        const std::atomic<bool>* stop) {
  ScanState out;
  out.root_devices.resize(roots.size());
  out.missing.resize(roots.size());
  if (previous) out.files.reserve(previous->files.size());
  std::unordered_set<std::string> keep;  // folders whose previous entries stay
  std::vector<std::pair<std::string, FileStamp>> kept_files;

  for (size_t r = 0; r < roots.size(); ++r) {
    const fs::path& root = roots[r];
    const std::optional<dev_t> before =
        previous && r < previous->root_devices.size() ? previous->root_devices[r] : std::nullopt;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      // Missing or unreadable: a renamed, unmounted or forbidden root is no
      // sign that its files were deleted.
      out.missing[r] = errno == ENOENT || errno == ENOTDIR;
      keep.insert(folder_key(root.native()));
      // The earlier device stays on record, so a later scan can still tell an empty mount point
      // from the drive that held the files.
      out.root_devices[r] = before;
      continue;
    }
    auto keep_previous = [&](const fs::path& f, int error) {
      // A file that vanished between listing and reading gets no entry and is later told as
      // Removed; with any other error its old stamp stays and no change is seen.
      if (error == ENOENT || !previous) return;
      if (auto it = previous->files.find(f.native()); it != previous->files.end())
        kept_files.emplace_back(it->first, it->second);
    };
    if (S_ISDIR(st.st_mode)) {
      prepare::FolderWalk walk = prepare::walk_folder(root, stop, true);
      // A walk cut short would make the files it had not reached look deleted, so the whole scan
      // is dropped.
      if (walk.stopped) return std::nullopt;
      // Both conditions count: an empty folder on the same device was really emptied and its files
      // are Removed, while another device that holds files is accepted as the root's new content.
      const bool moved = before && *before != st.st_dev;
      if (moved && walk.files.empty()) {
        // An empty mount point where a drive used to be.
        out.missing[r] = true;
        keep.insert(folder_key(root.native()));
        out.root_devices[r] = before;
        continue;
      }
      out.root_devices[r] = st.st_dev;
      for (const fs::path& u : walk.unlisted) keep.insert(folder_key(u.native()));
      for (size_t i = 0; i < walk.files.size(); ++i) {
        const prepare::FileMeta& m = walk.meta[i];
        if (m.error)
          keep_previous(walk.files[i], m.error);
        else
          out.files.insert_or_assign(walk.files[i].native(), FileStamp{m.length, m.modified_ns, m.changed_ns});
      }
    } else if (S_ISREG(st.st_mode) && prepare::is_supported_file(root)) {
      out.root_devices[r] = st.st_dev;
      // Seconds and nanoseconds are joined into one number: 12 s and 5 ns give 12000000005.
      out.files.insert_or_assign(
          root.native(), FileStamp{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec});
    } else {
      // The root exists but is neither a folder nor a supported file. It adds no entry and isn't
      // kept, so a file it used to be is told as Removed.
      out.root_devices[r] = st.st_dev;
    }
  }
  for (auto& [path, stamp] : kept_files) out.files.emplace(std::move(path), stamp);
  if (previous) carry_under(keep, previous->files, out.files);
  return out;
}

std::vector<WatchChange> changes_between(const FileSnapshot& current, const FileSnapshot& previous) {
  std::vector<WatchChange> out;
  for (const auto& [path, now] : current) {
    auto it = previous.find(path);
    // Any difference counts, not only a later time, so a file replaced by an older copy is Changed
    // too.
    if (it == previous.end() || it->second.length != now.length || it->second.modified_ns != now.modified_ns ||
        it->second.changed_ns != now.changed_ns)
      out.push_back({WatchChange::Kind::Changed, path});
  }
  for (const auto& [path, was] : previous)
    if (!current.count(path)) out.push_back({WatchChange::Kind::Removed, path});
  // The maps have no defined order; sorting gives the changes a stable one.
  std::stable_sort(out.begin(), out.end(), [](const WatchChange& a, const WatchChange& b) {
    return prepare::path_order_less(a.path.native(), b.path.native());
  });
  return out;
}

namespace {

// The root's entry, or an entry below it, in a path given the root's way.
bool at_or_below(std::string_view path, std::string_view root) {
  // A shared prefix is not enough: "/docs2/a" starts with "/docs" but goes on with "2", while
  // "/docs/a" goes on with a slash.
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || (!root.empty() && root.back() == '/');
}

}  // namespace

std::vector<WatchChange> catch_up(const std::vector<fs::path>& roots, const std::vector<bool>& compare,
                                  const ScanState& scan, const StoredFiles& stored) {
  std::vector<WatchChange> out;
  // Overlapping roots can reach the same path; it is told once, as the first root found it.
  std::unordered_set<std::string> told;
  const auto tell = [&](WatchChange::Kind kind, fs::path path) {
    if (told.insert(path.native()).second) out.push_back({kind, std::move(path)});
  };
  for (size_t r = 0; r < roots.size(); ++r) {
    if (r >= compare.size() || !compare[r] || (r < scan.missing.size() && scan.missing[r])) continue;
    // Scan paths begin with the root as given, stored ones are keyed by source_location, so each
    // side is matched against its own prefix.
    const std::string given = folder_key(roots[r].native());
    const std::string location = folder_key(prepare::source_location(roots[r]));
    std::unordered_set<std::string> seen;  // locations the scan found below the root
    for (const auto& [path, stamp] : scan.files) {
      if (!at_or_below(path, given)) continue;
      const std::string loc = prepare::source_location(fs::path(path));
      // Noted before the left-out test, so a left-out file still shows that the root is not empty.
      seen.insert(loc);
      const auto it = stored.find(loc);
      // This must come before the time test, where adding 1 to kLeftOut would overflow.
      if (it != stored.end() && it->second == kLeftOut) continue;  // the user took it out
      // Stored in the second it was last written, or later: the library
      // holds what the file says. Its contents changed after that (the
      // system's change time) also when an older time was put back.
      const auto after_stored = [&](const std::optional<int64_t>& ns) {
        // Stored times are whole seconds: for a file stored at 100, a time of 100.9 s counts as
        // held and 101.0 s as later. An absent time is never later.
        return ns && *ns >= (it->second + 1) * 1000000000;
      };
      if (it == stored.end() || after_stored(stamp.modified_ns) || after_stored(stamp.changed_ns))
        tell(WatchChange::Kind::Changed, fs::path(path));
    }
    if (seen.empty()) continue;
    for (const auto& [loc, at] : stored) {
      if (at == kLeftOut || seen.count(loc) || !at_or_below(loc, location)) continue;
      // Only a file that is really not there: one below a folder that
      // cannot be listed, or that cannot be looked at, may still be.
      struct stat st {};
      if (::lstat(loc.c_str(), &st) == 0 || errno != ENOENT) continue;
      // Turns the stored location back into the root's given spelling: with location "/mnt/d" and
      // root "/home/d", "/mnt/d/a.txt" is told as "/home/d/a.txt". The leading slash must go,
      // since joining an absolute path would discard the root.
      std::string_view rest = std::string_view(loc).substr(location.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      tell(WatchChange::Kind::Removed, rest.empty() ? roots[r] : fs::path(given) / rest);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const WatchChange& a, const WatchChange& b) {
    return prepare::path_order_less(a.path.native(), b.path.native());
  });
  return out;
}

}  // namespace watch

namespace {

void watch_loop(const std::vector<fs::path>& roots, std::chrono::milliseconds interval, bool report_existing,
                const std::optional<WatchCatchUp>& catch_up, const Sender<WatchChange>& tx,
                const std::atomic<bool>& stop, FolderWatcher::Missing& missing) {
  using clock = std::chrono::steady_clock;
  // Sleeping in short steps lets a long interval still notice the stop flag soon.
  const auto step = std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(50));
  const auto tell_missing = [&](const watch::ScanState& scan) {
    std::vector<fs::path> gone;
    for (size_t r = 0; r < roots.size() && r < scan.missing.size(); ++r)
      if (scan.missing[r]) gone.push_back(roots[r]);
    // The list is built before locking, so a reader waits only for the move.
    std::lock_guard lock(missing.mu);
    missing.roots = std::move(gone);
  };
  watch::ScanState previous;
  // With report_existing the previous snapshot is still empty, so the first comparison tells every
  // file found as Changed.
  bool scan_now = report_existing;
  if (!report_existing) {
    auto first = watch::snapshot_roots(roots, nullptr, &stop);
    if (!first) return;
    previous = std::move(*first);
    tell_missing(previous);
    // What changed while no watch ran is told as the running watch tells
    // it; the scan stays the baseline all the same.
    if (catch_up && catch_up->read && !stop.load()) {
      if (std::optional<watch::StoredFiles> stored = catch_up->read()) {
        std::vector<bool> compare(roots.size(), true);
        for (size_t r = 0; r < roots.size(); ++r)
          compare[r] = std::find(catch_up->fresh.begin(), catch_up->fresh.end(), roots[r]) == catch_up->fresh.end();
        // The scan's own snapshot is not altered here, so the next pass doesn't tell these changes
        // again.
        for (WatchChange& c : watch::catch_up(roots, compare, previous, *stored))
          if (!tx.send(std::move(c))) return;
      }
    }
  }
  for (;;) {
    if (scan_now) {
      if (stop.load()) return;
      auto current = watch::snapshot_roots(roots, &previous, &stop);
      if (!current) return;
      for (WatchChange& c : watch::changes_between(current->files, previous.files))
        if (!tx.send(std::move(c))) return;
      // Replaced even when nothing changed, because it also carries the roots' devices into the
      // next scan.
      previous = std::move(*current);
      tell_missing(previous);
    }
    scan_now = true;
    // Counted from the end of the scan, so a slow scan never eats into the pause.
    const auto deadline = clock::now() + interval;
    for (;;) {
      if (clock::now() >= deadline) break;
      if (stop.load()) return;
      std::this_thread::sleep_for(step);
    }
  }
}

}  // namespace

std::unique_ptr<FolderWatcher> FolderWatcher::spawn(std::vector<fs::path> roots, std::chrono::milliseconds interval,
                                                    bool report_existing, std::optional<WatchCatchUp> catch_up) {
  // The constructor is private, out of reach for make_unique.
  std::unique_ptr<FolderWatcher> w(new FolderWatcher());
  auto [tx, rx] = channel<WatchChange>();
  w->changes_ = std::move(rx);
  // The thread holds its own copies and shared pointers, never the watcher itself, so it can go on
  // after the watcher is destroyed.
  auto started = spawn_joinable("library-watcher",
                                [roots = std::move(roots), interval, report_existing, catch_up = std::move(catch_up),
                                 tx = std::move(tx), stop = w->stop_flag_, missing = w->missing_] {
                                  cpu::enter_background();
                                  watch_loop(roots, interval, report_existing, catch_up, tx, *stop, *missing);
                                });
  if (started) w->thread_ = std::move(started).value();
  return w;
}

std::vector<fs::path> FolderWatcher::missing_roots() const {
  std::lock_guard lock(missing_->mu);
  return missing_->roots;
}

void FolderWatcher::stop() {
  // Set before the join, which would otherwise wait for a loop that doesn't end.
  stop_flag_->store(true);
  if (thread_.joinable()) thread_.join();
}

void FolderWatcher::let_go() {
  stop_flag_->store(true);
  thread_.detach();
}

FolderWatcher::~FolderWatcher() { stop(); }

}  // namespace brindlemark
