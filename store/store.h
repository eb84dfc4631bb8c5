// The store: the program's one SQLite database of meetings and their
// transcript lines, library sources with their embedded chunks,
// conversations with their turns, and counters, plus the embedding search
// over the chunks.
//
// A Store owns one connection. Opening it brings the schema up to the
// current version step by step (each step in its own transaction); every
// operation prepares its statement, runs it and finalises it before it
// returns. It belongs to one thread: workers hand their results to the
// owner, which stores them.
//
//   auto store = Store::open(data_dir / "brindlemark.sqlite");
//   if (!store) store = Store::open_in_memory();
//   Meeting m = new_meeting("Weekly sync");
//   store->save_meeting(m);
//   store->add_segment(m.id, line);
//   auto hits = store->search(question_vector, 32);   // best first
//   if (!hits) show(hits.error().display());
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/transcript.h"
#include "store/chat.h"
#include "store/error.h"
#include "store/library.h"
#include "store/meeting.h"
#include "store/sqlite.h"

namespace brindlemark {

class PassageWatch;

template <class T>
using StoreResult = Result<T, StoreError>;

// The counts of the stats page.
struct StoreStats {
  int64_t meetings = 0;  // archived ones included
  int64_t sources = 0;
  uint64_t words = 0;          // in every transcript line of every meeting
  int64_t chat_questions = 0;  // questions ever asked; deleting never lowers it

  friend bool operator==(const StoreStats&, const StoreStats&) = default;
};

// What a move to memory copied from a damaged file, and what it could not
// read there. A table that cannot be counted either leaves its losses
// unknown.
struct SalvageCounts {
  int64_t meetings = 0, lines = 0, threads = 0, turns = 0;
  int64_t meetings_lost = 0, lines_lost = 0, threads_lost = 0, turns_lost = 0;
  bool loss_unknown = false;
  // Meetings whose lines could not be read at all, through their index or
  // from the table itself.
  std::vector<Uuid> unread_transcripts;
  // Meetings of which some lines were read and some not: how many not.
  std::vector<std::pair<Uuid, int64_t>> lines_lost_by_meeting;
};

class Store {
 public:
  // The newest schema version this build knows.
  static constexpr uint64_t kSchemaVersion = 5;

  // Opens the database file (creating it when missing), checks it
  // (check_file) and migrates it. A file that fails the check gives its
  // SQLITE_CORRUPT error and is left exactly as it was: nothing is written
  // before the check, not even the log folded back at close.
  //
  // A file whose copy set aside as damaged in an earlier run still has the
  // copy's size and time is refused unopened (Refuse), unless the caller
  // has compared their bytes and found them different (Recheck): it is then
  // checked like any other.
  enum class EarlierDamage : uint8_t { Refuse, Recheck };
  static StoreResult<Store> open(const std::filesystem::path& path, EarlierDamage earlier = EarlierDamage::Refuse);
  // The file opened only to read (the question of damage seen before still
  // open): reads work, writes must be held.
  static StoreResult<Store> open_to_read(const std::filesystem::path& path);
  // The file read as it is, nothing written into it or beside it: for a
  // file that cannot be written (its folder or medium is read-only, the
  // disk is full). Checked as open() checks it.
  static StoreResult<Store> open_unwritable(const std::filesystem::path& path);
  // A private database that vanishes with the Store.
  static StoreResult<Store> open_in_memory();
  // A database in memory that other connections of this process reach by
  // its name (one letters, digits and dashes), so that a job can fill it
  // while the window's thread holds it; it vanishes with its last Store.
  // While one connection writes, the others' statements fail at once with
  // SQLITE_LOCKED (writes then wait, see below).
  static StoreResult<Store> open_shared_memory(const std::string& name);
  // Copies, into this store (an empty one in memory), every row of the
  // user's own work that the file still gives: meetings with their lines,
  // conversations with their turns (each under its own id, so that
  // references to them stay right), and the counters, in one transaction.
  // The file is opened read-only and never written.
  StoreResult<SalvageCounts> salvage_from(const std::filesystem::path& file);
  // The wait for another program's lock while a file is opened and
  // brought up to date, before the window shows anything. Once open the
  // store never waits for a lock: it runs on the window's thread, and a
  // write a lock refuses joins the queue below instead.
  static constexpr int kOpenBusyTimeoutMs = 250;
  // Applies the pragmas and the missing schema steps to a fresh connection.
  static StoreResult<Store> migrate(sql::Connection conn);

  // Where a connection of its own finds this database, so that a job reads
  // what grows with the user's data (every line for the stats, every
  // source) off the window's thread: the file, or the database in memory
  // by its name; none for a private database in memory.
  struct ReadPlace {
    std::string uri;
    bool memory = false;
  };
  const std::optional<ReadPlace>& read_place() const { return read_place_; }
  // A store that only reads, on a connection of its own to the place, for
  // the thread that opens it. It sees what the owner's writes committed;
  // one in memory reads without the table locks that would make the
  // owner's writes wait, so a count may include a write still under way.
  static StoreResult<Store> open_reader(const ReadPlace& place);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // The first error of any operation that said the file is damaged. From
  // then on every operation fails with it at once, and closing the store
  // leaves the file and its log as they are.
  const std::optional<StoreError>& damage() const { return conn_.damage(); }
  // The file opened read-only: reads work, every write fails.
  bool read_only() const { return conn_.read_only(); }

  // ---- The write queue ----
  // Every write of this store passes through one queue, in the order it
  // was asked, so that an order or a retry rule holds for all of them.
  // While the queue is empty a write runs at once; one the file refuses for
  // a reason that can pass (a full disk, another program's lock, an
  // input/output error) or because the file is found damaged waits in
  // memory, and so does every later write while any waits. A write that
  // waits reports success. Nothing is written around the queue: a delete
  // first drops the waiting writes of what it deletes and then joins the
  // queue itself, so nothing deleted comes back; ids a caller keeps are
  // made before the row is written (see append_turn). retry_waiting
  // writes from the head in steps: one transaction per step, which ends
  // once `budget` is spent, so that however long the backlog no caller
  // waits long for it; a write that still fails ends the try and rolls its
  // step back (its writes stay waiting, in order), and one refused for good
  // (a row gone meanwhile) is dropped. A write that finds the file damaged
  // stops the try and stays at the head, for hand_waiting_to to give to the
  // store that takes the damaged one's place. A write asked while others
  // wait joins the queue and tries one step.
  //
  //   store.add_segment(id, line);          // at once, or waiting
  //   if (store.waiting_writes() > 0) show(store.waiting_error()->display());
  //   store.retry_waiting();                // a step per frame while it drains, else on a timer
  static constexpr std::chrono::microseconds kRetryStep{4000};
  bool retry_waiting(std::chrono::microseconds budget = kRetryStep);
  // Steps until nothing waits or a step writes nothing: for the close.
  bool retry_all_waiting();
  // Whether the last step wrote: the file takes the writes again, and the
  // rest follows in later steps.
  bool draining() const { return draining_ && !waiting_.empty(); }
  size_t waiting_writes() const { return waiting_.size(); }
  size_t waiting_lines() const;
  // Whether a waiting write belongs to the meeting or conversation: a row
  // the file does not show yet may still be on its way.
  bool waiting_for(const Uuid& subject) const;
  // Whether its delete waits: the file still shows what is on its way out.
  bool deleting(const Uuid& subject) const;
  // The error the first waiting write last met.
  const std::optional<StoreError>& waiting_error() const { return waiting_error_; }
  // Writes that were refused for good while they waited.
  size_t dropped_writes() const { return dropped_; }
  // Of those, the ones the user loses: refused by the file itself, not
  // moot because what they wrote to was deleted meanwhile. Taken once, with
  // the last refusal's error, so that each loss is told once.
  struct LostWrites {
    size_t count = 0;
    StoreError error;
    // The meetings and conversations they wrote to, so that what says
    // "saved" for them can say otherwise.
    std::vector<Uuid> subjects;
  };
  std::optional<LostWrites> take_lost_writes() { return std::exchange(lost_, std::nullopt); }
  // Moves the waiting writes, in order, to another store (the run's new one
  // in memory), with what it needs to resolve the turns they refer to.
  void hand_waiting_to(Store& other);
  // Full disk, lock, busy, input/output and open errors.
  static bool can_pass(const StoreError& error);
  // While held, every write waits untried (the store is being filled by
  // another connection); letting go tries them.
  void hold_writes(bool hold, std::optional<StoreError> why = std::nullopt);
  // Drops every waiting write; what the user chose to lose at close.
  void drop_waiting();
  // While a Batch lives, writes join the queue untried, and its end writes
  // them in one step: a burst of small writes (a watched folder's removals)
  // costs one commit, not one each. The caller bounds what a batch holds;
  // behind writes that waited already, its end is one step as usual.
  class Batch {
   public:
    explicit Batch(Store& store) : store_(&store), behind_(!store.waiting_.empty()) { store_->batching_ = true; }
    ~Batch() {
      store_->batching_ = false;
      if (store_->held_) return;
      if (behind_)
        store_->retry_waiting();
      else
        store_->retry_waiting(std::chrono::seconds(10));
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Store* store_;
    bool behind_;
  };

  // Rows left out of the lists read last because a value in them cannot be
  // decoded (a date, a time, an id), over every list.
  size_t skipped_rows() const;

  // ---- Meetings and transcript lines ----
  // Every list below shows the state after the writes that wait: what they
  // add, change and delete shows before the file has it.
  // Newest start first, archived ones included.
  StoreResult<std::vector<Meeting>> list_meetings();
  // Inserts, or updates every field of an existing id except its start.
  StoreResult<void> save_meeting(const Meeting& meeting);
  // Removes the meeting and its transcript lines.
  StoreResult<void> delete_meeting(const Uuid& id);
  StoreResult<void> set_audio_path(const Uuid& id, const std::optional<std::string>& path);
  // The kept-audio folders of meetings that never ended: recordings the
  // program was stopped in the middle of.
  StoreResult<std::vector<std::string>> unfinished_audio_paths();
  // Gives every meeting that never ended the end of its last stored line
  // (its start when none was stored) as its end, and marks its transcript as
  // still to be added to the library, in one transaction; the ids of those
  // meetings.
  StoreResult<std::vector<Uuid>> end_unfinished_meetings();
  // Meetings whose transcript is still to be added to the library: kept
  // until cleared, so that a program stopped before the addition was stored
  // adds it at its next start.
  StoreResult<void> mark_library_pending(const Uuid& meeting_id);
  StoreResult<void> clear_library_pending(const Uuid& meeting_id);
  StoreResult<std::vector<Uuid>> library_pending();
  // Ended meetings with at least one transcript line and no summary, oldest
  // first: summaries cut off by a close or a crash.
  StoreResult<std::vector<Uuid>> meetings_without_summary();
  StoreResult<void> add_segment(const Uuid& meeting_id, const TranscriptLine& line);
  // The meeting's lines by start time, all final; those still waiting to be
  // written included.
  StoreResult<std::vector<TranscriptLine>> segments(const Uuid& meeting_id);

  // ---- Library sources and search ----
  // Stores a source and its chunks in one transaction, replacing the
  // sources already at a non-empty location (and keeping the oldest one's id).
  StoreResult<Uuid> add_source(SourceKind kind, const std::string& title, const std::string& location,
                               const std::optional<std::string>& text, const std::vector<EmbeddedChunk>& chunks);
  StoreResult<Uuid> add_source(const PreparedSource& source);
  // Most recently added first.
  StoreResult<std::vector<LibrarySource>> list_sources();
  // Lists as the file gives them (also read on another connection, which
  // knows nothing of this one's queue) brought to the state after the
  // waiting writes.
  void apply_waiting(std::vector<Meeting>& list) const;
  void apply_waiting(std::vector<ChatThread>& list) const;
  void apply_waiting(std::vector<LibrarySource>& list) const;
  // One source by its id; none when the file does not hold it.
  StoreResult<std::optional<LibrarySource>> find_source(const Uuid& id);
  StoreResult<std::optional<std::string>> source_text(const Uuid& id);
  // A source whose addition still waits leaves with that addition.
  StoreResult<void> delete_source(const Uuid& id);
  // The number of sources at the location: the ones deleted or renamed, or
  // while writes wait the ones the file holds now.
  StoreResult<uint64_t> delete_sources_at(const std::string& location);
  StoreResult<uint64_t> rename_sources_at(const std::string& location, const std::string& title);
  // At most k chunks of the query's dimension, by dot product, best first;
  // equal scores keep the order the chunks were read in.
  StoreResult<std::vector<SearchHit>> search(std::span<const float> query, size_t k);
  // Makes the search's copy of the passages in memory (or brings it up to
  // date) ahead of the first search: a read of every vector.
  StoreResult<void> prepare_search();
  // The same, reading and scoring every chunk of the dimension: what the
  // search must equal.
  StoreResult<std::vector<SearchHit>> search_every_row(std::span<const float> query, size_t k);

  // ---- Conversations and turns ----
  StoreResult<ChatThread> create_thread(const std::string& title, const std::optional<Uuid>& meeting_id);
  // Most recently active first; ties by the newer creation.
  StoreResult<std::vector<ChatThread>> list_threads();
  // The user's own title: kept for good.
  StoreResult<void> rename_thread(const Uuid& id, const std::string& title);
  // An automatic title: ignored once the user has named the conversation.
  // True when a conversation took it; while writes wait, when the
  // conversation's stored title is not the user's (or it is not stored yet).
  StoreResult<bool> set_thread_title(const Uuid& id, const std::string& title, TitleKind kind);
  StoreResult<void> set_thread_archived(const Uuid& id, bool archived);
  StoreResult<void> delete_thread(const Uuid& id);
  // Stores the turn and moves the conversation's activity time to it, both
  // or neither; the turn, for set_turn_answer: its row when stored at once,
  // else a key (below zero) that the queue ties to the row once written.
  StoreResult<int64_t> append_turn(const Uuid& thread_id, const ChatTurn& turn);
  // The answer of a turn appended when its question was asked.
  StoreResult<void> set_turn_answer(int64_t turn, const std::string& answer, const std::vector<TurnSource>& sources);
  // In the order they were appended; turns and answers still waiting to be
  // written included.
  StoreResult<std::vector<ChatTurn>> turns(const Uuid& thread_id);

  // ---- Counters and statistics ----
  // (The counters table also holds the library marks above, under names of
  // their own.)
  StoreResult<void> count_chat_question();
  // A missing counter is a StoreError::Sqlite with code kNoRow.
  StoreResult<int64_t> counter(const std::string& name);
  StoreResult<StoreStats> stats();

 private:
  explicit Store(sql::Connection conn) : conn_(std::move(conn)) {}
  using Write = std::function<StoreResult<void>(Store&)>;
  // Save: sets every field of one row (a meeting's save); one that would
  // wait right behind another of the same row takes its place.
  enum class WriteKind : uint8_t { Line, Save, Other, Delete };
  // What a waiting write changes in a list, so that every list shows the
  // state after the queue, not only what the file has: the lists read the
  // file, then apply these in the queue's order (list_meetings,
  // list_threads and list_sources alike). A delete of a meeting or a
  // conversation is its Delete write; a turn moves its conversation's
  // activity time.
  struct SavedMeeting {
    Meeting meeting;
  };
  struct NewThread {
    ChatThread thread;
  };
  struct ThreadTitle {
    std::string title;
    TitleKind kind = TitleKind::First;
    bool over_user = false;  // false: a title the user gave stays
  };
  struct ThreadArchived {
    bool archived = false;
  };
  struct AddedSource {
    LibrarySource source;  // replaces the sources at its location
  };
  struct SourceRemoved {
    Uuid id;
  };
  struct SourcesRemovedAt {
    std::string location;
  };
  struct SourcesRetitledAt {
    std::string location, title;
  };
  using ListEdit = std::variant<std::monostate, SavedMeeting, NewThread, ThreadTitle, ThreadArchived, AddedSource,
                                SourceRemoved, SourcesRemovedAt, SourcesRetitledAt>;
  struct WaitingWrite {
    WriteKind kind = WriteKind::Other;
    std::optional<Uuid> subject;  // the meeting or conversation it writes
    Write write;
    // What a waiting line, turn or answer holds, so that reading the
    // meeting or conversation again shows it before the file does. A turn
    // has its conversation as subject; an answer has none, and both name
    // the turn by turn_key.
    std::optional<TranscriptLine> line;
    std::optional<ChatTurn> turn;
    int64_t turn_key = 0;
    ListEdit edit;
  };
  // keep() of a write whose change the lists show while it waits.
  StoreResult<void> keep_listed(WriteKind kind, std::optional<Uuid> subject, Write write, ListEdit edit,
                                bool* queued = nullptr);
  // Runs the write, or queues it (see above). True in `queued` when it waits.
  StoreResult<void> keep(WriteKind kind, std::optional<Uuid> subject, Write write, bool* queued = nullptr);
  // keep() of one statement: the rows it changed when it ran at once, none
  // when it waits.
  template <class... Values>
  StoreResult<std::optional<int64_t>> keep_changes(WriteKind kind, std::optional<Uuid> subject, ListEdit edit,
                                                   std::string sql, Values... values) {
    // Shared: a write that waits outlives this call.
    auto changed = std::make_shared<int64_t>(0);
    bool queued = false;
    auto kept = keep_listed(
        kind, std::move(subject),
        [sql = std::move(sql), changed, values...](Store& s) -> StoreResult<void> {
          auto n = s.conn_.run(sql, values...);
          if (!n) return Err(std::move(n).error());
          *changed = *n;
          return {};
        },
        std::move(edit), &queued);
    if (!kept) return Err(std::move(kept).error());
    if (queued) return std::optional<int64_t>();
    return std::optional<int64_t>(*changed);
  }
  // The waiting writes of the meeting or conversation leave the queue.
  void forget_waiting(const Uuid& subject);
  // So do the waiting additions of the sources `which` picks.
  void forget_added_sources(const std::function<bool(const LibrarySource&)>& which);
  // The row of a turn: its own id, or the row its key was written to.
  std::optional<int64_t> turn_row(int64_t turn) const;
  StoreResult<void> write_turn(int64_t key, const Uuid& thread_id, const ChatTurn& turn);
  StoreResult<void> write_segment(const Uuid& meeting_id, const TranscriptLine& line);
  StoreResult<void> write_meeting(const Meeting& meeting);
  StoreResult<void> write_source(const Uuid& fresh, SourceKind kind, const std::string& title,
                                 const std::string& location, const std::optional<std::string>& text,
                                 const std::vector<EmbeddedChunk>& chunks);
  StoreResult<void> write_turn_answer(int64_t turn, const std::string& answer, const std::vector<TurnSource>& sources);
  void note_skipped(std::string list, size_t skipped);
  // Keeps the search's copy of the passages (shared by every Store of this
  // process on the place) in step with this connection's writes.
  void watch_passages(const std::string& place);

  // Before the connection: it drops its hooks into the watch as it closes.
  std::shared_ptr<PassageWatch> passages_;
  sql::Connection conn_;
  std::deque<WaitingWrite> waiting_;
  std::optional<StoreError> waiting_error_;
  // Keys handed out for turns appended while writes waited, and the rows
  // those written so far went to.
  int64_t next_turn_key_ = -1;
  std::map<int64_t, int64_t> turn_rows_;
  size_t dropped_ = 0;
  std::optional<LostWrites> lost_;
  bool held_ = false;
  bool draining_ = false;
  bool batching_ = false;
  std::map<std::string, size_t> skipped_;
  std::optional<ReadPlace> read_place_;
};

}  // namespace brindlemark
