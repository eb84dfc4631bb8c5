#include "store/store.h"

#include <fmt/format.h>

#include "store/schema.h"

namespace brindlemark {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

bool is_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t j = 1; j < n; ++j) {
      auto d = uint8_t(s[i + j]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

StoreResult<Store> Store::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!is_utf8(name)) return Err(StoreError::sqlite(StoreError::kInvalidPath, "invalid path: not valid UTF-8 text"));
  auto conn = sql::Connection::open(name, kOpenFlags);
  if (!conn) return Err(std::move(conn).error());
  return migrate(std::move(*conn));
}

StoreResult<Store> Store::open_in_memory() {
  auto conn = sql::Connection::open(":memory:", kOpenFlags);
  if (!conn) return Err(std::move(conn).error());
  return migrate(std::move(*conn));
}

StoreResult<Store> Store::migrate(sql::Connection conn) {
  // Cascading deletes of meetings, sources and conversations need foreign
  // keys, which SQLite enforces only per connection. An in-memory database
  // keeps its own journal mode.
  if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !r)
    return Err(std::move(r).error());

  auto stored_version = conn.query_int("PRAGMA user_version");
  if (!stored_version) return Err(std::move(stored_version).error());
  // A negative version, written by some other program, reads as a huge
  // unsigned one and is refused like any newer schema.
  const uint64_t version = uint64_t(*stored_version);
  if (version > kSchemaVersion)
    return Err(StoreError::corrupt_row(
        fmt::format("database schema version {} is newer than this app supports ({})", version, kSchemaVersion)));

  for (int n = int(version) + 1; n <= schema::kSteps; ++n) {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return Err(std::move(tx).error());
    std::string batch(schema::step_sql(n));
    batch += fmt::format("PRAGMA user_version = {};", n);
    if (auto r = conn.execute_batch(batch); !r) return Err(std::move(r).error());
    if (auto r = tx->commit(); !r) return Err(std::move(r).error());
  }
  return Store(std::move(conn));
}

}  // namespace brindlemark
