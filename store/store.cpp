#include "store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

#include "base/utf8.h"
#include "store/damage.h"
#include "store/place_file.h"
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

// The store's file as a reader's place names it ("dev:ino").
constexpr std::string_view kFileParameter = "bm_file";

}  // namespace

namespace {

std::optional<std::string> identity_of(const char* file) {
  struct stat st {};
  if (!file || ::stat(file, &st) != 0) return std::nullopt;
  return fmt::format("{}:{}", uint64_t(st.st_dev), uint64_t(st.st_ino));
}

}  // namespace

std::string place_parameters(const std::string& path) {
  std::string out = "mode=ro";
  if (const auto id = identity_of(path.c_str())) out += "&" + std::string(kFileParameter) + "=" + *id;
  return out;
}

std::optional<StoreError> other_file_at(sqlite3* db, const std::string& uri) {
  const std::string key = "&" + std::string(kFileParameter) + "=";
  const size_t at = uri.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + key.size();
  const std::string want = uri.substr(from, uri.find('&', from) - from);
  if (identity_of(sqlite3_db_filename(db, "main")) == want) return std::nullopt;
  return StoreError::sqlite(SQLITE_CANTOPEN, "another file has taken the database's place");
}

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
  const std::string uri = sql::file_uri(path, "mode=ro");
  return opened(sql::Connection::open(uri, kReadOnlyFlags), ReadPlace{uri});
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
  if (path.is_absolute() && there && (!writable(path) || !writable(path.parent_path()))) return open_unwritable(path);
  // The place carries the file's identity: a job's reader opened once
  // another file has the path refuses it, rather than reading it through
  // this run's log.
  auto store = opened(sql::Connection::open(name, kOpenFlags),
                      ReadPlace{sql::file_uri(fs::absolute(path, ec), place_parameters(name))});
  if (store && !store->read_only()) {
    store->file_ = fs::absolute(path, ec);
    store->start_writer(*store->file_);
    store->put_back_unsaved(*store->file_);
    store->begin_run(*store->file_, !there);
    store->take_out_cut_off_sources();
  }
  return store;
}

StoreResult<Store> Store::open_unwritable(const std::filesystem::path& path) {
  std::error_code ec;
  // Immutable: SQLite then reads the file alone, with no shared-memory file
  // beside it (which could not be made), and takes no lock. That holds only
  // while nothing else writes it, and only while no log waits to be folded
  // in (the file alone would then be out of date).
  const bool log_waiting = non_empty(with_suffix(path, "-wal")) && fs::exists(with_suffix(path, "-shm"), ec);
  const std::string uri = sql::file_uri(path, log_waiting ? "mode=ro" : "immutable=1");
  auto store = opened(sql::Connection::open(uri, kReadOnlyFlags), ReadPlace{uri});
  if (store) store->check_due_ = true;
  return store;
}

StoreResult<Store> Store::open_in_memory() { return opened(sql::Connection::open(":memory:", kOpenFlags), {}); }

StoreResult<Store> Store::open_shared_memory(const std::string& name) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
    return Err(StoreError::sqlite(StoreError::kInvalidPath, "invalid name for a database in memory"));
  const std::string uri = "file:" + name + "?mode=memory&cache=shared";
  return opened(sql::Connection::open(uri, kOpenFlags), ReadPlace{uri, true});
}

StoreResult<Store> Store::open_reader(const ReadPlace& place) {
  // A database in memory must be there already: opening its name with
  // nothing holding it would make an empty one.
  auto conn = sql::Connection::open(
      place.uri, place.memory ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX : kReadOnlyFlags);
  if (!conn) return Err(std::move(conn).error());
  if (auto refused = other_file_at(conn->handle(), place.uri)) return Err(std::move(*refused));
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
  store.reader_ = true;
  return store;
}

StoreResult<Store> Store::opened(sql::Res<sql::Connection> opening, std::optional<ReadPlace> place) {
  if (!opening) return Err(std::move(opening).error());
  sql::Connection& conn = *opening;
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
  Store store(std::move(conn));
  store.read_place_ = std::move(place);
  store.watch_passages(store.read_place_ ? store.read_place_->uri : "");
  return store;
}

namespace {

template <class View>
void apply_landed(const Store::Landing* landed, uint64_t shown_upto, View& view) {
  if (!landed) return;
  for (const auto& [seq, record] : landed->landed)
    if (seq > shown_upto) std::visit([&](const auto& r) { writes::apply(r, view); }, record);
}

}  // namespace

void Store::apply_waiting(std::vector<Meeting>& list, std::optional<uint64_t> shown_upto,
                          const Landing* landed) const {
  apply_landed(landed, shown_upto.value_or(shown_upto_), list);
  apply_to(list, shown_upto);
  std::stable_sort(list.begin(), list.end(),
                   [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
}

void Store::apply_waiting(std::vector<ChatThread>& list, std::optional<uint64_t> shown_upto) const {
  apply_to(list, shown_upto);
  std::stable_sort(list.begin(), list.end(), [](const ChatThread& a, const ChatThread& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.created_at > b.created_at;
  });
}

void Store::apply_waiting(std::vector<LibrarySource>& list, std::optional<uint64_t> shown_upto) const {
  apply_to(list, shown_upto);
}

void Store::apply_waiting(StoreStats& stats, std::optional<uint64_t> shown_upto) const { apply_to(stats, shown_upto); }

std::shared_ptr<Store::Landing> Store::watch_landing(const Uuid& subject) {
  auto watch = std::make_shared<Landing>();
  watch->subject = subject;
  std::erase_if(landing_watches_, [](const std::weak_ptr<Landing>& w) { return w.expired(); });
  landing_watches_.push_back(watch);
  return watch;
}

std::shared_ptr<Store::Landing> Store::watch_landing_in(uint8_t lists) {
  auto watch = std::make_shared<Landing>();
  watch->lists = lists;
  std::erase_if(landing_watches_, [](const std::weak_ptr<Landing>& w) { return w.expired(); });
  landing_watches_.push_back(watch);
  return watch;
}

void Store::keep_for_watches(const WaitingWrite& landed) {
  std::erase_if(landing_watches_, [](const std::weak_ptr<Landing>& w) { return w.expired(); });
  if (landing_watches_.empty()) return;
  const writes::About about = writes::about(landed.record);
  const auto* save = std::get_if<writes::MeetingSaved>(&landed.record);
  for (const std::weak_ptr<Landing>& w : landing_watches_) {
    auto watch = w.lock();
    if (!watch) continue;
    if (watch->subject ? about.subject != watch->subject : (about.lists & watch->lists) == 0) continue;
    // Each save holds every field: the last of a meeting's stands for all
    // (typing saves at every key).
    if (save)
      std::erase_if(watch->landed, [&](const std::pair<uint64_t, writes::Record>& kept) {
        const auto* earlier = std::get_if<writes::MeetingSaved>(&kept.second);
        return earlier && earlier->meeting.id == save->meeting.id;
      });
    watch->landed.emplace_back(landed.seq, landed.record);
  }
}

void Store::apply_waiting(const Uuid& meeting, std::vector<TranscriptLine>& lines, std::optional<uint64_t> shown_upto,
                          const Landing* landed) const {
  const size_t stored = lines.size();
  writes::MeetingLines view{meeting, lines};
  apply_landed(landed, shown_upto.value_or(shown_upto_), view);
  apply_to(view, shown_upto);
  if (lines.size() > stored)
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; });
}

void Store::note_skipped_by_list(const std::map<std::string, size_t>& skipped) {
  for (const auto& [list, count] : skipped) note_skipped(list, count);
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
