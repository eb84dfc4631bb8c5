#include "store/schema.h"

#include <string>
#include <utility>
#include <vector>

namespace brindlemark::schema {

namespace {

// These texts are a persisted format: a file written by any earlier build
// was made by exactly these statements, so a step, once released, never
// changes; new columns and tables come in a new step.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  shorthand TEXT NOT NULL DEFAULT '',
  enhanced TEXT,
  summary TEXT,
  style TEXT NOT NULL DEFAULT 'standard'
);
CREATE TABLE segments (
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  speaker TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX segments_meeting ON segments(meeting_id, start_ms);
CREATE TABLE sources (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  location TEXT NOT NULL,
  added_at INTEGER NOT NULL
);
CREATE TABLE chunks (
  id INTEGER PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  embedding BLOB NOT NULL
);
CREATE INDEX chunks_source ON chunks(source_id);
)sql";

constexpr std::string_view kStep2 = R"sql(
ALTER TABLE sources ADD COLUMN text TEXT;
CREATE INDEX sources_location ON sources(location);
ALTER TABLE chunks ADD COLUMN dim INTEGER NOT NULL DEFAULT 0;
UPDATE chunks SET dim = length(embedding) / 4;
CREATE INDEX chunks_dim ON chunks(dim);
ALTER TABLE meetings ADD COLUMN audio_path TEXT;
CREATE TABLE counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kStep3 = R"sql(
CREATE TABLE chat_threads (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  meeting_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE chat_turns (
  id INTEGER PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES chat_threads(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  sources TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL
);
CREATE INDEX chat_turns_thread ON chat_turns(thread_id, id);
)sql";

constexpr std::string_view kStep4 = R"sql(
ALTER TABLE meetings ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meetings ADD COLUMN utc_offset INTEGER;
ALTER TABLE chat_threads ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chat_threads ADD COLUMN title_kind TEXT NOT NULL DEFAULT 'first';
)sql";

constexpr std::string_view kStep5 = R"sql(
ALTER TABLE meetings ADD COLUMN kind TEXT NOT NULL DEFAULT 'general';
)sql";

constexpr std::string_view kStep6 = R"sql(
ALTER TABLE meetings ADD COLUMN outcome TEXT;
)sql";

// Recording files whose transcription stopped before their end: their
// meetings are dated once the files' own length is known, also when that
// takes until a later run.
constexpr std::string_view kStep8 = R"sql(
CREATE TABLE files_to_measure (
  meeting_id TEXT PRIMARY KEY,
  path BLOB NOT NULL,
  written_at INTEGER NOT NULL
);
)sql";

// What reading a document left out (bytes its encoding does not hold),
// said on its row in every later run.
constexpr std::string_view kStep9 = R"sql(
ALTER TABLE sources ADD COLUMN read_note TEXT NOT NULL DEFAULT '';
)sql";

// The meetings still without an end (a recording cut off by the program's
// end), found at every start: without an index that is a read of every
// meeting's row, which on a large store on a slow disk held the first
// frame for seconds.
constexpr std::string_view kStep10 = R"sql(
CREATE INDEX meetings_unfinished ON meetings(id) WHERE ended_at IS NULL;
)sql";

// Text stored by versions that kept NUL and the other C0 controls (tab and
// line feed apart) loses them, as text entering the program does now: a
// NUL cut titles short where they were shown and lost their ends on the
// next edit. Only rows holding one are written.
std::string clean_controls_sql() {
  // A few characters a statement: SQLite's parser refuses deeper nesting.
  // NUL is taken out byte by byte: replace() takes a NUL pattern for an
  // empty one and changes nothing.
  std::vector<std::vector<int>> groups(1);
  for (int c = 1; c < 0x20; ++c) {
    if (c == '\t' || c == '\n') continue;
    if (groups.back().size() == 6) groups.emplace_back();
    groups.back().push_back(c);
  }
  const std::pair<const char*, const char*> columns[] = {
      {"meetings", "title"},     {"meetings", "shorthand"},  {"meetings", "enhanced"},
      {"meetings", "summary"},   {"segments", "text"},       {"sources", "title"},
      {"chat_threads", "title"}, {"chat_turns", "question"}, {"chat_turns", "answer"},
  };
  std::string sql;
  for (const auto& [table, column] : columns) {
    const std::string col = column;
    sql += std::string("UPDATE ") + table + " SET " + col + " = (WITH RECURSIVE r(s) AS (SELECT CAST(" + col +
           " AS BLOB) UNION ALL SELECT CAST(substr(s, 1, instr(s, x'00') - 1) || substr(s, instr(s, x'00') + 1) AS "
           "BLOB) FROM r WHERE instr(s, x'00') > 0) SELECT CAST(s AS TEXT) FROM r WHERE instr(s, x'00') = 0) WHERE "
           "instr(CAST(" +
           col + " AS BLOB), x'00') > 0;\n";
    for (const auto& group : groups) {
      std::string e = column;
      for (int c : group) e = "replace(" + e + ", char(" + std::to_string(c) + "), '')";
      sql +=
          std::string("UPDATE ") + table + " SET " + column + " = " + e + " WHERE " + column + " IS NOT " + e + ";\n";
    }
  }
  return sql;
}

}  // namespace

std::string_view step_sql(int n) {
  static const std::string step7 = clean_controls_sql();
  const std::string_view steps[] = {kStep1, kStep2, kStep3, kStep4, kStep5, kStep6, step7, kStep8, kStep9, kStep10};
  static_assert(sizeof(steps) / sizeof(steps[0]) == kSteps);
  return n >= 1 && n <= kSteps ? steps[n - 1] : std::string_view();
}

}  // namespace brindlemark::schema
