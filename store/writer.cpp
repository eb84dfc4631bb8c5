// The write queue and its one writer (see Store's write queue). A store in
// memory, with no disk to wait for, runs the writer's loop on its owner's
// thread. The window keeps each record it handed over until the writer says
// what became of it. Each pass notes in the file the last record it wrote
// ("store.written"), so that a read, in one transaction with that note,
// tells the records the file shows already from those still on their way.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>

#include "base/log.h"
#include "base/thread.h"
#include "store/passage_index.h"
#include "store/store.h"

namespace brindlemark {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// About what a pass writes before it commits, and of a large source's
// passages per pass: enough that a backlog costs few commits, little
// enough that the records behind a large document go in between its
// pieces.
constexpr size_t kPassBytes = size_t(8) << 20, kPieceBytes = size_t(4) << 20;
// How long the writer waits for another program's lock before the writes
// wait in the queue, and how often it looks again after a refusal.
constexpr int kBusyMs = 1000;
constexpr auto kRetryEvery = 1s;
constexpr std::string_view kWritten = "store.written";
// SQLite folds its log into the file only every thousand pages, which a
// day of meetings may never reach: a copy of the file alone (a backup
// tool's, a single file put back) then holds none of it. The writer folds
// it in itself, without waiting for anyone, once a meeting has ended and
// once it has written nothing for a while, and at least this often while
// it keeps writing; a fold readers kept from finishing is tried again.
constexpr std::chrono::seconds kFoldIdle = 30s, kFoldEvery = 5min, kFoldAgain = 5s;

// A write that met one of these waits. A full disk, a lock or an
// input/output or open error can pass: the file takes it later. The store
// that replaces a damaged file takes one that met the damage. One
// interrupted (the writer stopped, or handing its queue over) is written by
// what comes next.
bool waits_on(const StoreError& error) {
  if (error.is_damage()) return true;
  if (error.kind != StoreError::Kind::Sqlite || error.code <= 0) return false;
  switch (error.code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

// What a refused line leaves in its place: its meeting's count of lines
// the file refused (none for a meeting gone meanwhile).
std::optional<writes::Record> counted_instead(const writes::Record& record, const StoreError& error) {
  const auto* line = std::get_if<writes::Line>(&record);
  if (!line || error.code == StoreError::kNoRow) return std::nullopt;
  return writes::LinesUnsaved{line->meeting, 1};
}

// A row, its index entries and the page headers around them.
constexpr size_t kRow = 64;

size_t of_sources(const std::vector<TurnSource>& sources) {
  size_t n = 0;
  for (const TurnSource& s : sources) n += kRow + s.title.size() + s.excerpt.size();
  return n;
}

}  // namespace

// ---- What each record is ------------------------------------------------------

namespace writes {

namespace {

About of(const Line& r) { return {r.meeting, kRow + r.line.text.size(), kCounted}; }
About of(const MeetingSaved& r) {
  const Meeting& m = r.meeting;
  return {m.id,
          kRow + m.title.size() + m.shorthand.size() + (m.enhanced ? m.enhanced->size() : 0) +
              (m.summary ? m.summary->size() : 0) + (m.outcome ? m.outcome->size() : 0),
          kMeetings};
}
About of(const MeetingDeleted& r) { return {r.id, kRow, kMeetings | kCounted, true}; }
About of(const AudioPath& r) { return {r.meeting, kRow, kNoList}; }
About of(const MeetingsEnded& r) { return {std::nullopt, kRow * (1 + r.ends.size()), kMeetings}; }
About of(const LibraryPending& r) { return {r.meeting, kRow, kNoList}; }
About of(const SourceAdded& r) {
  size_t n = kRow + r.source.title.size() + r.source.location.size();
  if (r.body->text) n += r.body->text->size();
  for (const EmbeddedChunk& c : r.body->chunks) n += kRow + c.text.size() + 4 * c.embedding.size();
  // A meeting's transcript leaves with its meeting, waiting or not.
  return {meeting_of_location(r.source.location), n, kLibrary};
}
About of(const SourceRemoved&) { return {std::nullopt, kRow, kLibrary}; }
About of(const SourcesRemovedAt&) { return {std::nullopt, kRow, kLibrary}; }
About of(const SourcesRetitledAt& r) { return {std::nullopt, kRow + r.location.size() + r.title.size(), kLibrary}; }
About of(const ThreadMade& r) { return {r.thread.id, kRow + r.thread.title.size(), kConversations}; }
About of(const ThreadTitled& r) { return {r.id, kRow + r.title.size(), kConversations}; }
About of(const ThreadArchived& r) { return {r.id, kRow, kConversations}; }
About of(const ThreadDeleted& r) { return {r.id, kRow, kConversations, true}; }
About of(const Turn& r) {
  return {r.thread, kRow + r.turn.question.size() + r.turn.answer.size() + of_sources(r.turn.sources), kConversations};
}
About of(const Answer& r) { return {r.thread, kRow + r.answer.size() + of_sources(r.sources), kNoList}; }
About of(const QuestionCounted&) { return {std::nullopt, kRow, kCounted}; }
About of(const LinesUnsaved& r) { return {r.meeting, kRow, kNoList}; }
About of(const AudioGap& r) { return {r.meeting, kRow, kNoList}; }
About of(const FileToMeasure& r) { return {r.meeting, kRow + r.path.size(), kNoList}; }
About of(const FileMeasured& r) { return {r.meeting, kRow, kNoList}; }
About of(const Mark& r) { return {std::nullopt, kRow + r.name.size(), kNoList}; }
About of(const SpaceBack&) { return {std::nullopt, kRow, kUpkeep}; }

}  // namespace

// Each kind has its own: a kind left out does not build.
About about(const Record& record) {
  return std::visit([](const auto& r) { return of(r); }, record);
}

}  // namespace writes

// ---- The writer ----------------------------------------------------------------

struct Store::Writer {
  // What a pass did with a record: written, or refused for good (a line
  // then leaves its count in its place).
  struct Outcome {
    uint64_t seq = 0;
    std::optional<StoreError> refused;
    std::optional<writes::Record> instead;
    bool waited = false;
  };

  // The connection the passes write on: the writer's own, or the store's
  // (in memory, on the owner's thread).
  sql::Connection* conn = nullptr;
  std::optional<sql::Connection> own;
  std::unique_ptr<PassageWatch> watch;
  // The file as opened, to compare with what has its path before a pass.
  std::optional<fs::path> file;
  std::optional<FileId> file_id;
  std::optional<int64_t> version;  // the file's data_version, last looked at
  // A large source written in pieces, until its last is in.
  struct Piecing {
    WaitingWrite w;
    writes::SourcePiece at;
  };
  std::optional<Piecing> piecing;
  std::map<int64_t, int64_t> rows;  // turn keys to their committed rows
  // Records that go one to a pass: a COMMIT refused them together, and
  // alone the one at fault shows itself.
  size_t alone = 0;

  std::mutex mu;  // over everything below
  std::condition_variable cv, idle;
  std::deque<WaitingWrite> todo;
  std::set<uint64_t> forgotten;  // taken out while a pass had them
  std::map<int64_t, int64_t> rows_in;
  // Newer states of records a pass had when the owner merged into them (a
  // meeting saved again while another program holds the lock): taken up
  // when the pass gives them back; one the pass wrote goes again.
  std::map<uint64_t, writes::Record> replaced;
  bool held = false, stop = false, asked = false, working = false;
  uint64_t passes = 0;
  // To the owner: what the passes did, in order, and the rows they gave.
  std::vector<Outcome> done;
  std::map<int64_t, int64_t> new_rows;
  std::optional<StoreError> error;  // why the head waits; none while it is taken
  uint64_t outside = 0;             // other programs' commits seen
  uint64_t folds = 0;               // of the log into the file, whole
  Thread thread;

  // The log's fold, on the writer's thread alone: what was committed since
  // the last whole one, and whether a meeting ended meanwhile.
  struct Fold {
    bool owed = false, soon = false;
    std::chrono::steady_clock::time_point wrote{}, tried = std::chrono::steady_clock::now();
    std::set<Uuid> ended;  // meetings seen ended by this run's writes
  } fold;

  void note_written(std::span<const WaitingWrite> written) {
    fold.owed = true;
    fold.wrote = std::chrono::steady_clock::now();
    for (const WaitingWrite& w : written) {
      if (const auto* save = std::get_if<writes::MeetingSaved>(&w.record)) {
        if (save->meeting.ended_at && fold.ended.insert(save->meeting.id).second) fold.soon = true;
      } else if (std::holds_alternative<writes::MeetingsEnded>(w.record)) {
        fold.soon = true;
      }
    }
  }

  // A passive checkpoint when one is due and nothing waits to be written.
  void fold_if_due() {
    if (!own || !fold.owed) return;
    {
      std::lock_guard lock(mu);
      if (held || stop || !todo.empty() || piecing) return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool due = fold.soon || now - fold.wrote >= kFoldIdle || now - fold.tried >= kFoldEvery;
    if (!due || now - fold.tried < kFoldAgain) return;
    fold.tried = now;
    int in_log = -1, folded = -1;
    const int rc = sqlite3_wal_checkpoint_v2(own->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, &folded);
    if (rc != SQLITE_OK || in_log < 0 || folded < in_log) {
      log::get("store")->debug("the log's fold stopped at {} of {} pages: {}", folded, in_log, sqlite3_errstr(rc));
      return;
    }
    fold.owed = fold.soon = false;
    std::lock_guard lock(mu);
    ++folds;
  }

  enum class End : uint8_t { Idle, Wrote, Waits, Again };

  // Under mu.
  void take_replaced(WaitingWrite& w) {
    if (replaced.empty()) return;
    if (auto it = replaced.find(w.seq); it != replaced.end()) {
      w.record = std::move(it->second);
      replaced.erase(it);
    }
  }

  void ask() {
    {
      std::lock_guard lock(mu);
      asked = true;
    }
    cv.notify_one();
  }

  // The path's file and other programs' commits. False when the file at
  // the path is no longer the one opened: nothing of this run goes into it.
  bool look() {
    const bool moved = Store::path_now(file, file_id) != PathNow::Same;
    uint64_t seen = 0;
    if (auto v = conn->query_int("PRAGMA data_version")) {
      if (version && *version != *v) seen = 1;
      version = *v;
    }
    std::lock_guard lock(mu);
    outside += seen;
    if (!moved) return true;
    error = StoreError::sqlite(SQLITE_CANTOPEN, "another program replaced or deleted the database file");
    ++passes;  // a try that wrote nothing
    idle.notify_all();
    return false;
  }

  // Takes out what a source left in pieces has in the file (its row and
  // passages, its mark), at the head of the batch: records of the source's
  // own place in the queue.
  void undo_piece(std::vector<WaitingWrite>& batch) {
    const Uuid id = piecing->at.id;
    const uint64_t seq = piecing->w.seq;
    const bool source = std::holds_alternative<writes::SourceAdded>(piecing->w.record);
    piecing.reset();
    if (source)
      batch.insert(batch.begin(),
                   {{writes::SourceRemoved{id}, seq}, {writes::Mark{writes::partial_mark(id), std::nullopt}, seq}});
  }

  // One pass over the head of the queue: one transaction, committed.
  End pass() {
    std::vector<WaitingWrite> batch;
    {
      std::lock_guard lock(mu);
      if (held) return End::Idle;
      rows.insert(rows_in.begin(), rows_in.end());
      rows_in.clear();
      size_t bytes = 0;
      while (!todo.empty() && (batch.empty() || (alone == 0 && bytes < kPassBytes))) {
        bytes += writes::about(todo.front().record).bytes;
        batch.push_back(std::move(todo.front()));
        todo.pop_front();
      }
      // Called off: what of it is in the file goes.
      if (piecing && forgotten.erase(piecing->w.seq)) undo_piece(batch);
      for (WaitingWrite& w : batch) take_replaced(w);
      working = true;
    }
    if (batch.empty() && !piecing) return finish({}, {}, End::Idle);
    const std::optional<Piecing> was = piecing;
    std::vector<Outcome> outcomes;
    auto tx = sql::Transaction::begin_writing(*conn);
    if (!tx) return put_back(std::move(batch), tx.error(), was);
    writes::Step st{*conn, rows, {}};
    uint64_t last = 0;
    // A refusal ends the pass and undoes it whole: once a statement met a
    // damaged page, the rest of its transaction may meet it too. One that
    // can pass waits with everything; one for good takes the record at
    // fault (`at`) out of the queue, and the others go again.
    auto refused = [&](const StoreError& error, std::optional<size_t> at = std::nullopt) {
      tx->rollback();
      if (waits_on(error)) return put_back(std::move(batch), error, was);
      std::vector<Outcome> out;
      if (at) {
        WaitingWrite& w = batch[*at];
        const std::optional<writes::Record> instead = counted_instead(w.record, error);
        out.push_back({w.seq, error, instead, w.waited});
        if (instead)
          w.record = *instead;
        else
          batch.erase(batch.begin() + std::ptrdiff_t(*at));
      }
      return put_back(std::move(batch), std::nullopt, was, std::move(out));
    };
    // The next piece of the record in pieces; true once it is whole.
    auto piece = [&] {
      const writes::Record& r = piecing->w.record;
      return std::holds_alternative<writes::SourceAdded>(r)
                 ? writes::write_piece(std::get<writes::SourceAdded>(r), st, piecing->at, kPieceBytes)
                 : writes::write_piece(std::get<writes::SpaceBack>(r), st, piecing->at);
    };
    // The piece first: the source is ahead of everything behind it.
    if (piecing) {
      const uint64_t seq = piecing->w.seq;
      auto r = piece();
      if (!r && !waits_on(r.error())) {
        // Refused for good: what of it is in the file goes with it.
        tx->rollback();
        undo_piece(batch);
        return put_back(std::move(batch), std::nullopt, std::nullopt, {{seq, r.error(), std::nullopt, true}});
      }
      if (!r) return refused(r.error());
      if (*r) {
        outcomes.push_back({seq, std::nullopt, std::nullopt, true});
        last = seq;
        piecing.reset();
      }
    }
    size_t i = 0;
    for (; i < batch.size(); ++i) {
      WaitingWrite& w = batch[i];
      const writes::About about = writes::about(w.record);
      // Written over several passes: a large source's passages, the free
      // pages given back. Behind a source still in pieces, nothing that
      // changes the library goes first.
      const bool large = (std::holds_alternative<writes::SourceAdded>(w.record) && about.bytes > kPieceBytes) ||
                         std::holds_alternative<writes::SpaceBack>(w.record);
      if (piecing && (large || ((about.lists & writes::kLibrary) &&
                                std::holds_alternative<writes::SourceAdded>(piecing->w.record))))
        break;
      if (large) {
        piecing = Piecing{w, {}};
        auto r = piece();
        if (r && !*r) continue;  // pieces follow in the next passes
        piecing.reset();
        if (!r) return refused(r.error(), i);
      } else if (auto r = std::visit([&](const auto& rec) { return writes::write(rec, st); }, w.record); !r) {
        return refused(r.error(), i);
      }
      outcomes.push_back({w.seq, std::nullopt, std::nullopt, w.waited});
      last = std::max(last, w.seq);
    }
    if (last > 0)
      if (auto noted = conn->run("INSERT INTO counters (name, value) VALUES (?1, ?2)\n"
                                 "ON CONFLICT(name) DO UPDATE SET value = max(value, ?2)",
                                 std::string(kWritten), int64_t(last));
          !noted) {
        // Unnoted, the pass would be counted twice: it waits whole.
        tx->rollback();
        return put_back(std::move(batch), noted.error(), was);
      }
    if (auto c = tx->commit(); !c) {
      // Refused alone, the record leaves. The file refused the pass as a
      // whole (a deferred check): which of its records it refused shows
      // once each is committed alone.
      if (batch.size() == 1 && !was) return refused(c.error(), 0);
      if (!waits_on(c.error())) alone = batch.size();
      return refused(c.error());
    }
    for (const auto& [key, row] : st.rows) rows[key] = row;
    note_written(std::span(batch).first(i));
    // What the pass left behind a source still in pieces waits for the
    // next.
    std::vector<WaitingWrite> rest(std::make_move_iterator(batch.begin() + std::ptrdiff_t(i)),
                                   std::make_move_iterator(batch.end()));
    alone -= std::min(alone, i);
    return finish(std::move(outcomes), std::move(rest), End::Wrote, std::move(st.rows));
  }

  // Nothing of the pass is in the file: its records wait again at the head
  // (those taken out meanwhile are left out), and the source being pieced
  // goes back to where the pass found it.
  End put_back(std::vector<WaitingWrite> batch, std::optional<StoreError> error, const std::optional<Piecing>& was,
               std::vector<Outcome> outcomes = {}) {
    piecing = was;
    return finish(std::move(outcomes), std::move(batch), error ? End::Waits : End::Again, {}, std::move(error));
  }

  End finish(std::vector<Outcome> outcomes, std::vector<WaitingWrite> rest, End end,
             std::map<int64_t, int64_t> given = {}, std::optional<StoreError> why = std::nullopt) {
    std::lock_guard lock(mu);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
      if (forgotten.erase(it->seq)) continue;
      take_replaced(*it);
      if (why) it->waited = true;
      todo.push_front(std::move(*it));
    }
    for (auto& o : outcomes) done.push_back(std::move(o));
    new_rows.insert(given.begin(), given.end());
    if (why) {
      error = std::move(why);
      if (piecing) piecing->w.waited = true;
    } else if (end != End::Idle) {
      error.reset();
    }
    if (todo.empty() && !piecing) forgotten.clear();
    ++passes;
    working = false;
    idle.notify_all();
    return end;
  }

  // The owner's thread, for a store in memory: passes until the queue is
  // empty or waits.
  void drain() {
    for (End end = End::Again; end == End::Again || end == End::Wrote;) {
      {
        std::lock_guard l(mu);
        if (held || (todo.empty() && !piecing)) return;
        error.reset();
      }
      end = pass();
    }
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // Passes while there is something to write that nothing refused,
      // each after a look (the file at the path, other programs' commits);
      // else a look once a second (a refusal may have passed), or when
      // asked.
      const bool work = !held && (!todo.empty() || piecing) && !error;
      if (!work && !asked && !stop) cv.wait_for(lock, kRetryEvery);
      if (stop) return;
      asked = false;
      lock.unlock();
      bool looked = false;
      for (End end = End::Again; end == End::Again || end == End::Wrote;) {
        {
          // The last refusal stands until a pass ends otherwise: the owner
          // reads why its writes wait while they are tried again.
          std::lock_guard l(mu);
          if (stop || held || (todo.empty() && !piecing)) break;
        }
        looked = true;
        if (!look()) break;
        end = pass();
      }
      if (!looked) (void)look();
      fold_if_due();
      lock.lock();
    }
  }
};

// ---- The owner's side ----------------------------------------------------------

void Store::start_writer(const fs::path& file) {
  writer_ = std::make_shared<Writer>();
  Writer& w = *writer_;
  w.conn = &conn_;
  w.file = file;
  w.file_id = FileId::of(file);
  if (auto v = conn_.query_int("SELECT value FROM counters WHERE name = ?1", std::string(kWritten)))
    next_seq_ = uint64_t(std::max<int64_t>(*v, 0)) + 1;
  // The file as it is: one gone meanwhile is not made again, empty.
  auto opened = sql::Connection::open(file.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened || !opened->execute_batch("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;")) return;
  opened->set_busy_timeout(kBusyMs);
  w.own.emplace(std::move(*opened));
  if (passages_) w.watch = std::make_unique<PassageWatch>(w.own->handle(), PassageIndex::shared(read_place_->uri));
  w.conn = &*w.own;
  (void)w.look();
  auto started = spawn_joinable("store-writer", [writer = writer_] { writer->run(); });
  if (started) {
    w.thread = std::move(*started);
    return;
  }
  // No thread: the store's own connection writes, on the owner's thread.
  w.watch.reset();
  w.own.reset();
  w.conn = &conn_;
}

Store::Writer& Store::writer() {
  if (!writer_) writer_ = std::make_shared<Writer>();
  // A store moved since keeps its connection at another address.
  if (!threaded()) writer_->conn = &conn_;
  return *writer_;
}

void Store::look_outside() {
  (void)writer().look();
  take();
}

uint64_t Store::logs_folded() const {
  if (!writer_) return 0;
  std::lock_guard lock(writer_->mu);
  return writer_->folds;
}

bool Store::threaded() const { return writer_ && writer_->thread.joinable(); }

Store::~Store() {
  if (!threaded()) return;
  // What the writer takes is given a moment; what waits for the file stays
  // unwritten (the close has said so by now).
  if (!waiting_.empty() && !held_ && !waiting_error_)
    (void)retry_all_waiting(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  {
    std::lock_guard lock(writer_->mu);
    writer_->stop = true;
  }
  writer_->cv.notify_one();
  // A pass under way ends at its next statement, rolled back; a commit
  // under way ends as written.
  if (writer_->own) sqlite3_interrupt(writer_->own->handle());
  writer_->thread.join();
  writer_->watch.reset();
  writer_->own.reset();
}

void Store::send(std::vector<WaitingWrite> records) {
  Writer& w = writer();
  {
    std::lock_guard lock(w.mu);
    for (auto& r : records) w.todo.push_back(std::move(r));
    draining_ = !held_ && !w.error;
  }
  if (threaded()) {
    w.cv.notify_one();
  } else if (!held_) {
    w.drain();
    take();
  }
}

StoreResult<void> Store::keep(writes::Record record) {
  note_change(record, false);
  Writer& w = writer();
  // Typing notes saves the meeting at every change: a save holds every
  // field, so it takes the place of the meeting's last waiting save (with
  // only lines between them), wherever that is (with the writer, in a pass
  // under way, or unsent), and the queue stays as long however long the
  // file takes nothing.
  if (const auto* save = std::get_if<writes::MeetingSaved>(&record)) {
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      auto* earlier = std::get_if<writes::MeetingSaved>(&it->record);
      if (earlier && earlier->meeting.id == save->meeting.id) {
        writes::MeetingSaved merged = *save;
        merged.must_exist = earlier->must_exist;
        const uint64_t seq = it->seq;
        *earlier = merged;
        auto unsent = std::find_if(unsent_.begin(), unsent_.end(), [&](const WaitingWrite& u) { return u.seq == seq; });
        if (unsent != unsent_.end()) {
          unsent->record = std::move(merged);
          return {};
        }
        std::lock_guard lock(w.mu);
        auto queued = std::find_if(w.todo.begin(), w.todo.end(), [&](const WaitingWrite& t) { return t.seq == seq; });
        if (queued != w.todo.end()) {
          queued->record = std::move(merged);
        } else {
          // A pass has the older state: it may be in the file under this
          // seq before the outcome comes back, while this one still waits.
          w.replaced[seq] = std::move(merged);
          it->newer_than_pass = true;
        }
        return {};
      }
      if (writes::about(it->record).subject == save->meeting.id && !std::holds_alternative<writes::Line>(it->record))
        break;
    }
  }
  const uint64_t seq = next_seq_++;
  waiting_.push_back({record, seq});
  if (batching_) {
    unsent_.push_back({std::move(record), seq});
    return {};
  }
  at_once_ = seq;
  at_once_error_.reset();
  send({{std::move(record), seq}});
  at_once_.reset();
  if (at_once_error_) return Err(*std::exchange(at_once_error_, std::nullopt));
  return {};
}

void Store::take() {
  if (!writer_) return;
  Writer& w = *writer_;
  std::vector<Writer::Outcome> done;
  std::map<int64_t, int64_t> rows;
  std::optional<StoreError> error;
  {
    std::lock_guard lock(w.mu);
    done.swap(w.done);
    rows.swap(w.new_rows);
    error = w.error;
    outside_now_ = w.outside;
  }
  turn_rows_.insert(rows.begin(), rows.end());
  std::vector<writes::Record> again;  // newer states of records written before them
  for (auto& o : done) {
    {
      std::lock_guard lock(w.mu);
      if (auto r = w.replaced.find(o.seq); r != w.replaced.end()) {
        if (!o.refused) again.push_back(std::move(r->second));
        w.replaced.erase(r);
      }
    }
    auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& x) { return x.seq == o.seq; });
    if (o.refused && o.refused->code == StoreError::kLibraryDamaged) conn_.note_library_damage(*o.refused);
    if (at == waiting_.end()) continue;  // taken out meanwhile
    if (o.refused) {
      if (at_once_ == o.seq)
        at_once_error_ = o.refused;
      else
        tell_refused(*at, *o.refused);
      if (o.instead) {
        at->record = std::move(*o.instead);
        continue;
      }
    } else {
      // In the file now: a read begun before lacks it (a line that never
      // waited only adds to the words, which the next read counts).
      note_change(at->record, o.waited);
      if (!landing_watches_.empty()) keep_for_watches(*at);
      // Stored now: a later save of it is an update, never made again.
      if (const auto* save = std::get_if<writes::MeetingSaved>(&at->record)) stored_meetings_.insert(save->meeting.id);
      if (const auto* l = std::get_if<writes::Line>(&at->record))
        log::get("store")->debug("stored a final line of meeting {}: {} from {} to {} ms", l->meeting.to_string(),
                                 l->line.speaker == Speaker::Me ? "me" : "others", l->line.start_ms, l->line.end_ms);
    }
    waiting_.erase(at);
  }
  for (writes::Record& r : again) (void)keep(std::move(r));
  if (error && error->is_damage()) conn_.note_damage(*error);
  if (error) waiting_error_ = error;
  draining_ = !waiting_.empty() && !error && !held_;
  if (waiting_.empty() && !held_) waiting_error_.reset();
}

bool Store::retry_waiting() {
  take();
  settle_put_back();
  if (held_) return false;
  if (waiting_.empty()) return true;
  if (threaded()) {
    writer_->ask();
  } else {
    writer().drain();
    take();
  }
  return waiting_.empty();
}

bool Store::retry_all_waiting(std::chrono::steady_clock::time_point until) {
  if (retry_waiting()) return true;
  if (!threaded()) return false;
  uint64_t first = 0;
  {
    std::lock_guard lock(writer_->mu);
    first = writer_->passes;
  }
  for (;;) {
    take();
    settle_put_back();
    if (waiting_.empty()) return true;
    if (held_ || std::chrono::steady_clock::now() >= until) return false;
    {
      std::unique_lock lock(writer_->mu);
      // A pass since the ask that ended waiting: nothing more comes now.
      if (writer_->passes > first && writer_->error && !writer_->working) return false;
      writer_->idle.wait_for(lock, 5ms);
    }
  }
}

void Store::hold_writes(bool hold, std::optional<StoreError> why) {
  held_ = hold;
  {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    w.held = hold;
  }
  if (held_ && !waiting_error_)
    waiting_error_ = why ? *why : StoreError::sqlite(SQLITE_LOCKED, "the database in memory is being filled");
  if (!held_) retry_waiting();
}

Store::Batch::Batch(Store& store) : store_(&store) { store_->batching_ = true; }

Store::Batch::~Batch() {
  store_->batching_ = false;
  if (!store_->unsent_.empty()) store_->send(std::exchange(store_->unsent_, {}));
  store_->draining_ = !store_->waiting_.empty() && !store_->held_;
}

void Store::forget_waiting_if(const std::function<bool(const writes::Record&)>& which) {
  std::set<uint64_t> gone;
  for (const WaitingWrite& w : waiting_)
    if (which(w.record)) gone.insert(w.seq);
  if (gone.empty()) return;
  std::erase_if(waiting_, [&](const WaitingWrite& w) { return gone.count(w.seq) > 0; });
  std::erase_if(unsent_, [&](const WaitingWrite& w) { return gone.count(w.seq) > 0; });
  Writer& wr = writer();
  {
    std::lock_guard lock(wr.mu);
    for (const uint64_t seq : gone) wr.replaced.erase(seq);
    std::erase_if(wr.todo, [&](const WaitingWrite& w) { return gone.erase(w.seq) > 0; });
    // The rest are in a pass, or a source in pieces: left out when they
    // come back, or called off.
    wr.forgotten.insert(gone.begin(), gone.end());
    wr.alone = std::min(wr.alone, wr.todo.size());
  }
  if (waiting_.empty() && !held_) waiting_error_.reset();
}

void Store::forget_waiting(const Uuid& subject) {
  forget_waiting_if([&](const writes::Record& r) { return writes::about(r).subject == subject; });
}

void Store::drop_waiting() {
  dropped_ += waiting_.size();
  forget_waiting_if([](const writes::Record&) { return true; });
  if (!held_) waiting_error_.reset();
}

void Store::stop_writer() {
  if (writer_) {
    {
      std::lock_guard lock(writer_->mu);
      writer_->held = true;
      writer_->todo.clear();
    }
    if (threaded() && writer_->own) sqlite3_interrupt(writer_->own->handle());
    std::unique_lock lock(writer_->mu);
    writer_->idle.wait(lock, [&] { return !writer_->working; });
    writer_->piecing.reset();
  }
  held_ = true;
}

void Store::hand_waiting_to(Store& other) {
  // The writer stops taking records; a pass under way ends first.
  stop_writer();
  take();
  std::vector<WaitingWrite> moved;
  for (WaitingWrite& w : waiting_) {
    w.seq = other.next_seq_++;
    w.newer_than_pass = false;  // no pass of the other store has it
    other.waiting_.push_back(w);
    moved.push_back(std::move(w));
  }
  if (!other.waiting_.empty() && !other.waiting_error_) other.waiting_error_ = waiting_error_;
  // The writes still refer to turns by the keys this store handed out.
  other.next_turn_key_ = std::min(other.next_turn_key_, next_turn_key_);
  other.turn_rows_.insert(turn_rows_.begin(), turn_rows_.end());
  {
    Writer& o = other.writer();
    std::lock_guard lock(o.mu);
    o.rows_in.insert(turn_rows_.begin(), turn_rows_.end());
  }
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
  // Files of writes put back go once those writes are in the other's file.
  auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()), from.clear(); };
  append(other.put_back_.files, put_back_.files);
  append(other.put_back_.marks, put_back_.marks);
  append(other.put_back_.lost_files, put_back_.lost_files);
  append(other.put_back_.done_files, put_back_.done_files);
  append(other.put_back_.lost, put_back_.lost);
  append(other.put_back_.unreadable, put_back_.unreadable);
  if (!other.put_back_.written && !put_back_.parts.meetings.empty()) {
    other.put_back_.parts = put_back_.parts;
    other.put_back_.titles = put_back_.titles;
    other.put_back_.why = put_back_.why;
    other.put_back_.why_code = put_back_.why_code;
  }
  other.put_back_.written = other.put_back_.written || put_back_.written;
  waiting_.clear();
  waiting_error_.reset();
  other.send(std::move(moved));
}

void Store::note_change(const writes::Record& r, bool waited) {
  const writes::About about = writes::about(r);
  if (about.lists & writes::kUpkeep) return;  // no change of what is shown
  if (about.lists & writes::kLibrary)
    ++changes_.library;
  else
    ++changes_.beyond_library;
  if (about.lists & writes::kMeetings) ++changes_.meetings;
  if (about.lists & writes::kConversations) ++changes_.conversations;
  // A line written at once only adds to the words, which the next read
  // counts; one that waited was counted from the queue until now.
  if ((about.lists & writes::kCounted) && (waited || !std::holds_alternative<writes::Line>(r))) ++changes_.counted;
}

void Store::tell_refused(const WaitingWrite& w, const StoreError& error) {
  ++dropped_;
  // The count of refused lines is itself no change of the user's, and a
  // write to what is gone is moot; but a save meant as an update of a
  // meeting another program deleted loses what the user typed.
  const auto* save = std::get_if<writes::MeetingSaved>(&w.record);
  if ((error.code == StoreError::kNoRow && !(save && save->must_exist)) ||
      std::holds_alternative<writes::LinesUnsaved>(w.record))
    return;
  if (!lost_) lost_.emplace();
  ++lost_->count;
  lost_->error = error;
  if (const auto subject = writes::about(w.record).subject) lost_->subjects.push_back(*subject);
  if (const auto* line = std::get_if<writes::Line>(&w.record)) lost_->lines.emplace_back(line->meeting, line->line);
  if (save) lost_->saves.push_back(save->meeting.id);
}

// ---- Reads beside the queue ----------------------------------------------------

Store::Snapshot::Snapshot(Store& store) : store_(&store) {
  // Nested in a read already under way, or in a transaction of the owner's.
  // A reader notes what its read shows, for the owner to add the rest.
  if (sqlite3_get_autocommit(store.conn_.handle()) == 0 || (store.waiting_.empty() && !store.reader_)) return;
  if (!store.conn_.execute("BEGIN")) return;
  open_ = true;
  store.take();
  const bool damage_known = store.conn_.damage().has_value();
  if (auto v = store.conn_.query_int("SELECT value FROM counters WHERE name = ?1", std::string(kWritten))) {
    store.shown_upto_ = uint64_t(std::max<int64_t>(*v, 0));
  } else if (store.reader_ && !damage_known && store.conn_.damage()) {
    // The mark is the owner's bookkeeping, whose own writes meet its
    // damage: a reader that cannot read it shows what it read with every
    // waiting write added, and goes on reading the user's rows.
    store.conn_.forget_damage();
    store.shown_upto_ = 0;
  }
}

Store::Snapshot::~Snapshot() {
  if (!open_) return;
  // A reader's end of its read says nothing of the rows it read (after a
  // mark it could not read, SQLite repeats that error here).
  const bool damage_known = store_->conn_.damage().has_value();
  (void)store_->conn_.execute("COMMIT");
  if (store_->reader_ && !damage_known && store_->conn_.damage()) store_->conn_.forget_damage();
  // A reader keeps it for its owner to read; it has no writes of its own.
  if (!store_->reader_) store_->shown_upto_ = 0;
}

bool Store::saved_again(std::deque<WaitingWrite>::const_iterator at) const {
  const auto* save = std::get_if<writes::MeetingSaved>(&at->record);
  if (!save) return false;
  return std::any_of(std::next(at), waiting_.cend(), [&](const WaitingWrite& w) {
    const auto* later = std::get_if<writes::MeetingSaved>(&w.record);
    return later && later->meeting.id == save->meeting.id;
  });
}

size_t Store::waiting_lines() const {
  return size_t(std::count_if(waiting_.begin(), waiting_.end(),
                              [](const WaitingWrite& w) { return std::holds_alternative<writes::Line>(w.record); }));
}

bool Store::waiting_for(const Uuid& subject) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) {
    const writes::About about = writes::about(w.record);
    return !about.deletes && about.subject == subject;
  });
}

bool Store::deleting(const Uuid& subject) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) {
    const writes::About about = writes::about(w.record);
    return about.deletes && about.subject == subject;
  });
}

bool Store::sources_waiting_at(const std::string& location) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) {
    if (const auto* add = std::get_if<writes::SourceAdded>(&w.record)) return add->source.location == location;
    if (const auto* gone = std::get_if<writes::SourcesRemovedAt>(&w.record)) return gone->location == location;
    return false;
  });
}

bool Store::source_waiting(const Uuid& source) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) {
    if (const auto* add = std::get_if<writes::SourceAdded>(&w.record)) return add->source.id == source;
    if (const auto* gone = std::get_if<writes::SourceRemoved>(&w.record)) return gone->id == source;
    return false;
  });
}

}  // namespace brindlemark
