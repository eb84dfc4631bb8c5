#include "store/store.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include "store/damage.h"
#include "store/schema.h"

namespace brindlemark {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

}  // namespace

StoreResult<Store> Store::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!utf8::is_valid(name))
    return Err(StoreError::sqlite(StoreError::kInvalidPath, "invalid path: not valid UTF-8 text"));
  auto conn = sql::Connection::open(name, kOpenFlags);
  if (!conn) return Err(std::move(conn).error());
  // The last run's log is read by the check but stays outside the file
  // until the file has passed it.
  conn->keep_log_on_close(true);
  if (auto checked = check_file(*conn); !checked) return Err(std::move(checked).error());
  conn->keep_log_on_close(false);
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
