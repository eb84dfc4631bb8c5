// Meetings and their transcript lines. Each operation is one autocommitted
// statement.
#include <limits>

#include "base/unicode.h"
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
    return Err(StoreError::sqlite(StoreError::kOutOfRange, "integer " + std::to_string(*v) + " out of range at index " +
                                                               std::to_string(col)));
  return uint64_t(*v);
}

// Concise only for the word itself in any ASCII case; everything else,
// empty and unknown texts included, is the default.
SummaryStyle read_style(std::string_view text) {
  return unicode::equals_ascii_ci(text, "concise") ? SummaryStyle::Concise : SummaryStyle::Standard;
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
  BM_TRY(id);
  BM_TRY(title);
  BM_TRY(started);
  BM_TRY(ended);
  BM_TRY(shorthand);
  BM_TRY(enhanced);
  BM_TRY(summary);
  BM_TRY(style);
  BM_TRY(archived);
  BM_TRY(offset);
  BM_TRY(kind);

  Meeting m;
  m.kind = meeting_kind_from_key(*kind);
  auto uuid = stored::read_id(*id);
  if (!uuid) return Err(std::move(uuid).error());
  m.id = *uuid;
  auto start = stored::read_time(*started);
  if (!start) return Err(std::move(start).error());
  m.started_at = *start;
  if (*ended) {
    auto end = stored::read_time(**ended);
    if (!end) return Err(std::move(end).error());
    m.ended_at = *end;
  }
  m.style = read_style(*style);
  m.title = std::move(*title);
  m.shorthand = std::move(*shorthand);
  m.enhanced = std::move(*enhanced);
  m.summary = std::move(*summary);
  m.archived = *archived;
  m.utc_offset = *offset;
  return m;
}

}  // namespace

StoreResult<std::vector<Meeting>> Store::list_meetings() {
  auto st = conn_.prepare(
      "SELECT id, title, started_at, ended_at, shorthand, enhanced, summary, style, archived, utc_offset, kind\n"
      "FROM meetings ORDER BY started_at DESC");
  if (!st) return Err(std::move(st).error());
  std::vector<Meeting> out;
  while (true) {
    auto row = st->step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
    auto m = read_meeting(*st);
    if (!m) return Err(std::move(m).error());
    out.push_back(std::move(*m));
  }
  return out;
}

StoreResult<void> Store::save_meeting(const Meeting& m) {
  auto st = conn_.prepare(
      "INSERT INTO meetings (id, title, started_at, ended_at, shorthand, enhanced, summary, style, archived, "
      "utc_offset, kind)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
      "ON CONFLICT(id) DO UPDATE SET title=?2, ended_at=?4, shorthand=?5, enhanced=?6, summary=?7, style=?8,\n"
      "archived=?9, utc_offset=?10, kind=?11");
  if (!st) return Err(std::move(st).error());
  std::optional<int64_t> ended;
  if (m.ended_at) ended = unix_seconds(*m.ended_at);
  std::optional<int64_t> offset;
  if (m.utc_offset) offset = *m.utc_offset;
  BM_TRY(st->bind_text(1, m.id.to_string()));
  BM_TRY(st->bind_text(2, m.title));
  BM_TRY(st->bind_int(3, unix_seconds(m.started_at)));
  BM_TRY(st->bind_opt_int(4, ended));
  BM_TRY(st->bind_text(5, m.shorthand));
  BM_TRY(st->bind_opt_text(6, m.enhanced));
  BM_TRY(st->bind_opt_text(7, m.summary));
  BM_TRY(st->bind_text(8, summary_style_key(m.style)));
  BM_TRY(st->bind_int(9, m.archived ? 1 : 0));
  BM_TRY(st->bind_opt_int(10, offset));
  BM_TRY(st->bind_text(11, meeting_kind_key(m.kind)));
  BM_TRY(st->run());
  return {};
}

StoreResult<void> Store::delete_meeting(const Uuid& id) {
  auto st = conn_.prepare("DELETE FROM meetings WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, id.to_string()));
  BM_TRY(st->run());
  return {};
}

StoreResult<void> Store::set_audio_path(const Uuid& id, const std::optional<std::string>& path) {
  auto st = conn_.prepare("UPDATE meetings SET audio_path = ?2 WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, id.to_string()));
  BM_TRY(st->bind_opt_text(2, path));
  BM_TRY(st->run());
  return {};
}

StoreResult<void> Store::add_segment(const Uuid& meeting_id, const TranscriptLine& line) {
  auto start = signed_ms(line.start_ms);
  if (!start) return Err(std::move(start).error());
  auto end = signed_ms(line.end_ms);
  if (!end) return Err(std::move(end).error());
  auto st = conn_.prepare("INSERT INTO segments (meeting_id, start_ms, end_ms, speaker, text) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, meeting_id.to_string()));
  BM_TRY(st->bind_int(2, *start));
  BM_TRY(st->bind_int(3, *end));
  BM_TRY(st->bind_text(4, line.speaker == Speaker::Me ? "me" : "others"));
  BM_TRY(st->bind_text(5, line.text));
  BM_TRY(st->run());
  return {};
}

StoreResult<std::vector<TranscriptLine>> Store::segments(const Uuid& meeting_id) {
  auto st = conn_.prepare("SELECT start_ms, end_ms, speaker, text FROM segments WHERE meeting_id = ?1 ORDER BY start_ms");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, meeting_id.to_string()));
  std::vector<TranscriptLine> out;
  while (true) {
    auto row = st->step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
    auto start = unsigned_ms(*st, 0);
    auto end = unsigned_ms(*st, 1);
    auto speaker = st->text_view(2);
    auto text = st->text(3);
    BM_TRY(start);
    BM_TRY(end);
    BM_TRY(speaker);
    BM_TRY(text);
    TranscriptLine line;
    line.start_ms = *start;
    line.end_ms = *end;
    line.speaker = *speaker == "me" ? Speaker::Me : Speaker::Others;
    line.text = std::move(*text);
    line.is_final = true;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace brindlemark
