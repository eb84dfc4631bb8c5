// The store: the program's one SQLite database of meetings and their
// transcript lines, library sources with their embedded chunks,
// conversations with their turns, and counters, plus the embedding search
// over the chunks.
//
// A Store belongs to one thread (workers hand their results to it) and
// reads on a connection of its own; its writes go to its writer (below).
// Opening brings the schema up to date step by step, each in a transaction.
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
#include <set>
#include <span>
#include <string>
#include <unordered_map>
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
#include "store/writes.h"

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
// read there (unknown where a table cannot be counted).
struct SalvageCounts {
  int64_t meetings = 0, lines = 0, threads = 0, turns = 0, sources = 0, passages = 0;
  int64_t meetings_lost = 0, lines_lost = 0, threads_lost = 0, turns_lost = 0, sources_lost = 0, passages_lost = 0;
  int64_t other_rows = 0, other_lost = 0;  // every other table's
  // Rows lost and made again from what refers to them (meetings from their
  // lines, sources from their passages, conversations from their
  // questions), still counted as lost.
  int64_t meetings_recovered = 0, sources_recovered = 0, threads_recovered = 0;
  bool loss_unknown = false;
  // Meetings whose lines could not be read at all, and those of which some
  // were not (how many).
  std::vector<Uuid> unread_transcripts;
  std::vector<std::pair<Uuid, int64_t>> lines_lost_by_meeting;
};

// "Recovered meeting {date}": the title of a meeting made again from lines
// whose meeting's row was lost, by the local date it is thought to start.
std::string recovered_meeting_title(int64_t started_at);
// "Recovered conversation {date}": the same for questions whose
// conversation's row was lost, by the local date of the first of them.
std::string recovered_conversation_title(int64_t first_asked_at);
inline constexpr std::string_view kRecoveredSourceTitle = "Recovered library item";

class Store {
 public:
  // Opens the database file (creating it when missing) and migrates it; a
  // `-wal` beside it is its log, which SQLite folds in. Damage shows where
  // a statement or the whole-file check (check_due) meets it.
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
  // disk is full).
  static StoreResult<Store> open_unwritable(const std::filesystem::path& path);
  // A private database that vanishes with the Store.
  static StoreResult<Store> open_in_memory();
  // A database in memory that other connections of this process reach by
  // its name (letters, digits, dashes), for a job to fill while the owner
  // holds it; it vanishes with its last Store.
  static StoreResult<Store> open_shared_memory(const std::string& name);
  // Copies into this empty store, in one transaction, every row the file
  // (opened read-only) still gives, each under its own id; lines whose
  // meeting's row was lost keep a meeting made again from them.
  StoreResult<SalvageCounts> salvage_from(const std::filesystem::path& file);
  // The wait for another program's lock while a file is opened and
  // brought up to date, before the window shows anything. Once open, only
  // the writer waits for a lock, on its own thread.
  static constexpr int kOpenBusyTimeoutMs = 250;

  // Where a job's own connection finds this database, to read what grows
  // with the user's data off the window's thread; none for a private one.
  struct ReadPlace {
    std::string uri;
    bool memory = false;
  };
  const std::optional<ReadPlace>& read_place() const { return read_place_; }
  // A store that only reads the place, for the thread that opens it: what
  // the owner's writes committed (in memory, without the table locks that
  // would make them wait, so a count may include one under way).
  static StoreResult<Store> open_reader(const ReadPlace& place);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  // The writer's pass under way is called off (rolled back), unless its
  // commit has begun; what still waits is dropped (see retry_all_waiting).
  ~Store();

  // The first error that said the file is damaged: from then on every
  // operation fails with it, and the close leaves the file and log alone.
  const std::optional<StoreError>& damage() const { return conn_.damage(); }
  // Damage of the library's tables alone: everything else goes on, and a
  // search leaves out the passages that do not read (as many as counted).
  const std::optional<StoreError>& library_damage() const { return conn_.library_damage(); }
  int64_t unreadable_passages() const { return conn_.unreadable_passages(); }
  // The file opened read-only: reads work, every write fails.
  bool read_only() const { return conn_.read_only(); }

  // ---- The write queue ----
  // Every write joins one queue, in the order asked, which one writer
  // executes in passes of one transaction each: on a thread and connection
  // of its own for a file (the caller never waits for the disk, a lock or a
  // commit), on the caller's thread for a database in memory. A record the
  // file refuses for a reason that can pass (full disk, lock, I/O error) or
  // as damaged waits, with everything behind it, and is tried again once a
  // second or when asked. One refused for good (a row gone, a trigger, a
  // check at COMMIT) leaves alone and is told (take_lost_writes); in memory
  // it is the caller's error instead. A delete first takes out the waiting
  // writes of what it deletes, so nothing deleted comes back; ids a caller
  // keeps are made before the row is written (see append_turn). Every read
  // below shows the state after the waiting writes.
  //
  //   store.add_segment(id, line);          // handed to the writer
  //   if (store.waiting_writes() > 0 && store.waiting_error()) show(store.waiting_error()->display());
  //   store.retry_waiting();                // each frame: what the writer did
  //
  // Takes what the writer did, and asks it to try again now; true when
  // nothing waits.
  bool retry_waiting();
  // Waits until nothing waits, a try writes nothing or `until` passes: for
  // the close, once the window is gone.
  bool retry_all_waiting(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() +
                                                                       std::chrono::seconds(30));
  // Whether the writer takes the writes that wait: the rest follows.
  bool draining() const { return draining_ && !waiting_.empty(); }
  size_t waiting_writes() const { return waiting_.size(); }
  size_t waiting_lines() const;
  // What waits, as the user knows it: each meeting's lines and whether its
  // own save waits, the conversations, the library's changes, the rest.
  struct WaitingParts {
    struct OfMeeting {
      Uuid id;
      size_t lines = 0;
      bool saved = false;
    };
    std::vector<OfMeeting> meetings;
    std::vector<Uuid> conversations;
    size_t library = 0;
    size_t other = 0;
  };
  WaitingParts waiting_parts() const;
  // Whether a waiting write belongs to the meeting or conversation: a row
  // the file does not show yet may still be on its way.
  bool waiting_for(const Uuid& subject) const;
  // Whether its delete waits: the file still shows what is on its way out.
  bool deleting(const Uuid& subject) const;
  // Whether the library source's addition (every piece of it) or its
  // removal is still on its way to the file.
  bool source_waiting(const Uuid& source) const;
  // The same for the sources at a location (a file's, taken out when it
  // goes from a watched folder).
  bool sources_waiting_at(const std::string& location) const;
  // The error the first waiting write last met.
  const std::optional<StoreError>& waiting_error() const { return waiting_error_; }
  // Writes that were refused for good while they waited.
  size_t dropped_writes() const { return dropped_; }
  // Of those, the ones the user loses (not moot because what they wrote to
  // is gone), taken once with the last refusal's error: the meetings and
  // conversations they wrote to, the meetings whose own save was refused,
  // and the lines refused.
  struct LostWrites {
    size_t count = 0;
    StoreError error;
    std::vector<Uuid> subjects;
    std::vector<Uuid> saves;
    std::vector<std::pair<Uuid, TranscriptLine>> lines;
  };
  // While a backlog drains, the refusals met in it are told together once
  // it has drained (or stopped).
  std::optional<LostWrites> take_lost_writes() {
    if (draining()) return std::nullopt;
    return std::exchange(lost_, std::nullopt);
  }
  // Moves the waiting writes, in order, to another store (the run's new one
  // in memory), with what it needs to resolve the turns they refer to;
  // this store's writer stops.
  void hand_waiting_to(Store& other);
  // While held, every write waits untried (the store is being filled by
  // another connection); letting go tries them.
  void hold_writes(bool hold, std::optional<StoreError> why = std::nullopt);
  // How often the writer has folded the file's log into the file whole
  // since the open (after a meeting ends, and when it idles): a copy of the
  // file alone then holds every write made before.
  uint64_t logs_folded() const;
  // Drops every waiting write; what the user chose to lose at close.
  void drop_waiting();
  // While a Batch lives, writes join the queue unsent, and its end hands
  // them to the writer together: a burst of small writes (a watched
  // folder's removals) costs one commit, not one each.
  class Batch {
   public:
    explicit Batch(Store& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Store* store_;
  };
  // ---- What an ending leaves unwritten ----
  // The writes still waiting as the program ends (a lock, a full disk, a
  // file that refuses them) are kept in a file of their own beside the
  // database (`database`, the one this run uses or meant to), else in the
  // user's state folder or the temporary folder, and the next open of the
  // database puts them back in order ahead of everything else (see
  // store/unsaved.cpp). The writer stops first; the queue is empty after.
  // Where no place takes them they are dropped, a note of them
  // (`lost_words`) is left where one fits, and the places' reasons are
  // given.
  struct KeptUnsaved {
    std::filesystem::path file;
    size_t writes = 0;
  };
  Result<KeptUnsaved, std::string> keep_unsaved(const std::filesystem::path& database, const std::string& lost_words);
  // What this open put back: once every write of it is in the file (or
  // refused for good, and told as any refusal), what they were and why they
  // had waited; at once, the notes of what earlier endings lost, and the
  // files no write could be read from (left as they are). Given once.
  struct PutBack {
    bool written = false;
    WaitingParts parts;
    std::vector<std::pair<Uuid, std::string>> titles;  // the meetings whose saves were put back
    std::string why;
    int why_code = 0;
    std::vector<std::string> lost;
    std::vector<Uuid> lost_notes;  // meetings whose notes were among what was lost
    std::vector<std::filesystem::path> unreadable;
  };
  std::optional<PutBack> take_put_back();
  // Whether writes put back by this open still wait.
  bool putting_back() const;
  // Library sources cut off while being added (their program stopped
  // between the pieces of a large one): taken out of the file at open,
  // their titles given once, to be said.
  std::vector<std::string> take_cut_off_sources() { return std::exchange(cut_off_sources_, {}); }

  // Rows left out of the lists read last because a value in them cannot be
  // decoded (a date, a time, an id), over every list.
  size_t skipped_rows() const;

  // ---- The whole-file check ----
  // Due (for a job; opening waits for none) after a run that did not end
  // cleanly, or a week after the last one passed.
  bool check_due() const { return check_due_; }
  // The check on a connection of its own: the library's damage when only
  // the library is damaged; else the damage or what stopped the check.
  static StoreResult<std::optional<StoreError>> check_whole(const ReadPlace& place);
  // A check that passed, noted in the file (a copy carries it).
  void note_checked(const std::optional<StoreError>& library_damage);
  // Damage the check found: as damage() says.
  void note_damage(const StoreError& error) { conn_.note_damage(error); }
  // open, then the whole-file check at once: for a job.
  static StoreResult<Store> open_checked(const std::filesystem::path& path,
                                         EarlierDamage earlier = EarlierDamage::Refuse);

  // ---- The file at the path ----
  // Whether the file at the path is still the one opened (another program
  // may replace or delete it): one look at the path's entry.
  enum class PathNow : uint8_t { Same, Replaced, Gone };
  PathNow path_now() const;
  // Copies the file as this store has it open (its log included) beside
  // its path under a dated name ("brindlemark-2026-05-04-093012.sqlite"):
  // the name, or why not. Reads the whole file: for a job.
  Result<std::filesystem::path, std::string> keep_beside();
  // Closes a store whose file no longer has its path, so that nothing of
  // its log is taken for the log of the file that has it now.
  static void close_moved(Store&& moved);

  // After large deletes, the file's free pages go back to the disk in
  // pieces through the queue (files made by this build; an older one keeps
  // its size). Whether it was asked.
  StoreResult<size_t> give_space_back();
  // It, waiting: no change of the user's, nothing a close waits for.
  size_t waiting_upkeep() const;
  void drop_upkeep();

  // ---- Other programs' changes ----
  // Whether another program committed to the file since the last call (the
  // lists are to be read again); meetings it deleted are from then on
  // refused by save_meeting (kNoRow), never made again.
  StoreResult<bool> changed_outside();

  // ---- Meetings and transcript lines ----
  // Newest start first, archived ones included.
  StoreResult<std::vector<Meeting>> list_meetings();
  // Inserts, or updates every field of an existing id (its start too).
  StoreResult<void> save_meeting(const Meeting& meeting);
  // Removes the meeting and its transcript lines.
  StoreResult<void> delete_meeting(const Uuid& id);
  StoreResult<void> set_audio_path(const Uuid& id, const std::optional<std::string>& path);
  // The kept-audio folders of meetings that never ended.
  StoreResult<std::vector<std::string>> unfinished_audio_paths();
  // A recording file whose meeting is to be dated by its length once that
  // is measured; kept until file_measured, across runs.
  StoreResult<void> measure_file_later(const writes::FileToMeasure& file);
  StoreResult<void> file_measured(const Uuid& meeting);
  // The files still to be measured, of meetings the file holds; those
  // waiting to be written included.
  StoreResult<std::vector<writes::FileToMeasure>> files_to_measure();
  // Ends every meeting that never ended where its kept audio (`kept_ms`
  // of its audio folder) or its last stored line ends, whichever is later,
  // else at its start, and marks its transcript as owed to the library,
  // together; their ids.
  StoreResult<std::vector<Uuid>> end_unfinished_meetings(
      const std::function<std::optional<uint64_t>(const std::string&)>& kept_ms = {});
  // Meetings whose transcript is owed to the library, across runs until
  // cleared.
  StoreResult<void> mark_library_pending(const Uuid& meeting_id);
  StoreResult<void> clear_library_pending(const Uuid& meeting_id);
  StoreResult<std::vector<Uuid>> library_pending();
  // A folder whose addition to the library began and has not ended (cut
  // off by a crash or a close), noted for the next start; its end is in
  // the file only once its sources are.
  StoreResult<void> folder_add_begun(const std::string& folder);
  StoreResult<void> folder_add_ended(const std::string& folder);
  StoreResult<std::vector<std::string>> folder_adds_cut_off();
  // A file the user took out of the library (by its location), kept out
  // of a watched folder's catch-ups and rescans until taken back; across
  // runs.
  StoreResult<void> leave_out(const std::string& location);
  StoreResult<void> take_back(const std::string& location);
  StoreResult<std::vector<std::string>> left_out();
  // What the user was told of a file kept under a dated name (keep_beside),
  // noted in the file now at the path until a start has said it again.
  StoreResult<void> note_told(const std::string& text);
  StoreResult<std::vector<std::string>> take_told();
  // Ended meetings with at least one transcript line and no summary (or only
  // the placeholder writer's notice), oldest first: summaries cut off by a
  // close or a crash, or owed since no writing model was installed.
  StoreResult<std::vector<Uuid>> meetings_without_summary();
  StoreResult<void> add_segment(const Uuid& meeting_id, const TranscriptLine& line);
  // The meeting's lines by start time, all final; those still waiting to be
  // written included.
  StoreResult<std::vector<TranscriptLine>> segments(const Uuid& meeting_id);
  // How many of the meeting's lines the file refused, over every run.
  StoreResult<int64_t> unsaved_lines(const Uuid& meeting_id);
  // A stretch of the meeting's kept audio that holds silence where the disk
  // refused the sound; kept with the meeting, over every run.
  StoreResult<void> note_audio_gap(const Uuid& meeting_id, uint64_t from_ms, uint64_t to_ms);
  // Those stretches, in order, overlapping ones (of its two files) as one.
  StoreResult<std::vector<std::pair<uint64_t, uint64_t>>> audio_gaps(const Uuid& meeting_id);

  // ---- Library sources and search ----
  // Stores a source and its chunks in one transaction, replacing the
  // sources already at a non-empty location (and keeping the oldest one's id).
  StoreResult<Uuid> add_source(SourceKind kind, const std::string& title, const std::string& location,
                               const std::optional<std::string>& text, const std::vector<EmbeddedChunk>& chunks);
  StoreResult<Uuid> add_source(const PreparedSource& source);
  // The same, taking the source's text and passages (left empty) instead of
  // copying them.
  StoreResult<Uuid> add_source_taking(PreparedSource& source);
  // Most recently added first.
  StoreResult<std::vector<LibrarySource>> list_sources();
  // Every file source's location with the time it was stored (seconds
  // since 1970), as the file holds them.
  StoreResult<std::unordered_map<std::string, int64_t>> file_sources_stored();
  // What lands in the file while a reader reads is in neither its read
  // nor the queue: while a watch lives, the writes of its subject that land
  // are kept in it, for the read to be completed with.
  struct Landing {
    std::optional<Uuid> subject;  // or else every write to `lists`
    uint8_t lists = writes::kNoList;
    // By the order asked in; of a meeting's saves only the last.
    std::vector<std::pair<uint64_t, writes::Record>> landed;
  };
  std::shared_ptr<Landing> watch_landing(const Uuid& subject);
  std::shared_ptr<Landing> watch_landing_in(uint8_t lists);
  // Lists read on another connection brought to the state after the
  // waiting writes.
  void apply_waiting(std::vector<Meeting>& list, std::optional<uint64_t> shown_upto = std::nullopt,
                     const Landing* landed = nullptr) const;
  void apply_waiting(std::vector<ChatThread>& list, std::optional<uint64_t> shown_upto = std::nullopt) const;
  // A meeting's lines read by a reader, with its lines still on their way
  // (and those that landed since the read, given its watch).
  void apply_waiting(const Uuid& meeting, std::vector<TranscriptLine>& lines,
                     std::optional<uint64_t> shown_upto = std::nullopt, const Landing* landed = nullptr) const;
  // The meetings a reader found in the file: a save of one of them from
  // now on updates it, and is refused should another program delete it.
  void note_meetings_in_file(const std::vector<Meeting>& listed);
  // Rows a reader's lists left out (skipped_rows), taken in as this
  // store's own: by list, those of each list it read replacing the last.
  const std::map<std::string, size_t>& skipped_by_list() const { return skipped_; }
  void note_skipped_by_list(const std::map<std::string, size_t>& skipped);
  // A list or count read by another store on the same file (a reader) is
  // given what waits past the write that reader's read showed last.
  void apply_waiting(std::vector<LibrarySource>& list, std::optional<uint64_t> shown_upto = std::nullopt) const;
  void apply_waiting(StoreStats& stats, std::optional<uint64_t> shown_upto = std::nullopt) const;
  // Of a reader: the last write the file showed to its last read.
  uint64_t last_read_showed() const { return shown_upto_; }
  // The last write asked of this store (a reader's read that showed it
  // found it in the file).
  uint64_t last_asked() const { return next_seq_ - 1; }
  // Whether counts read up to that write miss a waiting change that the
  // queue cannot add to them (a meeting deleted takes away its words).
  bool counts_miss_waiting(uint64_t shown_upto) const;
  // How many changes this store made to each list the window shows and to
  // the stats' other counts, as asked and again as written: a list or
  // count read on another connection that began before the last of them
  // is out of date. A line that never waited only adds to the words (a
  // read lags by it until the next). `beyond_library` counts every change
  // but the library's (other programs' included): while it stays, the
  // stats besides the library's count stay as they were.
  struct Changes {
    uint64_t meetings = 0, conversations = 0, library = 0, counted = 0, beyond_library = 0;
    friend bool operator==(const Changes&, const Changes&) = default;
  };
  const Changes& changes() const { return changes_; }
  // One source by its id, and its text, as the library lists it: with the
  // waiting additions and removals; none when it holds no such source.
  StoreResult<std::optional<LibrarySource>> find_source(const Uuid& id);
  StoreResult<std::optional<std::string>> source_text(const Uuid& id);
  // A source whose addition still waits leaves with that addition.
  StoreResult<void> delete_source(const Uuid& id);
  // The number of sources the library lists at the location (the file's
  // and those on their way to it): the ones deleted or renamed.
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
  // True when a conversation took it: one there (in the file or on its
  // way) whose title is not the user's, a rename on its way included.
  StoreResult<bool> set_thread_title(const Uuid& id, const std::string& title, TitleKind kind);
  StoreResult<void> set_thread_archived(const Uuid& id, bool archived);
  StoreResult<void> delete_thread(const Uuid& id);
  // Stores the turn and moves the conversation's activity time to it, both
  // or neither. For set_turn_answer: its row when stored at once, else a
  // key (below zero) tied to the row once written.
  StoreResult<int64_t> append_turn(const Uuid& thread_id, const ChatTurn& turn);
  // The answer of a turn appended when its question was asked.
  StoreResult<void> set_turn_answer(int64_t turn, const std::string& answer, const std::vector<TurnSource>& sources);
  // In the order they were appended; turns and answers still waiting to be
  // written included.
  StoreResult<std::vector<ChatTurn>> turns(const Uuid& thread_id);

  // ---- Counters (which also hold the marks above) and statistics ----
  StoreResult<void> count_chat_question();
  // A missing counter is a StoreError::Sqlite with code kNoRow.
  StoreResult<int64_t> counter(const std::string& name);
  StoreResult<StoreStats> stats();

 private:
  explicit Store(sql::Connection conn) : conn_(std::move(conn)) {}
  // Applies the pragmas and the missing schema steps to a fresh connection,
  // one read from the place.
  static StoreResult<Store> opened(sql::Res<sql::Connection> opening, std::optional<ReadPlace> place);
  struct WaitingWrite {
    writes::Record record;
    uint64_t seq = 0;       // the order it was asked in; see Snapshot
    bool waited = false;    // a try met a refusal that can pass
    bool put_back = false;  // kept by an earlier ending (put_back_unsaved)
    // A save merged into it after a pass took it: the file may show the
    // pass's older state under its seq, so a read past it still needs it.
    bool newer_than_pass = false;
  };
  // What waits among `records`, as the user knows it.
  static WaitingParts parts_of(const std::vector<const writes::Record*>& records);
  // Puts back what earlier endings kept for the database: right after the
  // writer starts, ahead of every other write.
  void put_back_unsaved(const std::filesystem::path& database);
  struct PuttingBack {
    std::vector<std::filesystem::path> files, lost_files, done_files, unreadable;
    std::vector<std::string> marks, lost;
    std::vector<Uuid> lost_notes;
    WaitingParts parts;
    std::vector<std::pair<Uuid, std::string>> titles;
    std::string why;
    int why_code = 0;
    bool written = false;
  } put_back_;
  // Once nothing put back waits: its files go, and it is told.
  void settle_put_back();
  void drop_put_back_files();
  // The writer takes no more records; a pass under way ends first.
  void stop_writer();
  // Hands the record to the writer (or holds it for a Batch's end); a
  // refusal of a write made at once is the caller's error, never a loss
  // told later.
  StoreResult<void> keep(writes::Record record);
  struct Writer;
  std::shared_ptr<Writer> writer_;
  // A writer on a thread and a connection of its own, for the file.
  void start_writer(const std::filesystem::path& file);
  // The writer, one on the owner's thread where none was started.
  Writer& writer();
  bool threaded() const;
  // The writer's look at other programs' commits, on the owner's thread.
  void look_outside();
  void send(std::vector<WaitingWrite> records);
  // Takes what the writer did: written records leave the queue, refused
  // ones are told (or, made at once, given to their caller).
  void take();
  std::vector<WaitingWrite> unsent_;  // a Batch's
  std::optional<uint64_t> at_once_;
  std::optional<StoreError> at_once_error_;
  // A read that the waiting writes complete: in one transaction with the
  // file's note of the last record written, so that no record shows twice.
  class Snapshot {
   public:
    explicit Snapshot(Store& store);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

   private:
    Store* store_;
    bool open_ = false;
  };
  uint64_t shown_upto_ = 0;
  std::vector<std::weak_ptr<Landing>> landing_watches_;
  std::shared_ptr<Landing> watch(Landing what);
  void keep_for_watches(const WaitingWrite& landed);
  bool reader_ = false;  // of open_reader: its reads note what they show
  StoreResult<uint64_t> sources_at(const std::string& location);
  // The file, for its writer and for keep_beside; none in memory.
  std::optional<std::filesystem::path> file_;
  std::vector<std::string> cut_off_sources_;
  void take_out_cut_off_sources();
  void tell_refused(const WaitingWrite& w, const StoreError& error);
  // The one place the waiting records are read back into a view.
  template <class View>
  void apply_to(View& view, std::optional<uint64_t> shown_upto = std::nullopt) const {
    const uint64_t upto = shown_upto.value_or(shown_upto_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if (it->seq > upto || (it->newer_than_pass && !saved_again(it)))
        std::visit([&](const auto& r) { writes::apply(r, view); }, it->record);
  }
  // Whether a later save of the meeting `at` saves waits: that one is newer.
  bool saved_again(std::deque<WaitingWrite>::const_iterator at) const;
  // The waiting writes `which` picks leave the queue.
  void forget_waiting_if(const std::function<bool(const writes::Record&)>& which);
  // The waiting writes of the meeting or conversation.
  void forget_waiting(const Uuid& subject);
  // The waiting additions of the sources `which` picks.
  void forget_added_sources(const std::function<bool(const LibrarySource&)>& which);
  StoreResult<Uuid> add_source(SourceKind kind, const std::string& title, const std::string& location,
                               std::shared_ptr<const writes::SourceAdded::Body> body,
                               const std::string& read_note = {});
  void note_skipped(std::string list, size_t skipped);
  // The meetings the file is known to hold (read or written by this store),
  // and of those the ones another program deleted.
  void note_stored_meetings(const std::vector<Meeting>& listed);
  // Keeps the search's copy of the passages (shared by every Store of this
  // process on the place) in step with this connection's writes.
  void watch_passages(const std::string& place);

  // Before the connection: it drops its hooks into the watch as it closes.
  std::shared_ptr<PassageWatch> passages_;
  sql::Connection conn_;
  std::deque<WaitingWrite> waiting_;  // handed over, not yet known written
  std::optional<StoreError> waiting_error_;
  // Keys handed out for turns, and the rows the written ones went to.
  int64_t next_turn_key_ = -1;
  std::map<int64_t, int64_t> turn_rows_;
  uint64_t next_seq_ = 1;
  Changes changes_;
  void note_change(const writes::Record& record, bool waited);
  size_t dropped_ = 0;
  std::optional<LostWrites> lost_;
  bool held_ = false;
  bool draining_ = false;
  bool batching_ = false;
  std::map<std::string, size_t> skipped_;
  std::optional<ReadPlace> read_place_;
  std::set<Uuid> stored_meetings_, deleted_outside_;
  uint64_t outside_now_ = 0, outside_seen_ = 0;  // other programs' commits the writer saw
  // The file opened and its log, as their entries name them, and the note
  // of this run beside them (begin_run).
  struct FileId {
    uint64_t dev = 0, ino = 0;
    static std::optional<FileId> of(const std::filesystem::path& file);
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  static PathNow path_now(const std::optional<std::filesystem::path>& file, const std::optional<FileId>& opened);
  std::optional<FileId> file_id_, log_id_;
  struct RunNote;
  std::shared_ptr<RunNote> run_note_;
  bool check_due_ = false;
  void begin_run(const std::filesystem::path& file, bool made);

  // The rows of the query (the values bound to ?1, ?2, ...) that read
  // makes into a T; the rest are left out and counted under the list's
  // name (skipped_rows). A failing step fails the whole list.
  template <class T, class Read, class... Values>
  StoreResult<std::vector<T>> readable_rows(std::string name, std::string_view sql, Read&& read,
                                            const Values&... values) {
    auto st = conn_.prepare(sql);
    if (!st) return Err(std::move(st).error());
    if (auto b = st->bind_all(values...); !b) return Err(std::move(b).error());
    size_t skipped = 0;
    auto list = st->collect_readable<T>(std::forward<Read>(read), skipped);
    if (list) note_skipped(std::move(name), skipped);
    return list;
  }
};

}  // namespace brindlemark
