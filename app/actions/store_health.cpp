// The store's health: a file that could not be opened, is damaged, was
// changed by another program or whose disk is full, and the writes that
// wait for it meanwhile.
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/app.h"
#include "app/names.h"
#include "app/user_text.h"
#include "app/views/top_bar.h"
#include "base/log.h"
#include "base/platform/folders.h"
#include "store/damage.h"

#include <fmt/format.h>

namespace brindlemark {

// How every notice of the file at the path swapped by another program
// begins.
constexpr std::string_view kSwappedFileNotice = "Another program ";

namespace fs = std::filesystem;

namespace {

// The notice of a database file that could not be opened at all.
std::string not_opened_text(const fs::path& file, const StoreError& error) {
  return "The database " + path_shown(file) + " couldn't be opened (" + error.display() +
         "), so nothing will be saved this run.";
}

constexpr std::string_view kWaitOverText = "Everything that waited is saved now.";

std::string disk_full_text(const fs::path& file) {
  return "The disk that holds the database " + path_shown(file) +
         " is full. What it holds is shown, and your changes wait here: they are saved once there is space on the "
         "disk again. Closing before then loses them.";
}

// Free space on the file's disk, in bytes; none when it cannot be read.
std::optional<uint64_t> free_space(const fs::path& file) {
  std::error_code ec;
  const auto info = fs::space(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  if (ec) return std::nullopt;
  return uint64_t(info.available);
}

// Whether the file could not be opened for writing because its disk is
// full. The shared-memory file SQLite makes beside the file is the first
// thing a full disk refuses (SQLITE_IOERR_SHMSIZE, when the file itself
// is only read).
bool disk_full(const StoreError& error, const fs::path& file) {
  if (error.kind != StoreError::Kind::Sqlite || error.is_damage()) return false;
  if ((error.code & 0xff) == SQLITE_FULL || error.code == SQLITE_IOERR_SHMSIZE) return true;
  if ((error.code & 0xff) != SQLITE_IOERR) return false;
  const auto free = free_space(file);
  return free && *free < App::kReopenSpace;
}

[[noreturn]] void stop_on_database(const StoreError& error) {
  std::fprintf(stderr, "open database: %s\n", error.display().c_str());
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

// A damaged file is never written to again; a copy of it is set aside so
// that a recovery tool has it under a name that says what it is.
std::string damaged_words(const fs::path& file, const StoreError& error, bool later) {
  return "The database " + path_shown(file) + (later ? " turned out to be damaged (" : " is damaged (") +
         error.display() + "), so nothing" + (later ? " more" : "") + " will be saved this run. It is left as it was";
}

std::string copy_words(const fs::path& file, const Result<fs::path, std::string>& copy) {
  if (!copy) return "; a copy of it couldn't be made (" + copy.error() + ").";
  log::get("app")->error("the damaged database {} is copied to {}", file.string(), copy->string());
  return ", with a copy in " + copy->string() + ".";
}

// For tests of the whole program only: a salvage held back this long, so
// that what the window says while it runs can be seen.
std::chrono::milliseconds test_salvage_delay() {
  const char* delay = std::getenv("BRINDLEMARK_TEST_SALVAGE_DELAY_MS");
  return std::chrono::milliseconds(delay && *delay ? std::strtoul(delay, nullptr, 10) : 0);
}

// What of the file a salvage copied into the store, or why nothing.
Result<SalvageCounts, std::string> salvage_into(StoreResult<Store>& into, const fs::path& file) {
  if (!into) return Err(into.error().display());
  // The copy writes on the store's own connection, in one transaction: the
  // note a new file's writer is still writing would refuse it as busy.
  (void)into->retry_all_waiting();
  auto counts = into->salvage_from(file);
  if (!counts) return Err(counts.error().display());
  return *counts;
}

// What of the file could not be copied, kind by kind.
std::string salvage_words(const SalvageCounts& c) {
  auto count = [](int64_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::vector<std::string> parts;
  if (c.meetings_lost > 0) parts.push_back(count(c.meetings_lost, "meeting", "meetings"));
  if (c.lines_lost > 0) parts.push_back(count(c.lines_lost, "transcript line", "transcript lines"));
  if (c.threads_lost > 0) parts.push_back(count(c.threads_lost, "conversation", "conversations"));
  if (c.turns_lost > 0) parts.push_back(count(c.turns_lost, "question", "questions"));
  if (c.sources_lost > 0) parts.push_back(count(c.sources_lost, "library item", "library items"));
  if (c.passages_lost > 0) parts.push_back(count(c.passages_lost, "library passage", "library passages"));
  if (c.other_lost > 0) parts.push_back(count(c.other_lost, "stored count or mark", "stored counts and marks"));
  std::string out;
  if (!parts.empty()) {
    out = " ";
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    out += " in it couldn't be read.";
  }
  if (c.meetings_recovered > 0)
    out += c.meetings_recovered == 1
               ? std::string(
                     " 1 meeting whose own row was lost is kept from its transcript lines as "
                     "\"Recovered meeting\" with a date.")
               : fmt::format(
                     " {} meetings whose own rows were lost are kept from their transcript lines as "
                     "\"Recovered meeting\" with a date.",
                     c.meetings_recovered);
  if (c.threads_recovered > 0)
    out += c.threads_recovered == 1 ? std::string(
                                          " 1 conversation whose own row was lost is kept from its questions as "
                                          "\"Recovered conversation\" with a date.")
                                    : fmt::format(
                                          " {} conversations whose own rows were lost are kept from their questions as "
                                          "\"Recovered conversation\" with a date.",
                                          c.threads_recovered);
  if (c.sources_recovered > 0)
    out += fmt::format(" {} library item{} whose own row{} lost {} kept from {} passages as \"{}\".",
                       c.sources_recovered, c.sources_recovered == 1 ? "" : "s",
                       c.sources_recovered == 1 ? " was" : "s were", c.sources_recovered == 1 ? "is" : "are",
                       c.sources_recovered == 1 ? "its" : "their", kRecoveredSourceTitle);
  if (c.loss_unknown)
    out += " Some of what it holds couldn't be read at all.";
  else if (!parts.empty())
    out += " Everything else it holds is shown.";
  return out;
}

}  // namespace

// The database file of this user, opened as its state allows: as usual,
// read-only while compared with an earlier damaged copy or while its
// disk is full, in memory when damaged or not opened at all.
void App::open_store() {
  if (demo) {
    auto mem = Store::open_in_memory();
    if (!mem) stop_on_database(mem.error());
    store.emplace(std::move(*mem));
  } else {
    auto folders = platform::user_folders();
    fs::path file = folders ? folders->data / "brindlemark.sqlite" : fs::path("brindlemark.sqlite");
    std::error_code ignored;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ignored);
    database_file = file;
    // A copy set aside in an earlier run that still has the file's size and
    // time: the bytes decide, on a job (a backup put back with its times
    // kept is not the damaged file). Until then the file is only read and
    // writes wait.
    StoreResult<Store> opened = Err(StoreError::sqlite(SQLITE_CANTOPEN, "not opened"));
    if (auto copy = damaged_before(file)) {
      opened = Store::open_to_read(file);
      if (opened) {
        opened->hold_writes(
            true, StoreError::sqlite(SQLITE_READONLY, "the database is being compared with its damaged copy"));
        damage.earlier_copy = *copy;
      } else {
        log::get("app")->warn("could not open {} to compare it with its damaged copy: {}", file.string(),
                              opened.error().display());
      }
    }
    if (!damage.earlier_copy) opened = Store::open(file);
    if (opened) {
      store.emplace(std::move(*opened));
      if (store->read_only() && !damage.earlier_copy) {
        // What this run changes waits, as on a full disk: the close keeps it
        // aside (the recovery file) and a later start that may write the
        // file saves it. Refused at once, it was lost at the close.
        store->hold_writes(true, StoreError::sqlite(SQLITE_READONLY, "the database can only be read"));
        store_notice = StoreNotice{StoreNotice::Kind::ReadOnly,
                                   "The database " + path_shown(file) +
                                       " can only be read. What you change is kept aside when Brindlemark closes "
                                       "and saved once the file can be written."};
      }
    } else if (opened.error().is_damage()) {
      move_to_memory(opened.error(), false);
    } else {
      const StoreError error = opened.error();
      StoreResult<Store> unwritable = Err(error);
      if (disk_full(error, file)) unwritable = Store::open_unwritable(file);
      if (unwritable) {
        // Everything the file holds is shown; what this run changes waits
        // for the space to be there again, when the file is opened for
        // writing without a restart.
        log::get("app")->warn("the database {} is opened read-only while the disk is full: {}", file.string(),
                              error.display());
        store.emplace(std::move(*unwritable));
        store->hold_writes(true, StoreError::sqlite(SQLITE_FULL, "database or disk is full"));
        store_notice = StoreNotice{StoreNotice::Kind::DiskFull, disk_full_text(file)};
      } else {
        // Working in memory keeps the program usable, but the user must
        // know that this run's meetings will not be kept.
        log::get("app")->error("could not open the database {}: {}", file.string(), error.display());
        auto mem = Store::open_in_memory();
        if (!mem) stop_on_database(mem.error());
        store.emplace(std::move(*mem));
        store_notice = StoreNotice{StoreNotice::Kind::InMemory, not_opened_text(file, error)};
      }
    }
    if (store_notice) status = Status{store_notice->text, StatusKind::Warning};
  }
}

void App::start_whole_check() {
  if (whole_check_running || !store || demo || !store->check_due() || !store->read_place() ||
      store->read_place()->memory)
    return;
  whole_check_running = true;
  ++jobs_in_flight;
  spawn_job([r = reporter(), place = *store->read_place()] {
    JobMsg::FileChecked msg{Err(StoreError::sqlite(SQLITE_INTERRUPT, "the check stopped unexpectedly")), place.uri};
    // It reads every page of the file: below every other reader of the
    // disk too, for as long as it runs.
    constexpr int kWhoThread = 1, kIdleClass = 3 << 13;
    const long before = ::syscall(SYS_ioprio_get, kWhoThread, 0);
    (void)::syscall(SYS_ioprio_set, kWhoThread, 0, kIdleClass);
    try {
      msg.outcome = Store::check_whole(place);
    } catch (const std::exception& e) {
      msg.outcome = Err(StoreError::sqlite(SQLITE_INTERRUPT, e.what()));
    }
    if (before >= 0) (void)::syscall(SYS_ioprio_set, kWhoThread, 0, before);
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::FileChecked msg) {
  job_answered();
  whole_check_running = false;
  // A store that took the checked one's place has a check of its own.
  if (!store || !store->read_place() || store->read_place()->uri != msg.uri) return;
  if (!msg.outcome) {
    if (msg.outcome.error().is_damage()) {
      // The file and its log stay as they are from now on.
      store->note_damage(msg.outcome.error());
      move_to_memory(msg.outcome.error(), true);
      return;
    }
    // Due again at the next start.
    log::get("app")->warn("the check of the database {} stopped: {}", database_file.string(),
                          msg.outcome.error().display());
    return;
  }
  log::get("app")->info("the database {} passed its check", database_file.string());
  store->note_checked(*msg.outcome);
  if (*msg.outcome && !store_notice)
    set_status("Some of your library couldn't be read (" + (*msg.outcome)->display() +
                   "); everything else is saved as usual. Refresh now on the Library page rebuilds the library.",
               StatusKind::Warning);
}

namespace {

// Gives the file now at the path what it lacks of the meeting being
// recorded: its row, and the lines this run stored before the swap (a
// file put there may hold some of them already, as a copy of this one).
// Whether every line is in the file or on its way to it.
bool carry_recorded_lines(Store& fresh, const Meeting& meeting, const std::vector<TranscriptLine>& lines) {
  auto there = fresh.segments(meeting.id);
  if (!there) return false;
  auto key = [](const TranscriptLine& l) { return std::make_tuple(l.start_ms, l.end_ms, l.speaker, l.text); };
  std::set<std::tuple<uint64_t, uint64_t, Speaker, std::string>> held;
  for (const TranscriptLine& l : *there) held.insert(key(l));
  if (auto listed = fresh.list_meetings();
      listed && std::none_of(listed->begin(), listed->end(), [&](const Meeting& m) { return m.id == meeting.id; }))
    (void)fresh.save_meeting(meeting);
  size_t carried = 0, refused = 0;
  for (const TranscriptLine& l : lines)
    if (!held.count(key(l))) ++(fresh.add_segment(meeting.id, l) ? carried : refused);
  log::get("app")->info("{} lines of the meeting being recorded go into the file now at the path", carried);
  return refused == 0;
}

}  // namespace

bool App::follow_moved_file() {
  if (file_moving) return true;
  if (!store || demo || store_notice) return false;
  const Store::PathNow now_at = store->path_now();
  if (now_at == Store::PathNow::Same) return false;
  file_moving = true;
  const bool gone = now_at == Store::PathNow::Gone;
  log::get("app")->warn("another program {} the database {}", gone ? "deleted" : "replaced", database_file.string());
  // What is asked meanwhile waits in memory for the file now at the path.
  auto interim = Store::open_in_memory();
  if (!interim) stop_on_database(interim.error());
  interim->hold_writes(true, StoreError::sqlite(SQLITE_CANTOPEN, "the database file is being kept under a new name"));
  auto moved = std::make_shared<Store>(std::move(*store));
  store.reset();
  moved->hand_waiting_to(*interim);
  store.emplace(std::move(*interim));
  set_status(std::string(kSwappedFileNotice) + (gone ? "deleted" : "replaced") +
                 " your database file. What this run saved is being kept…",
             StatusKind::Warning);
  // The meeting being recorded is whole in the file now used: the lines
  // this run stored before the swap go into it too, ahead of what waited.
  std::optional<Meeting> recorded;
  if (recording)
    if (const Meeting* m = find_meeting(recording->meeting_id)) recorded = *m;
  ++jobs_in_flight;
  spawn_job([r = reporter(), moved, gone, file = database_file, recorded = std::move(recorded)]() mutable {
    JobMsg::FileKept msg{Err(std::string("the copy stopped unexpectedly")), gone, nullptr};
    try {
      msg.kept = moved->keep_beside();
      std::optional<std::vector<TranscriptLine>> before;
      if (recorded)
        if (auto lines = moved->segments(recorded->id)) before = std::move(*lines);
      Store::close_moved(std::move(*moved));
      moved.reset();
      msg.opened = std::make_shared<StoreResult<Store>>(Store::open(file));
      if (StoreResult<Store>& fresh = *msg.opened; before && !before->empty() &&
                                                   !(fresh && carry_recorded_lines(*fresh, *recorded, *before))) {
        msg.start_left = recorded->id;
        for (const TranscriptLine& l : *before) msg.start_left_to_ms = std::max(msg.start_left_to_ms, l.end_ms);
      }
    } catch (const std::exception& e) {
      msg.opened = std::make_shared<StoreResult<Store>>(Err(StoreError::sqlite(SQLITE_CANTOPEN, e.what())));
    }
    r.report(JobMsg{std::move(msg)});
  });
  return true;
}

void App::apply(JobMsg::FileKept msg) {
  job_answered();
  file_moving = false;
  std::string text = std::string(kSwappedFileNotice) + (msg.gone ? "deleted" : "replaced") + " your database file. ";
  if (msg.kept) {
    text += fmt::format("What this run saved is kept in {} (the newest {} such copies are kept, older ones removed).",
                        path_shown(*msg.kept), kKeptCopies);
    log::get("app")->warn("this run's database is kept as {}", msg.kept->string());
  } else {
    text += "What this run saved couldn't be kept (" + msg.kept.error() + ").";
    log::get("app")->error("this run's database couldn't be kept: {}", msg.kept.error());
  }
  if (msg.start_left) note_start_left(*msg.start_left, msg.start_left_to_ms, msg.kept);
  StoreResult<Store>& fresh = *msg.opened;
  if (!fresh) {
    log::get("app")->error("could not open the database {}: {}", database_file.string(), fresh.error().display());
    if (fresh.error().is_damage()) {
      move_to_memory(fresh.error(), true);
    } else {
      // Never in memory while the path may hold a usable file: what is
      // asked waits, unwritten, and the file is tried again.
      reopen_moved = true;
      last_reopen_try = now();
      store_notice = StoreNotice{StoreNotice::Kind::InMemory,
                                 text + " " + not_opened_text(database_file, fresh.error()) +
                                     " It is tried again every few seconds; what you change meanwhile waits for it."};
    }
    set_status(store_notice ? store_notice->text : text, StatusKind::Warning);
    return;
  }
  text +=
      msg.gone ? " A new database file is started in its place." : " From now on, the file now in its place is used.";
  // The lists are the new file's. The meeting being recorded goes on in
  // it, stored ahead of the lines that waited for it.
  std::optional<Meeting> recorded;
  if (recording)
    if (const Meeting* m = find_meeting(recording->meeting_id)) recorded = *m;
  if (auto there = fresh->list_meetings();
      there && recorded &&
      std::none_of(there->begin(), there->end(), [&](const Meeting& m) { return m.id == recorded->id; }))
    (void)fresh->save_meeting(*recorded);
  replace_store(std::move(*fresh));
  store->retry_waiting();
  // With what waited for it: a change typed meanwhile is the new file's.
  auto list = store->list_meetings();
  // What waited goes into the new file now or in a moment: the word that
  // the wait is over would hide this one, which says more.
  writes_were_waiting = false;
  // Said again at the next start, should this run end before it is read.
  if (msg.kept)
    (void)store->note_told(std::string("In an earlier run, another program ") + (msg.gone ? "deleted" : "replaced") +
                           " your database file. What that run saved is kept in " + path_shown(*msg.kept) + ".");
  if (list) meetings = std::move(*list);
  if (!selected_meeting || !find_meeting(*selected_meeting)) select_first_unarchived();
  if (!recording) reload_segments();
  reload_threads();
  request_counts();
  set_status(text, StatusKind::Warning);
}

void App::note_start_left(const Uuid& meeting, uint64_t to_ms,
                          const Result<std::filesystem::path, std::string>& kept) {
  Meeting* m = find_meeting(meeting);
  if (!m) return;
  const std::string start = "The start of this recording (to " + views::clock_text((to_ms + 999) / 1000) + ") ";
  const std::string said =
      kept ? start + "is kept only in " + path_shown(*kept) + ": the database file now in use couldn't take it."
           : start + "is lost: the database file now in use couldn't take it, and no copy could be kept (" +
                 kept.error() + ").";
  log::get("app")->warn("the start of meeting {} is not in the file now at the path", meeting.to_string());
  // Said before every other note of the recording, which it goes on
  // writing while it lasts; stored with the meeting.
  if (recording && recording->meeting_id == meeting) recording->start_kept = said;
  m->outcome = said + (m->outcome && !m->outcome->empty() ? " " + *m->outcome : std::string());
  save_meeting(meeting);
}

void App::after_waiting_writes() {
  after_writes_due = false;
  if (std::exchange(counts_reads.after_writes, false)) request_counts();
  // The ends a start's recovery gave the cut-off meetings are stored now.
  if (!recovery_waiting.empty()) {
    recovery_waiting.clear();
    request_lists(true, false);
  }
  // What the models' arrival skipped while the file lacked the writes it
  // reads: transcripts owed to the library, summaries cut off.
  if (models_loading || model_load == 0) return;
  add_pending_transcripts();
  if (models.real_writer) resume_cut_off_summaries();
}

void App::note_kept(const std::string& what, bool plural) {
  set_status(what + (plural ? " are" : " is") + " kept here and will be saved when the database can be written.",
             StatusKind::Info);
}

bool App::library_word_waits() const {
  if (!library_word || !store) return false;
  if (const auto* id = std::get_if<Uuid>(&library_word->source)) return store->source_waiting(*id);
  return store->sources_waiting_at(std::get<std::string>(library_word->source));
}

void App::say_once_in_library(Status said, std::variant<Uuid, std::string> source, std::string saving,
                              std::string what, bool plural) {
  library_word = LibraryWord{std::move(said), std::move(source), std::move(saving), std::move(what), plural};
  if (!library_word_waits()) {
    set_status(std::move(library_word->said.text), library_word->said.kind);
    library_word.reset();
    return;
  }
  if (writes_held_back())
    note_kept(library_word->what, library_word->plural);
  else
    set_status(library_word->saving, StatusKind::Info);
}

void App::check_store() {
  if (!store || !store->damage() || (store_notice && store_notice->kind == StoreNotice::Kind::Damaged)) return;
  const StoreError error = *store->damage();  // the store holding it goes
  move_to_memory(error, true);
}

void App::move_to_memory(const StoreError& error, bool later) {
  log::get("app")->error("the database {} is damaged: {}", database_file.string(), error.display());
  // A database in memory that a job fills with what the file still holds
  // (reading a large file takes seconds); until it is done, writes wait
  // and the lists are read again once it is.
  static std::atomic<uint64_t> moves{0};
  const std::string name = fmt::format("brindlemark-moved-{}-{}", ::getpid(), ++moves);
  auto mem = Store::open_shared_memory(name);
  const bool shared = mem.ok();
  if (!mem) mem = Store::open_in_memory();
  if (!mem) stop_on_database(mem.error());
  mem->hold_writes(shared);
  replace_store(std::move(*mem));
  damage.found = damaged_words(database_file, error, later);
  damage.salvage = shared ? " What it still holds is being read." : "";
  damage.copy = "; a copy of it is being made.";
  store_notice = StoreNotice{StoreNotice::Kind::Damaged, damage.notice()};
  damage.later = later;
  if (later) {
    // What this run changed after the file last took it waits for the
    // meetings as the file gives them, and goes on top of them.
    for (auto m = meetings.rbegin(); m != meetings.rend(); ++m) (void)store->save_meeting(*m);
    set_status(store_notice->text, StatusKind::Warning);
  } else {
    status = Status{store_notice->text, StatusKind::Warning};
  }
  if (!shared) return;
  damage.reading = true;
  damage.memory_name = name;
  // At start the job channel is not there yet: App::make starts it then.
  if (later) start_damaged_read();
}

void App::start_damaged_read() {
  if (damage.memory_name.empty()) return;
  ++jobs_in_flight;
  std::error_code ec;
  const bool file_there = fs::exists(database_file, ec);
  spawn_job([r = reporter(), name = std::exchange(damage.memory_name, std::string()), file = database_file, file_there,
             delay = test_salvage_delay()] {
    JobMsg::DamagedRead msg{Err(std::string("the reading stopped unexpectedly"))};
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    try {
      auto into = Store::open_shared_memory(name);
      if (into && !file_there)
        msg.read = SalvageCounts{};
      else
        msg.read = salvage_into(into, file);
    } catch (const std::exception& e) {
      msg.read = Err(std::string(e.what()));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::start_damage_compare() {
  if (!damage.earlier_copy) return;
  ++jobs_in_flight;
  spawn_job([r = reporter(), file = database_file, copy = *damage.earlier_copy] {
    JobMsg::DamageCompared msg;
    bool same = true;  // unsure: the file stays unwritten
    try {
      same = same_as_copy(file, copy);
    } catch (const std::exception&) {
    }
    if (!same) {
      // A file that differs from its damaged copy is checked whole before
      // it is written again.
      msg.opened = std::make_shared<StoreResult<Store>>(Store::open_checked(file, Store::EarlierDamage::Recheck));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::DamageCompared msg) {
  job_answered();
  if (!damage.earlier_copy || !store) return;
  const fs::path copy = *std::exchange(damage.earlier_copy, std::nullopt);
  if (msg.opened)
    log::get("app")->info("the database {} differs from its damaged copy {}: opened as usual", database_file.string(),
                          copy.string());
  std::optional<StoreError> damaged;
  if (!msg.opened)
    damaged = damaged_unchanged(copy);
  else if (!*msg.opened && msg.opened->error().is_damage())
    damaged = msg.opened->error();
  if (damaged) {
    move_to_memory(*damaged, false);
    start_damaged_read();
    return;
  }
  StoreResult<Store>& fresh = *msg.opened;
  if (!fresh) {
    // What waited stays held in the file read-only: nothing reaches it.
    store_notice = StoreNotice{StoreNotice::Kind::InMemory, not_opened_text(database_file, fresh.error())};
    set_status(store_notice->text, StatusKind::Warning);
    return;
  }
  replace_store(std::move(*fresh));
  store->retry_waiting();
}

void App::replace_store(Store next) {
  // The old store is closed first so that nothing more reaches it (a
  // file's log stays beside it); what waited for it waits for the new one.
  std::optional<Store> old = std::move(store);
  store.reset();
  if (old) old->hand_waiting_to(next);
  old.reset();
  store.emplace(std::move(next));
  // What the new store holds is counted in full, whatever its place.
  counts_reads.counted_at.reset();
  start_whole_check();
}

void App::apply(JobMsg::DamagedRead msg) {
  job_answered();
  damage.reading = false;
  if (!store || !store_notice || store_notice->kind != StoreNotice::Kind::Damaged) return;
  if (msg.read) {
    damage.salvage = salvage_words(*msg.read);
    damage.unread_transcripts.insert(msg.read->unread_transcripts.begin(), msg.read->unread_transcripts.end());
    for (const auto& [meeting, lost] : msg.read->lines_lost_by_meeting) damage.lines_lost[meeting] += lost;
    log::get("app")->info("copied to memory from the damaged database: {} meetings, {} lines, {} conversations",
                          msg.read->meetings, msg.read->lines, msg.read->threads);
  } else {
    damage.salvage = " Nothing of what it holds could be read (" + msg.read.error() + ").";
  }
  store->hold_writes(false);
  // The open meeting's lines that the file no longer gives.
  if (damage.later && selected_meeting) {
    std::set<std::pair<Speaker, uint64_t>> have;
    if (auto stored = store->segments(*selected_meeting))
      for (const TranscriptLine& l : *stored) have.insert({l.speaker, l.start_ms});
    for (const TranscriptLine& l : collect_final_lines(lines))
      if (!have.count({l.speaker, l.start_ms})) (void)store->add_segment(*selected_meeting, l);
  }
  // The lists, with what only the file knew.
  if (auto list = store->list_meetings()) {
    for (Meeting& m : *list)
      if (!find_meeting(m.id)) meetings.push_back(std::move(m));
    std::stable_sort(meetings.begin(), meetings.end(),
                     [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
  }
  if (!selected_meeting)
    for (const Meeting& m : meetings)
      if (!m.archived) {
        selected_meeting = m.id;
        break;
      }
  if (!recording) reload_segments();
  reload_threads();
  request_counts();
  store_notice->text = damage.notice();
  set_status(store_notice->text, StatusKind::Warning);
  start_damaged_copy();
}

void App::start_damaged_copy() {
  // Copying a large file takes seconds, so it is made off the window's
  // thread; the file is closed and no longer written to.
  ++jobs_in_flight;
  spawn_job([r = reporter(), file = database_file] {
    JobMsg::DamagedCopied msg{Err(std::string("the copy stopped unexpectedly"))};
    try {
      msg.copy = set_aside_damaged(file);
    } catch (const std::exception& e) {
      msg.copy = Err(std::string(e.what()));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

bool App::library_damaged() const { return store && !store_notice && (store->library_damage() || library_damage_seen); }

void App::note_unreadable_passages(int64_t unreadable) {
  if (unreadable <= 0) return;
  library_damage_seen = true;
  if (unreadable == unreadable_passages_told) return;
  unreadable_passages_told = unreadable;
  log::get("app")->warn("a search left out {} passages of the library that no longer read", unreadable);
  set_status(fmt::format("{} passage{} of your library couldn't be read, so search leaves {} out. Refresh now "
                         "on the Library page rebuilds the library.",
                         unreadable, unreadable == 1 ? "" : "s", unreadable == 1 ? "it" : "them"),
             StatusKind::Warning);
}

void App::start_library_repair() {
  if (library_repairing || !store || database_file.empty()) return;
  library_repairing = true;
  reindexing = true;
  ++jobs_in_flight;
  // What this run saves meanwhile waits, and goes into the file that
  // takes this one's place.
  store->hold_writes(true, StoreError::sqlite(SQLITE_LOCKED, "the database is being made whole again"));
  log::get("app")->warn("the library of {} is damaged: the file is made whole again from what reads",
                        database_file.string());
  set_status("Your library is damaged: the database is being made whole again from everything that still reads…",
             StatusKind::Info);
  fs::path repaired = database_file;
  repaired += ".repairing";
  spawn_job([r = reporter(), file = database_file, repaired] {
    JobMsg::LibraryRepaired msg{Err(std::string("the repair stopped unexpectedly")), repaired};
    try {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(repaired.string() + suffix), ec);
      auto into = Store::open(repaired);
      msg.read = salvage_into(into, file);
    } catch (const std::exception& e) {
      msg.read = Err(std::string(e.what()));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::LibraryRepaired msg) {
  job_answered();
  library_repairing = false;
  reindexing = false;
  if (!store) return;
  std::error_code ec;
  if (!msg.read) {
    fs::remove(msg.repaired, ec);
    store->hold_writes(false);
    set_status("The library couldn't be rebuilt: " + msg.read.error(), StatusKind::Error);
    return;
  }
  // The damaged file closes first (its log folded in, as it takes writes);
  // what waits for it is kept meanwhile in memory, held.
  auto interim = Store::open_in_memory();
  if (!interim) {
    store->hold_writes(false);
    set_status("The library couldn't be rebuilt: " + interim.error().display(), StatusKind::Error);
    return;
  }
  interim->hold_writes(true);
  store->hand_waiting_to(*interim);
  store.reset();
  auto moved = put_repaired_in_place(database_file, msg.repaired);
  auto fresh = Store::open(database_file);
  if (!fresh) {
    log::get("app")->error("the database {} couldn't be opened after its repair: {}", database_file.string(),
                           fresh.error().display());
    store.emplace(std::move(*interim));
    if (fresh.error().is_damage()) {
      move_to_memory(fresh.error(), true);
      return;
    }
    store->hold_writes(false);
    store_notice = StoreNotice{StoreNotice::Kind::InMemory, not_opened_text(database_file, fresh.error())};
    set_status(store_notice->text, StatusKind::Warning);
    return;
  }
  interim->hand_waiting_to(*fresh);
  store.emplace(std::move(*fresh));
  store->retry_waiting();
  library_damage_seen = false;
  unreadable_passages_told = 0;
  std::string text;
  if (moved) {
    log::get("app")->info("the database {} is made whole again; the damaged file is kept as {}", database_file.string(),
                          moved->string());
    text =
        "Your library was damaged. The database was made whole again from everything that still reads, and the "
        "damaged file is kept as " +
        moved->string() + ".";
  } else {
    // The repaired file could not take the damaged one's place: the file
    // is opened as it was, and the refresh rebuilds what it can.
    fs::remove(msg.repaired, ec);
    text = "Your library is damaged and the database couldn't be replaced by a repaired one (" + moved.error() + ").";
  }
  if (moved) text += salvage_words(*msg.read);
  set_status(text + " The library is being embedded again.", moved ? StatusKind::Warning : StatusKind::Error);
  request_counts();
  if (!moved) return;
  // The refresh's own words at its end would hide where the damaged file
  // went: this is said then instead.
  repair_told = Status{text + " The library is embedded again.", StatusKind::Warning};
  refresh_library();
}

void App::follow_outside_changes() {
  if (!store || demo || store_notice || !store->read_place()) return;
  if (now() - last_outside_check < std::chrono::seconds(2)) return;
  last_outside_check = now();
  if (follow_moved_file()) return;
  auto changed = store->changed_outside();
  if (!changed || !*changed) return;
  // The lists follow on a job; a meeting gone from the file is said so
  // when they arrive (take_meetings).
  lists_reads.outside = true;
  request_lists(true, true);
  request_counts();
}

void App::reopen_for_writing() {
  if (reopening || !store_notice || (store_notice->kind != StoreNotice::Kind::DiskFull && !reopen_moved)) return;
  if (now() - last_reopen_try < std::chrono::seconds(2)) return;
  last_reopen_try = now();
  // Tried only once the disk has room for the log and the first writes.
  if (const auto free = free_space(database_file);
      store_notice->kind == StoreNotice::Kind::DiskFull && free && *free < kReopenSpace)
    return;
  reopening = true;
  ++jobs_in_flight;
  spawn_job([r = reporter(), file = database_file] {
    JobMsg::StoreReopened msg;
    try {
      msg.opened = std::make_shared<StoreResult<Store>>(Store::open(file));
    } catch (const std::exception& e) {
      msg.opened = std::make_shared<StoreResult<Store>>(Err(StoreError::sqlite(SQLITE_CANTOPEN, e.what())));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::StoreReopened msg) {
  job_answered();
  reopening = false;
  if (!msg.opened || !store_notice || (store_notice->kind != StoreNotice::Kind::DiskFull && !reopen_moved) || !store)
    return;
  StoreResult<Store>& fresh = *msg.opened;
  if (!fresh) {
    if (fresh.error().is_damage()) {
      reopen_moved = false;
      move_to_memory(fresh.error(), true);
      return;
    }
    log::get("app")->info("the database {} still takes no writes: {}", database_file.string(), fresh.error().display());
    return;
  }
  log::get("app")->info("the database {} is opened for writing again", database_file.string());
  const bool moved = std::exchange(reopen_moved, false);
  store_notice.reset();
  if (status.kind == StatusKind::Warning) status = Status{};
  // The meeting being recorded goes on in it, ahead of its waiting lines.
  if (moved && recording)
    if (const Meeting* m = find_meeting(recording->meeting_id))
      if (auto there = fresh->list_meetings();
          there && std::none_of(there->begin(), there->end(), [&](const Meeting& o) { return o.id == m->id; }))
        (void)fresh->save_meeting(*m);
  replace_store(std::move(*fresh));
  // After a swap the lists are the file's now at the path.
  if (moved) {
    if (auto list = store->list_meetings()) meetings = std::move(*list);
    if (!selected_meeting || !find_meeting(*selected_meeting)) select_first_unarchived();
    reload_threads();
    request_counts();
  }
  retry_waiting_writes(true);
  if (!writes_waiting()) after_waiting_writes();
}

void App::retry_waiting_writes(bool now_please) {
  if (!store) return;
  reopen_for_writing();
  // Writes spread over frames (a folder's sources) drain without having
  // waited for the file: their end is no word that a wait is over.
  const bool waiting = store->waiting_writes() > 0 && (writes_were_waiting || store->waiting_error());
  // While the writer takes them, what it did is taken each frame (a write
  // handed over a moment ago is under way, not refused); after a refusal,
  // a try every two seconds.
  if (store->waiting_writes() > 0 && (now_please || store->draining() || !store->waiting_error() ||
                                      now() - last_write_retry >= std::chrono::seconds(2))) {
    last_write_retry = now();
    store->retry_waiting();
    // A delete or a count that reached the file after the last count read
    // began: that read is out of date however soon it came back.
    if (counts_reads.started > 0 && !counts_reads.running && store->changes().counted != counts_reads.changes.counted)
      request_counts();
  }
  if (!writes_were_waiting && store->waiting_writes() > 0 && store->waiting_error()) {
    log::get("app")->warn("writes wait for the database: {}", store->waiting_error()->display());
    // The word that an earlier wait is over no longer holds.
    if (status.text == kWaitOverText) status = Status{};
  }
  // Writes the file refused for good once their turn came are gone: that
  // is told, and not followed by the word that everything is saved.
  if (!writes_were_waiting && store->waiting_writes() > 0) writes_lost_in_wait = false;
  if (const auto lost = store->take_lost_writes()) {
    writes_lost_in_wait = true;
    // The notes card says "not saved" only for a meeting whose own save
    // was refused; its refused lines are marked on its transcript.
    refused_saves.insert(lost->saves.begin(), lost->saves.end());
    std::map<Uuid, std::vector<TranscriptLine>> refused_lines;
    for (const auto& [meeting, line] : lost->lines) refused_lines[meeting].push_back(line);
    for (const auto& [meeting, refused] : refused_lines) note_unsaved_lines(meeting, refused);
    log::get("app")->error("{} waiting writes were refused for good: {}", lost->count, lost->error.display());
    if (lost->error.code == StoreError::kNoRow) last_outside_check = MonoTime{};
    if (library_word) library_word->lost = true;
    std::string words = lost_writes_text(*lost, meetings);
    if (auto own = lost_chat_words(*lost)) words = std::move(*own);
    set_status(words, StatusKind::Error);
    // The library's list showed them from the ask on: it is read again from
    // the file, as are the counts.
    request_counts();
    // A close under way stays open over them until the user has read it.
    if (closing.state == CloseState::Asking || closing.state == CloseState::Waiting ||
        closing.state == CloseState::Hidden) {
      closing.lost += lost->count;
      closing.lost_words += (closing.lost_words.empty() ? "" : "; ") + words;
    }
  }
  if ((writes_were_waiting || waiting) && store->waiting_writes() == 0) {
    if (writes_lost_in_wait)
      log::get("app")->info("no write waits any more; some were refused for good, as told");
    else
      log::get("app")->info("the writes that waited are stored");
    // Only the file keeps them past this run; a store in memory holds them
    // until the program closes, as its notice says.
    // The notice of a file another program swapped says more, and stays
    // until something of its weight replaces it.
    if (!store_notice && !writes_lost_in_wait &&
        !(status.kind == StatusKind::Warning && status.text.starts_with(kSwappedFileNotice)))
      set_status(std::string(kWaitOverText), StatusKind::Success);
    // Counts read while they waited missed them.
    request_counts();
    after_waiting_writes();
  } else if (after_writes_due && store->waiting_writes() == 0) {
    after_waiting_writes();
  }
  if (library_word && !library_word_waits()) {
    // The word that everything that waited is saved says less; a warning
    // or an error said meanwhile stays.
    if (!library_word->lost && status.kind != StatusKind::Warning && status.kind != StatusKind::Error)
      set_status(std::move(library_word->said.text), library_word->said.kind);
    library_word.reset();
  } else if (library_word && !writes_were_waiting && store->waiting_error() &&
             status.text == library_word->saving) {
    // The file takes nothing now: what was being saved is kept meanwhile.
    note_kept(library_word->what, library_word->plural);
  }
  tell_put_back();
  if (store->waiting_writes() == 0) {
    answers_on_their_way.clear();
    renames_on_their_way.clear();
    deletes_on_their_way.clear();
  }
  writes_were_waiting = store->waiting_writes() > 0 && (writes_were_waiting || store->waiting_error());
}

std::optional<std::string> App::lost_chat_words(const Store::LostWrites& lost) {
  auto lost_for = [&](const Uuid& thread) {
    return std::find(lost.subjects.begin(), lost.subjects.end(), thread) != lost.subjects.end();
  };
  std::optional<std::string> words;
  for (const Uuid& thread : renames_on_their_way)
    if (lost_for(thread)) words = "The conversation couldn't be renamed: " + store_failure_text(lost.error);
  for (ChatItem& item : chat_turns)
    if (answers_on_their_way.count(item.number) && item.thread && lost_for(*item.thread)) {
      item.saved = false;
      words = "This answer couldn't be saved: " + store_failure_text(lost.error);
    }
  for (auto& [thread, items] : deletes_on_their_way) {
    if (!lost_for(thread)) continue;
    for (auto& [at, item] : items)
      chat_turns.insert(chat_turns.begin() + std::ptrdiff_t(std::min(at, chat_turns.size())), item);
    items.clear();
    words = "The conversation couldn't be deleted: " + store_failure_text(lost.error);
  }
  if (!words) return std::nullopt;
  // The list shows the conversations and titles the file keeps.
  reload_threads();
  // Their own words only when they were all that was lost.
  if (!lost.lines.empty() || !lost.saves.empty()) return std::nullopt;
  return words;
}

void App::note_skipped_rows() {
  if (!store) return;
  const size_t skipped = store->skipped_rows();
  if (skipped <= skipped_rows_shown) return;
  skipped_rows_shown = skipped;
  std::string text = fmt::format("{} stored row{} couldn't be read and {} left out of the lists.", skipped,
                                 skipped == 1 ? "" : "s", skipped == 1 ? "is" : "are");
  skipped_rows = SkippedRows{page, fmt::format("{} row{} unreadable", skipped, skipped == 1 ? "" : "s"), text};
  set_status(std::move(text), StatusKind::Warning);
}

void App::apply(JobMsg::DamagedCopied msg) {
  job_answered();
  if (!store_notice || store_notice->kind != StoreNotice::Kind::Damaged) return;
  damage.copy = copy_words(database_file, msg.copy);
  store_notice->text = damage.notice();
  set_status(store_notice->text, StatusKind::Warning);
}

std::string_view store_notice_label(const StoreNotice& notice) {
  switch (notice.kind) {
    case StoreNotice::Kind::InMemory:
      return "Not saving: the database couldn't be opened";
    case StoreNotice::Kind::Damaged:
      return "Not saving: the database is damaged";
    case StoreNotice::Kind::ReadOnly:
      return "Not saving: the database is read-only";
    case StoreNotice::Kind::DiskFull:
      return "Not saving: the disk is full";
  }
  return "";
}

std::string_view notes_saved_label(const std::optional<StoreNotice>& notice, bool demo, bool waiting, bool refused) {
  if (demo) return "Not saved: this is the demo";
  if (refused && !waiting) return "Not saved: the database refused the change";
  if (!notice) return waiting ? "Not saved yet" : "Saved on this PC";
  if (notice->kind == StoreNotice::Kind::ReadOnly) return "Not saved: the database is read-only";
  if (notice->kind == StoreNotice::Kind::DiskFull) return "Not saved yet";
  return "Not saved: kept only until you close";
}

std::string waiting_reason(const StoreError& error) {
  switch (error.code & 0xff) {
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_READONLY:
      return "the database can only be read";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "the database is locked by another program";
    default:
      return error.display();
  }
}

std::string waiting_writes_label(const StoreError& error) { return "Not saving: " + waiting_reason(error); }

std::string draining_writes_label(size_t writes) { return fmt::format("Saving what waited: {} left", writes); }

namespace {

// "A, B and C", its first letter a capital; `none` when there are no parts.
std::string said_parts(const std::vector<std::string>& parts, const char* none) {
  std::string said;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) said += i + 1 == parts.size() ? " and " : ", ";
    said += parts[i];
  }
  if (said.empty()) said = none;
  said[0] = char(std::toupper(static_cast<unsigned char>(said[0])));
  return said;
}

std::string meeting_title(const std::vector<Meeting>& meetings, const Uuid& id) {
  auto m = std::find_if(meetings.begin(), meetings.end(), [&](const Meeting& o) { return o.id == id; });
  return m != meetings.end() ? m->title : std::string("a meeting");
}

}  // namespace

std::string close_dialog_text(const std::vector<std::string>& parts, bool one, const std::string& reason) {
  return fmt::format("{} {} saved yet ({}).", said_parts(parts, "Some changes"), one ? "isn't" : "aren't", reason);
}

namespace {

// The parts of what waits, in words: "2 transcript lines of Board", "your
// notes of Board"; `one` when they are a single thing.
std::vector<std::string> parts_said(const Store::WaitingParts& w, const std::vector<Meeting>& meetings,
                                    const std::vector<std::pair<Uuid, std::string>>& titles,
                                    const std::vector<ChatThread>& threads, bool& one) {
  std::vector<std::string> parts;
  one = true;
  auto counted = [&](size_t n, const char* what, const std::string& rest = {}) {
    if (n == 0) return;
    one = one && n == 1;
    parts.push_back(fmt::format("{} {}{}{}", n, what, n == 1 ? "" : "s", rest));
  };
  for (const auto& m : w.meetings) {
    std::string title = meeting_title(meetings, m.id);
    for (const auto& [id, t] : titles)
      if (id == m.id) title = t.empty() ? std::string("Untitled meeting") : t;
    counted(m.lines, "transcript line", " of " + title);
    if (m.saved) {
      one = false;  // "your notes … aren't"
      parts.push_back("your notes of " + title);
    }
  }
  for (const Uuid& id : w.conversations) {
    auto t = std::find_if(threads.begin(), threads.end(), [&](const ChatThread& c) { return c.id == id; });
    parts.push_back(t == threads.end() ? std::string("a conversation") : "your conversation " + t->title);
  }
  counted(w.library, "library change");
  counted(w.other, "other change");
  one = one && parts.size() == 1;
  return parts;
}

}  // namespace

std::string App::lost_at_close_text(const std::string& reason) const {
  if (!store) return {};
  bool one = true;
  std::string said = said_parts(parts_said(store->waiting_parts(), meetings, {}, threads, one), "Some changes");
  said[0] = char(std::tolower(static_cast<unsigned char>(said[0])));
  return fmt::format("When the program last closed, {} couldn't be saved or kept anywhere ({}), so {} lost.", said,
                     reason, one ? "it is" : "they are");
}

void App::tell_put_back() {
  if (!store) return;
  auto back = store->take_put_back();
  if (!back) return;
  std::string said;
  auto add = [&](const std::string& text) { said += (said.empty() ? "" : " ") + text; };
  for (const std::string& lost : back->lost) add(lost);
  for (const fs::path& file : back->unreadable)
    add("Changes kept when the program last closed are in " + path_shown(file) +
        ", which this version can't read; it is left as it is.");
  refused_saves.insert(back->lost_notes.begin(), back->lost_notes.end());
  if (!back->lost.empty() || !back->unreadable.empty()) {
    log::get("app")->warn("an earlier ending lost writes: {}", said);
    set_status(said, StatusKind::Warning);
  }
  if (!back->written) return;
  bool one = true;
  std::string what = said_parts(parts_said(back->parts, meetings, back->titles, threads, one), "Changes");
  std::string why;
  switch (back->why_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      why = " while the database was locked";
      break;
    case SQLITE_FULL:
      why = " while the disk was full";
      break;
    default:
      if (!back->why.empty()) why = " while the database took no changes (" + back->why + ")";
  }
  const std::string text =
      fmt::format("{}, made{} and kept when the program last closed, {} saved now.", what, why, one ? "is" : "are");
  log::get("app")->info("{}", text);
  add(text);
  set_status(said, back->lost.empty() && back->unreadable.empty() ? StatusKind::Success : StatusKind::Warning);
  // The counts show them now.
  request_counts();
}

std::string App::waiting_text(const std::string& reason) const {
  if (!store) return {};
  bool one = true;
  const std::vector<std::string> parts = parts_said(store->waiting_parts(), meetings, {}, threads, one);
  return close_dialog_text(parts, one, reason);
}

std::string lost_writes_text(const Store::LostWrites& lost, const std::vector<Meeting>& meetings) {
  std::vector<std::pair<Uuid, size_t>> lines;  // by meeting, in the order refused
  for (const auto& [meeting, line] : lost.lines) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == meeting; });
    if (it == lines.end())
      lines.emplace_back(meeting, 1);
    else
      ++it->second;
  }
  std::vector<std::string> parts;
  for (const auto& [meeting, n] : lines)
    parts.push_back(fmt::format("{} transcript line{} of {}", n, n == 1 ? "" : "s", meeting_title(meetings, meeting)));
  std::vector<Uuid> saves;
  for (const Uuid& id : lost.saves)
    if (std::find(saves.begin(), saves.end(), id) == saves.end()) {
      saves.push_back(id);
      parts.push_back("your notes of " + meeting_title(meetings, id));
    }
  const size_t named = lost.lines.size() + lost.saves.size();
  const size_t rest = lost.count > named ? lost.count - named : 0;
  if (rest > 0) parts.push_back(fmt::format("{} other change{}", rest, rest == 1 ? "" : "s"));
  return said_parts(parts, "Some changes") + " couldn't be saved: " + lost.error.display();
}

std::string audio_gaps_text(const std::vector<std::pair<uint64_t, uint64_t>>& gaps) {
  std::string said;
  for (size_t i = 0; i < gaps.size(); ++i) {
    if (i > 0) said += i + 1 == gaps.size() ? " and " : ", ";
    said += fmt::format("from {} to {}", views::clock_text(gaps[i].first / 1000),
                        views::clock_text((gaps[i].second + 999) / 1000));
  }
  return fmt::format("The kept audio has {} {}, while the disk was full.", gaps.size() == 1 ? "a gap" : "gaps", said);
}

std::string unsaved_lines_text(int64_t count) {
  return fmt::format("{} line{} of this transcript {} not saved: the database refused {}.", count,
                     count == 1 ? "" : "s", count == 1 ? "was" : "were", count == 1 ? "it" : "them");
}

std::string waiting_writes_text(size_t writes, size_t lines) {
  return fmt::format(
      "{} change{} ({} transcript line{}) wait{} to be saved. They are kept in order and written as soon as the "
      "database takes them; closing the program before then loses them.",
      writes, writes == 1 ? "" : "s", lines, lines == 1 ? "" : "s", writes == 1 ? "s" : "");
}

}  // namespace brindlemark
