// A thin RAII layer over SQLite: one connection, its prepared statements and
// its transactions. Every failure comes back as a StoreError::Sqlite; nothing
// here throws. Statements bind only through numbered parameters (?1, ?2,
// ...): no value is ever spliced into SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/error.h"

namespace brindlemark::sql {

template <class T>
using Res = Result<T, StoreError>;

// The file's name as a URI for SQLite ("file:/a/b%3Fc.sqlite?immutable=1"),
// with the characters that would end or escape the path encoded.
std::string file_uri(const std::filesystem::path& file, std::string_view parameters = {});

class Statement;

// What a connection has learnt about its file, shared with its statements,
// which report into it: the first error that said the file is damaged, and
// apart from it the first that said only the library's tables are.
struct FileHealth {
  sqlite3* db = nullptr;
  std::optional<StoreError> damage;
  std::optional<StoreError> library_damage;
  // Passages the last search had to leave out because they did not read.
  int64_t unreadable_passages = 0;
  // Takes the first damage error; from then on closing the connection no
  // longer folds the log back into the damaged file.
  void note(const StoreError& error);
  // Damage met by a statement that touches nothing but the library's
  // tables: kept apart, and the statement fails with kLibraryDamaged.
  StoreError note_library(const StoreError& error);
};

// The tables of the library, whose damage costs only the library: they are
// made again from their documents.
bool is_library_table(std::string_view table);

class Connection {
 public:
  static Res<Connection> open(const std::string& name, int flags);

  Connection(Connection&& o) noexcept : db_(o.db_), health_(std::move(o.health_)) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Res<Statement> prepare(std::string_view sql);
  // Runs every statement of the text in turn; rows they return are dropped.
  Res<void> execute_batch(const std::string& sql);
  // Prepares, binds nothing, steps to the end: for statements without
  // parameters.
  Res<void> execute(std::string_view sql);
  // Prepares the statement, binds the values to ?1, ?2, ..., runs it to the
  // end and returns the number of rows changed.
  template <class... Values>
  Res<int64_t> run(std::string_view sql, const Values&... values);
  // The integer in the first column of the query's first row; no row is a
  // StoreError::Sqlite with code kNoRow.
  template <class... Values>
  Res<int64_t> query_int(std::string_view sql, const Values&... values);

  // The error SQLite reports for the last call on this connection.
  StoreError last_error(int rc) const;
  sqlite3* handle() const { return db_; }

  // The first error of any statement that said the file is damaged. Once
  // set, prepare and execute_batch fail with it at once, so nothing more is
  // written into the file.
  const std::optional<StoreError>& damage() const { return health_->damage; }
  // Damage of the library's tables alone, met by a statement or by the
  // check at open: everything else goes on.
  const std::optional<StoreError>& library_damage() const { return health_->library_damage; }
  void note_library_damage(const StoreError& error) { (void)health_->note_library(error); }
  void note_damage(const StoreError& error) { health_->note(error); }
  // For a read whose failure tells nothing of the user's rows: what it
  // noted as damage is taken back.
  void forget_damage() { health_->damage.reset(); }
  int64_t unreadable_passages() const { return health_->unreadable_passages; }
  void set_unreadable_passages(int64_t n) { health_->unreadable_passages = n; }
  // How long a statement waits for another program's lock before it fails
  // with SQLITE_BUSY.
  void set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
  // True when SQLite opened the file read-only (its permissions allow no
  // more): reads work, every write fails.
  bool read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

 private:
  explicit Connection(sqlite3* db) : db_(db), health_(std::make_unique<FileHealth>()) { health_->db = db; }
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<FileHealth> health_;
};

// A file path's bytes as a value. Bytes that are UTF-8 are stored as TEXT
// (every path written before paths were kept whole is such text), others
// as a BLOB of the same bytes: SQLite keeps TEXT that is not UTF-8 only by
// chance, and a BLOB never equals a TEXT, so a lookup bound the same way
// finds exactly the rows of its own path. Owns its bytes: a write that
// waits in the queue outlives the caller's string.
struct PathBytes {
  std::string bytes;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : st_(o.st_), db_(o.db_), health_(o.health_), library_(o.library_) {
    o.st_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Res<void> bind_text(int index, std::string_view value);
  Res<void> bind_int(int index, int64_t value);
  Res<void> bind_blob(int index, std::span<const uint8_t> value);

  // Binds the values to ?1, ?2, ... in turn, stopping at the first failure.
  template <class... Values>
  Res<void> bind_all(const Values&... values) {
    Res<void> r;
    int index = 0;
    ((r = r ? bind_value(++index, values) : r), ...);
    return r;
  }

  // true when a row is ready, false when the statement has run to its end.
  Res<bool> step();
  // Every row made into a T by read(*this), which returns a Result of T;
  // the first failure fails the whole list.
  template <class T, class Read>
  Res<std::vector<T>> collect(Read&& read) {
    std::vector<T> out;
    auto r = each_row([&](const Statement& row) -> Res<void> {
      auto item = read(row);
      if (!item) return Err(std::move(item).error());
      out.push_back(std::move(*item));
      return {};
    });
    if (!r) return Err(std::move(r).error());
    return out;
  }
  // Every row that read(*this) can make into a T; a row it refuses (a
  // value that cannot be decoded) is left out and counted in `skipped`. A
  // failing step still fails the whole list.
  template <class T, class Read>
  Res<std::vector<T>> collect_readable(Read&& read, size_t& skipped) {
    std::vector<T> out;
    skipped = 0;
    auto r = each_row([&](const Statement& row) -> Res<void> {
      auto item = read(row);
      if (item)
        out.push_back(std::move(*item));
      else
        ++skipped;
      return {};
    });
    if (!r) return Err(std::move(r).error());
    return out;
  }
  // Steps through every row, calling read(*this) for each; the first
  // failure, of a step or of read, ends the walk.
  template <class Read>
  Res<void> each_row(Read&& read) {
    while (true) {
      auto row = step();
      if (!row) return Err(std::move(row).error());
      if (!*row) return {};
      if (auto r = read(*this); !r) return Err(std::move(r).error());
    }
  }
  // Steps to the end and returns the number of rows changed.
  Res<int64_t> run();
  // Back to the first row, keeping the bound values (rebinding replaces them).
  void reset();

  // Column readers: a value of another type (NULL included, unless the
  // reader is optional) is a StoreError::Sqlite with code kWrongType.
  Res<std::string> text(int col) const;
  Res<std::string_view> text_view(int col) const;  // valid until the next step
  Res<int64_t> int64(int col) const;
  Res<bool> boolean(int col) const;  // any non-zero integer is true
  Res<std::optional<std::string>> opt_text(int col) const;
  Res<std::optional<int64_t>> opt_int64(int col) const;
  Res<std::optional<int32_t>> opt_int32(int col) const;  // kOutOfRange outside 32 signed bits
  Res<std::span<const uint8_t>> blob(int col) const;     // valid until the next step
  Res<std::string> path(int col) const;                  // a PathBytes column: TEXT or BLOB

  sqlite3_stmt* handle() const { return st_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* st, sqlite3* db, FileHealth* health, bool library)
      : st_(st), db_(db), health_(health), library_(library) {}
  Res<void> check_bind(int rc) const;
  Res<void> bind_value(int index, std::string_view v) { return bind_text(index, v); }
  Res<void> bind_value(int index, const std::string& v) { return bind_text(index, v); }
  Res<void> bind_value(int index, const char* v) { return bind_text(index, v); }
  Res<void> bind_value(int index, int64_t v) { return bind_int(index, v); }
  Res<void> bind_value(int index, std::span<const uint8_t> v) { return bind_blob(index, v); }
  Res<void> bind_value(int index, const std::vector<uint8_t>& v) { return bind_blob(index, v); }
  Res<void> bind_value(int index, const std::optional<std::string>& v) {
    return v ? bind_text(index, *v) : bind_null(index);
  }
  Res<void> bind_value(int index, std::optional<int64_t> v) { return v ? bind_int(index, *v) : bind_null(index); }
  Res<void> bind_value(int index, const PathBytes& v);
  Res<void> bind_null(int index) { return check_bind(sqlite3_bind_null(st_, index)); }
  StoreError wrong_type(int col) const;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  FileHealth* health_ = nullptr;  // the connection's; outlives the statement
  bool library_ = false;          // reads or writes the library's tables and nothing else
};

template <class... Values>
Res<int64_t> Connection::run(std::string_view sql, const Values&... values) {
  auto st = prepare(sql);
  if (!st) return Err(std::move(st).error());
  if (auto b = st->bind_all(values...); !b) return Err(std::move(b).error());
  return st->run();
}

template <class... Values>
Res<int64_t> Connection::query_int(std::string_view sql, const Values&... values) {
  auto st = prepare(sql);
  if (!st) return Err(std::move(st).error());
  if (auto b = st->bind_all(values...); !b) return Err(std::move(b).error());
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::sqlite(StoreError::kNoRow, "query returned no rows"));
  return st->int64(0);
}

// "BEGIN DEFERRED" on creation, "COMMIT" on commit(), "ROLLBACK" when it
// goes out of scope without a successful commit. Begun inside another
// transaction it is a savepoint of it: committing it keeps its changes for
// the outer one to commit, dropping it undoes them alone.
class Transaction {
 public:
  static Res<Transaction> begin(Connection& conn);
  // "BEGIN IMMEDIATE": the write lock is taken first, so that the busy
  // handler waits for another program's lock. A transaction that reads
  // before it writes would meet that lock at its first write, where
  // SQLite gives up at once rather than wait.
  static Res<Transaction> begin_writing(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), open_(o.open_), nested_(o.nested_) { o.open_ = false; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Res<void> commit();
  // Undoes it now rather than at its end.
  void rollback();

 private:
  Transaction(Connection& conn, bool nested) : conn_(&conn), open_(true), nested_(nested) {}
  Connection* conn_;
  bool open_;
  bool nested_ = false;
};

}  // namespace brindlemark::sql
