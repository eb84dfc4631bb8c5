// Upkeep of the database file beside the work: the whole-file check, due
// only after a run that did not end cleanly or once a week, and the file
// at the store's path, which another program may replace or delete.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "store/damage.h"
#include "store/place_file.h"
#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// When the file last passed the check, in seconds since 1970: kept in the
// file itself, so that a copy or a backup put back carries its own.
constexpr std::string_view kCheckedAt = "store.checked_at";
constexpr int64_t kCheckEvery = 7 * 24 * 3600;

}  // namespace

std::optional<Store::FileId> Store::FileId::of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// A note beside the file for as long as this run has it open: one found at
// open says the last run did not end cleanly (a crash, a kill, a power
// cut), and goes with a copy of the whole folder.
struct Store::RunNote {
  fs::path path;
  ~RunNote() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

void Store::begin_run(const fs::path& file, bool made) {
  const fs::path note = with_suffix(file, ".running");
  std::error_code ec;
  const bool cut_short = fs::exists(note, ec);
  auto at = counter(std::string(kCheckedAt));
  const int64_t now = unix_seconds(utc_now());
  check_due_ = cut_short || !at || *at > now || now - *at >= kCheckEvery;
  std::ofstream(note, std::ios::trunc) << ::getpid() << '\n';
  run_note_ = std::make_shared<RunNote>(note);
  // A file made just now holds nothing to check.
  if (made) note_checked(std::nullopt);
  file_id_ = FileId::of(file);
  log_id_ = FileId::of(with_suffix(file, "-wal"));
}

StoreResult<std::optional<StoreError>> Store::check_whole(const ReadPlace& place) {
  auto conn = sql::Connection::open(place.uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return Err(std::move(conn).error());
  // A check of another file says nothing of this one.
  if (auto refused = other_file_at(conn->handle(), place.uri)) return Err(std::move(*refused));
  conn->set_busy_timeout(kOpenBusyTimeoutMs);
  if (auto checked = check_file(*conn); !checked) return Err(std::move(checked).error());
  return conn->library_damage();
}

StoreResult<Store> Store::open_checked(const fs::path& path, EarlierDamage earlier) {
  auto store = open(path, earlier);
  if (!store || !store->read_place()) return store;
  auto checked = check_whole(*store->read_place());
  if (checked) {
    store->note_checked(*checked);
    return store;
  }
  if (checked.error().is_damage()) store->note_damage(checked.error());
  return Err(std::move(checked).error());
}

void Store::note_checked(const std::optional<StoreError>& library_damage) {
  check_due_ = false;
  if (library_damage) conn_.note_library_damage(*library_damage);
  // A note that cannot be written means one more check at a later start.
  (void)keep(writes::Mark{std::string(kCheckedAt), unix_seconds(utc_now())});
}

// Below this many free pages (4 MiB) the file keeps them for the next
// writes; a piece is what a step moves without holding the queue long.
constexpr int64_t kSpaceBackFrom = 1024, kSpaceBackPiece = 128;

StoreResult<size_t> Store::give_space_back() {
  if (read_only() || waiting_upkeep() > 0) return size_t(0);
  auto mode = conn_.query_int("PRAGMA auto_vacuum");
  if (!mode) return Err(std::move(mode).error());
  constexpr int64_t kIncremental = 2;
  if (*mode != kIncremental) return size_t(0);
  // The deletes still on their way free their pages only once written.
  const bool deleting = std::any_of(waiting_.begin(), waiting_.end(), [](const WaitingWrite& w) {
    return writes::about(w.record).deletes || std::holds_alternative<writes::SourceRemoved>(w.record) ||
           std::holds_alternative<writes::SourcesRemovedAt>(w.record);
  });
  auto free = conn_.query_int("PRAGMA freelist_count");
  if (!free) return Err(std::move(free).error());
  if (*free < kSpaceBackFrom && !deleting) return size_t(0);
  STORE_TRY(keep(writes::SpaceBack{kSpaceBackPiece}));
  return size_t(1);
}

size_t Store::waiting_upkeep() const {
  return size_t(std::count_if(waiting_.begin(), waiting_.end(), [](const WaitingWrite& w) {
    return std::holds_alternative<writes::SpaceBack>(w.record);
  }));
}

void Store::drop_upkeep() {
  forget_waiting_if([](const writes::Record& r) { return std::holds_alternative<writes::SpaceBack>(r); });
}

Result<bool, StoreError> writes::write_piece(const SpaceBack& r, Step& step, SourcePiece& at) {
  auto free = step.conn.query_int("PRAGMA freelist_count");
  STORE_TRY(free);
  if (*free == 0 || (at.next++ == 0 && *free < kSpaceBackFrom)) return true;
  STORE_TRY(step.conn.execute(fmt::format("PRAGMA incremental_vacuum({})", r.pages)));
  return *free <= r.pages;
}

writes::Written writes::write(const SpaceBack& r, Step& step) {
  SourcePiece at;
  for (;;) {
    auto whole = write_piece(r, step, at);
    STORE_TRY(whole);
    if (*whole) return int64_t(0);
  }
}

Store::PathNow Store::path_now() const { return path_now(file_, file_id_); }

Store::PathNow Store::path_now(const std::optional<fs::path>& file, const std::optional<FileId>& opened) {
  if (!file || !opened) return PathNow::Same;
  const auto now = FileId::of(*file);
  if (!now) return errno == ENOENT ? PathNow::Gone : PathNow::Same;
  return *now == *opened ? PathNow::Same : PathNow::Replaced;
}

Result<fs::path, std::string> Store::keep_beside() {
  if (!file_) return Err(std::string("the store has no file"));
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const fs::path dir = file_->parent_path();
  fs::path kept;
  std::error_code ec;
  bool free = false;
  for (int n = 1; n < 100 && !free; ++n) {
    kept = dir / fmt::format("{}-{:%Y-%m-%d-%H%M%S}{}{}", file_->stem().string(), local,
                             n == 1 ? std::string() : fmt::format("-{}", n), file_->extension().string());
    free = !fs::exists(kept, ec) && !ec;
  }
  // Every name of this second taken: an earlier copy is never written over.
  if (!free) return Err("too many copies of it are kept in " + dir.string() + " already");
  // Copied under a passing name, so that a copy cut short never passes
  // for a whole one. SQLite's backup reads the file as this connection
  // sees it, through its own descriptor and log: the file the store
  // opened, whatever now has its name.
  const fs::path partial = with_suffix(kept, ".partial");
  sqlite3* to = nullptr;
  std::string failed;
  if (sqlite3_open_v2(partial.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    failed = to ? sqlite3_errmsg(to) : "out of memory";
  } else if (sqlite3_backup* b = sqlite3_backup_init(to, "main", conn_.handle(), "main"); !b) {
    failed = sqlite3_errmsg(to);
  } else {
    const int step = sqlite3_backup_step(b, -1);
    (void)sqlite3_backup_finish(b);
    if (step != SQLITE_DONE) failed = sqlite3_errstr(step);
  }
  if (sqlite3_close(to) != SQLITE_OK && failed.empty()) failed = "the copy could not be closed";
  if (failed.empty()) {
    fs::rename(partial, kept, ec);
    if (ec) failed = ec.message();
  }
  if (!failed.empty()) {
    fs::remove(partial, ec);
    return Err(failed);
  }
  // Only the newest few stay: "<stem>-YYYY-MM-DD-HHMMSS[-n]<ext>", whose
  // dates sort as their names do.
  const std::string stem = file_->stem().string() + "-", ext = file_->extension().string();
  std::vector<std::pair<std::pair<std::string, int>, fs::path>> copies;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < stem.size() + ext.size() + 17 || !name.starts_with(stem) || !name.ends_with(ext)) continue;
    const std::string date = name.substr(stem.size(), 17);
    const std::string rest = name.substr(stem.size() + 17, name.size() - stem.size() - 17 - ext.size());
    auto digits = [](std::string_view t) { return !t.empty() && t.find_first_not_of("0123456789") == t.npos; };
    if (!digits(date.substr(0, 4)) || date[4] != '-' || !digits(date.substr(5, 2)) || date[7] != '-' ||
        !digits(date.substr(8, 2)) || date[10] != '-' || !digits(date.substr(11, 6)))
      continue;
    int n = 1;
    if (!rest.empty()) {
      if (rest[0] != '-' || !digits(rest.substr(1)) || rest.size() > 4) continue;
      n = std::stoi(rest.substr(1));
    }
    copies.push_back({{date, n}, it->path()});
  }
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + kKeptCopies < copies.size(); ++i)
    if (copies[i].second != kept) fs::remove(copies[i].second, ec);
  return kept;
}

void Store::close_moved(Store&& moved) {
  const std::optional<fs::path> file = moved.file_;
  const std::optional<FileId> log = moved.log_id_;
  { Store closing = std::move(moved); }
  if (!file || !log) return;
  // SQLite folds the log into the file it belongs to at the close and
  // removes it; one left (another connection of this process still had the
  // file) is this run's, already in its copy, and would otherwise be taken
  // for the new file's own.
  const fs::path wal = with_suffix(*file, "-wal");
  if (FileId::of(wal) == log) {
    std::error_code ec;
    fs::remove(wal, ec);
    fs::remove(with_suffix(*file, "-shm"), ec);
  }
}

}  // namespace brindlemark
