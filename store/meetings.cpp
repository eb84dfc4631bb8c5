// Meetings and their transcript lines.
#include <algorithm>
#include <charconv>
#include <limits>

#include "base/unicode.h"
#include "core/prompts.h"
#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

StoreResult<int64_t> signed_ms(uint64_t ms) {
  if (ms > uint64_t(std::numeric_limits<int64_t>::max()))
    return Err(StoreError::sqlite(StoreError::kOutOfRange, "integer out of range for a position in a recording"));
  return int64_t(ms);
}

StoreResult<uint64_t> unsigned_ms(const sql::Statement& st, int col) {
  auto v = st.int64(col);
  if (!v) return Err(std::move(v).error());
  if (*v < 0)
    return Err(StoreError::sqlite(StoreError::kOutOfRange,
                                  "integer " + std::to_string(*v) + " out of range at index " + std::to_string(col)));
  return uint64_t(*v);
}

StoreResult<Meeting> read_meeting(const sql::Statement& st) {
  // Every column is read with its type first, so a wrongly typed value is
  // reported before any corrupt one.
  auto id = st.text(0);
  auto title = st.text(1);
  auto started = st.int64(2);
  auto ended = st.opt_int64(3);
  auto shorthand = st.text(4);
  auto enhanced = st.opt_text(5);
  auto summary = st.opt_text(6);
  auto style = st.text(7);
  auto archived = st.boolean(8);
  auto offset = st.opt_int32(9);
  auto kind = st.text(10);
  auto outcome = st.opt_text(11);
  STORE_TRY(stored::all_read(id, title, started, ended, shorthand, enhanced, summary, style, archived, offset, kind,
                             outcome));

  Meeting m;
  m.kind = meeting_kind_from_key(*kind);
  STORE_SET(m.id, stored::read_id(*id));
  STORE_SET(m.started_at, stored::read_time(*started));
  if (*ended) STORE_SET(m.ended_at, stored::read_time(**ended));
  // Concise only for the word itself in any ASCII case; everything else,
  // empty and unknown texts included, is the default.
  m.style = unicode::equals_ascii_ci(*style, "concise") ? SummaryStyle::Concise : SummaryStyle::Standard;
  m.title = std::move(*title);
  m.shorthand = std::move(*shorthand);
  m.enhanced = std::move(*enhanced);
  m.summary = std::move(*summary);
  // The placeholder writer's notice, kept as a summary by earlier versions,
  // is no summary: the meeting is summarised once a writing model is there.
  for (std::optional<std::string>* text : {&m.enhanced, &m.summary})
    if (*text && prompts::is_placeholder_reply(**text)) text->reset();
  m.archived = *archived;
  m.utc_offset = *offset;
  m.outcome = std::move(*outcome);
  return m;
}

StoreResult<Uuid> first_id(const sql::Statement& row) { return stored::read_id(row, 0); }

constexpr std::string_view kLibraryPending = "library_pending:";
constexpr std::string_view kLinesUnsaved = "lines_unsaved:";
// Followed by the meeting's id, ":" and the stretch's start; its end is the
// value.
constexpr std::string_view kAudioGap = "audio_gap:";

constexpr std::string_view kFolderAdd = "folder_add:", kTold = "told:", kLeftOut = "left_out:";

// The marks under a prefix, without it, in order.
StoreResult<std::vector<std::string>> marks(sql::Connection& conn, std::string_view prefix) {
  return stored::collect<std::string>(
      conn, "SELECT substr(name, ?1) FROM counters WHERE substr(name, 1, ?2) = ?3 ORDER BY name",
      [](const sql::Statement& row) { return row.text(0); }, int64_t(prefix.size() + 1), int64_t(prefix.size()),
      std::string(prefix));
}

}  // namespace

StoreResult<std::vector<Meeting>> Store::list_meetings() {
  const Snapshot snap(*this);
  auto list = readable_rows<Meeting>(
      "meetings",
      "SELECT id, title, started_at, ended_at, shorthand, enhanced, summary, style, archived, utc_offset, kind,\n"
      "outcome FROM meetings ORDER BY started_at DESC",
      read_meeting);
  if (!list) return list;
  note_stored_meetings(*list);
  apply_waiting(*list);
  return list;
}

StoreResult<void> Store::save_meeting(const Meeting& m) {
  // A meeting another program deleted is not made again by a save.
  if (deleted_outside_.count(m.id))
    return Err(StoreError::sqlite(StoreError::kNoRow, "the meeting was deleted by another program"));
  return keep(writes::MeetingSaved{m, stored_meetings_.count(m.id) > 0});
}

writes::Written writes::write(const MeetingSaved& r, Step& step) {
  const Meeting& m = r.meeting;
  std::optional<int64_t> ended;
  if (m.ended_at) ended = unix_seconds(*m.ended_at);
  const std::optional<int64_t> offset = m.utc_offset;
  constexpr std::string_view kUpdate =
      "UPDATE meetings SET title=?2, started_at=?3, ended_at=?4, shorthand=?5, enhanced=?6, summary=?7, style=?8,\n"
      "archived=?9, utc_offset=?10, kind=?11, outcome=?12 WHERE id = ?1";
  constexpr std::string_view kInsert =
      "INSERT INTO meetings (id, title, started_at, ended_at, shorthand, enhanced, summary, style, archived, "
      "utc_offset, kind, outcome)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
      "ON CONFLICT(id) DO UPDATE SET title=?2, started_at=?3, ended_at=?4, shorthand=?5, enhanced=?6, summary=?7,\n"
      "style=?8, archived=?9, utc_offset=?10, kind=?11, outcome=?12";
  auto n = step.conn.run(r.must_exist ? kUpdate : kInsert, m.id.to_string(), m.title, unix_seconds(m.started_at), ended,
                         m.shorthand, m.enhanced, m.summary, summary_style_key(m.style), int64_t(m.archived ? 1 : 0),
                         offset, meeting_kind_key(m.kind), m.outcome);
  return r.must_exist ? stored::some_rows(std::move(n), "the meeting was deleted by another program") : n;
}

void writes::apply(const MeetingSaved& r, std::vector<Meeting>& list) {
  if (Meeting* m = stored::find_id(list, r.meeting.id)) {
    *m = r.meeting;
  } else {
    list.push_back(r.meeting);
  }
}

StoreResult<void> Store::delete_meeting(const Uuid& id) {
  // What still waits for the meeting would write it again after the delete.
  forget_waiting(id);
  return keep(writes::MeetingDeleted{id});
}

writes::Written writes::write(const MeetingDeleted& r, Step& step) {
  const std::string id = r.id.to_string();
  auto n = step.conn.run("DELETE FROM meetings WHERE id = ?1", id);
  STORE_TRY(n);
  STORE_TRY(step.conn.run("DELETE FROM counters WHERE name = ?1", std::string(kLibraryPending) + id));
  STORE_TRY(step.conn.run("DELETE FROM counters WHERE name = ?1", std::string(kLinesUnsaved) + id));
  STORE_TRY(step.conn.run("DELETE FROM counters WHERE name >= ?1 AND name < ?2", std::string(kAudioGap) + id + ":",
                          std::string(kAudioGap) + id + ";"));
  STORE_TRY(step.conn.run("DELETE FROM files_to_measure WHERE meeting_id = ?1", id));
  return *n;
}

void writes::apply(const MeetingDeleted& r, std::vector<Meeting>& list) {
  std::erase_if(list, [&](const Meeting& m) { return m.id == r.id; });
}

// What the file still holds of a meeting whose delete waits is gone with it.
void writes::apply(const MeetingDeleted& r, MeetingLines& view) {
  if (r.id == view.meeting) view.lines.clear();
}
void writes::apply(const MeetingDeleted& r, UnsavedLines& view) {
  if (r.id == view.meeting) view.count = 0;
}
void writes::apply(const MeetingDeleted& r, AudioGaps& view) {
  if (r.id == view.meeting) view.gaps.clear();
}

StoreResult<void> Store::set_audio_path(const Uuid& id, const std::optional<std::string>& path) {
  return keep(writes::AudioPath{id, path});
}

writes::Written writes::write(const AudioPath& r, Step& step) {
  // The meeting's own save comes first in the queue: no row means it is
  // gone, and saying so keeps a lost folder from passing for a stored one.
  return stored::some_rows(
      step.conn.run("UPDATE meetings SET audio_path = ?2 WHERE id = ?1", r.meeting.to_string(), r.path),
      "the meeting is gone");
}

StoreResult<void> Store::measure_file_later(const writes::FileToMeasure& file) { return keep(file); }

writes::Written writes::write(const FileToMeasure& r, Step& step) {
  return stored::some_rows(
      step.conn.run("INSERT INTO files_to_measure (meeting_id, path, written_at) SELECT ?1, ?2, ?3\n"
                    "WHERE EXISTS (SELECT 1 FROM meetings WHERE id = ?1)\n"
                    "ON CONFLICT(meeting_id) DO UPDATE SET path = ?2, written_at = ?3",
                    r.meeting.to_string(), sql::PathBytes{r.path}, int64_t(r.written_at.time_since_epoch().count())),
      "the meeting is gone");
}

StoreResult<void> Store::file_measured(const Uuid& meeting) { return keep(writes::FileMeasured{meeting}); }

writes::Written writes::write(const FileMeasured& r, Step& step) {
  return step.conn.run("DELETE FROM files_to_measure WHERE meeting_id = ?1", r.meeting.to_string());
}

StoreResult<std::vector<writes::FileToMeasure>> Store::files_to_measure() {
  const Snapshot snap(*this);
  auto list =
      stored::collect<writes::FileToMeasure>(conn_,
                                             "SELECT meeting_id, path, written_at FROM files_to_measure\n"
                                             "WHERE meeting_id IN (SELECT id FROM meetings) ORDER BY written_at",
                                             [](const sql::Statement& row) -> StoreResult<writes::FileToMeasure> {
                                               writes::FileToMeasure f;
                                               STORE_SET(f.meeting, stored::read_id(row, 0));
                                               STORE_SET(f.path, row.path(1));
                                               auto written = row.int64(2);
                                               STORE_TRY(written);
                                               f.written_at = UtcTime(std::chrono::microseconds(*written));
                                               return f;
                                             });
  if (!list) return list;
  // What waits to be written counts as written.
  for (const WaitingWrite& w : waiting_) {
    if (w.seq <= shown_upto_) continue;  // the file shows it
    if (const auto* add = std::get_if<writes::FileToMeasure>(&w.record)) {
      std::erase_if(*list, [&](const writes::FileToMeasure& f) { return f.meeting == add->meeting; });
      list->push_back(*add);
    } else if (const auto* done = std::get_if<writes::FileMeasured>(&w.record)) {
      std::erase_if(*list, [&](const writes::FileToMeasure& f) { return f.meeting == done->meeting; });
    } else if (const auto* gone = std::get_if<writes::MeetingDeleted>(&w.record)) {
      std::erase_if(*list, [&](const writes::FileToMeasure& f) { return f.meeting == gone->id; });
    }
  }
  return list;
}

StoreResult<std::vector<std::string>> Store::unfinished_audio_paths() {
  return stored::collect<std::string>(
      conn_, "SELECT audio_path FROM meetings WHERE ended_at IS NULL AND audio_path IS NOT NULL",
      [](const sql::Statement& row) { return row.text(0); });
}

StoreResult<std::vector<Uuid>> Store::end_unfinished_meetings(
    const std::function<std::optional<uint64_t>(const std::string&)>& kept_ms) {
  // Each end is where the meeting's kept audio or its last stored line
  // ends, whichever is later, found now: the lists show it while the write
  // waits, so that a later save of the meeting (its notes typed meanwhile)
  // keeps it.
  auto ends = stored::collect<std::pair<Uuid, UtcTime>>(
      conn_,
      "SELECT id, started_at, COALESCE((SELECT (MAX(end_ms) + 999) / 1000 FROM segments\n"
      "                                 WHERE segments.meeting_id = meetings.id), 0), audio_path\n"
      "FROM meetings WHERE ended_at IS NULL",
      [&](const sql::Statement& row) -> StoreResult<std::pair<Uuid, UtcTime>> {
        auto id = row.text_view(0);
        auto start = row.int64(1);
        auto said = row.int64(2);
        auto audio = row.opt_text(3);
        STORE_TRY(stored::all_read(id, start, said, audio));
        int64_t seconds = *said;
        if (audio->has_value() && kept_ms)
          if (const auto ms = kept_ms(**audio)) seconds = std::max(seconds, int64_t((*ms + 999) / 1000));
        std::pair<Uuid, UtcTime> at;
        STORE_SET(at.first, stored::read_id(*id));
        STORE_SET(at.second, stored::read_time(*start + seconds));
        return at;
      });
  if (!ends) return Err(std::move(ends).error());
  std::vector<Uuid> ids;
  for (const auto& [id, _] : *ends) ids.push_back(id);
  if (ids.empty()) return ids;
  // Only the meetings found now: one this run starts may be queued behind.
  STORE_TRY(keep(writes::MeetingsEnded{std::move(*ends)}));
  return ids;
}

writes::Written writes::write(const MeetingsEnded& r, Step& step) {
  // The end and the mark that the transcript still has to reach the library
  // go in one step: ended without the mark, a meeting would stay out of the
  // library for good if the program stopped again before adding it.
  int64_t n = 0;
  for (const auto& [id, end] : r.ends) {
    auto ended = step.conn.run("UPDATE meetings SET ended_at = ?2 WHERE id = ?1 AND ended_at IS NULL", id.to_string(),
                               unix_seconds(end));
    STORE_TRY(ended);
    n += *ended;
    STORE_TRY(write(LibraryPending{id}, step));
  }
  return n;
}

void writes::apply(const MeetingsEnded& r, std::vector<Meeting>& list) {
  for (const auto& [id, end] : r.ends)
    if (Meeting* m = stored::find_id(list, id); m && !m->ended_at) m->ended_at = end;
}

StoreResult<void> Store::mark_library_pending(const Uuid& meeting_id) {
  return keep(writes::LibraryPending{meeting_id, true});
}

StoreResult<void> Store::clear_library_pending(const Uuid& meeting_id) {
  return keep(writes::LibraryPending{meeting_id, false});
}

writes::Written writes::write(const LibraryPending& r, Step& step) {
  const std::string name = std::string(kLibraryPending) + r.meeting.to_string();
  if (r.pending) return step.conn.run("INSERT OR IGNORE INTO counters (name, value) VALUES (?1, 1)", name);
  return step.conn.run("DELETE FROM counters WHERE name = ?1", name);
}

StoreResult<std::vector<Uuid>> Store::library_pending() {
  const Snapshot snap(*this);
  auto owed = stored::collect<Uuid>(
      conn_, "SELECT substr(name, ?1) FROM counters WHERE name LIKE 'library\\_pending:%' ESCAPE '\\' ORDER BY name",
      first_id, int64_t(kLibraryPending.size() + 1));
  if (!owed) return owed;
  writes::OwedTranscripts view{*owed};
  apply_to(view);
  return owed;
}

namespace {
void owe(writes::OwedTranscripts& view, const Uuid& meeting, bool pending) {
  std::erase(view.meetings, meeting);
  if (pending) view.meetings.push_back(meeting);
}
}  // namespace

void writes::apply(const LibraryPending& r, OwedTranscripts& view) { owe(view, r.meeting, r.pending); }
void writes::apply(const MeetingsEnded& r, OwedTranscripts& view) {
  for (const auto& [id, end] : r.ends) owe(view, id, true);
}
void writes::apply(const MeetingDeleted& r, OwedTranscripts& view) { owe(view, r.id, false); }

StoreResult<void> Store::folder_add_begun(const std::string& folder) {
  return keep(writes::Mark{std::string(kFolderAdd) + folder, 1});
}

StoreResult<void> Store::folder_add_ended(const std::string& folder) {
  return keep(writes::Mark{std::string(kFolderAdd) + folder, std::nullopt});
}

StoreResult<void> Store::note_told(const std::string& text) { return keep(writes::Mark{std::string(kTold) + text, 1}); }

writes::Written writes::write(const Mark& r, Step& step) {
  if (r.value)
    return step.conn.run(
        "INSERT INTO counters (name, value) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET value = ?2", r.name,
        *r.value);
  return step.conn.run("DELETE FROM counters WHERE name = ?1", r.name);
}

StoreResult<std::vector<std::string>> Store::folder_adds_cut_off() { return marks(conn_, kFolderAdd); }

StoreResult<void> Store::leave_out(const std::string& location) {
  return keep(writes::Mark{std::string(kLeftOut) + location, 1});
}

StoreResult<void> Store::take_back(const std::string& location) {
  return keep(writes::Mark{std::string(kLeftOut) + location, std::nullopt});
}

StoreResult<std::vector<std::string>> Store::left_out() {
  const Snapshot snap(*this);
  auto list = marks(conn_, kLeftOut);
  if (!list) return list;
  // What waits to be written counts as written.
  for (const WaitingWrite& w : waiting_) {
    if (w.seq <= shown_upto_) continue;
    const auto* mark = std::get_if<writes::Mark>(&w.record);
    if (!mark || mark->name.rfind(kLeftOut, 0) != 0) continue;
    const std::string location = mark->name.substr(kLeftOut.size());
    std::erase(*list, location);
    if (mark->value) list->push_back(location);
  }
  return list;
}

StoreResult<std::vector<std::string>> Store::take_told() {
  auto told = marks(conn_, kTold);
  if (!told) return told;
  for (const std::string& text : *told) STORE_TRY(keep(writes::Mark{std::string(kTold) + text, std::nullopt}));
  return told;
}

StoreResult<std::vector<Uuid>> Store::meetings_without_summary() {
  return stored::collect<Uuid>(
      conn_,
      "SELECT id FROM meetings WHERE ended_at IS NOT NULL\n"
      "AND (summary IS NULL OR instr(ltrim(summary, ' ' || char(9, 10, 13)), ?1) = 1)\n"
      "AND EXISTS (SELECT 1 FROM segments WHERE segments.meeting_id = meetings.id) ORDER BY started_at, id",
      first_id, std::string(prompts::PLACEHOLDER_START));
}

StoreResult<void> Store::add_segment(const Uuid& meeting_id, const TranscriptLine& line) {
  // A position too large to store is refused at once, never kept waiting.
  STORE_TRY(signed_ms(line.start_ms));
  STORE_TRY(signed_ms(line.end_ms));
  return keep(writes::Line{meeting_id, line});
}

writes::Written writes::write(const Line& r, Step& step) {
  int64_t start = 0, end = 0;
  STORE_SET(start, signed_ms(r.line.start_ms));
  STORE_SET(end, signed_ms(r.line.end_ms));
  return step.conn.run("INSERT INTO segments (meeting_id, start_ms, end_ms, speaker, text) VALUES (?1, ?2, ?3, ?4, ?5)",
                       r.meeting.to_string(), start, end, r.line.speaker == Speaker::Me ? "me" : "others", r.line.text);
}

void writes::apply(const Line& r, MeetingLines& view) {
  if (r.meeting != view.meeting) return;
  // Read back final, as the file gives every line.
  view.lines.push_back(r.line);
  view.lines.back().is_final = true;
}

StoreResult<std::vector<TranscriptLine>> Store::segments(const Uuid& meeting_id) {
  const Snapshot snap(*this);
  auto list = readable_rows<TranscriptLine>(
      "segments:" + meeting_id.to_string(),
      "SELECT start_ms, end_ms, speaker, text FROM segments WHERE meeting_id = ?1 ORDER BY start_ms",
      [](const sql::Statement& row) -> StoreResult<TranscriptLine> {
        auto start = unsigned_ms(row, 0);
        auto end = unsigned_ms(row, 1);
        auto speaker = row.text_view(2);
        auto text = row.text(3);
        STORE_TRY(stored::all_read(start, end, speaker, text));
        return TranscriptLine{std::move(*text), *start, *end, *speaker == "me" ? Speaker::Me : Speaker::Others, true};
      },
      meeting_id.to_string());
  if (!list) return list;
  const size_t stored = list->size();
  writes::MeetingLines view{meeting_id, *list};
  apply_to(view);
  if (list->size() > stored)
    std::stable_sort(list->begin(), list->end(),
                     [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; });
  return list;
}

writes::Written writes::write(const LinesUnsaved& r, Step& step) {
  // Only for a meeting the file holds: a line refused because its meeting
  // is gone leaves no count behind.
  const std::string id = r.meeting.to_string();
  return step.conn.run(
      "INSERT INTO counters (name, value) SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM meetings WHERE id = ?3)\n"
      "ON CONFLICT(name) DO UPDATE SET value = value + ?2",
      std::string(kLinesUnsaved) + id, r.count, id);
}

void writes::apply(const LinesUnsaved& r, UnsavedLines& view) {
  if (r.meeting == view.meeting) view.count += r.count;
}

writes::Written writes::write(const AudioGap& r, Step& step) {
  // Only for a meeting the file holds; the longer of two ends at one start.
  const std::string id = r.meeting.to_string();
  return step.conn.run(
      "INSERT INTO counters (name, value) SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM meetings WHERE id = ?3)\n"
      "ON CONFLICT(name) DO UPDATE SET value = max(value, ?2)",
      std::string(kAudioGap) + id + ":" + std::to_string(r.from_ms), int64_t(r.to_ms), id);
}

void writes::apply(const AudioGap& r, AudioGaps& view) {
  if (r.meeting == view.meeting) view.gaps.emplace_back(r.from_ms, r.to_ms);
}

StoreResult<void> Store::note_audio_gap(const Uuid& meeting_id, uint64_t from_ms, uint64_t to_ms) {
  if (to_ms <= from_ms) return {};
  return keep(writes::AudioGap{meeting_id, from_ms, to_ms});
}

StoreResult<std::vector<std::pair<uint64_t, uint64_t>>> Store::audio_gaps(const Uuid& meeting_id) {
  const Snapshot snap(*this);
  const std::string prefix = std::string(kAudioGap) + meeting_id.to_string() + ":";
  auto st = conn_.prepare("SELECT substr(name, ?3), value FROM counters WHERE name >= ?1 AND name < ?2");
  STORE_TRY(st);
  STORE_TRY(st->bind_all(prefix, std::string(kAudioGap) + meeting_id.to_string() + ";", int64_t(prefix.size() + 1)));
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  STORE_TRY(st->each_row([&](const sql::Statement& row) -> StoreResult<void> {
    auto from = row.text_view(0);
    auto to = row.int64(1);
    // A row some other program wrote badly says nothing of the audio.
    if (!from || !to || *to < 0) return {};
    uint64_t start = 0;
    const auto [end, ec] = std::from_chars(from->data(), from->data() + from->size(), start);
    if (ec == std::errc() && end == from->data() + from->size()) gaps.emplace_back(start, uint64_t(*to));
    return {};
  }));
  writes::AudioGaps view{meeting_id, gaps};
  apply_to(view);
  std::sort(gaps.begin(), gaps.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& g : gaps) {
    if (!merged.empty() && g.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, g.second);
    else
      merged.push_back(g);
  }
  return merged;
}

StoreResult<int64_t> Store::unsaved_lines(const Uuid& meeting_id) {
  const Snapshot snap(*this);
  auto n = conn_.query_int("SELECT coalesce(sum(value), 0) FROM counters WHERE name = ?1",
                           std::string(kLinesUnsaved) + meeting_id.to_string());
  STORE_TRY(n);
  writes::UnsavedLines view{meeting_id, *n};
  apply_to(view);
  return view.count;
}

}  // namespace brindlemark
