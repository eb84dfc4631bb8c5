#include "store/store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/utf8.h"

#include <fmt/format.h>

#include "base/thread.h"
#include "store/damage.h"
#include "store/passage_index.h"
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
  const bool there = fs::exists(path, ec);
  if (path.is_absolute() && there && (!writable(path) || !writable(path.parent_path())))
    return open_unwritable(path);
  auto conn = sql::Connection::open(name, kOpenFlags);
  if (!conn) return Err(std::move(conn).error());
  auto store = migrate(std::move(*conn));
  if (!store) return store;
  store->read_place_ = ReadPlace{sql::file_uri(fs::absolute(path, ec), "mode=ro")};
  store->watch_passages(store->read_place_->uri);
  if (!store->read_only()) {
    store->conn_.watch_log(path);
    store->file_ = fs::absolute(path, ec);
    store->begin_run(*store->file_, !there);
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
  auto store = migrate(std::move(*conn));
  if (store) {
    store->check_due_ = true;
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
  // A log that a large write or delete grew is cut back to 16 MiB once
  // SQLite's checkpoint has folded it in, not kept at its largest.
  const char* pragmas = conn.read_only() ? "PRAGMA foreign_keys = ON;"
                                         : "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
                                           "PRAGMA journal_size_limit = 16777216;";
  // A new file gives the pages its deletes free back to the disk when
  // asked (give_space_back), which it can be made to only before its log
  // and its first table; an existing one keeps its kind.
  if (!conn.read_only())
    if (auto v = conn.query_int("PRAGMA user_version"); v && *v == 0)
      if (auto r = conn.execute("PRAGMA auto_vacuum = INCREMENTAL"); !r) return Err(std::move(r).error());
  if (auto r = conn.execute_batch(pragmas); !r) return Err(std::move(r).error());
  conn.set_busy_timeout(kOpenBusyTimeoutMs);

  auto stored_version = conn.query_int("PRAGMA user_version");
  if (!stored_version) return Err(std::move(stored_version).error());
  // A negative version, written by some other program, reads as a huge
  // unsigned one and is refused like any newer schema.
  const uint64_t version = uint64_t(*stored_version);
  // The steps themselves say how far this build goes.
  constexpr auto latest = uint64_t(schema::kSteps);
  if (version > latest)
    return Err(StoreError::corrupt_row(
        fmt::format("database schema version {} is newer than this app supports ({})", version, latest)));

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

std::optional<Uuid> writes::subject(const Record& record) {
  return std::visit(
      [](const auto& r) -> std::optional<Uuid> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Line> || std::is_same_v<R, AudioPath> || std::is_same_v<R, LibraryPending> ||
                      std::is_same_v<R, LinesUnsaved> || std::is_same_v<R, AudioGap> ||
                      std::is_same_v<R, FileToMeasure> || std::is_same_v<R, FileMeasured>)
          return r.meeting;
        else if constexpr (std::is_same_v<R, MeetingSaved>)
          return r.meeting.id;
        else if constexpr (std::is_same_v<R, MeetingDeleted> || std::is_same_v<R, ThreadTitled> ||
                           std::is_same_v<R, ThreadArchived> || std::is_same_v<R, ThreadDeleted>)
          return r.id;
        else if constexpr (std::is_same_v<R, ThreadMade>)
          return r.thread.id;
        else if constexpr (std::is_same_v<R, Turn>)
          return r.thread;
        else if constexpr (std::is_same_v<R, Answer>)
          return r.thread;
        else if constexpr (std::is_same_v<R, SourceAdded>)
          // A meeting's transcript leaves with its meeting, waiting or not.
          return meeting_of_location(r.source.location);
        else
          return std::nullopt;
      },
      record);
}

size_t writes::bytes(const Record& record) {
  // A row, its index entries and the page headers around them.
  constexpr size_t kRow = 64;
  auto of_sources = [](const std::vector<TurnSource>& sources) {
    size_t n = 0;
    for (const TurnSource& s : sources) n += kRow + s.title.size() + s.excerpt.size();
    return n;
  };
  return std::visit(
      [&](const auto& r) -> size_t {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Line>) {
          return kRow + r.line.text.size();
        } else if constexpr (std::is_same_v<R, MeetingSaved>) {
          const Meeting& m = r.meeting;
          return kRow + m.title.size() + m.shorthand.size() + (m.enhanced ? m.enhanced->size() : 0) +
                 (m.summary ? m.summary->size() : 0) + (m.outcome ? m.outcome->size() : 0);
        } else if constexpr (std::is_same_v<R, MeetingsEnded>) {
          return kRow * (1 + r.ends.size());
        } else if constexpr (std::is_same_v<R, SourceAdded>) {
          size_t n = kRow + r.source.title.size() + r.source.location.size();
          if (r.body->text) n += r.body->text->size();
          for (const EmbeddedChunk& c : r.body->chunks) n += kRow + c.text.size() + 4 * c.embedding.size();
          return n;
        } else if constexpr (std::is_same_v<R, SourcesRetitledAt>) {
          return kRow + r.location.size() + r.title.size();
        } else if constexpr (std::is_same_v<R, ThreadMade>) {
          return kRow + r.thread.title.size();
        } else if constexpr (std::is_same_v<R, ThreadTitled>) {
          return kRow + r.title.size();
        } else if constexpr (std::is_same_v<R, Turn>) {
          return kRow + r.turn.question.size() + r.turn.answer.size() + of_sources(r.turn.sources);
        } else if constexpr (std::is_same_v<R, Answer>) {
          return kRow + r.answer.size() + of_sources(r.sources);
        } else {
          return kRow;
        }
      },
      record);
}

namespace {

bool is_delete(const writes::Record& r) {
  return std::holds_alternative<writes::MeetingDeleted>(r) || std::holds_alternative<writes::ThreadDeleted>(r);
}

bool changes_library(const writes::Record& r) {
  return std::holds_alternative<writes::SourceAdded>(r) || std::holds_alternative<writes::SourceRemoved>(r) ||
         std::holds_alternative<writes::SourcesRemovedAt>(r) || std::holds_alternative<writes::SourcesRetitledAt>(r);
}

}  // namespace

void Store::note_change(const writes::Record& r, bool waited) {
  using namespace writes;
  if (changes_library(r))
    ++changes_.library;
  else
    ++changes_.beyond_library;
  if (std::holds_alternative<MeetingSaved>(r) || std::holds_alternative<MeetingDeleted>(r) ||
      std::holds_alternative<MeetingsEnded>(r))
    ++changes_.meetings;
  if (std::holds_alternative<ThreadMade>(r) || std::holds_alternative<ThreadTitled>(r) ||
      std::holds_alternative<ThreadArchived>(r) || std::holds_alternative<ThreadDeleted>(r) ||
      std::holds_alternative<Turn>(r))
    ++changes_.conversations;
  // A line written at once only adds to the words, which the next read
  // counts; one that waited was counted from the queue until now.
  if (std::holds_alternative<MeetingDeleted>(r) || std::holds_alternative<QuestionCounted>(r) ||
      (waited && std::holds_alternative<Line>(r)))
    ++changes_.counted;
}

struct Store::Aside {
  uint64_t seq = 0;
  writes::Record record;  // a source shares its body with the queue's
  std::filesystem::path file;
  std::shared_ptr<PassageIndex> index;
  std::atomic<bool> done{false};
  std::optional<StoreError> error;  // set before done
  std::mutex mu;                    // over the three below
  sqlite3* db = nullptr;
  bool cancelled = false, committing = false;

  // What it wrote is rolled back: nothing of it reaches the file. False
  // once its commit has begun (it then ends as written).
  bool cancel() {
    std::lock_guard lock(mu);
    if (committing) return false;
    cancelled = true;
    if (db) sqlite3_interrupt(db);
    return true;
  }
  void run() {
    // The connection outlives the handle cancel() may interrupt.
    std::optional<sql::Connection> conn;
    error = write(conn);
    {
      std::lock_guard lock(mu);
      db = nullptr;
    }
    conn.reset();
    done = true;
  }
  std::optional<StoreError> write(std::optional<sql::Connection>& conn) {
    // The file as it is: one gone meanwhile is not made again, empty.
    auto opened = sql::Connection::open(file.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return opened.error();
    conn.emplace(std::move(*opened));
    if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON;"); !r) return r.error();
    // Off the window's thread: another program's lock may be waited for.
    conn->set_busy_timeout(kAsideBusyMs);
    conn->leave_checkpoints();
    {
      std::lock_guard lock(mu);
      if (cancelled) return StoreError::sqlite(SQLITE_INTERRUPT, "interrupted");
      db = conn->handle();
    }
    std::optional<PassageWatch> watch;
    if (index) watch.emplace(conn->handle(), index);
    std::optional<StoreError> failed;
    {
      auto tx = sql::Transaction::begin_writing(*conn);
      const std::map<int64_t, int64_t> no_rows;
      writes::Step st{*conn, no_rows, {}};
      auto r = tx ? std::visit([&](const auto& rec) { return writes::write(rec, st); }, record)
                  : writes::Written(Err(tx.error()));
      if (!r) return r.error();
      {
        std::lock_guard lock(mu);
        if (cancelled) return StoreError::sqlite(SQLITE_INTERRUPT, "interrupted");
        committing = true;
      }
      if (auto c = tx->commit(); !c) failed = c.error();
    }
    if (!failed) conn->fold_log_in();
    return failed;
  }
};

StoreResult<Store::Kept> Store::keep(writes::Record record) {
  ++kept_;
  note_change(record, false);
  // Typing notes saves the meeting at every change: a save right behind
  // another of the same meeting holds everything the earlier one held, and
  // nothing waits between them that could tell the difference.
  if (const auto* save = std::get_if<writes::MeetingSaved>(&record); save && !waiting_.empty())
    if (const auto* last = std::get_if<writes::MeetingSaved>(&waiting_.back().record);
        last && last->meeting.id == save->meeting.id && !(aside_ && aside_->seq == waiting_.back().seq)) {
      waiting_.back().record = std::move(record);
      if (!held_ && !batching_) retry_waiting();
      return Kept{!waiting_.empty(), std::nullopt};
    }
  const bool behind = !waiting_.empty();
  const uint64_t seq = next_seq_++;
  waiting_.push_back({std::move(record), seq});
  if (held_ || batching_) return Kept{true, std::nullopt};
  if (behind) {
    // Behind the ones already waiting, so that everything lands in order.
    retry_waiting();
    return Kept{!waiting_.empty(), std::nullopt};
  }
  // Alone: written now, in a step of its own, and a refusal is the
  // caller's to tell.
  at_once_seq_ = seq;
  at_once_.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  StepEnd end = StepEnd::Again;
  while (end == StepEnd::Again && !at_once_) end = step(until, 1);
  at_once_seq_.reset();
  // Written aside: each frame looks whether it has ended.
  if (end == StepEnd::Aside) draining_ = true;
  auto outcome = std::exchange(at_once_, std::nullopt);
  if (!outcome) return Kept{true, std::nullopt};
  // A refused line's count, when the refusal left it in the line's place.
  if (!waiting_.empty()) retry_waiting();
  if (waiting_.empty() && !held_) waiting_error_.reset();
  if (!*outcome) return Err(std::move(*outcome).error());
  return Kept{false, **outcome};
}

void Store::tell_refused(const WaitingWrite& w, const StoreError& error) {
  if (at_once_seq_ == w.seq) {
    at_once_ = Err(error);
    return;
  }
  ++dropped_;
  // The count of refused lines is itself no change of the user's.
  if (error.code == StoreError::kNoRow || std::holds_alternative<writes::LinesUnsaved>(w.record)) return;
  if (!lost_) lost_.emplace();
  ++lost_->count;
  lost_->error = error;
  if (const auto subject = writes::subject(w.record)) lost_->subjects.push_back(*subject);
  if (const auto* line = std::get_if<writes::Line>(&w.record)) lost_->lines.emplace_back(line->meeting, line->line);
  if (const auto* save = std::get_if<writes::MeetingSaved>(&w.record)) lost_->saves.push_back(save->meeting.id);
}

namespace {

// A line the file refused counts on its meeting, in a write of its own.
std::optional<writes::LinesUnsaved> refused_line_count(const writes::Record& r, const StoreError& error) {
  const auto* line = std::get_if<writes::Line>(&r);
  if (!line || error.code == StoreError::kNoRow) return std::nullopt;
  return writes::LinesUnsaved{line->meeting, 1};
}

}  // namespace

void Store::drop_refused(size_t index, const StoreError& error) {
  tell_refused(waiting_[index], error);
  // A refused line leaves its count in its place.
  if (auto count = refused_line_count(waiting_[index].record, error)) {
    waiting_[index] = {*count, next_seq_++};
    return;
  }
  waiting_.erase(waiting_.begin() + std::ptrdiff_t(index));
  if (index < alone_) --alone_;
}

void Store::CommitCost::learn(size_t bytes, double took_us) {
  // Quick to believe a commit slower than thought, slow to believe a faster
  // one: one quick commit says less about the next than one slow one.
  // The miss is shared between the two parts as they made up the guess.
  const double guess = predict_us(bytes), miss = took_us - guess;
  const double gain = miss > 0 ? 0.5 : 0.1, of_bytes = per_byte_us * double(bytes) / guess;
  fixed_us = std::max(0.0, fixed_us + gain * miss * (1 - of_bytes));
  if (bytes > 0) per_byte_us = std::max(1e-5, per_byte_us + gain * miss * of_bytes / double(bytes));
}

namespace {

// Records a write aside can take: every kind but those that assign or
// refer to a turn's row by its key, which only the queue's own steps know.
bool goes_aside(const writes::Record& r) {
  return !std::holds_alternative<writes::Turn>(r) && !std::holds_alternative<writes::Answer>(r);
}

}  // namespace

bool Store::start_aside() {
  if (aside_ || !file_ || !read_place_ || waiting_.empty() || alone_ > 0) return false;
  const writes::Record& head = waiting_.front().record;
  if (!goes_aside(head) || writes::bytes(head) < kAsideBytes) return false;
  // Another program's change before it is told as one; its own commit is
  // not (see settle_aside). A meeting another program deleted is not made
  // again by a save: the step that follows refuses it.
  if (!look_outside()) return false;
  if (const auto* save = std::get_if<writes::MeetingSaved>(&head))
    if (!refuse_deleted_outside(save->meeting.id)) return false;
  auto aside = std::make_shared<Aside>();
  aside->seq = waiting_.front().seq;
  aside->record = head;
  aside->file = *file_;
  if (passages_) aside->index = PassageIndex::shared(read_place_->uri);
  // The thread holds the write to its end: nothing on the window's thread
  // waits for it, not even a store that goes away meanwhile.
  if (!spawn_detached("store-aside", [aside] { aside->run(); })) return false;
  aside_ = std::move(aside);
  return true;
}

bool Store::settle_aside() {
  if (!aside_) return true;
  if (!aside_->done) return false;
  std::shared_ptr<Aside> ended = std::exchange(aside_, nullptr);
  // Where its record is now, if it is still waiting (a delete may have
  // taken it out meanwhile).
  auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) { return w.seq == ended->seq; });
  if (at == waiting_.end()) return true;
  const size_t index = size_t(at - waiting_.begin());
  if (!ended->error) {
    // Its commit came from another connection, which SQLite tells this
    // one as a change: it is this store's own, not another program's. The
    // write lock it held kept other programs out meanwhile; a commit of
    // theirs between its end and now is told with their next one.
    if (auto version = conn_.query_int("PRAGMA data_version")) data_version_ = *version;
    note_change(at->record, true);
    waiting_.erase(at);
    // The last copy of the document's passages is freed beside the
    // window: tens of thousands of them take it a while.
    (void)spawn_detached("store-free", [e = std::move(ended)]() mutable { e.reset(); });
    return true;
  }
  if (waits_on(*ended->error)) {
    waiting_error_ = *ended->error;
    return false;
  }
  drop_refused(index, *ended->error);
  return true;
}

bool Store::drop_aside() {
  if (!aside_) return true;
  if (!aside_->cancel()) return false;
  aside_.reset();
  return true;
}

Store::StepEnd Store::step(std::chrono::steady_clock::time_point until, size_t limit) {
  // Nothing of this run goes into a file another program put at the path.
  if (path_now() != PathNow::Same) {
    waiting_error_ = StoreError::sqlite(SQLITE_CANTOPEN, "another program replaced or deleted the database file");
    return StepEnd::Stopped;
  }
  if (aside_ && !settle_aside()) return StepEnd::Stopped;
  if (start_aside()) return StepEnd::Aside;
  if (waiting_.empty()) return StepEnd::Written;
  if (alone_ > 0) limit = 1;
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  // The writes and what their commit adds per byte share the budget less
  // the commit's own part; where that part alone is more than the budget
  // (a slow disk), a quarter of the budget still goes to writes, so that
  // the queue drains.
  const double budget_us = std::chrono::duration<double, std::micro>(until - began).count();
  const double writes_us = std::max(budget_us - commit_cost_.fixed_us, budget_us / 4);
  size_t bytes = 0;
  // One transaction for the step: a backlog is written at the cost of one
  // commit per step instead of one per write. Each write is a savepoint of
  // it, so that a refusal undoes its own write alone where it can.
  auto begun = sql::Transaction::begin(conn_);
  if (!begun) {
    waiting_error_ = begun.error();
    return StepEnd::Stopped;
  }
  std::optional<sql::Transaction> tx(std::move(*begun));
  auto in_step = [&] { return sqlite3_get_autocommit(conn_.handle()) == 0; };
  writes::Step st{conn_, turn_rows_, {}};
  size_t done = 0;
  bool stopped = false;
  std::optional<int64_t> first_changed;
  std::vector<std::pair<size_t, StoreError>> refused;
  while (done < waiting_.size() && done < limit) {
    // The step's first write needs no savepoint (the transaction holds
    // nothing else), and a large one then costs no journal of its own.
    const bool first = done == 0;
    const size_t next_bytes = writes::bytes(waiting_[done].record);
    if (!first) {
      const double spent_us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
      if (spent_us + commit_cost_.per_byte_us * double(bytes + next_bytes) > writes_us) break;
    }
    bytes += next_bytes;
    if (auto sp = first ? sql::Res<void>() : conn_.execute("SAVEPOINT queued_write"); !sp) {
      waiting_error_ = sp.error();
      return StepEnd::Stopped;
    }
    auto r = std::visit(
        [&](const auto& record) -> writes::Written {
          // A meeting another program deleted is not made again by a save.
          if constexpr (std::is_same_v<std::decay_t<decltype(record)>, writes::MeetingSaved>)
            if (auto kept = refuse_deleted_outside(record.meeting.id); !kept) return Err(std::move(kept).error());
          return writes::write(record, st);
        },
        waiting_[done].record);
    bool alive = in_step();
    if (r && alive) {
      if (!first) (void)conn_.execute("RELEASE queued_write");
      if (first) first_changed = *r;
      ++done;
      continue;
    }
    if (alive && first) {
      tx.reset();
      alive = false;
    } else if (alive) {
      sqlite3_exec(conn_.handle(), "ROLLBACK TO queued_write; RELEASE queued_write", nullptr, nullptr, nullptr);
    }
    const StoreError error = r ? StoreError::sqlite(SQLITE_ABORT, "the write ended its transaction") : r.error();
    if (waits_on(error)) {
      waiting_error_ = error;
      // Its error rolled the whole step back: everything waits again.
      if (!alive) return StepEnd::Stopped;
      stopped = true;
      break;
    }
    if (!alive) {
      // The refusal undid the step's earlier writes too (a ROLLBACK): the
      // refused write leaves alone, and the ones before it are written
      // again as a step of their own.
      drop_refused(done, error);
      return StepEnd::Again;
    }
    // Its count goes in with the step.
    if (auto count = refused_line_count(waiting_[done].record, error);
        count && conn_.execute("SAVEPOINT queued_write")) {
      if (writes::write(*count, st) && in_step())
        (void)conn_.execute("RELEASE queued_write");
      else if (in_step())
        sqlite3_exec(conn_.handle(), "ROLLBACK TO queued_write; RELEASE queued_write", nullptr, nullptr, nullptr);
    }
    if (!in_step()) {
      // The count's own refusal ended the step: the line goes uncounted.
      tell_refused(waiting_[done], error);
      waiting_.erase(waiting_.begin() + std::ptrdiff_t(done));
      return StepEnd::Again;
    }
    refused.emplace_back(done, error);
    ++done;
  }
  const auto committing = Clock::now();
  if (done > 0 && in_step())
    if (auto c = tx->commit(); !c) {
      tx.reset();  // rolled back: nothing of the step is in the file
      if (waits_on(c.error())) {
        waiting_error_ = c.error();
        return StepEnd::Stopped;
      }
      // The file refused the step as a whole (a deferred check): which of
      // its writes it refused shows once each is committed alone.
      if (done == 1)
        drop_refused(0, c.error());
      else
        alone_ = done;
      return StepEnd::Again;
    }
  if (done > 0) commit_cost_.learn(bytes, std::chrono::duration<double, std::micro>(Clock::now() - committing).count());
  // Committed: the rows the step assigned are known from now on.
  for (const auto& [key, row] : st.rows) turn_rows_[key] = row;
  size_t next_refused = 0;
  for (size_t i = 0; i < done; ++i) {
    // In the file now: a read begun before lacks it.
    note_change(waiting_[i].record, at_once_seq_ != waiting_[i].seq);
    if (next_refused < refused.size() && refused[next_refused].first == i) {
      tell_refused(waiting_[i], refused[next_refused++].second);
    } else if (i == 0 && at_once_seq_ == waiting_[0].seq) {
      at_once_ = *first_changed;
    }
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(done));
  alone_ -= std::min(alone_, done);
  return stopped ? StepEnd::Stopped : StepEnd::Written;
}

void Store::apply_waiting(std::vector<Meeting>& list) const {
  apply_to(list);
  std::stable_sort(list.begin(), list.end(),
                   [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
}

void Store::apply_waiting(std::vector<ChatThread>& list) const {
  apply_to(list);
  std::stable_sort(list.begin(), list.end(), [](const ChatThread& a, const ChatThread& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.created_at > b.created_at;
  });
}

void Store::apply_waiting(std::vector<LibrarySource>& list) const { apply_to(list); }

void Store::apply_waiting(StoreStats& stats) const { apply_to(stats); }

bool Store::retry_waiting(std::chrono::microseconds budget) {
  if (held_) return false;
  draining_ = false;
  if (waiting_.empty()) {
    waiting_error_.reset();
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + budget;
  StepEnd end = StepEnd::Written;
  // Steps go on while time is left: a step that ended at a refusal, or
  // one of the single writes after a refused COMMIT, leaves the rest.
  // Another step only where its first write's commit still fits.
  auto next_fits = [&] {
    const double commit_us = commit_cost_.predict_us(writes::bytes(waiting_.front().record));
    return std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(commit_us)) < until;
  };
  do {
    end = step(until, std::numeric_limits<size_t>::max());
  } while (end != StepEnd::Stopped && end != StepEnd::Aside && !waiting_.empty() && next_fits());
  // A write aside keeps the queue draining: each frame looks whether it
  // has ended.
  if (end == StepEnd::Aside || aside_) {
    draining_ = true;
    return false;
  }
  if (end == StepEnd::Stopped) return false;
  draining_ = !waiting_.empty();
  if (waiting_.empty()) waiting_error_.reset();
  return waiting_.empty();
}

bool Store::retry_all_waiting(std::chrono::steady_clock::time_point until) {
  while (!retry_waiting()) {
    if (held_ || std::chrono::steady_clock::now() >= until) return false;
    // A write aside is looked at again until it has ended; one that met a
    // refusal that can pass ends the try like any other step.
    if (aside_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (!draining_) return false;
  }
  return true;
}

size_t Store::waiting_lines() const {
  size_t n = 0;
  for (const WaitingWrite& w : waiting_) n += std::holds_alternative<writes::Line>(w.record) ? 1 : 0;
  return n;
}

Store::WaitingParts Store::waiting_parts() const {
  WaitingParts parts;
  auto meeting = [&](const Uuid& id) -> WaitingParts::OfMeeting& {
    for (auto& m : parts.meetings)
      if (m.id == id) return m;
    return parts.meetings.emplace_back(WaitingParts::OfMeeting{id});
  };
  for (const WaitingWrite& w : waiting_) {
    const writes::Record& r = w.record;
    if (std::holds_alternative<writes::SpaceBack>(r)) continue;  // no change of the user's
    if (const auto* line = std::get_if<writes::Line>(&r)) {
      ++meeting(line->meeting).lines;
    } else if (const auto* save = std::get_if<writes::MeetingSaved>(&r)) {
      meeting(save->meeting.id).saved = true;
    } else if (changes_library(r)) {
      ++parts.library;
    } else if (std::holds_alternative<writes::ThreadMade>(r) || std::holds_alternative<writes::ThreadTitled>(r) ||
               std::holds_alternative<writes::ThreadArchived>(r) || std::holds_alternative<writes::Turn>(r) ||
               std::holds_alternative<writes::Answer>(r)) {
      const auto subject = writes::subject(r);
      if (!subject)
        ++parts.other;
      else if (std::find(parts.conversations.begin(), parts.conversations.end(), *subject) == parts.conversations.end())
        parts.conversations.push_back(*subject);
    } else {
      ++parts.other;
    }
  }
  return parts;
}

bool Store::waiting_for(const Uuid& subject) const {
  for (const WaitingWrite& w : waiting_)
    if (!is_delete(w.record) && writes::subject(w.record) == subject) return true;
  return false;
}

bool Store::deleting(const Uuid& subject) const {
  for (const WaitingWrite& w : waiting_)
    if (is_delete(w.record) && writes::subject(w.record) == subject) return true;
  return false;
}

void Store::forget_aside() {
  if (!aside_) return;
  const uint64_t seq = aside_->seq;
  if (std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) { return w.seq == seq; })) return;
  // Its record was taken out: what it wrote is rolled back, unless its
  // commit is under way (the delete behind it then follows it).
  (void)drop_aside();
}

void Store::forget_waiting(const Uuid& subject) {
  std::erase_if(waiting_, [&](const WaitingWrite& w) { return writes::subject(w.record) == subject; });
  forget_aside();
  alone_ = std::min(alone_, waiting_.size());
  if (waiting_.empty() && !held_) waiting_error_.reset();
}

void Store::drop_waiting() {
  (void)drop_aside();
  dropped_ += waiting_.size();
  waiting_.clear();
  alone_ = 0;
  if (!held_) waiting_error_.reset();
}

void Store::hand_waiting_to(Store& other) {
  // A write aside is called off, and the other store writes it; one whose
  // commit is under way is waited for (its lock is taken: only the commit
  // itself is left).
  if (!drop_aside()) {
    while (!aside_->done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)settle_aside();
  }
  if (alone_ > 0) other.alone_ = other.waiting_.size() + alone_;
  for (WaitingWrite& w : waiting_) {
    w.seq = other.next_seq_++;
    other.waiting_.push_back(std::move(w));
  }
  if (!other.waiting_.empty() && !other.waiting_error_) other.waiting_error_ = waiting_error_;
  // The writes still refer to turns by the keys this store handed out.
  other.next_turn_key_ = std::min(other.next_turn_key_, next_turn_key_);
  other.turn_rows_.insert(turn_rows_.begin(), turn_rows_.end());
  other.changes_.meetings += changes_.meetings;
  other.changes_.conversations += changes_.conversations;
  other.changes_.library += changes_.library;
  other.changes_.counted += changes_.counted;
  other.changes_.beyond_library += changes_.beyond_library;
  // Losses not told yet are told by the store that goes on.
  if (lost_) {
    if (other.lost_) {
      auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
      lost_->count += other.lost_->count;
      append(lost_->subjects, other.lost_->subjects);
      append(lost_->saves, other.lost_->saves);
      append(lost_->lines, other.lost_->lines);
    }
    other.lost_ = std::move(lost_);
  }
  lost_.reset();
  waiting_.clear();
  alone_ = 0;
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
