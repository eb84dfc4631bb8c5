// Copying what a damaged file still gives into a store in memory.
//
// The file is opened read-only and read with SQLite's own calls: its
// connection must go on reading after a damaged page, where the store's
// wrapper would stop for good. Rows are copied as they are stored (a turn
// under its own id, the one row id anything refers to); the lists decode
// them later and leave out what cannot be decoded.
#include <sqlite3.h>

#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

namespace fs = std::filesystem;

class Raw {
 public:
  Raw(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st_, nullptr); }
  ~Raw() { sqlite3_finalize(st_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  explicit operator bool() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

bool has_table(sqlite3* db, const char* table) {
  Raw st(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  if (!st) return false;
  sqlite3_bind_text(st.get(), 1, table, -1, SQLITE_STATIC);
  return sqlite3_step(st.get()) == SQLITE_ROW;
}

// The rows of one table in the file, as a query picks them, copied into
// the same table of the store.
struct TableCopy {
  sqlite3* from;
  sqlite3* to;
  const char* table;
  int64_t copied = 0;
  int64_t refused = 0;  // read, but not taken by the store

  // Runs "SELECT * FROM <table> <where>" with `key` bound to ?1
  // (when given), copying each row that `take` (when given) accepts;
  // false when the file stopped the walk.
  bool copy(const std::string& where, const std::string* key, std::vector<std::string>* first_column = nullptr,
            const std::function<bool(sqlite3_stmt*)>& take = {}) {
    Raw read(from, fmt::format("SELECT * FROM {} {}", table, where));
    if (!read) return false;
    if (key) sqlite3_bind_text(read.get(), 1, key->c_str(), int(key->size()), SQLITE_TRANSIENT);
    const int columns = sqlite3_column_count(read.get());
    std::string names, slots;
    for (int c = 0; c < columns; ++c) {
      // Column names come from the file: only plain ones become SQL text.
      const std::string_view name = sqlite3_column_name(read.get(), c);
      if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos)
        return false;
      if (!names.empty()) names += ", ";
      names += name;
    }
    for (int c = 0; c < columns; ++c) slots += fmt::format("{}?{}", c ? ", " : "", c + 1);
    Raw write(to, fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, slots));
    if (!write) return false;
    while (true) {
      const int rc = sqlite3_step(read.get());
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      if (take && !take(read.get())) continue;
      for (int c = 0; c < columns; ++c) sqlite3_bind_value(write.get(), c + 1, sqlite3_column_value(read.get(), c));
      if (sqlite3_step(write.get()) == SQLITE_DONE) {
        ++copied;
        if (first_column && sqlite3_column_type(read.get(), 0) == SQLITE_TEXT)
          first_column->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0)));
      } else {
        ++refused;
      }
      sqlite3_reset(write.get());
      sqlite3_clear_bindings(write.get());
    }
  }

  // The rows the file holds that were not copied: by its own count when it
  // can still count them, otherwise unknown.
  int64_t lost(bool& unknown) const {
    // Counted on the table itself: a damaged index would leave it unknown.
    Raw count(from, fmt::format("SELECT count(*) FROM {} NOT INDEXED", table));
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
      unknown = true;
      return refused;
    }
    return std::max<int64_t>(refused, sqlite3_column_int64(count.get(), 0) - copied);
  }
};

}  // namespace

StoreResult<SalvageCounts> Store::salvage_from(const fs::path& file) {
  auto opened = sql::Connection::open(sql::file_uri(file, "mode=ro"),
                                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return Err(std::move(opened).error());
  opened->keep_log_on_close(true);
  sqlite3* from = opened->handle();
  sqlite3* to = conn_.handle();

  SalvageCounts counts;
  // Lines and turns of a meeting or conversation that did not survive are
  // counted as lost, not copied without it; foreign keys stay off during
  // the copy only because the rows keep their own ids.
  STORE_TRY(conn_.execute_batch("PRAGMA foreign_keys = OFF; BEGIN;"));
  struct Restore {
    sql::Connection& conn;
    ~Restore() { (void)conn.execute_batch("COMMIT; PRAGMA foreign_keys = ON;"); }
  } restore{conn_};

  auto copy_with_children = [&](const char* parent, const char* child, const char* child_key, int64_t& parents,
                                int64_t& parents_lost, int64_t& children, int64_t& children_lost,
                                std::vector<std::string>* unread) {
    if (!has_table(from, parent)) return;
    TableCopy p{from, to, parent};
    std::vector<std::string> ids;
    const bool whole = p.copy("ORDER BY rowid", nullptr, &ids);
    parents = p.copied;
    parents_lost = p.lost(counts.loss_unknown);
    if (!whole && parents_lost == 0) counts.loss_unknown = true;
    if (!has_table(from, child)) return;
    TableCopy c{from, to, child};
    // One parent at a time through its index, so that a damaged page costs
    // the rows on it, not every row after it.
    std::set<std::string> failed;
    for (const std::string& id : ids)
      if (!c.copy(fmt::format("WHERE {} = ?1 ORDER BY rowid", child_key), &id)) failed.insert(id);
    if (!failed.empty()) {
      // The index failed them (its pages may be the damaged ones, with the
      // table's intact): what they got through it goes, and the table
      // itself is read in full for their rows instead.
      Raw drop(to, fmt::format("DELETE FROM {} WHERE {} = ?1", child, child_key));
      for (const std::string& id : failed) {
        if (!drop) break;
        sqlite3_reset(drop.get());
        sqlite3_bind_text(drop.get(), 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(drop.get()) == SQLITE_DONE) c.copied -= sqlite3_changes(to);
      }
      int key_column = -1;
      const bool whole = c.copy("NOT INDEXED ORDER BY rowid", nullptr, nullptr, [&](sqlite3_stmt* row) {
        if (key_column < 0)
          for (int k = 0; k < sqlite3_column_count(row); ++k)
            if (std::string_view(sqlite3_column_name(row, k)) == child_key) key_column = k;
        const unsigned char* key = key_column < 0 ? nullptr : sqlite3_column_text(row, key_column);
        return key && failed.count(reinterpret_cast<const char*>(key)) > 0;
      });
      if (!whole && unread) unread->insert(unread->end(), failed.begin(), failed.end());
    }
    children = c.copied;
    children_lost = c.lost(counts.loss_unknown);
  };
  std::vector<std::string> unread_meetings;  // a conversation's unread turns are only counted
  copy_with_children("meetings", "segments", "meeting_id", counts.meetings, counts.meetings_lost, counts.lines,
                     counts.lines_lost, &unread_meetings);
  copy_with_children("chat_threads", "chat_turns", "thread_id", counts.threads, counts.threads_lost, counts.turns,
                     counts.turns_lost, nullptr);
  for (const std::string& id : unread_meetings)
    if (auto uuid = Uuid::parse(id)) counts.unread_transcripts.push_back(*uuid);
  if (has_table(from, "counters")) {
    TableCopy c{from, to, "counters"};
    if (!c.copy("ORDER BY rowid", nullptr)) counts.loss_unknown = true;
  }
  return counts;
}

}  // namespace brindlemark
