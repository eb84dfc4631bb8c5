// What an ending could not write, kept for the next start.
//
// A close with writes still waiting (another program holds the database's
// lock, the disk is full, the file refuses them) would lose them with the
// process. keep_unsaved writes them, in order, into a file of their own
// beside the database ("brindlemark.sqlite.unsaved"), or where that cannot
// be, in the user's state folder or the temporary folder under a name made
// from the database's path; the next open puts them back at the head of
// the queue and takes the file away once they are all written. Where no
// place takes them, a short note of what is lost is left where one can be,
// for the next start to say.
//
// A file put back twice never writes twice: its records go back behind a
// mark of the file's id in the database ("store.unsaved.<id>", the order
// number of the mark's own write), each record one order number further;
// a start after a crash that cut the put-back short leaves out those the
// database's note of the last record written says are in.
//
// The file: "BMUNSAVED1\n", its body's length (8 bytes), the body, and the
// body's FNV-1a hash (8 bytes), written under a passing name and renamed
// into place once it is on the disk, so that a file cut short never passes
// for a whole one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/platform/folders.h"
#include "store/damage.h"
#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "BMUNSAVED1\n";
constexpr std::string_view kPutBackMark = "store.unsaved.";
constexpr std::string_view kWrittenNote = "store.written";

// ---- The records as bytes ----

template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// Each kept kind's fields, in the order they are written; `f` sees them
// as members of a const or a mutable value alike.
template <class T, class F>
requires Is<T, TranscriptLine>
void fields(T& l, F&& f) { f(l.text, l.start_ms, l.end_ms, l.speaker, l.is_final); }
template <class T, class F>
requires Is<T, Meeting>
void fields(T& m, F&& f) {
  f(m.id, m.title, m.started_at, m.ended_at, m.shorthand, m.enhanced, m.summary, m.style, m.archived, m.utc_offset,
    m.kind, m.outcome);
}
template <class T, class F>
requires Is<T, LibrarySource>
void fields(T& s, F&& f) { f(s.id, s.kind, s.title, s.location); }
template <class T, class F>
requires Is<T, EmbeddedChunk>
void fields(T& c, F&& f) { f(c.text, c.embedding); }
template <class T, class F>
requires Is<T, ChatThread>
void fields(T& t, F&& f) { f(t.id, t.title, t.meeting_id, t.created_at, t.updated_at, t.archived, t.title_kind); }
template <class T, class F>
requires Is<T, TurnSource>
void fields(T& s, F&& f) { f(s.n, s.source_id, s.title, s.excerpt); }
template <class T, class F>
requires Is<T, ChatTurn>
void fields(T& t, F&& f) { f(t.question, t.answer, t.sources, t.created_at, t.kind); }
template <class T, class F>
requires Is<T, writes::SourceAdded::Body>
void fields(T& b, F&& f) { f(b.text, b.chunks); }
#define BM_UNSAVED_FIELDS(Type, ...) \
  template <class T, class F>        \
  requires Is<T, writes::Type>       \
  void fields(T& r, F&& f) { f(__VA_ARGS__); }
BM_UNSAVED_FIELDS(Line, r.meeting, r.line)
BM_UNSAVED_FIELDS(MeetingSaved, r.meeting, r.must_exist)
BM_UNSAVED_FIELDS(MeetingDeleted, r.id)
BM_UNSAVED_FIELDS(AudioPath, r.meeting, r.path)
BM_UNSAVED_FIELDS(MeetingsEnded, r.ends)
BM_UNSAVED_FIELDS(LibraryPending, r.meeting, r.pending)
BM_UNSAVED_FIELDS(SourceAdded, r.source, r.body)
BM_UNSAVED_FIELDS(SourceRemoved, r.id)
BM_UNSAVED_FIELDS(SourcesRemovedAt, r.location)
BM_UNSAVED_FIELDS(SourcesRetitledAt, r.location, r.title)
BM_UNSAVED_FIELDS(ThreadMade, r.thread)
BM_UNSAVED_FIELDS(ThreadTitled, r.id, r.title, r.kind, r.over_user)
BM_UNSAVED_FIELDS(ThreadArchived, r.id, r.archived)
BM_UNSAVED_FIELDS(ThreadDeleted, r.id)
BM_UNSAVED_FIELDS(Turn, r.key, r.thread, r.turn)
BM_UNSAVED_FIELDS(Answer, r.turn, r.thread, r.answer, r.sources)
BM_UNSAVED_FIELDS(LinesUnsaved, r.meeting, r.count)
BM_UNSAVED_FIELDS(AudioGap, r.meeting, r.from_ms, r.to_ms)
BM_UNSAVED_FIELDS(FileToMeasure, r.meeting, r.path, r.written_at)
BM_UNSAVED_FIELDS(FileMeasured, r.meeting)
BM_UNSAVED_FIELDS(Mark, r.name, r.value)
BM_UNSAVED_FIELDS(SpaceBack, r.pages)
#undef BM_UNSAVED_FIELDS
template <class T, class F>
requires Is<T, writes::QuestionCounted>
void fields(T&, F&&) {}

template <class T>
concept HasFields = requires(T& t) {
  fields(t, [](auto&...) {});
};

struct Out {
  std::string bytes;

  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(char(uint8_t(v >> (8 * i))));
  }
  template <class T>
  requires std::is_integral_v<T>
  void put(T v) { u64(std::is_signed_v<T> ? uint64_t(int64_t(v)) : uint64_t(v)); }
  template <class T>
  requires std::is_enum_v<T>
  void put(T v) { put(std::underlying_type_t<T>(v)); }
  void put(float v) {
    uint32_t u = 0;
    std::memcpy(&u, &v, 4);
    put(u);
  }
  void put(const std::string& s) {
    put(s.size());
    bytes += s;
  }
  void put(const Uuid& id) { bytes.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()); }
  void put(const UtcTime& t) { put(int64_t(t.time_since_epoch().count())); }
  template <class T>
  void put(const std::optional<T>& v) {
    put(bool(v));
    if (v) put(*v);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    put(v.size());
    for (const T& x : v) put(x);
  }
  template <class A, class B>
  void put(const std::pair<A, B>& p) {
    put(p.first);
    put(p.second);
  }
  template <class T>
  void put(const std::shared_ptr<const T>& p) {
    put(bool(p));
    if (p) put(*p);
  }
  template <HasFields T>
  void put(const T& v) {
    fields(v, [&](const auto&... x) { (put(x), ...); });
  }
};

struct In {
  std::string_view bytes;
  bool failed = false;

  bool take(size_t n, std::string_view& out) {
    if (failed || bytes.size() < n) return !(failed = true);
    out = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return true;
  }
  uint64_t u64() {
    std::string_view b;
    if (!take(8, b)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(b[size_t(i)])) << (8 * i);
    return v;
  }
  // A count of things each at least a byte long: never more than what is
  // left, so that a damaged count cannot ask for memory it has no bytes for.
  size_t count() {
    const uint64_t n = u64();
    if (n > bytes.size()) failed = true;
    return failed ? 0 : size_t(n);
  }
  template <class T>
  requires std::is_integral_v<T>
  void get(T& v) {
    const uint64_t u = u64();
    if constexpr (std::is_same_v<T, bool>) {
      if (u > 1) failed = true;
      v = u == 1;
    } else {
      v = T(u);
      const bool fits = std::is_signed_v<T> ? int64_t(v) == int64_t(u) : uint64_t(v) == u;
      if (!fits) failed = true;
    }
  }
  template <class T>
  requires std::is_enum_v<T>
  void get(T& v) {
    std::underlying_type_t<T> u{};
    get(u);
    v = T(u);
  }
  void get(float& v) {
    uint32_t u = 0;
    get(u);
    std::memcpy(&v, &u, 4);
  }
  void get(std::string& s) {
    std::string_view b;
    if (take(count(), b)) s.assign(b);
  }
  void get(Uuid& id) {
    std::string_view b;
    if (take(id.bytes.size(), b)) std::memcpy(id.bytes.data(), b.data(), id.bytes.size());
  }
  void get(UtcTime& t) {
    int64_t us = 0;
    get(us);
    t = UtcTime(std::chrono::microseconds(us));
  }
  template <class T>
  void get(std::optional<T>& v) {
    bool has = false;
    get(has);
    v.reset();
    if (has && !failed) get(v.emplace());
  }
  template <class T>
  void get(std::vector<T>& v) {
    const size_t n = count();
    v.clear();
    for (size_t i = 0; i < n && !failed; ++i) get(v.emplace_back());
  }
  template <class A, class B>
  void get(std::pair<A, B>& p) {
    get(p.first);
    get(p.second);
  }
  template <class T>
  void get(std::shared_ptr<const T>& p) {
    bool has = false;
    get(has);
    p.reset();
    if (!has || failed) return;
    auto made = std::make_shared<T>();
    get(*made);
    p = std::move(made);
  }
  template <HasFields T>
  void get(T& v) {
    fields(v, [&](auto&... x) { (get(x), ...); });
  }
};

template <size_t... I>
std::optional<writes::Record> read_record(size_t kind, In& in, std::index_sequence<I...>) {
  std::optional<writes::Record> out;
  (void)((kind == I ? (out.emplace(std::in_place_index<I>), in.get(std::get<I>(*out)), true) : false) || ...);
  if (!out) in.failed = true;
  return out;
}

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// ---- The file ----

struct Kept {
  Uuid id;
  int64_t made_at = 0;  // microseconds since 1970
  std::string database, why, lost;
  int64_t why_code = 0;
  std::vector<writes::Record> records;
  std::vector<Uuid> lost_notes;  // meetings whose notes a lost one held
};
// Its fields before the records.
template <class T, class F>
requires Is<T, Kept>
void fields(T& k, F&& f) { f(k.id, k.made_at, k.database, k.why, k.why_code, k.lost, k.lost_notes); }

std::string encode(const Kept& k) {
  Out body;
  body.put(k);
  body.put(k.records.size());
  for (const writes::Record& r : k.records) {
    body.put(r.index());
    std::visit([&](const auto& x) { body.put(x); }, r);
  }
  Out file;
  file.bytes = kMagic;
  file.put(body.bytes.size());
  file.bytes += body.bytes;
  file.put(fnv1a(body.bytes));
  return std::move(file.bytes);
}

std::optional<Kept> decode(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) return std::nullopt;
  In file{bytes.substr(kMagic.size())};
  const size_t length = file.count();
  std::string_view body;
  if (!file.take(length, body) || file.u64() != fnv1a(body) || file.failed || !file.bytes.empty()) return std::nullopt;
  In in{body};
  Kept k;
  in.get(k);
  const size_t n = in.count();
  for (size_t i = 0; i < n && !in.failed; ++i) {
    size_t kind = 0;
    in.get(kind);
    if (auto r = read_record(kind, in, std::make_index_sequence<std::variant_size_v<writes::Record>>{}))
      k.records.push_back(std::move(*r));
  }
  if (in.failed || !in.bytes.empty()) return std::nullopt;
  return k;
}

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// Writes the bytes under a passing name, on the disk before the rename; the
// system's reason when it cannot.
Result<void, std::string> write_whole(const fs::path& to, const std::string& bytes) {
  const fs::path partial = with_suffix(to, ".partial");
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(os_error(errno));
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += size_t(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(partial.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(partial.c_str());
    return Err(os_error(error));
  }
  // The rename itself on the disk.
  if (const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A folder of the user's own for the files: made when missing, refused when
// it is not a real folder that only the user can write (the temporary
// folder is everyone's).
bool own_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 022) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

// A place the files go: a folder and the name they begin with.
struct Place {
  fs::path dir;
  std::string name;
  bool beside = false;
};

std::string path_key(const fs::path& database) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(database, ec);
  return fmt::format("{:016x}", fnv1a((ec ? database : absolute).lexically_normal().native()));
}

std::vector<Place> places_of(const fs::path& database) {
  std::vector<Place> out;
  std::error_code ec;
  const fs::path absolute = fs::absolute(database, ec);
  const fs::path db = ec ? database : absolute;
  out.push_back({db.parent_path(), db.filename().native() + ".unsaved", true});
  const std::string key = path_key(database) + ".unsaved";
  if (auto state = platform::state_dir()) out.push_back({*state / "unsaved", key});
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) out.push_back({temp / fmt::format("brindlemark-{}", ::geteuid()), key});
  return out;
}

// The files of a place, oldest name first: "<name>", "<name>-2", ...
std::vector<fs::path> files_at(const Place& place) {
  std::vector<std::pair<int, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(place.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(place.name)) continue;
    const std::string_view rest = std::string_view(name).substr(place.name.size());
    int n = 1;
    if (!rest.empty()) {
      if (!rest.starts_with('-') || rest.size() > 4 || rest.find_first_not_of("0123456789", 1) != std::string::npos ||
          rest.size() < 2)
        continue;
      n = std::stoi(std::string(rest.substr(1)));
    }
    found.emplace_back(n, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

// A free name at the place.
std::optional<fs::path> free_name(const Place& place) {
  std::error_code ec;
  for (int n = 1; n < 100; ++n) {
    fs::path p = place.dir / (n == 1 ? place.name : fmt::format("{}-{}", place.name, n));
    if (!fs::exists(p, ec) && !ec && !fs::exists(with_suffix(p, ".partial"), ec)) return p;
  }
  return std::nullopt;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Store::WaitingParts Store::parts_of(const std::vector<const writes::Record*>& records) {
  WaitingParts parts;
  auto meeting = [&](const Uuid& id) -> WaitingParts::OfMeeting& {
    for (auto& m : parts.meetings)
      if (m.id == id) return m;
    return parts.meetings.emplace_back(WaitingParts::OfMeeting{id});
  };
  for (const writes::Record* record : records) {
    const writes::Record& r = *record;
    const writes::About about = writes::about(r);
    if (about.lists & writes::kUpkeep) continue;  // no change of the user's
    if (const auto* line = std::get_if<writes::Line>(&r)) {
      ++meeting(line->meeting).lines;
    } else if (const auto* save = std::get_if<writes::MeetingSaved>(&r)) {
      meeting(save->meeting.id).saved = true;
    } else if (about.lists & writes::kLibrary) {
      ++parts.library;
    } else if (about.subject && ((about.lists & writes::kConversations) || std::holds_alternative<writes::Answer>(r))) {
      if (std::find(parts.conversations.begin(), parts.conversations.end(), *about.subject) ==
          parts.conversations.end())
        parts.conversations.push_back(*about.subject);
    } else if (!std::holds_alternative<writes::Mark>(r) || !std::get<writes::Mark>(r).name.starts_with(kPutBackMark)) {
      ++parts.other;
    }
  }
  return parts;
}

Store::WaitingParts Store::waiting_parts() const {
  std::vector<const writes::Record*> records;
  for (const WaitingWrite& w : waiting_) records.push_back(&w.record);
  return parts_of(records);
}

Result<Store::KeptUnsaved, std::string> Store::keep_unsaved(const fs::path& database, const std::string& lost_words) {
  // The writer stops first: nothing it writes from now on can also be kept.
  stop_writer();
  take();
  Kept k;
  k.id = Uuid::new_v4();
  k.made_at = utc_now().time_since_epoch().count();
  k.database = database.native();
  if (waiting_error_) {
    k.why = waiting_error_->display();
    k.why_code = waiting_error_->code;
  }
  // Answers to turns already written name their rows; a key is known only
  // to the turn waiting with it.
  for (const WaitingWrite& w : waiting_) {
    if (std::holds_alternative<writes::SpaceBack>(w.record)) continue;
    writes::Record r = w.record;
    if (auto* a = std::get_if<writes::Answer>(&r); a && a->turn < 0)
      if (auto row = turn_rows_.find(a->turn); row != turn_rows_.end()) a->turn = row->second;
    k.records.push_back(std::move(r));
  }
  KeptUnsaved out;
  out.writes = k.records.size();
  if (k.records.empty()) {
    drop_put_back_files();
    return out;
  }
  std::string reasons;
  const std::string bytes = encode(k);
  for (const Place& place : places_of(database)) {
    if (!place.beside && !own_folder(place.dir)) {
      reasons += fmt::format("{}{}: not a folder of yours", reasons.empty() ? "" : "; ", place.dir.string());
      continue;
    }
    const auto name = free_name(place);
    if (!name) continue;
    if (auto written = write_whole(*name, bytes); !written) {
      reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ", name->string(), written.error());
      continue;
    }
    out.file = *name;
    break;
  }
  dropped_ += waiting_.size();
  const size_t kept = out.writes;
  forget_waiting_if([](const writes::Record&) { return true; });
  waiting_error_.reset();
  if (!out.file.empty()) {
    log::get("store")->info("kept {} unwritten writes in {}", kept, out.file.string());
    // What earlier files held is in the new one now.
    drop_put_back_files();
    return out;
  }
  // Nothing took them: a note of what is lost, small enough to go where
  // the writes could not.
  Kept note;
  note.id = Uuid::new_v4();
  note.made_at = k.made_at;
  note.database = k.database;
  note.why = k.why;
  note.why_code = k.why_code;
  note.lost = lost_words;
  for (const writes::Record& r : k.records)
    if (const auto* save = std::get_if<writes::MeetingSaved>(&r)) note.lost_notes.push_back(save->meeting.id);
  const std::string note_bytes = encode(note);
  for (const Place& place : places_of(database))
    if (place.beside || own_folder(place.dir))
      if (const auto name = free_name(place); name && write_whole(*name, note_bytes)) break;
  return Err(reasons.empty() ? std::string("no place to keep them") : reasons);
}

void Store::put_back_unsaved(const fs::path& database) {
  struct Found {
    fs::path file;
    Kept kept;
  };
  std::vector<Found> found;
  for (const Place& place : places_of(database))
    for (const fs::path& file : files_at(place)) {
      auto kept = decode(file_bytes(file));
      if (!kept) {
        // Never taken away: a later build, or a tool, may read it.
        log::get("store")->warn("{} holds no writes this build can read; it is left as it is", file.string());
        put_back_.unreadable.push_back(file);
        continue;
      }
      found.push_back({file, std::move(*kept)});
    }
  if (found.empty()) return;
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.kept.made_at < b.kept.made_at; });
  auto written_upto = conn_.query_int("SELECT value FROM counters WHERE name = ?1", std::string(kWrittenNote));
  const uint64_t written = written_upto ? uint64_t(std::max<int64_t>(*written_upto, 0)) : 0;
  // Those begun before come first, at the order numbers they were given;
  // then the rest, behind a mark each.
  struct Queued {
    const Found* from;
    uint64_t first;  // the mark's order number
  };
  std::vector<Queued> order;
  for (const Found& f : found) {
    if (!f.kept.lost.empty() || f.kept.records.empty()) continue;
    const std::string mark = std::string(kPutBackMark) + f.kept.id.to_string();
    if (auto begun = conn_.query_int("SELECT value FROM counters WHERE name = ?1", mark); begun && *begun > 0)
      order.push_back({&f, uint64_t(*begun)});
  }
  for (const Found& f : found) {
    if (!f.kept.lost.empty()) {
      put_back_.lost.push_back(f.kept.lost);
      put_back_.lost_notes.insert(put_back_.lost_notes.end(), f.kept.lost_notes.begin(), f.kept.lost_notes.end());
      put_back_.lost_files.push_back(f.file);
      continue;
    }
    if (f.kept.records.empty()) {
      put_back_.done_files.push_back(f.file);
      continue;
    }
    if (std::none_of(order.begin(), order.end(), [&](const Queued& q) { return q.from == &f; })) {
      uint64_t last = next_seq_;
      for (const Queued& q : order) last = std::max(last, q.first + q.from->kept.records.size() + 1);
      order.push_back({&f, last});
    }
  }
  std::vector<WaitingWrite> sending;
  std::vector<const writes::Record*> told;
  std::map<int64_t, int64_t> keys;  // the turns' keys of the kept run, to this run's
  for (const Queued& q : order) {
    const Kept& k = q.from->kept;
    const std::string mark = std::string(kPutBackMark) + k.id.to_string();
    if (q.first > written) sending.push_back({writes::Mark{mark, int64_t(q.first)}, q.first, false, true});
    for (size_t i = 0; i < k.records.size(); ++i) {
      const uint64_t seq = q.first + 1 + i;
      if (seq <= written) continue;  // in the file already
      writes::Record r = k.records[i];
      auto key = [&](int64_t& turn) {
        if (turn >= 0) return;
        auto [it, made] = keys.emplace(turn, next_turn_key_);
        if (made) --next_turn_key_;
        turn = it->second;
      };
      if (auto* t = std::get_if<writes::Turn>(&r)) key(t->key);
      if (auto* a = std::get_if<writes::Answer>(&r)) key(a->turn);
      sending.push_back({std::move(r), seq, false, true});
    }
    // Done with: taken away once nothing of it waits, with its mark.
    put_back_.files.push_back(q.from->file);
    put_back_.marks.push_back(mark);
    if (put_back_.why.empty()) {
      put_back_.why = k.why;
      put_back_.why_code = k.why_code;
    }
    next_seq_ = std::max(next_seq_, q.first + k.records.size() + 1);
  }
  std::sort(sending.begin(), sending.end(), [](const WaitingWrite& a, const WaitingWrite& b) { return a.seq < b.seq; });
  for (const WaitingWrite& w : sending) {
    told.push_back(&w.record);
    note_change(w.record, false);
    waiting_.push_back(w);
  }
  put_back_.parts = parts_of(told);
  for (const WaitingWrite& w : sending)
    if (const auto* save = std::get_if<writes::MeetingSaved>(&w.record))
      put_back_.titles.emplace_back(save->meeting.id, save->meeting.title);
  log::get("store")->info("put back {} writes an earlier ending kept, from {} files", sending.size(),
                          put_back_.files.size());
  if (!sending.empty()) send(std::move(sending));
  // Files whose every write was in already.
  settle_put_back();
}

bool Store::putting_back() const {
  return std::any_of(waiting_.begin(), waiting_.end(), [](const WaitingWrite& w) { return w.put_back; });
}

void Store::settle_put_back() {
  if (put_back_.files.empty() || putting_back()) return;
  for (const fs::path& f : put_back_.files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
  for (const std::string& mark : put_back_.marks) (void)keep(writes::Mark{mark, std::nullopt});
  put_back_.files.clear();
  put_back_.marks.clear();
  put_back_.written = true;
}

void Store::drop_put_back_files() {
  std::error_code ec;
  for (const fs::path& f : put_back_.files) fs::remove(f, ec);
  put_back_.files.clear();
}

std::optional<Store::PutBack> Store::take_put_back() {
  PutBack out;
  out.lost = std::exchange(put_back_.lost, {});
  out.lost_notes = std::exchange(put_back_.lost_notes, {});
  out.unreadable = std::exchange(put_back_.unreadable, {});
  std::error_code ec;
  for (const fs::path& f : put_back_.lost_files) fs::remove(f, ec);
  for (const fs::path& f : put_back_.done_files) fs::remove(f, ec);
  put_back_.lost_files.clear();
  put_back_.done_files.clear();
  if (put_back_.written) {
    out.written = true;
    out.parts = std::exchange(put_back_.parts, {});
    out.titles = std::exchange(put_back_.titles, {});
    out.why = std::exchange(put_back_.why, {});
    out.why_code = std::exchange(put_back_.why_code, 0);
    put_back_.written = false;
  }
  if (!out.written && out.lost.empty() && out.unreadable.empty()) return std::nullopt;
  return out;
}

}  // namespace brindlemark
