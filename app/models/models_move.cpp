/*
 * Sizes up the catalogue entries in a models folder and carries them to another folder as a
 * two-phase move. Each entry is first renamed to its target, or copied into a hidden staging
 * folder when a rename cannot do it. Only when all entries have got that far are the stagings
 * renamed to their targets, and the copied sources are removed last. The list of entries under way
 * is the state that the undo step works from, so it has to match what is on disk at each step. One
 * running byte count passes through the copy helpers, so that progress covers the whole move and
 * not a single file.
 */
#include "app/models/models_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/pages/model_card.h"
#include "base/fd.h"
#include "inference/download/catalog.h"
#include "inference/download/download.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return std::strerror(err); }

// A folder that cannot be opened counts as 0 bytes: the constructor sets `ec` and the loop never
// starts.
uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// Copies one file's bytes, reporting each piece; the copy is on disk
// (fsync) when this returns.
Result<void, std::string> copy_file(const fs::path& from, const fs::path& to, uint64_t& done, uint64_t total,
                                    const MoveProgress& progress) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Err(from.string() + " could not be read: " + os_text(errno));
  // A file already at `to` is cut to nothing first. The copy is created with mode 0644 less the
  // umask, whatever the source's mode was.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) return Err(to.string() + " could not be written: " + os_text(errno));
  std::vector<char> buf(size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(from.string() + " could not be read: " + os_text(errno));
    if (n == 0) break;
    // write may take less than it is given: if it takes 600,000 bytes of a full 1,048,576-byte
    // piece, the next round writes the other 448,576 from offset 600,000.
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + at, size_t(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Err(to.string() + " could not be written: " + os_text(errno));
      at += w;
    }
    done += uint64_t(n);
    if (progress) progress(done, total);
  }
  // The system may report a failed write only when the data is flushed, so the copy counts as good
  // only after this.
  if (::fsync(out.get()) != 0) return Err(to.string() + " could not be written: " + os_text(errno));
  return {};
}

// Whether the two files hold the same bytes, read back from the disk.
Result<bool, std::string> same_bytes(const fs::path& a, const fs::path& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.get() < 0 || fb.get() < 0) return Err(b.string() + " could not be read back: " + os_text(errno));
  std::vector<char> x(size_t(1) << 20), y(size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(fa.get(), x.data(), x.size());
    if (n < 0) return Err(a.string() + " could not be read: " + os_text(errno));
    ssize_t got = 0;
    // A read may return fewer bytes than asked for, so the second file is read until it matches
    // the first one's piece; memcmp would otherwise see stale bytes in `y`.
    while (got < n) {
      const ssize_t m = ::read(fb.get(), y.data() + got, size_t(n - got));
      if (m < 0) return Err(b.string() + " could not be read back: " + os_text(errno));
      if (m == 0) return false;
      got += m;
    }
    // The first file has ended, so the second must end too. With 10 bytes against 12, the first 10
    // compare equal and the extra byte read here gives false.
    if (n == 0) {
      char extra = 0;
      return ::read(fb.get(), &extra, 1) == 0;
    }
    if (std::memcmp(x.data(), y.data(), size_t(n)) != 0) return false;
  }
}

// The entry's folder copied into `staging`, each file read back.
Result<void, std::string> copy_folder(const fs::path& from, const fs::path& staging, uint64_t& done, uint64_t total,
                                      const MoveProgress& progress) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Err(staging.string() + " could not be made: " + ec.message());
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) return Err(from.string() + " could not be read: " + ec.message());
    // The path below `from` is kept: `from`/a/b.bin goes to `staging`/a/b.bin. The iterator gives
    // a folder before what is in it, so the parent exists when its files are opened.
    const fs::path target = staging / fs::relative(it->path(), from, ec);
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
      if (ec) return Err(target.string() + " could not be made: " + ec.message());
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    if (auto copied = copy_file(it->path(), target, done, total, progress); !copied) return copied;
    auto same = same_bytes(it->path(), target);
    if (!same) return Err(same.error());
    if (!*same) return Err(target.string() + " does not read back as what was copied");
  }
  // A failed step turns the iterator into the end one, which leaves the loop before the check
  // inside it runs. Without this check a listing cut short would pass for a complete copy.
  if (ec) return Err(from.string() + " could not be read: " + ec.message());
  return {};
}

}  // namespace

ModelsFolderContents models_folder_contents(const fs::path& models_dir) {
  ModelsFolderContents held;
  for (const download::ModelCatalogEntry& e : download::catalog()) {
    if (e.is_installed(models_dir)) {
      held.installed.push_back(e.id);
      // `bytes` takes the entry's whole folder, here and for kept downloads, while `kept_bytes`
      // takes only what the download code reports as kept. move_models uses `bytes` as its
      // progress total.
      held.bytes += folder_bytes(e.dir(models_dir));
    } else if (const uint64_t kept = download::kept_bytes(e, models_dir); kept > 0) {
      held.kept.push_back(e.id);
      held.kept_bytes += kept;
      held.bytes += folder_bytes(e.dir(models_dir));
    }
  }
  return held;
}

Result<ModelsMoved, std::string> move_models(const fs::path& from, const fs::path& to, const MoveProgress& progress,
                                             MoveWay way, const FreeSpace& room) {
  const ModelsFolderContents held = models_folder_contents(from);
  std::vector<std::string_view> ids = held.installed;
  ids.insert(ids.end(), held.kept.begin(), held.kept.end());
  ModelsMoved result;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Err(fmt::format("{} could not be made: {}", to.string(), ec.message()));
  // Onto another drive the entries are copied: that drive must have room
  // for them all, or the copy would fill it and be undone at the end.
  struct stat st_from {}, st_to {};
  // This decides only whether room is asked for. Whether an entry is copied is settled later, by
  // `way` or by its own rename failing.
  const bool copies = way == MoveWay::Copy || (::stat(from.c_str(), &st_from) == 0 &&
                                               ::stat(to.c_str(), &st_to) == 0 && st_from.st_dev != st_to.st_dev);
  if (copies) {
    // Entries whose target name is taken will be left behind, so they need no room.
    uint64_t need = 0;
    for (std::string_view id : ids)
      if (const download::ModelCatalogEntry* e = download::catalog_entry(id);
          e && !fs::exists(fs::symlink_status(e->dir(to), ec)))
        need += folder_bytes(e->dir(from));
    // Stays empty when the free space is unknown, and the move then goes ahead without the check.
    // Exactly as much room as needed is enough.
    std::optional<uint64_t> free_there;
    if (room) {
      free_there = room(to);
    } else if (const fs::space_info sp = fs::space(to, ec); !ec) {
      free_there = sp.available;
    }
    if (free_there && *free_there < need)
      return Err(fmt::format(
          "{} has {} free, and the models need {}. Make room there or choose another folder. Nothing was moved: the "
          "models are all still in {}.",
          to.string(), pages::size_text(*free_there), pages::size_text(need), from.string()));
  }

  // One entry under way. `staging` and `placed` together tell undo where the entry is now: at the
  // target by rename, still in staging, or at the target as a copy.
  struct Moving {
    std::string_view id;
    fs::path source, target, staging;  // staging empty: renamed
    bool placed = false;               // a copy renamed from its staging to the target
  };
  std::vector<Moving> moving;
  uint64_t done = 0;
  // Undoes what is done so far: the renamed back, the copies removed.
  const auto undo = [&](const std::string& why) {
    for (const Moving& m : moving) {
      std::error_code ignored;
      if (m.staging.empty())
        fs::rename(m.target, m.source, ignored);
      else
        fs::remove_all(m.placed ? m.target : m.staging, ignored);
    }
    return Err(fmt::format("{}. Nothing was moved: the models are all still in {}.", why, from.string()));
  };
  for (std::string_view id : ids) {
    const download::ModelCatalogEntry* e = download::catalog_entry(id);
    if (!e) continue;
    Moving m{id, e->dir(from), e->dir(to), {}, false};
    // symlink_status does not follow links, so even a link that leads nowhere counts as a name
    // already taken.
    if (fs::exists(fs::symlink_status(m.target, ec))) {
      result.left.push_back(id);
      continue;
    }
    // Measured before the rename, after which nothing is left at the source to measure.
    const uint64_t size = folder_bytes(m.source);
    if (way == MoveWay::Rename) {
      fs::rename(m.source, m.target, ec);
      if (!ec) {
        // Listed only after the rename has succeeded, so undo renames back only what really moved.
        moving.push_back(m);
        done += size;
        if (progress) progress(done, held.bytes);
        continue;
      }
      // Only the error for a different file system falls through to copying; any other one ends
      // the move and undoes the earlier entries.
      if (ec != std::errc::cross_device_link)
        return undo(fmt::format("{} could not be moved: {}", m.source.string(), ec.message()));
    }
    // Another file system: copied beside the target under a name no entry
    // has, so that a copy cut short is never taken for the model.
    m.staging = to / ("." + std::string(id) + ".moving");
    // Files from an earlier copy cut short would otherwise stay and end up mixed into this one.
    fs::remove_all(m.staging, ec);
    // Listed before the copy starts, unlike a rename, so that undo also removes a half-filled
    // staging folder.
    moving.push_back(m);
    if (auto copied = copy_folder(m.source, m.staging, done, held.bytes, progress); !copied)
      return undo(copied.error());
  }
  for (Moving& m : moving) {
    if (m.staging.empty()) continue;
    fs::rename(m.staging, m.target, ec);
    if (ec) return undo(fmt::format("{} could not be put in place: {}", m.target.string(), ec.message()));
    // Undo must now remove the target instead of the staging folder. If the second of two copies
    // fails to be put in place, the first goes from its target and the second from its staging,
    // with both sources still there.
    m.placed = true;
  }
  // Every entry has arrived: the copies' sources can go. One that cannot
  // be removed stays as a second copy, which does no harm.
  for (const Moving& m : moving) {
    if (!m.staging.empty()) fs::remove_all(m.source, ec);
    result.moved.push_back(m.id);
  }
  return result;
}

}  // namespace brindlemark
