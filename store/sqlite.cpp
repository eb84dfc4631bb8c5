/*
 * Opens a SQLite file, compiles and steps statements, and turns each failure into a returned error
 * while remembering whether the file is damaged. Connection owns the handle and a heap-allocated
 * FileHealth, to which its statements keep a raw pointer. Preparing a statement also records which
 * tables it touches, so that a later failing step can tell damage confined to the library from
 * damage to the rest. Once general damage is noted, prepare and execute_batch refuse further work.
 * Transactions start and commit through that same gate, but roll back past it.
 */
#include "store/sqlite.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/utf8.h"

namespace brindlemark::sql {

namespace {

// SQLite numbers its types SQLITE_INTEGER (1) to SQLITE_NULL (5).
const char* type_name(int type) {
  static constexpr const char* kNames[] = {"Integer", "Real", "Text", "Blob"};
  // The codes start at 1, so type 2 picks index 1, "Real"; 5 or an unexpected code falls through
  // to "Null".
  return type >= SQLITE_INTEGER && type <= SQLITE_BLOB ? kNames[type - SQLITE_INTEGER] : "Null";
}

// The column read by `read`, or none for a NULL.
template <class T, class Read>
Res<std::optional<T>> unless_null(sqlite3_stmt* st, int col, Read&& read) {
  // NULL has to be tested before the read, because the plain readers refuse it with kWrongType.
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::optional<T>();
  auto v = read(col);
  if (!v) return Err(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// The tables a statement reads or writes, as SQLite names them to the
// authoriser while it compiles the statement (the rows a foreign key's
// cascade deletes included).
struct TablesSeen {
  bool library = false, other = false;
};

// Only observes: it returns SQLITE_OK on each path, so it never forbids a statement.
int see_table(void* seen, int action, const char* a, const char*, const char*, const char*) {
  auto* s = static_cast<TablesSeen*>(seen);
  const bool rows =
      action == SQLITE_READ || action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
  if (!rows || !a) return SQLITE_OK;
  // SQLite's own sqlite_ tables set neither flag. A delete from sources that cascades into chunks
  // therefore still counts as library only, while a join with one other table sets both flags.
  if (is_library_table(a))
    s->library = true;
  else if (std::string_view(a).rfind("sqlite_", 0) != 0)
    s->other = true;
  return SQLITE_OK;
}

}  // namespace

// ---- Connection -----------------------------------------------------------

void FileHealth::note(const StoreError& error) {
  // The first damage is kept, since later errors may be mere consequences of it.
  if (damage || !error.is_damage()) return;
  damage = error;
  if (db) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Leaves `damage` unset, so prepare keeps working for the other tables. The caller gets the new
// error each time, but only the first is remembered.
StoreError FileHealth::note_library(const StoreError& error) {
  StoreError out = StoreError::sqlite(StoreError::kLibraryDamaged, error.text);
  if (!library_damage) library_damage = out;
  return out;
}

bool is_library_table(std::string_view table) { return table == "sources" || table == "chunks"; }

Res<Connection> Connection::open(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // SQLite hands back a handle even when opening fails; it must be closed.
  Connection conn(db);
  // Without a handle, last_error tells SQLite's text for the code.
  if (rc != SQLITE_OK) return Err(conn.last_error(rc));
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old handle must be closed before db_ is overwritten, or it would leak. Replacing health_
    // frees the old FileHealth, so no statement of the replaced connection may be stepped after
    // this.
    close();
    db_ = o.db_;
    health_ = std::move(o.health_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!db_) return;
  // Whatever watches the connection may be gone before it: nothing is told
  // of the rollback a close makes.
  sqlite3_update_hook(db_, nullptr, nullptr);
  sqlite3_commit_hook(db_, nullptr, nullptr);
  sqlite3_rollback_hook(db_, nullptr, nullptr);
  sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  // With statements still unfinalised, sqlite3_close_v2 defers the real close until the last of
  // them is finalised, so a Statement may be destroyed after its connection.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Must be called before another SQLite call on this handle replaces the error. If the handle
// reports no error, the caller's rc is used instead.
StoreError Connection::last_error(int rc) const {
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if (code == SQLITE_OK) code = rc;
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return StoreError::sqlite(code, msg ? msg : sqlite3_errstr(rc));
}

Res<Statement> Connection::prepare(std::string_view sql) {
  if (health_->damage) return Err(*health_->damage);
  sqlite3_stmt* st = nullptr;
  TablesSeen seen;
  sqlite3_set_authorizer(db_, see_table, &seen);
  int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &st, nullptr);
  // Taken off again at once: `seen` lives on this stack frame, and SQLite may recompile a
  // statement during a later step, which would call the authoriser with a dangling pointer.
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    StoreError e = last_error(rc);
    health_->note(e);
    return Err(std::move(e));
  }
  // A statement touching both kinds of table, or none (such as BEGIN), is not marked library, so
  // damage it meets counts against the whole file.
  return Statement(st, db_, health_.get(), seen.library && !seen.other);
}

// No authoriser is installed here, so damage is noted against the whole file even when only
// library tables were involved. Statements before the failing one keep their effect unless a
// transaction surrounds the batch.
Res<void> Connection::execute_batch(const std::string& sql) {
  if (health_->damage) return Err(*health_->damage);
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    StoreError e = last_error(rc);
    health_->note(e);
    return Err(std::move(e));
  }
  return {};
}

Res<void> Connection::execute(std::string_view sql) {
  auto done = run(sql);
  if (!done) return Err(std::move(done).error());
  return {};
}

// ---- Statement ------------------------------------------------------------

Statement::~Statement() { sqlite3_finalize(st_); }

Res<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return Err(StoreError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
}

Res<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
  // step.
  return check_bind(sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Res<void> Statement::bind_int(int index, int64_t value) { return check_bind(sqlite3_bind_int64(st_, index, value)); }

Res<void> Statement::bind_blob(int index, std::span<const uint8_t> value) {
  // A zero-length BLOB must stay a BLOB, not become NULL: SQLite needs a
  // non-null pointer for that.
  static const uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(st_, index, data, value.size(), SQLITE_TRANSIENT));
}

Res<void> Statement::bind_value(int index, const PathBytes& v) {
  if (utf8::is_valid(v.bytes)) return bind_text(index, v.bytes);
  return bind_blob(index, std::span(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()));
}

Res<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  StoreError e = StoreError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  // Library damage is diverted before note() sees it; otherwise it would block the whole
  // connection. Other errors, such as a busy file, pass through note() without being recorded.
  if (health_ && library_ && e.is_damage()) return Err(health_->note_library(e));
  if (health_) health_->note(e);
  return Err(std::move(e));
}

Res<int64_t> Statement::run() {
  auto walked = each_row([](const Statement&) -> Res<void> { return {}; });
  if (!walked) return Err(std::move(walked).error());
  // SQLite keeps this count from the last INSERT, UPDATE or DELETE, so after a SELECT or BEGIN it
  // is a leftover number. Rows removed by a cascade are not included.
  return int64_t(sqlite3_changes64(db_));
}

// The result is ignored because sqlite3_reset only repeats the error that the last step already
// returned.
void Statement::reset() { sqlite3_reset(st_); }

StoreError Statement::wrong_type(int col) const {
  const char* name = sqlite3_column_name(st_, col);
  return StoreError::sqlite(StoreError::kWrongType,
                            fmt::format("invalid column type {} at index {}, name {}",
                                        type_name(sqlite3_column_type(st_, col)), col, name ? name : "?"));
}

Res<std::string_view> Statement::text_view(int col) const {
  // Checked before the value is fetched, since sqlite3_column_text would silently convert a number
  // to text.
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return Err(wrong_type(col));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  // The column is known to be TEXT, so a null pointer here means the memory ran out.
  if (!p) return Err(StoreError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
  return std::string_view(p, size_t(n));
}

Res<std::string> Statement::text(int col) const {
  auto v = text_view(col);
  if (!v) return Err(std::move(v).error());
  return std::string(*v);
}

Res<int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return Err(wrong_type(col));
  return int64_t(sqlite3_column_int64(st_, col));
}

Res<bool> Statement::boolean(int col) const {
  auto v = int64(col);
  if (!v) return Err(std::move(v).error());
  return *v != 0;
}

Res<std::optional<std::string>> Statement::opt_text(int col) const {
  return unless_null<std::string>(st_, col, [this](int c) { return text(c); });
}

Res<std::optional<int64_t>> Statement::opt_int64(int col) const {
  return unless_null<int64_t>(st_, col, [this](int c) { return int64(c); });
}

Res<std::optional<int32_t>> Statement::opt_int32(int col) const {
  auto v = opt_int64(col);
  if (!v) return Err(std::move(v).error());
  if (!*v) return std::optional<int32_t>();
  // Compared in 64 bits before narrowing: 2147483647 passes, while 2147483648 is refused rather
  // than wrapping to a negative number.
  if (**v < std::numeric_limits<int32_t>::min() || **v > std::numeric_limits<int32_t>::max())
    return Err(
        StoreError::sqlite(StoreError::kOutOfRange, fmt::format("integer {} out of range at index {}", **v, col)));
  return std::optional<int32_t>(int32_t(**v));
}

Res<std::string> Statement::path(int col) const {
  // Reverses the choice made when binding a PathBytes. NULL and numbers also go to text(), which
  // refuses them.
  if (sqlite3_column_type(st_, col) != SQLITE_BLOB) return text(col);
  auto b = blob(col);
  if (!b) return Err(std::move(b).error());
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

Res<std::span<const uint8_t>> Statement::blob(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_BLOB) return Err(wrong_type(col));
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  // SQLite returns a null pointer for a zero-length BLOB, so null is an error only when bytes were
  // promised; otherwise the span is empty.
  if (!p && n > 0) return Err(StoreError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
  return std::span<const uint8_t>(p, size_t(n));
}

// ---- Transaction ----------------------------------------------------------

Res<Transaction> Transaction::begin(Connection& conn) {
  // Autocommit is off whenever a transaction is open, even one started by plain SQL.
  const bool nested = sqlite3_get_autocommit(conn.handle()) == 0;
  // Savepoints at each depth share one name, and SQLite resolves it to the most recent, so nested
  // transactions must end innermost first.
  auto r = conn.execute(nested ? "SAVEPOINT nested" : "BEGIN DEFERRED");
  if (!r) return Err(std::move(r).error());
  return Transaction(conn, nested);
}

Res<Transaction> Transaction::begin_writing(Connection& conn) {
  // Never nests: inside an open transaction SQLite refuses this BEGIN and the error is returned.
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return Err(std::move(r).error());
  return Transaction(conn, false);
}

Res<void> Transaction::commit() {
  // Goes through prepare, so once damage is noted the commit is refused and the destructor rolls
  // the changes back.
  auto r = conn_->execute(nested_ ? "RELEASE nested" : "COMMIT");
  // A failed COMMIT can leave the transaction open (for example while the
  // file is busy); the destructor then rolls it back.
  if (r) open_ = false;
  return r;
}

// Calls sqlite3_exec directly, because execute would refuse after damage. Clearing open_ first
// makes a second call do nothing. ROLLBACK TO undoes the changes but leaves the savepoint in
// place, hence the RELEASE after it.
void Transaction::rollback() {
  // SQLite may already have rolled back by itself (after a full disk or an
  // I/O error).
  if (std::exchange(open_, false) && sqlite3_get_autocommit(conn_->handle()) == 0)
    sqlite3_exec(conn_->handle(), nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK", nullptr, nullptr,
                 nullptr);
}

// While open, this uses the Connection by address, so that object must neither be moved nor
// destroyed before the transaction ends.
Transaction::~Transaction() { rollback(); }

}  // namespace brindlemark::sql
