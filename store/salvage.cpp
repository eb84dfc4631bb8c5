// Copying what a damaged file still gives into a store in memory.
//
// The file is opened read-only and read with SQLite's own calls: its
// connection must go on reading after a damaged page, where the store's
// wrapper would stop for good. Rows are copied as they are stored (a turn
// under its own id, the one row id anything refers to); the lists decode
// them later and leave out what cannot be decoded.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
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
  // Reset, with the values bound to ?1, ?2, ... in turn.
  template <class... Values>
  sqlite3_stmt* bound(const Values&... values) {
    sqlite3_reset(st_);
    int index = 0;
    (bind(++index, values), ...);
    return st_;
  }

 private:
  void bind(int index, std::string_view v) { sqlite3_bind_text(st_, index, v.data(), int(v.size()), SQLITE_TRANSIENT); }
  void bind(int index, int64_t v) { sqlite3_bind_int64(st_, index, v); }
  sqlite3_stmt* st_ = nullptr;
};

const char* text_of(sqlite3_stmt* st, int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(st, column));
}

// The plain names in the first column of the query's rows.
template <class... Values>
std::vector<std::string> names(sqlite3* db, const std::string& sql, const Values&... values) {
  std::vector<std::string> out;
  Raw st(db, sql);
  if (!st) return out;
  sqlite3_stmt* row = st.bound(values...);
  while (sqlite3_step(row) == SQLITE_ROW)
    if (const char* name = text_of(row, 0); name && stored::plain_name(name)) out.emplace_back(name);
  return out;
}

// Every row of one table that the file still gives, copied into the same
// table of the store. A damaged page costs only the rows stored on it: the
// walk by rowid goes on past a page it cannot read, and the table's indexes
// name the rowids of rows the walk never reached (each is then read by its
// rowid), and for the key column of a covering index, whose they were.
class TableRows {
 public:
  TableRows(sqlite3* from, sqlite3* to, std::string table, std::string key = {})
      : from_(from), to_(to), table_(std::move(table)), key_(std::move(key)) {}

  // Copies what reads, of the rows `take` (when given) accepts by the text
  // of their key column (null for none), adding the rows copied to
  // `copied` and to `lost` those the file holds that were not: exact when
  // the walk or one index went through whole, else those known to be
  // missed, with `unknown` set (as it is when the table cannot be read at
  // all).
  void copy(int64_t& copied, int64_t& lost, bool& unknown, const std::function<bool(const char* key)>& take = {}) {
    take_ = take;
    Raw probe(from_, fmt::format("SELECT rowid, * FROM {} NOT INDEXED LIMIT 0", table_));
    if (probe && prepare_insert(probe.get())) {
      walk();
      for (const std::string& index :
           names(from_, "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = ?1", table_))
        read_index(index);
    }
    if (!total_) unknown = true;
    const int64_t total = total_ ? *total_ : int64_t(known_.size());
    copied += copied_;
    lost += std::max<int64_t>(0, total - copied_);
  }

  bool total_known() const { return total_.has_value(); }
  // Of the rows a covering index names by key, those that could not be read.
  const std::map<std::string, int64_t>& unreadable_by_key() const { return unreadable_; }
  // The key column's value of every row copied, when a key was given.
  const std::map<std::string, int64_t>& copied_by_key() const { return copied_keys_; }
  // The first column's text of every row copied, by its rowid in the file.
  const std::map<int64_t, std::string>& first_column() const { return first_column_; }

 private:
  bool prepare_insert(sqlite3_stmt* read) {
    columns_ = sqlite3_column_count(read);
    std::string names, slots;
    for (int c = 1; c < columns_; ++c) {
      const std::string_view name = sqlite3_column_name(read, c);
      if (!stored::plain_name(name)) return false;
      if (name == key_) key_column_ = c;
      names += fmt::format("{}{}", c > 1 ? ", " : "", name);
      slots += fmt::format("{}?{}", c > 1 ? ", " : "", c);
    }
    insert_ = std::make_unique<Raw>(to_, fmt::format("INSERT INTO {} ({}) VALUES ({})", table_, names, slots));
    return bool(*insert_);
  }

  // Takes one row read as "rowid, *".
  void take_row(sqlite3_stmt* row) {
    const int64_t rowid = sqlite3_column_int64(row, 0);
    if (!known_.insert(rowid).second) return;
    if (take_ && !take_(key_column_ > 0 ? text_of(row, key_column_) : nullptr)) return;
    sqlite3_stmt* w = insert_->get();
    for (int c = 1; c < columns_; ++c) sqlite3_bind_value(w, c, sqlite3_column_value(row, c));
    if (sqlite3_step(w) == SQLITE_DONE) {
      ++copied_;
      if (key_column_ > 0 && sqlite3_column_type(row, key_column_) == SQLITE_TEXT)
        ++copied_keys_[text_of(row, key_column_)];
      if (sqlite3_column_type(row, 1) == SQLITE_TEXT) first_column_[rowid] = text_of(row, 1);
    }
    sqlite3_reset(w);
    sqlite3_clear_bindings(w);
  }

  void walk() {
    Raw st(from_, fmt::format("SELECT rowid, * FROM {} NOT INDEXED WHERE rowid > ?1 ORDER BY rowid", table_));
    if (!st) return;
    int64_t after = std::numeric_limits<int64_t>::min();
    bool whole = true;
    auto reads_from = [&](int64_t start) {
      const int rc = sqlite3_step(st.bound(start));
      return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
    while (true) {
      st.bound(after);
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        after = sqlite3_column_int64(st.get(), 0);
        take_row(st.get());
      }
      if (rc == SQLITE_DONE) break;
      whole = false;
      // The unreadable page's rowids end somewhere past `after`: a seek
      // from farther and farther on finds a start that reads, and halving
      // back finds the first such start. Pages are searched by their
      // rowid ranges, so the starts that fail are the ones on the page.
      // (128 bits: the distance from the lowest rowid spans all 64.)
      __int128 bad = after, good = after;
      for (__int128 gap = 1;; gap *= 2) {
        good = std::min<__int128>(__int128(after) + gap, kLast);
        if (reads_from(int64_t(good))) break;
        bad = good;
        if (good == kLast) break;
      }
      if (good == bad) break;  // nothing past it reads
      while (good - bad > 1) {
        const __int128 mid = bad + (good - bad) / 2;
        (reads_from(int64_t(mid)) ? good : bad) = mid;
      }
      after = int64_t(good);
    }
    if (whole) total_ = int64_t(known_.size());
  }

  void read_index(const std::string& index) {
    const bool keyed =
        !key_.empty() && !names(from_, "SELECT name FROM pragma_index_info(?1) WHERE name = ?2", index, key_).empty();
    Raw scan(from_, fmt::format("SELECT rowid{} FROM {} INDEXED BY {}", keyed ? ", " + key_ : "", table_, index));
    Raw fetch(from_, fmt::format("SELECT rowid, * FROM {} NOT INDEXED WHERE rowid = ?1", table_));
    if (!scan || !fetch) return;
    int64_t named = 0;
    int rc;
    while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
      ++named;
      const int64_t rowid = sqlite3_column_int64(scan.get(), 0);
      if (known_.count(rowid) || missed_.count(rowid)) continue;
      if (sqlite3_step(fetch.bound(rowid)) == SQLITE_ROW) {
        take_row(fetch.get());
        continue;
      }
      missed_.insert(rowid);
      if (keyed && sqlite3_column_type(scan.get(), 1) == SQLITE_TEXT) ++unreadable_[text_of(scan.get(), 1)];
    }
    if (rc == SQLITE_DONE && !total_) total_ = named;
  }

  sqlite3* from_;
  sqlite3* to_;
  std::string table_, key_;
  std::function<bool(const char*)> take_;
  std::unique_ptr<Raw> insert_;
  int columns_ = 0, key_column_ = -1;
  std::set<int64_t> known_;   // rowids read, copied or not
  std::set<int64_t> missed_;  // rowids an index names that could not be read
  std::optional<int64_t> total_;
  int64_t copied_ = 0;
  std::map<std::string, int64_t> unreadable_, copied_keys_;
  std::map<int64_t, std::string> first_column_;
};

// The tables the salvage knows as parent and child; every other table of
// the store is copied row by row on its own.
constexpr const char* kKnownTables[] = {"meetings", "segments", "chat_threads", "chat_turns", "sources", "chunks"};

std::vector<std::string> tables_of(sqlite3* db) {
  return names(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// The start of the meeting whose row was lost, as near as the file tells:
// the meetings around it by rowid (the order they were made in), found
// through the index of their ids, which a lost leaf of the table leaves
// whole; else the file's own time.
int64_t recovered_start(sqlite3* from, sqlite3* to, const std::string& id, const std::map<int64_t, std::string>& copied,
                        int64_t fallback) {
  Raw find(from, "SELECT rowid FROM meetings WHERE id = ?1");
  Raw start(to, "SELECT started_at FROM meetings WHERE id = ?1");
  if (!find || !start || copied.empty() || sqlite3_step(find.bound(id)) != SQLITE_ROW) return fallback;
  auto next = copied.upper_bound(sqlite3_column_int64(find.get(), 0));
  const std::string& near = next == copied.begin() ? next->second : std::prev(next)->second;
  if (sqlite3_step(start.bound(near)) != SQLITE_ROW || sqlite3_column_type(start.get(), 0) != SQLITE_INTEGER)
    return fallback;
  return sqlite3_column_int64(start.get(), 0);
}

std::string recovered_title(std::string_view what, int64_t at) {
  const std::time_t t = std::time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("Recovered {} {:04}-{:02}-{:02}", what, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

StoreResult<SalvageCounts> Store::salvage_from(const fs::path& file) {
  auto opened = sql::Connection::open(sql::file_uri(file, "mode=ro"),
                                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return Err(std::move(opened).error());
  sqlite3* from = opened->handle();
  sqlite3* to = conn_.handle();

  SalvageCounts counts;
  // Foreign keys stay off during the copy only because the rows keep their
  // own ids.
  // The copy writes beside the queue: what the writer has (the new file's
  // own first notes) goes in first, and the copy then holds the file, so
  // that no row of it is refused for a lock and counted lost.
  (void)retry_all_waiting();
  STORE_TRY(conn_.execute_batch("PRAGMA foreign_keys = OFF; BEGIN IMMEDIATE;"));
  struct Restore {
    sql::Connection& conn;
    ~Restore() { (void)conn.execute_batch("COMMIT; PRAGMA foreign_keys = ON;"); }
  } restore{conn_};

  const std::vector<std::string> in_file = tables_of(from), here = tables_of(to);
  struct Copied {
    std::set<std::string> parents;
    std::map<int64_t, std::string> parents_by_rowid;
    std::set<std::string> orphans;  // keys of children copied without their parent
    std::unique_ptr<TableRows> children;
  };
  auto copy_with_children = [&](const char* parent, const char* child, const char* child_key, int64_t& parents,
                                int64_t& parents_lost, int64_t& children, int64_t& children_lost) -> Copied {
    Copied out;
    if (!std::ranges::count(in_file, parent)) return out;
    TableRows p{from, to, parent};
    p.copy(parents, parents_lost, counts.loss_unknown);
    out.parents_by_rowid = p.first_column();
    for (const auto& [_, key] : out.parents_by_rowid) out.parents.insert(key);
    if (!std::ranges::count(in_file, child)) return out;
    // Children of a parent that did not survive are kept for a parent made
    // again from them; those whose key is no id are lost.
    out.children = std::make_unique<TableRows>(from, to, child, child_key);
    out.children->copy(children, children_lost, counts.loss_unknown, [&](const char* key) {
      if (!key) return false;
      if (out.parents.count(key)) return true;
      if (!Uuid::parse(key)) return false;
      out.orphans.insert(key);
      return true;
    });
    return out;
  };

  const Copied meetings = copy_with_children("meetings", "segments", "meeting_id", counts.meetings,
                                             counts.meetings_lost, counts.lines, counts.lines_lost);
  struct stat st {};
  const int64_t file_time = ::stat(file.c_str(), &st) == 0 ? int64_t(st.st_mtime) : int64_t(std::time(nullptr));
  Raw remake_meeting(to,
                     "INSERT INTO meetings (id, title, started_at, ended_at) VALUES (?1, ?2, ?3, ?3 + "
                     "CAST(coalesce((SELECT max(end_ms) FROM segments WHERE meeting_id = ?1), 0) AS INTEGER) / 1000)");
  for (const std::string& id : meetings.orphans) {
    if (!remake_meeting) break;
    const int64_t start = recovered_start(from, to, id, meetings.parents_by_rowid, file_time);
    if (sqlite3_step(remake_meeting.bound(id, recovered_meeting_title(start), start)) != SQLITE_DONE) continue;
    ++counts.meetings_recovered;
  }
  if (meetings.children) {
    const TableRows& c = *meetings.children;
    std::set<std::string> all = meetings.parents;
    all.insert(meetings.orphans.begin(), meetings.orphans.end());
    for (const std::string& id : all) {
      const auto got = c.copied_by_key().find(id);
      const auto missed = c.unreadable_by_key().find(id);
      const int64_t lost = missed == c.unreadable_by_key().end() ? 0 : missed->second;
      auto uuid = Uuid::parse(id);
      if (!uuid) continue;
      // With no count of the table's rows (none when it could not be read
      // at all), a meeting of which nothing was read may have had lines.
      if (got == c.copied_by_key().end() && (lost > 0 || !c.total_known()))
        counts.unread_transcripts.push_back(*uuid);
      else if (got != c.copied_by_key().end() && lost > 0)
        counts.lines_lost_by_meeting.emplace_back(*uuid, lost);
    }
  }
  // Questions whose conversation's row was lost keep a conversation made
  // again from them, dated by its first question. Its title is the
  // program's own, which no later titling replaces.
  const Copied chats = copy_with_children("chat_threads", "chat_turns", "thread_id", counts.threads,
                                          counts.threads_lost, counts.turns, counts.turns_lost);
  Raw span(to, "SELECT min(created_at), max(created_at) FROM chat_turns WHERE thread_id = ?1");
  Raw remake_thread(to,
                    "INSERT INTO chat_threads (id, title, meeting_id, created_at, updated_at, title_kind) "
                    "VALUES (?1, ?2, NULL, ?3, ?4, 'auto')");
  for (const std::string& id : chats.orphans) {
    if (!span || !remake_thread) break;
    if (sqlite3_step(span.bound(id)) != SQLITE_ROW) continue;
    const int64_t first = sqlite3_column_int64(span.get(), 0), last = sqlite3_column_int64(span.get(), 1);
    if (sqlite3_step(remake_thread.bound(id, recovered_conversation_title(first), first, last)) == SQLITE_DONE)
      ++counts.threads_recovered;
  }
  // The library's passages come with their embeddings; those of a source
  // whose row was lost keep a source made again from them, holding their
  // text, which a refresh embeds anew.
  const Copied library = copy_with_children("sources", "chunks", "source_id", counts.sources, counts.sources_lost,
                                            counts.passages, counts.passages_lost);
  const int64_t now = int64_t(std::time(nullptr));
  Raw remake_source(to,
                    "INSERT INTO sources (id, kind, title, location, added_at, text) VALUES (?1, 'file', ?2, '', ?3, "
                    "(SELECT group_concat(text, char(10) || char(10)) FROM (SELECT text FROM chunks WHERE "
                    "source_id = ?1 ORDER BY id)))");
  for (const std::string& id : library.orphans)
    if (remake_source && sqlite3_step(remake_source.bound(id, kRecoveredSourceTitle, now)) == SQLITE_DONE)
      ++counts.sources_recovered;

  // Every other table the store has (the counters and marks among them).
  for (const std::string& table : in_file) {
    if (std::ranges::count(kKnownTables, table)) continue;
    if (!std::ranges::count(here, table)) continue;
    TableRows{from, to, table}.copy(counts.other_rows, counts.other_lost, counts.loss_unknown);
  }
  return counts;
}

std::string recovered_meeting_title(int64_t started_at) { return recovered_title("meeting", started_at); }

std::string recovered_conversation_title(int64_t first_asked_at) {
  return recovered_title("conversation", first_asked_at);
}

}  // namespace brindlemark
