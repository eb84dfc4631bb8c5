#include "store/store.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/utf8.h"

#include <fmt/format.h>

#include "store/damage.h"
#include "store/schema.h"

namespace brindlemark {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

namespace fs = std::filesystem;

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

bool non_empty(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace

std::string sql::file_uri(const fs::path& file, std::string_view parameters) {
  // Characters other than these would end the path part or be read as an
  // escape.
  std::string out = "file:";
  for (unsigned char c : file.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c >= 0x80)
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  if (!parameters.empty()) out += "?" + std::string(parameters);
  return out;
}

StoreResult<Store> Store::open_to_read(const std::filesystem::path& path) {
  if (!utf8::is_valid(path.native()))
    return Err(StoreError::sqlite(StoreError::kInvalidPath, "invalid path: not valid UTF-8 text"));
  auto conn = sql::Connection::open(sql::file_uri(path, "mode=ro"), kReadOnlyFlags);
  if (!conn) return Err(std::move(conn).error());
  conn->keep_log_on_close(true);
  auto store = migrate(std::move(*conn));
  if (store) {
    store->read_place_ = ReadPlace{sql::file_uri(path, "mode=ro")};
    store->watch_passages(store->read_place_->uri);
  }
  return store;
}

StoreResult<Store> Store::open(const std::filesystem::path& path, EarlierDamage earlier) {
  const std::string& name = path.native();
  if (!utf8::is_valid(name))
    return Err(StoreError::sqlite(StoreError::kInvalidPath, "invalid path: not valid UTF-8 text"));
  // A file found damaged before stays unwritten for as long as its copy
  // still matches it.
  if (auto copy = earlier == EarlierDamage::Refuse ? damaged_before(path) : std::nullopt)
    return Err(damaged_unchanged(*copy));
  // A file that cannot be written, or in a folder that cannot be, is read
  // without the shared-memory file that the write-ahead log needs beside
  // it (and which could not be made there), unless both files are there
  // from a run that stopped without folding the log in.
  std::error_code ec;
  if (path.is_absolute() && fs::exists(path, ec) && (!writable(path) || !writable(path.parent_path())))
    return open_unwritable(path);
  auto conn = sql::Connection::open(name, kOpenFlags);
  if (!conn) return Err(std::move(conn).error());
  // The last run's log is read by the check but stays outside the file
  // until the file has passed it.
  conn->keep_log_on_close(true);
  if (auto checked = check_file(*conn); !checked) return Err(std::move(checked).error());
  conn->keep_log_on_close(false);
  auto store = migrate(std::move(*conn));
  if (store) {
    store->read_place_ = ReadPlace{sql::file_uri(fs::absolute(path, ec), "mode=ro")};
    store->watch_passages(store->read_place_->uri);
  }
  return store;
}

StoreResult<Store> Store::open_unwritable(const std::filesystem::path& path) {
  fs::path wal = path, shm = path;
  wal += "-wal";
  shm += "-shm";
  std::error_code ec;
  // Immutable: SQLite then reads the file alone, with no shared-memory file
  // beside it (which could not be made), and takes no lock. That holds only
  // while nothing else writes it, and only while no log waits to be folded
  // in (the file alone would then be out of date).
  const bool log_waiting = non_empty(wal) && fs::exists(shm, ec);
  const std::string uri = sql::file_uri(path, log_waiting ? "mode=ro" : "immutable=1");
  auto conn = sql::Connection::open(uri, kReadOnlyFlags);
  if (!conn) return Err(std::move(conn).error());
  conn->keep_log_on_close(true);
  if (auto checked = check_file(*conn); !checked) return Err(std::move(checked).error());
  auto store = migrate(std::move(*conn));
  if (store) {
    store->read_place_ = ReadPlace{uri};
    store->watch_passages(store->read_place_->uri);
  }
  return store;
}

StoreResult<Store> Store::open_in_memory() {
  auto conn = sql::Connection::open(":memory:", kOpenFlags);
  if (!conn) return Err(std::move(conn).error());
  auto store = migrate(std::move(*conn));
  if (store) store->watch_passages("");
  return store;
}

StoreResult<Store> Store::open_shared_memory(const std::string& name) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
    return Err(StoreError::sqlite(StoreError::kInvalidPath, "invalid name for a database in memory"));
  const std::string uri = "file:" + name + "?mode=memory&cache=shared";
  auto conn = sql::Connection::open(uri, kOpenFlags);
  if (!conn) return Err(std::move(conn).error());
  auto store = migrate(std::move(*conn));
  if (store) {
    store->read_place_ = ReadPlace{uri, true};
    store->watch_passages(store->read_place_->uri);
  }
  return store;
}

StoreResult<Store> Store::open_reader(const ReadPlace& place) {
  // A database in memory must be there already: opening its name with
  // nothing holding it would make an empty one.
  auto conn = sql::Connection::open(
      place.uri, place.memory ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX : kReadOnlyFlags);
  if (!conn) return Err(std::move(conn).error());
  conn->keep_log_on_close(true);
  // Without read locks on its tables a reader of a shared cache never
  // makes the owner's writes fail with SQLITE_LOCKED.
  if (auto r = conn->execute_batch(place.memory ? "PRAGMA query_only = ON; PRAGMA read_uncommitted = ON;"
                                                : "PRAGMA query_only = ON;");
      !r)
    return Err(std::move(r).error());
  // Off the window's thread a reader may wait a moment for a lock.
  conn->set_busy_timeout(kOpenBusyTimeoutMs);
  Store store(std::move(*conn));
  store.watch_passages(place.uri);
  return store;
}

StoreResult<Store> Store::migrate(sql::Connection conn) {
  // Cascading deletes of meetings, sources and conversations need foreign
  // keys, which SQLite enforces only per connection. An in-memory database
  // keeps its own journal mode.
  // A file opened read-only keeps the journal mode it has.
  const char* pragmas =
      conn.read_only() ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;";
  if (auto r = conn.execute_batch(pragmas); !r) return Err(std::move(r).error());
  conn.set_busy_timeout(kOpenBusyTimeoutMs);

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
  conn.set_busy_timeout(0);
  return Store(std::move(conn));
}

// ---- Writes that wait -------------------------------------------------------

bool Store::can_pass(const StoreError& error) {
  if (error.kind != StoreError::Kind::Sqlite || error.code <= 0 || error.is_damage()) return false;
  switch (error.code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

namespace {

// A write that met one of these waits: either the file takes it later, or
// the store that replaces a damaged file does.
bool waits_on(const StoreError& error) { return Store::can_pass(error) || error.is_damage(); }

}  // namespace

void Store::hold_writes(bool hold, std::optional<StoreError> why) {
  held_ = hold;
  if (held_ && !waiting_error_)
    waiting_error_ = why ? *why : StoreError::sqlite(SQLITE_LOCKED, "the database in memory is being filled");
  if (!held_) retry_waiting();
}

StoreResult<void> Store::keep(WriteKind kind, std::optional<Uuid> subject, Write write, bool* queued) {
  if (queued) *queued = true;
  // Typing notes saves the meeting at every change: a save right behind
  // another of the same meeting holds everything the earlier one held, and
  // nothing waits between them that could tell the difference.
  if (kind == WriteKind::Save && !waiting_.empty() && waiting_.back().kind == WriteKind::Save &&
      waiting_.back().subject == subject) {
    waiting_.back().write = std::move(write);
    if (!held_ && !batching_) retry_waiting();
    if (queued) *queued = !waiting_.empty();
    return {};
  }
  if (held_ || batching_) {
    waiting_.push_back({kind, subject, std::move(write)});
    return {};
  }
  if (waiting_.empty()) {
    auto r = write(*this);
    if (r || !waits_on(r.error())) {
      if (queued) *queued = false;
      return r;
    }
    waiting_error_ = r.error();
    waiting_.push_back({kind, subject, std::move(write)});
    return {};
  }
  // Behind the ones already waiting, so that everything lands in order.
  waiting_.push_back({kind, subject, std::move(write)});
  retry_waiting();
  if (queued) *queued = !waiting_.empty();
  return {};
}

StoreResult<void> Store::keep_listed(WriteKind kind, std::optional<Uuid> subject, Write write, ListEdit edit,
                                     bool* queued) {
  bool waits = false;
  auto kept = keep(kind, std::move(subject), std::move(write), &waits);
  // A write that waits is the last in the queue (or took the last one's place).
  if (kept && waits) waiting_.back().edit = std::move(edit);
  if (queued) *queued = waits;
  return kept;
}

namespace {

template <class T>
void erase_id(std::vector<T>& list, const Uuid& id) {
  std::erase_if(list, [&](const T& item) { return item.id == id; });
}

template <class T>
T* find_id(std::vector<T>& list, const Uuid& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& item) { return item.id == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

void Store::apply_waiting(std::vector<Meeting>& list) const {
  for (const WaitingWrite& w : waiting_) {
    if (w.kind == WriteKind::Delete && w.subject) erase_id(list, *w.subject);
    const auto* saved = std::get_if<SavedMeeting>(&w.edit);
    if (!saved) continue;
    if (Meeting* m = find_id(list, saved->meeting.id)) {
      // A save keeps the stored start.
      const UtcTime start = m->started_at;
      *m = saved->meeting;
      m->started_at = start;
    } else {
      list.push_back(saved->meeting);
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
}

void Store::apply_waiting(std::vector<ChatThread>& list) const {
  for (const WaitingWrite& w : waiting_) {
    if (!w.subject) continue;
    if (w.kind == WriteKind::Delete) {
      erase_id(list, *w.subject);
      continue;
    }
    if (const auto* made = std::get_if<NewThread>(&w.edit)) {
      if (!find_id(list, made->thread.id)) list.push_back(made->thread);
      continue;
    }
    ChatThread* t = find_id(list, *w.subject);
    if (!t) continue;
    if (const auto* title = std::get_if<ThreadTitle>(&w.edit)) {
      if (title->over_user || t->title_kind != TitleKind::User) {
        t->title = title->title;
        t->title_kind = title->kind;
      }
    } else if (const auto* archived = std::get_if<ThreadArchived>(&w.edit)) {
      t->archived = archived->archived;
    } else if (w.turn) {
      t->updated_at = w.turn->created_at;
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const ChatThread& a, const ChatThread& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.created_at > b.created_at;
  });
}

void Store::apply_waiting(std::vector<LibrarySource>& list) const {
  for (const WaitingWrite& w : waiting_) {
    if (const auto* added = std::get_if<AddedSource>(&w.edit)) {
      const LibrarySource& s = added->source;
      std::erase_if(list, [&](const LibrarySource& o) {
        return o.id == s.id || (!s.location.empty() && o.location == s.location);
      });
      // The newest first, as the file lists them.
      list.insert(list.begin(), s);
    } else if (const auto* gone = std::get_if<SourceRemoved>(&w.edit)) {
      erase_id(list, gone->id);
    } else if (const auto* at = std::get_if<SourcesRemovedAt>(&w.edit)) {
      std::erase_if(list, [&](const LibrarySource& o) { return o.location == at->location; });
    } else if (const auto* retitled = std::get_if<SourcesRetitledAt>(&w.edit)) {
      for (LibrarySource& o : list)
        if (o.location == retitled->location) o.title = retitled->title;
    }
  }
}

bool Store::retry_waiting(std::chrono::microseconds budget) {
  if (held_) return false;
  draining_ = false;
  if (waiting_.empty()) {
    waiting_error_.reset();
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + budget;
  // One transaction for the step: a backlog is written at the cost of one
  // commit per step instead of one per write. The writes that open a
  // transaction of their own make savepoints of it.
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) {
    waiting_error_ = tx.error();
    return false;
  }
  auto in_step = [&] { return sqlite3_get_autocommit(conn_.handle()) == 0; };
  size_t done = 0, dropped = 0;
  std::optional<LostWrites> lost = lost_;
  std::optional<StoreError> stopped;
  while (done < waiting_.size()) {
    auto r = waiting_[done].write(*this);
    const bool alive = in_step();
    if (!r && waits_on(r.error())) {
      stopped = r.error();
      // The write undid its own part only, unless its error rolled the
      // whole step back.
      if (!alive) done = 0;
      break;
    }
    if (!alive && done > 0) {
      // The error undid the step's earlier writes too: they wait again.
      stopped = r ? StoreError::sqlite(SQLITE_ABORT, "the step was rolled back") : r.error();
      done = 0;
      break;
    }
    if (!r) {
      ++dropped;
      if (r.error().code != StoreError::kNoRow) {
        if (!lost) lost.emplace();
        ++lost->count;
        lost->error = r.error();
        if (const auto& subject = waiting_[done].subject) lost->subjects.push_back(*subject);
      }
    }
    ++done;
    if (!alive || std::chrono::steady_clock::now() >= until) break;
  }
  if (done > 0 && in_step())
    if (auto c = tx->commit(); !c) {
      if (!stopped) stopped = c.error();
      done = 0;
    }
  if (done > 0) {
    waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(done));
    dropped_ += dropped;
    lost_ = lost;
  }
  if (stopped) {
    waiting_error_ = *stopped;
    return false;
  }
  draining_ = !waiting_.empty();
  if (waiting_.empty()) waiting_error_.reset();
  return waiting_.empty();
}

bool Store::retry_all_waiting() {
  while (!retry_waiting()) {
    if (held_ || !draining_) return false;
  }
  return true;
}

size_t Store::waiting_lines() const {
  size_t n = 0;
  for (const WaitingWrite& w : waiting_) n += w.kind == WriteKind::Line ? 1 : 0;
  return n;
}

bool Store::waiting_for(const Uuid& subject) const {
  for (const WaitingWrite& w : waiting_)
    if (w.subject == subject && w.kind != WriteKind::Delete) return true;
  return false;
}

bool Store::deleting(const Uuid& subject) const {
  for (const WaitingWrite& w : waiting_)
    if (w.subject == subject && w.kind == WriteKind::Delete) return true;
  return false;
}

void Store::forget_waiting(const Uuid& subject) {
  std::erase_if(waiting_, [&](const WaitingWrite& w) { return w.subject == subject; });
  if (waiting_.empty() && !held_) waiting_error_.reset();
}

void Store::drop_waiting() {
  dropped_ += waiting_.size();
  waiting_.clear();
  if (!held_) waiting_error_.reset();
}

void Store::hand_waiting_to(Store& other) {
  for (WaitingWrite& w : waiting_) other.waiting_.push_back(std::move(w));
  if (!other.waiting_.empty() && !other.waiting_error_) other.waiting_error_ = waiting_error_;
  // The writes still refer to turns by the keys this store handed out.
  other.next_turn_key_ = std::min(other.next_turn_key_, next_turn_key_);
  other.turn_rows_.insert(turn_rows_.begin(), turn_rows_.end());
  // Losses not told yet are told by the store that goes on.
  if (lost_) {
    if (other.lost_) {
      lost_->count += other.lost_->count;
      lost_->subjects.insert(lost_->subjects.end(), other.lost_->subjects.begin(), other.lost_->subjects.end());
    }
    other.lost_ = std::move(lost_);
  }
  lost_.reset();
  waiting_.clear();
  waiting_error_.reset();
}

void Store::note_skipped(std::string list, size_t skipped) {
  if (skipped == 0)
    skipped_.erase(list);
  else
    skipped_[std::move(list)] = skipped;
}

size_t Store::skipped_rows() const {
  size_t n = 0;
  for (const auto& [_, count] : skipped_) n += count;
  return n;
}

}  // namespace brindlemark
