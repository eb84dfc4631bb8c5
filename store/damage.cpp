#include "store/damage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "store/values.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// SQLite's integrity check of one table: its pages, and its indexes
// against its rows. The quick check leaves the second out, and a file put
// back beside another run's log passes it while its indexes miss the rows
// the log brought.
Result<void, StoreError> integrity_check(sql::Connection& conn, std::string_view table) {
  auto st = conn.prepare(fmt::format("PRAGMA integrity_check({})", table));
  if (!st) return Err(std::move(st).error());
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::sqlite(SQLITE_CORRUPT, "the database check gave no answer"));
  auto text = st->text(0);
  if (!text) return Err(std::move(text).error());
  if (*text == "ok") return {};
  // The first finding, without the "*** in database main ***" line that
  // heads several.
  std::string_view finding = *text;
  for (size_t end; finding.starts_with("***") && (end = finding.find('\n')) < finding.size() - 1;)
    finding.remove_prefix(end + 1);
  finding = finding.substr(0, finding.find('\n'));
  return Err(StoreError::sqlite(SQLITE_CORRUPT, "database disk image is malformed (" + std::string(finding) + ")"));
}

// Calls `take(bytes, n)` for each block of database `file` in order, read
// through SQLite's own handle of it; false when a read fails or `take` says
// stop. Opening and closing the file any other way would drop every lock
// that this process's connections hold on it (record locks belong to the
// process, and go with any of its descriptors closing): another program
// closing its connection would then take itself for the last one, fold the
// log in and delete it, and the writes this run makes after that would go
// to a log no longer there. SQLite keeps a handle it closes open for as long
// as the process holds locks on the file. The log beside it is locked
// through the shared-memory file, so it is read as any file is.
template <typename Take>
bool each_database_block(const fs::path& file, Take&& take) {
  sqlite3* db = nullptr;
  const bool opened = sqlite3_open_v2(sql::file_uri(file, "mode=ro").c_str(), &db,
                                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK;
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(db, sqlite3_close);
  sqlite3_file* handle = nullptr;
  sqlite3_int64 total = 0;
  if (!opened || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK || !handle ||
      !handle->pMethods || handle->pMethods->xFileSize(handle, &total) != SQLITE_OK)
    return false;
  std::vector<char> block(1 << 16);
  for (int64_t at = 0; at < total;) {
    const int n = int(std::min<int64_t>(int64_t(block.size()), total - at));
    if (handle->pMethods->xRead(handle, block.data(), n, at) != SQLITE_OK || !take(block.data(), n)) return false;
    at += n;
  }
  return true;
}

// Whether `a` and `b` are alike by presence and size; none when both are
// there with the same size, and their bytes are what tells.
std::optional<bool> alike_outside(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const bool has_a = fs::exists(a, ec1), has_b = fs::exists(b, ec2);
  if (ec1 || ec2) return false;
  if (!has_a || !has_b) return has_a == has_b;
  if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
  return std::nullopt;
}

// Whether database `db` holds the bytes of `other`, a file no connection
// of ours opens (a copy set aside).
bool same_database_bytes(const fs::path& db, const fs::path& other) {
  if (const auto alike = alike_outside(db, other)) return *alike;
  std::ifstream fb(other, std::ios::binary);
  if (!fb) return false;
  std::vector<char> theirs(1 << 16);
  const bool read = each_database_block(db, [&](const char* bytes, int n) {
    fb.read(theirs.data(), n);
    return fb.gcount() == n && std::equal(bytes, bytes + n, theirs.data());
  });
  return read && fb.peek() == std::char_traits<char>::eof();
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (const auto alike = alike_outside(a, b)) return *alike;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return fa && fb && std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb), {});
}

std::string os_error(const std::error_code& e) { return fmt::format("{} (os error {})", e.message(), e.value()); }

fs::path copy_name(const fs::path& file, int n) {
  return with_suffix(file, n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n));
}

void take_time(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto t = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, t, ec);
}

}  // namespace

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p) += suffix; }

Result<void, StoreError> check_file(sql::Connection& conn) {
  auto st = conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  if (!st) return Err(std::move(st).error());
  auto present = st->collect<std::string>([](const sql::Statement& row) { return row.text(0); });
  if (!present) return Err(std::move(present).error());
  // The schema's own check covers the free list too.
  if (auto r = integrity_check(conn, "sqlite_schema"); !r) return r;
  // Every table the file holds (with its indexes): the user's own work
  // first, then the library, whose damage is noted and let be.
  for (const bool library : {false, true})
    for (const std::string& table : *present) {
      if (sql::is_library_table(table) != library || !stored::plain_name(table) || table.rfind("sqlite_", 0) == 0)
        continue;
      auto r = integrity_check(conn, table);
      if (r) continue;
      if (!library || !r.error().is_damage()) return r;
      conn.note_library_damage(r.error());
    }
  return {};
}

std::optional<fs::path> damaged_before(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto time = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  for (int n = 1; n < 100; ++n) {
    const fs::path copy = copy_name(file, n);
    if (!fs::exists(copy, ec)) return std::nullopt;
    if (fs::file_size(copy, ec) == size && !ec && fs::last_write_time(copy, ec) == time && !ec) return copy;
  }
  return std::nullopt;
}

StoreError damaged_unchanged(const fs::path& copy) {
  return StoreError::sqlite(SQLITE_CORRUPT,
                            "found damaged in an earlier run and unchanged since; its copy is " + copy.string());
}

bool same_as_copy(const fs::path& file, const fs::path& copy) {
  return same_database_bytes(file, copy) && same_bytes(with_suffix(file, "-wal"), with_suffix(copy, "-wal"));
}

Result<fs::path, std::string> set_aside_damaged(const fs::path& file) {
  const fs::path log = with_suffix(file, "-wal");
  std::error_code ec;
  for (int n = 1; n < 100; ++n) {
    const fs::path copy = copy_name(file, n);
    const fs::path copy_log = with_suffix(copy, "-wal");
    if (fs::exists(copy, ec) || ec) {
      if (!ec && same_as_copy(file, copy)) {
        take_time(file, copy);
        return copy;
      }
      continue;
    }
    // Copied under a passing name first, so that a copy cut short never
    // passes for a whole one.
    const fs::path partial = with_suffix(copy, ".partial");
    const fs::path partial_log = with_suffix(copy_log, ".partial");
    auto fail = [&](const std::error_code& e) -> Result<fs::path, std::string> {
      std::error_code ignored;
      fs::remove(partial, ignored);
      fs::remove(partial_log, ignored);
      return Err(os_error(e));
    };
    errno = 0;
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    const bool copied =
        out && each_database_block(file, [&](const char* bytes, int n) { return bool(out.write(bytes, n)); });
    out.close();
    if (!copied || out.fail()) return fail(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    const bool has_log = fs::exists(log, ec);
    if (ec) return fail(ec);
    if (has_log) {
      if (!fs::copy_file(log, partial_log, fs::copy_options::overwrite_existing, ec)) return fail(ec);
      fs::rename(partial_log, copy_log, ec);
      if (ec) return fail(ec);
    }
    take_time(file, partial);
    fs::rename(partial, copy, ec);
    if (ec) return fail(ec);
    return copy;
  }
  return Err(std::string("too many damaged copies beside it already"));
}

Result<fs::path, std::string> put_repaired_in_place(const fs::path& file, const fs::path& repaired) {
  std::error_code ec;
  const fs::path log = with_suffix(file, "-wal");
  for (int n = 1; n < 100; ++n) {
    const fs::path copy = copy_name(file, n);
    if (fs::exists(copy, ec) || ec || fs::exists(with_suffix(copy, "-wal"), ec) || ec) continue;
    fs::create_hard_link(file, copy, ec);
    if (ec) return Err(os_error(ec));
    if (fs::exists(log, ec)) {
      fs::create_hard_link(log, with_suffix(copy, "-wal"), ec);
      if (ec) return Err(os_error(ec));
    }
    fs::rename(repaired, file, ec);
    if (ec) return Err(os_error(ec));
    // What stood beside the damaged file belongs to it, and stays with its
    // copy only.
    fs::remove(log, ec);
    fs::remove(with_suffix(file, "-shm"), ec);
    return copy;
  }
  return Err(std::string("too many damaged copies beside it already"));
}

}  // namespace brindlemark
