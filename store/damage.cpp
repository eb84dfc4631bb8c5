#include "store/damage.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <set>
#include <system_error>

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// The tables of the user's own work, under names the program wrote itself:
// nothing read from the file becomes SQL text.
constexpr std::array<const char*, 5> kCheckedTables = {"meetings", "segments", "chat_threads", "chat_turns",
                                                       "counters"};

Result<void, StoreError> quick_check(sql::Connection& conn, std::string_view table) {
  auto st = conn.prepare(fmt::format("PRAGMA quick_check({})", table));
  if (!st) return Err(std::move(st).error());
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::sqlite(SQLITE_CORRUPT, "the database check gave no answer"));
  auto text = st->text(0);
  if (!text) return Err(std::move(text).error());
  if (*text == "ok") return {};
  // The first finding, without the "*** in database main ***" line that
  // heads several.
  std::string_view rest = *text, finding;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    finding = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (finding.rfind("***", 0) != 0) break;
  }
  return Err(StoreError::sqlite(SQLITE_CORRUPT, "database disk image is malformed (" + std::string(finding) + ")"));
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const bool has_a = fs::exists(a, ec1), has_b = fs::exists(b, ec2);
  if (ec1 || ec2) return false;
  if (!has_a || !has_b) return has_a == has_b;
  if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::array<char, 1 << 16> ba{}, bb{};
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

Result<void, StoreError> check_file(sql::Connection& conn) {
  std::set<std::string> present;
  {
    auto st = conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
    if (!st) return Err(std::move(st).error());
    auto r = st->each_row([&](const sql::Statement& row) -> Result<void, StoreError> {
      auto name = row.text(0);
      if (!name) return Err(std::move(name).error());
      present.insert(std::move(*name));
      return {};
    });
    if (!r) return Err(std::move(r).error());
  }
  // The schema's own check covers the free list too.
  if (auto r = quick_check(conn, "sqlite_schema"); !r) return r;
  for (const char* table : kCheckedTables)
    if (present.count(table))
      if (auto r = quick_check(conn, table); !r) return r;
  return {};
}

namespace {

fs::path copy_name(const fs::path& file, int n) {
  return with_suffix(file, n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n));
}

// The copy is known by the original's time, so that a later start can tell
// at a glance that the file has not changed since.
void take_time(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto t = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, t, ec);
}

}  // namespace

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
  return same_bytes(file, copy) && same_bytes(with_suffix(file, "-wal"), with_suffix(copy, "-wal"));
}

Result<fs::path, std::string> set_aside_damaged(const fs::path& file) {
  const fs::path log = with_suffix(file, "-wal");
  std::error_code ec;
  for (int n = 1; n < 100; ++n) {
    const fs::path copy = copy_name(file, n);
    const fs::path copy_log = with_suffix(copy, "-wal");
    if (fs::exists(copy, ec) || ec) {
      if (!ec && same_bytes(file, copy) && same_bytes(log, copy_log)) {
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
      return Err(fmt::format("{} (os error {})", e.message(), e.value()));
    };
    if (!fs::copy_file(file, partial, fs::copy_options::overwrite_existing, ec)) return fail(ec);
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

}  // namespace brindlemark
