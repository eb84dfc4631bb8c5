// Opening, the schema and its migrations from every earlier version.
#include <fstream>
#include <map>
#include <random>

#include "store/schema.h"
#include "support.h"

namespace brindlemark {
namespace {

using testing::RawDb;
using testing::TempDir;

// Every table's columns (name, type, NOT NULL, default, primary key,
// reference) and every named index, as one text per line, so a failure
// shows exactly what differs.
std::string describe(RawDb& db) {
  std::string out;
  // Ordering by name makes the text independent of the order in which the steps created the
  // tables, so a migrated file and a new one can be compared as strings.
  for (const auto& table : db.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += table + ":";
    // Ordering by cid gives the columns in table order. ALTER TABLE ADD COLUMN appends, so a
    // column from a later step is expected after the older ones. The quotes around notnull are
    // needed because SQLite reads the bare word as an operator.
    auto st =
        db.conn().prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(st);
    (void)st->bind_text(1, table);
    while (*st->step()) {
      // sqlite3_column_text returns a null pointer for an SQL NULL, which std::string must not be
      // given. A column without a default therefore reads as empty, while a default of the empty
      // string comes back as its two quote characters and is still printed, as =''.
      auto text = [&](int c) {
        auto p = sqlite3_column_text(st->handle(), c);
        return std::string(p ? reinterpret_cast<const char*>(p) : "");
      };
      out += " " + text(0) + " " + text(1);
      if (text(2) == "1") out += " NN";
      if (!text(3).empty()) out += " =" + text(3);
      // pk is the column's place in the primary key counted from 1, and 0 outside it. A TEXT key
      // shows PK without NN, since SQLite does not imply NOT NULL for it.
      if (text(4) != "0") out += " PK";
    }
    // Each reference becomes one piece such as "thread_id->chat_threads(id) CASCADE", added after
    // the columns on the table's own line.
    for (const auto& fk : db.column("SELECT \"from\" || '->' || \"table\" || '(' || \"to\" || ') ' || on_delete "
                                    "FROM pragma_foreign_key_list('" +
                                    table + "')"))
      out += " | " + fk;
    out += "\n";
  }
  // SQLite keeps no SQL text for the indexes it makes itself behind a PRIMARY KEY or UNIQUE
  // constraint, so this condition leaves only those made by CREATE INDEX.
  for (const auto& index : db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                     "ORDER BY name")) {
    out += "index " + index + " on " + db.one("SELECT tbl_name FROM sqlite_master WHERE name = '" + index + "'") + "(";
    // The order of columns decides which lookups an index can serve, so seqno order is kept:
    // (thread_id,id) and (id,thread_id) give different texts.
    auto cols = db.column("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno");
    for (size_t i = 0; i < cols.size(); ++i) out += (i ? "," : "") + cols[i];
    out += ")\n";
  }
  // Views and triggers are only counted. The expected text ends in "other: 0", so a step that adds
  // one fails the comparison even though its name is not shown.
  out += "other: " + db.one("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('view', 'trigger')") + "\n";
  return out;
}

// What describe() must return for a file at version 10, whether it was made new or migrated. A new
// schema step has to be reflected here, in the tests that expect user_version "10", and in the
// case that takes 11 as the first version too new.
const char* const kLatest =
    "chat_threads: id TEXT PK title TEXT NN meeting_id TEXT created_at INTEGER NN updated_at INTEGER NN"
    " archived INTEGER NN =0 title_kind TEXT NN ='first'\n"
    "chat_turns: id INTEGER PK thread_id TEXT NN kind TEXT NN question TEXT NN answer TEXT NN"
    " sources TEXT NN ='[]' created_at INTEGER NN | thread_id->chat_threads(id) CASCADE\n"
    "chunks: id INTEGER PK source_id TEXT NN text TEXT NN embedding BLOB NN dim INTEGER NN =0"
    " | source_id->sources(id) CASCADE\n"
    "counters: name TEXT PK value INTEGER NN =0\n"
    "files_to_measure: meeting_id TEXT PK path BLOB NN written_at INTEGER NN\n"
    "meetings: id TEXT PK title TEXT NN started_at INTEGER NN ended_at INTEGER shorthand TEXT NN =''"
    " enhanced TEXT summary TEXT style TEXT NN ='standard' audio_path TEXT archived INTEGER NN =0"
    " utc_offset INTEGER kind TEXT NN ='general' outcome TEXT\n"
    "segments: meeting_id TEXT NN start_ms INTEGER NN end_ms INTEGER NN speaker TEXT NN text TEXT NN"
    " | meeting_id->meetings(id) CASCADE\n"
    "sources: id TEXT PK kind TEXT NN title TEXT NN location TEXT NN added_at INTEGER NN text TEXT read_note TEXT NN "
    "=''\n"
    "index chat_turns_thread on chat_turns(thread_id,id)\n"
    "index chunks_dim on chunks(dim)\n"
    "index chunks_source on chunks(source_id)\n"
    "index meetings_unfinished on meetings(id)\n"
    "index segments_meeting on segments(meeting_id,start_ms)\n"
    "index sources_location on sources(location)\n"
    "other: 0\n";

// A database as a build of schema version n left it.
void build_version(const std::filesystem::path& file, int n) {
  // Runs the schema's own steps 1 to n without going through Store::open, so the version has to be
  // set by hand; otherwise the store would start again from step 1. With n = 0 no step runs and
  // the file has no tables.
  RawDb db(file);
  for (int step = 1; step <= n; ++step) db.exec(std::string(schema::step_sql(step)));
  db.exec("PRAGMA user_version = " + std::to_string(n));
}

// Fixed ids let the raw INSERTs refer to each other: segments name the meeting, chunks the source,
// and turns the thread.
constexpr const char* kMeetingId = "6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a11";
constexpr const char* kSourceId = "0b0e7a5e-2a1d-4b7f-8f3e-1c2d3e4f5a6b";
constexpr const char* kThreadId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

TEST(StoreSchema, NewFileReachesTheLatestVersionWithTheWholeSchema) {
  TempDir dir;
  auto file = dir.file("new.sqlite");
  { auto store = testing::open_store(file); }
  RawDb db(file);
  EXPECT_EQ(db.one("PRAGMA user_version"), "10");
  EXPECT_EQ(describe(db), kLatest);
  // WAL mode is recorded in the file itself, so this separate connection sees what the store set,
  // even after the store has closed.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
}

// Text an earlier build stored with NUL and other C0 controls loses them
// once, tab and line feed kept; clean rows are not written.
TEST(StoreSchema, StoredControlsAreCleanedOnce) {
  TempDir dir;
  auto file = dir.file("controls.sqlite");
  // Version 5 is older than the cleaning, so opening the file below runs it over the rows inserted
  // here.
  build_version(file, 5);
  {
    // The controls are built with char() inside SQL, since a NUL placed in the statement text
    // itself would end it early. The block closes this connection before the store opens the file.
    RawDb db(file);
    db.exec(std::string("INSERT INTO meetings (id, title, started_at, shorthand, summary) VALUES ('") + kMeetingId +
            "', 'Old A' || char(0) || 'B title', 100, 'col1' || char(9) || 'col2' || char(13) || char(10) || "
            "'line2', 'bell' || char(7) || char(27) || '[0m')");
    db.exec(std::string("INSERT INTO segments VALUES ('") + kMeetingId + "', 0, 10, 'me', 'a' || char(1) || 'b')");
    db.exec(std::string("INSERT INTO chat_threads (id, title, meeting_id, created_at, updated_at) VALUES ('") +
            kThreadId + "', 'T' || char(31), NULL, 50, 60)");
    db.exec(std::string("INSERT INTO chat_turns (thread_id, kind, question, answer, created_at) VALUES ('") +
            kThreadId + "', 'asked', 'Q' || char(0), 'A' || char(11) || char(12), 55)");
    db.exec(std::string("INSERT INTO sources (id, kind, title, location, added_at) VALUES ('") + kSourceId +
            "', 'file', 'Doc' || char(8), '/doc', 5)");
  }
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
  }
  RawDb db(file);
  // hex() covers every byte, including those after a NUL, where a plain text comparison could stop
  // short. For the shorthand, 09 and 0A stay and the 0D between them goes. For the summary, 07 and
  // 1B go, but the printable "[0m" that followed the escape stays.
  const struct {
    const char* query;
    std::string hex;
  } cases[] = {
      {"SELECT hex(title) FROM meetings", "4F6C64204142207469746C65"},
      {"SELECT hex(shorthand) FROM meetings", "636F6C3109636F6C320A6C696E6532"},
      {"SELECT hex(summary) FROM meetings", "62656C6C5B306D"},
      {"SELECT hex(text) FROM segments", "6162"},
      {"SELECT hex(title) FROM chat_threads", "54"},
      {"SELECT hex(question) || '/' || hex(answer) FROM chat_turns", "51/41"},
      {"SELECT hex(title) FROM sources", "446F63"},
  };
  for (const auto& c : cases) EXPECT_EQ(db.one(c.query), c.hex) << c.query;
}

TEST(StoreSchema, InMemoryStoreIsMigratedAndForgotten) {
  {
    // The inner block ends this store before the second is opened. The question counted in it
    // would show up in the second store's counter if the two shared a database.
    auto store = testing::memory_store();
    auto v = store.counter("chat_questions");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, StoreError::kNoRow);  // the table exists, the row does not
    ASSERT_OK(store.count_chat_question());
  }
  auto again = testing::memory_store();
  EXPECT_EQ(again.counter("chat_questions").error().code, StoreError::kNoRow);
  auto meetings = again.list_meetings();
  ASSERT_OK(meetings);
  EXPECT_TRUE(meetings->empty());
}

// Each earlier version gets its own rows, then the store opens it: the rows
// must come through with the defaults of the later columns, and rows that a
// repeated step would rewrite must keep what the old build wrote.
TEST(StoreSchema, EveryEarlierVersionGainsExactlyTheLaterSteps) {
  // Version 0 is a file with no tables, so it takes every step. Rows are added according to the
  // version, because a table can be filled only once its step has run.
  for (int version = 0; version <= 5; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    auto file = dir.file("old.sqlite");
    build_version(file, version);
    {
      RawDb db(file);
      if (version >= 1) {
        db.exec(std::string("INSERT INTO meetings (id, title, started_at) VALUES ('") + kMeetingId + "', 'Old', 100)");
        db.exec(std::string("INSERT INTO segments VALUES ('") + kMeetingId + "', 0, 10, 'me', 'hello there')");
        db.exec(std::string("INSERT INTO sources (id, kind, title, location, added_at) VALUES ('") + kSourceId +
                "', 'file', 'Doc', '/doc', 5)");
        // 1536 bytes: 384 floats.
        db.exec(std::string("INSERT INTO chunks (source_id, text, embedding) VALUES ('") + kSourceId +
                "', 'passage', zeroblob(1536))");
      }
      if (version >= 2) {
        // Written by a build that knew the dim column: a rerun of step 2
        // would overwrite it.
        db.exec("UPDATE chunks SET dim = 99");
        db.exec("INSERT INTO counters (name, value) VALUES ('chat_questions', 7)");
      }
      if (version >= 3) {
        db.exec(std::string("INSERT INTO chat_threads (id, title, meeting_id, created_at, updated_at) VALUES ('") +
                kThreadId + "', 'Chat', NULL, 50, 60)");
        db.exec(std::string("INSERT INTO chat_turns (thread_id, kind, question, answer, created_at) VALUES ('") +
                kThreadId + "', 'asked', 'Q', 'A', 55)");
      }
    }
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
    RawDb db(file);
    EXPECT_EQ(db.one("PRAGMA user_version"), "10");
    EXPECT_EQ(describe(db), kLatest);
    // Version 0 was given no rows, so the version and schema checks above are all it can be tested
    // for.
    if (version == 0) continue;

    auto meetings = store->list_meetings();
    ASSERT_OK(meetings);
    ASSERT_EQ(meetings->size(), 1u);
    EXPECT_EQ((*meetings)[0].title, "Old");
    EXPECT_FALSE((*meetings)[0].archived);
    EXPECT_EQ((*meetings)[0].kind, MeetingKind::General);
    EXPECT_EQ((*meetings)[0].utc_offset, std::nullopt);
    EXPECT_EQ((*meetings)[0].outcome, std::nullopt);
    EXPECT_EQ(db.one("SELECT audio_path FROM meetings"), "NULL");
    // From version 1 the dim column is filled in from the blob's length, 1536 / 4 = 384. From
    // version 2 on, the 99 written above must survive, which shows that step 2 was not run again.
    EXPECT_EQ(db.one("SELECT dim FROM chunks"), version == 1 ? "384" : "99");
    EXPECT_EQ(db.one("SELECT text FROM sources"), "NULL");
    auto stats = store->stats();
    ASSERT_OK(stats);
    // The one segment, "hello there", gives the two words.
    EXPECT_EQ(stats->words, 2u);
    // A file from version 1 has no chat_questions row. stats() reports that as 0, whereas
    // counter() answers with kNoRow.
    EXPECT_EQ(stats->chat_questions, version >= 2 ? 7 : 0);
    if (version >= 3) {
      auto threads = store->list_threads();
      ASSERT_OK(threads);
      ASSERT_EQ(threads->size(), 1u);
      EXPECT_FALSE((*threads)[0].archived);
      EXPECT_EQ((*threads)[0].title_kind, TitleKind::First);
      EXPECT_EQ(db.one("SELECT title_kind FROM chat_threads"), "first");
      auto turns = store->turns((*threads)[0].id);
      ASSERT_OK(turns);
      ASSERT_EQ(turns->size(), 1u);
      // The turn was inserted without naming its sources, so the column's default '[]' must read
      // back as an empty list.
      EXPECT_TRUE((*turns)[0].sources.empty());
    }
  }
}

TEST(StoreSchema, OpeningTwiceRunsNoStepTheSecondTime) {
  TempDir dir;
  auto file = dir.file("twice.sqlite");
  { auto store = testing::open_store(file); }
  {
    // Any step run again would fail on a table or column that exists.
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
  }
  RawDb db(file);
  EXPECT_EQ(db.one("PRAGMA user_version"), "10");
}

TEST(StoreSchema, NewerVersionIsRefusedAndLeftAlone) {
  struct Case {
    int64_t version;
    const char* text;
  } cases[] = {
      {11, "corrupt row: database schema version 11 is newer than this app supports (10)"},
      // Written by some other program: read as an unsigned number.
      {-1, "corrupt row: database schema version 18446744073709551615 is newer than this app supports (10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    auto file = dir.file("newer.sqlite");
    {
      auto store = testing::open_store(file);
      ASSERT_OK(store.save_meeting(new_meeting("Kept")));
    }
    std::string before;
    {
      RawDb db(file);
      // A newer build would have changed the schema in ways this one cannot know.
      db.exec("DROP INDEX chunks_dim; PRAGMA user_version = " + std::to_string(c.version));
      // Taken after the index is dropped, so an open that ran any step or put the index back
      // before refusing the file would make the later comparison fail.
      before = describe(db);
    }
    auto store = Store::open(file);
    ASSERT_FALSE(store);
    // The refusal is reported as CorruptRow, not Sqlite: SQLite reads the file without trouble,
    // and it is the store that rejects the version.
    EXPECT_EQ(store.error().kind, StoreError::Kind::CorruptRow);
    EXPECT_EQ(store.error().display(), c.text);
    RawDb db(file);
    EXPECT_EQ(db.one("PRAGMA user_version"), std::to_string(c.version));
    EXPECT_EQ(describe(db), before);
    EXPECT_EQ(db.one("SELECT title FROM meetings"), "Kept");
  }
}

TEST(StoreSchema, FailingStepKeepsTheStepsBeforeIt) {
  struct Case {
    const char* name;
    int built;             // version of the file
    const char* sabotage;  // makes a later step fail
    // Each step counts only as a whole, so this is the number of the last step that finished. In
    // the third case step 3 succeeds and step 4 meets the existing archived column, so a file
    // built at 2 is left at 3.
    int left;              // version the file must be left at
    const char* error;
  } cases[] = {
      {"first statement of step 3", 2, "CREATE TABLE chat_threads (x)", 2, "table chat_threads already exists"},
      // chat_threads of step 3 is made, then chat_turns fails: the whole step goes.
      {"second statement of step 3", 2, "CREATE TABLE chat_turns (x)", 2, "table chat_turns already exists"},
      {"step 4 after step 3", 2, "ALTER TABLE meetings ADD COLUMN archived INTEGER", 3,
       "duplicate column name: archived"},
      {"last step", 4, "ALTER TABLE meetings ADD COLUMN kind TEXT", 4, "duplicate column name: kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.file("fail.sqlite");
    build_version(file, c.built);
    // The temporary connection closes at the end of this statement, before the store opens the
    // file.
    RawDb(file).exec(c.sabotage);
    auto store = Store::open(file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(store.error().display(), c.error);
    RawDb db(file);
    EXPECT_EQ(db.one("PRAGMA user_version"), std::to_string(c.left));
    auto tables = db.column("SELECT name FROM sqlite_master WHERE name = 'chat_threads'");
    bool step3_done = c.left >= 3;
    // When the sabotage itself created chat_threads, the table exists whatever step 3 did, so its
    // presence would prove nothing. In the chat_turns case the table must be absent, which shows
    // the half-done step was rolled back.
    if (std::string(c.sabotage).find("chat_threads") == std::string::npos) {
      EXPECT_EQ(!tables.empty(), step3_done) << "chat_threads of step 3";
    }
    // utc_offset arrives with step 4, the same step that adds archived. A file left at 3 must
    // therefore lack it, and the file built at 4 must still have it.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM pragma_table_info('meetings') WHERE name = 'utc_offset'"),
              c.left >= 4 ? "1" : "0");
  }
}

TEST(StoreSchema, OpenFailuresAreSqliteErrors) {
  TempDir dir;
  { std::ofstream(dir.file("garbage.sqlite")) << std::string(4096, 'x'); }
  struct Case {
    std::filesystem::path path;
    int code;
  } cases[] = {
      {dir.file("missing-folder") / "db.sqlite", SQLITE_CANTOPEN},
      {dir.file("garbage.sqlite"), SQLITE_NOTADB},
      {dir.file("bad-\xff-name.sqlite"), StoreError::kInvalidPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto store = Store::open(c.path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite);
    // SQLite's extended result codes keep the primary code in the low byte, so masking both sides
    // accepts a more specific form of the same error.
    EXPECT_EQ(store.error().code & 0xff, c.code & 0xff) << store.error().text;
    EXPECT_FALSE(store.error().text.empty());
  }
  // The invalid path must be refused before anything is created on disk under that name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad-\xff-name.sqlite")));
}

}  // namespace
}  // namespace brindlemark

namespace brindlemark {
namespace {

// A file damaged on disk: every reader answers with an error or with what
// it can still read, and nothing crashes.
TEST(StoreSchema, DamagedFileGivesErrorsNotCrashes) {
  // Variant 0 damages the first page; 1 to 3 each damage one later page. The variant also seeds
  // the generator, so a failing run can be repeated with the same garbage.
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE(variant);
    testing::TempDir dir;
    auto file = dir.file("damaged.sqlite");
    Meeting m = new_meeting("m");
    Uuid thread;
    {
      auto store = testing::open_store(file);
      ASSERT_OK(store.save_meeting(m));
      // 200 texts of 300 bytes come to about 60,000 bytes, so the segments alone spread over many
      // pages and the damage has real data to hit.
      for (uint64_t i = 0; i < 200; ++i)
        ASSERT_OK(
            store.add_segment(m.id, TranscriptLine{std::string(300, 'a' + char(i % 26)), i, i, Speaker::Me, true}));
      std::vector<EmbeddedChunk> chunks(50, EmbeddedChunk{std::string(500, 'p'), std::vector<float>(64, 0.5f)});
      ASSERT_OK(store.add_source(SourceKind::File, "doc", "/doc", std::string(5000, 't'), chunks));
      auto t = store.create_thread("t", std::nullopt);
      ASSERT_OK(t);
      thread = t->id;
      ASSERT_OK(store.append_turn(thread, ChatTurn{"q", "a", {}, utc_now(), TurnKind::Asked}));
    }  // closing the last connection folds the log back into the file
    auto size = std::filesystem::file_size(file);
    // Guards the choice of page below, which takes a remainder by the number of pages less one and
    // needs pages beyond the first.
    ASSERT_GT(size, 8 * 4096u);
    {
      // Opening for both in and out keeps the existing content; out alone would empty the file.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      std::mt19937 rng{unsigned(variant)};
      // Variant 0 hits the schema page; the others hit pages of data and indexes.
      uint64_t page = variant == 0 ? 0 : 1 + rng() % (size / 4096 - 1);
      // On the first page writing starts at byte 100, after SQLite's file header, and covers the
      // remaining 3996 bytes. The file is still recognised as a database, so the damage is met
      // when the schema is read and not as SQLITE_NOTADB.
      f.seekp(std::streamoff(page * 4096 + (variant == 0 ? 100 : 0)));
      std::string garbage(variant == 0 ? 3996 : 4096, '\0');
      for (auto& ch : garbage) ch = char(rng());
      f.write(garbage.data(), std::streamsize(garbage.size()));
    }
    auto store = Store::open(file);
    // Damage found while opening is an accepted outcome, but it must be reported as an Sqlite
    // error. There is then no store to read from, so the variant ends here.
    if (!store) {
      EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite) << store.error().display();
      continue;
    }
    // Each of these may fail, but only with an error value.
    (void)store->list_meetings();
    (void)store->segments(m.id);
    (void)store->list_sources();
    (void)store->search(std::vector<float>(64, 0.5f), 32);
    (void)store->list_threads();
    (void)store->turns(thread);
    (void)store->stats();
    (void)store->add_segment(m.id, TranscriptLine{"after", 1, 2, Speaker::Me, true});
  }
}

}  // namespace
}  // namespace brindlemark
