// A damaged file is never taken for a working one: the whole-file check
// finds a malformed page of any table the program keeps its work in, a
// damaged page met later stops every further write, and in both cases the
// file (and its log) stays exactly as it was. A log beside a file is its
// own: what a kill, a copy or a full disk leaves is folded in.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/damage.h"
#include "support.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::RawDb;
using testing::TempDir;
using testing::bytes_of;

// Overwrites one 4096-byte page (numbered from 1) with random bytes.
void damage_page(const fs::path& file, int64_t page) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << file;
  std::mt19937 rng{static_cast<unsigned>(page)};
  std::string garbage(4096, '\0');
  for (char& c : garbage) c = char(rng());
  f.seekp(std::streamoff((page - 1) * 4096));
  f.write(garbage.data(), std::streamsize(garbage.size()));
}

int64_t root_page(const fs::path& file, const std::string& table) {
  RawDb db(file);
  return std::stoll(db.one("SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'"));
}

// A file holding a meeting with lines, a library source with its passages
// and a conversation, closed so that everything is in the file itself.
Meeting fill(const fs::path& file) {
  Meeting m = new_meeting("Kept");
  m.ended_at = m.started_at + std::chrono::minutes(5);
  auto store = testing::open_store(file);
  EXPECT_TRUE(store.save_meeting(m).ok());
  for (uint64_t i = 0; i < 100; ++i)
    EXPECT_TRUE(store.add_segment(m.id, TranscriptLine{std::string(200, 'a'), i, i + 1, Speaker::Me, true}).ok());
  std::vector<EmbeddedChunk> chunks(40, EmbeddedChunk{std::string(300, 'p'), std::vector<float>(256, 0.5f)});
  EXPECT_TRUE(store.add_source(SourceKind::File, "doc", "/doc", std::string(3000, 't'), chunks).ok());
  auto t = store.create_thread("t", std::nullopt);
  EXPECT_TRUE(t.ok());
  if (t) {
    EXPECT_TRUE(store.append_turn(t->id, ChatTurn{"q", "a", {}, utc_now(), TurnKind::Asked}).ok());
  }
  return m;
}

TEST(StoreDamage, TheCheckFindsADamagedPageOfEveryTableOfWorkAndWritesNothing) {
  for (const char* table : {"meetings", "segments", "chat_turns", "chat_threads", "counters"}) {
    SCOPED_TRACE(table);
    TempDir dir;
    const fs::path file = dir.file("db.sqlite");
    fill(file);
    {
      auto store = testing::open_store(file);
      ASSERT_OK(store.count_chat_question());  // the counters table gets a row
    }
    damage_page(file, root_page(file, table));
    const std::string before = bytes_of(file);

    auto store = Store::open_checked(file);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is_damage()) << store.error().display();
    EXPECT_EQ(store.error().code, SQLITE_CORRUPT);
    EXPECT_EQ(store.error().text.rfind("database disk image is malformed (", 0), 0u) << store.error().text;
    EXPECT_EQ(bytes_of(file), before);
  }
}

TEST(StoreDamage, TheLastRunsLogStaysOutsideADamagedFile) {
  TempDir dir;
  const fs::path file = dir.file("db.sqlite");
  const Meeting m = fill(file);
  damage_page(file, root_page(file, "meetings"));
  {
    // A run that ended without folding its log into the file, as a kill leaves it.
    RawDb raw(file);
    sqlite3_db_config(raw.conn().handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    raw.exec("PRAGMA journal_mode = WAL; INSERT INTO segments VALUES ('" + m.id.to_string() +
             "', 500, 600, 'me', 'late');");
  }
  ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
  const std::string file_before = bytes_of(file), log_before = bytes_of(file.string() + "-wal");
  auto store = Store::open_checked(file);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is_damage());
  EXPECT_EQ(bytes_of(file), file_before);
  EXPECT_EQ(bytes_of(file.string() + "-wal"), log_before);
}

TEST(StoreDamage, AHealthyFileWithALogOpensAndFoldsItInAtClose) {
  TempDir dir;
  const fs::path file = dir.file("db.sqlite");
  const Meeting m = fill(file);
  {
    RawDb raw(file);
    sqlite3_db_config(raw.conn().handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    raw.exec("PRAGMA journal_mode = WAL; INSERT INTO segments VALUES ('" + m.id.to_string() +
             "', 500, 600, 'me', 'late');");
  }
  {
    auto store = testing::open_store(file);
    EXPECT_FALSE(store.damage());
    EXPECT_EQ(store.segments(m.id)->size(), 101u);
  }
  // Closed normally: the log is back in the file.
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

TEST(StoreDamage, ADamagedPageMetLaterStopsEveryWriteAndTheyWaitForTheStoreThatTakesOver) {
  TempDir dir;
  const fs::path file = dir.file("db.sqlite");
  const Meeting m = fill(file);
  std::string before;
  {
    auto store = testing::open_store(file);
    ASSERT_FALSE(store.damage());
    // The lines' page goes bad after the check at open; another program's
    // write makes the store read the file again.
    damage_page(file, root_page(file, "segments"));
    RawDb(file).exec("INSERT INTO counters (name, value) VALUES ('elsewhere', 1)");
    before = bytes_of(file);
    ASSERT_FALSE(store.segments(m.id));
    ASSERT_TRUE(store.damage());
    EXPECT_TRUE(store.damage()->is_damage());
    const Meeting after = new_meeting("after");
    for (auto result : {store.add_segment(m.id, TranscriptLine{"after", 1000, 1001, Speaker::Me, true}),
                        store.save_meeting(after), store.count_chat_question()})
      EXPECT_TRUE(result) << "kept, not refused";
    EXPECT_FALSE(store.retry_all_waiting());
    EXPECT_EQ(store.waiting_writes(), 3u);
    ASSERT_TRUE(store.waiting_error());
    EXPECT_EQ(*store.waiting_error(), *store.damage());
    EXPECT_FALSE(store.list_meetings());
    // The store in memory that takes over gets all three, in order; the
    // line's meeting comes with the copy of what the file holds.
    auto mem = testing::memory_store();
    ASSERT_TRUE(mem.save_meeting(m));
    store.hand_waiting_to(mem);
    EXPECT_EQ(store.waiting_writes(), 0u);
    EXPECT_TRUE(mem.retry_waiting());
    EXPECT_EQ(mem.dropped_writes(), 0u);
    EXPECT_EQ(mem.segments(m.id)->size(), 1u);
    EXPECT_EQ(mem.list_meetings()->size(), 2u);
    EXPECT_EQ(*mem.counter("chat_questions"), 1);
  }
  EXPECT_EQ(bytes_of(file), before);
}

TEST(StoreDamage, ACopyIsSetAsideOnceForTheSameBytes) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  fill(file);
  damage_page(file, root_page(file, "meetings"));
  { std::ofstream(file.string() + "-wal", std::ios::binary) << "the log"; }
  const std::string before = bytes_of(file);

  auto copy = set_aside_damaged(file);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, dir.file("brindlemark.sqlite.damaged"));
  EXPECT_EQ(bytes_of(*copy), before);
  EXPECT_EQ(bytes_of(copy->string() + "-wal"), "the log");
  EXPECT_EQ(bytes_of(file), before);
  // Starting again on the same damage makes no second copy.
  auto again = set_aside_damaged(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *copy);
  // Other bytes get a copy of their own.
  { std::ofstream(file.string() + "-wal", std::ios::binary) << "a longer log"; }
  auto other = set_aside_damaged(file);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, dir.file("brindlemark.sqlite.damaged-2"));
  EXPECT_EQ(bytes_of(other->string() + "-wal"), "a longer log");
  EXPECT_EQ(bytes_of(copy->string() + "-wal"), "the log");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

TEST(StoreDamage, AFileOpenedReadOnlySaysSo) {
  TempDir dir;
  const fs::path file = dir.file("db.sqlite");
  fill(file);
  EXPECT_FALSE(testing::open_store(file).read_only());
  auto store = Store::open("file:" + file.string() + "?mode=ro");
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(store->read_only());
  EXPECT_EQ(store->list_meetings()->size(), 1u);
  EXPECT_FALSE(store->save_meeting(new_meeting("refused")));
  EXPECT_FALSE(store->damage());
}

TEST(StoreDamage, AFileFoundDamagedBeforeStaysUnwrittenWhileItsCopyMatchesIt) {
  TempDir dir;
  const fs::path file = dir.file("db.sqlite");
  fill(file);
  damage_page(file, root_page(file, "meetings"));
  ASSERT_FALSE(Store::open_checked(file));
  auto copy = set_aside_damaged(file);
  ASSERT_TRUE(copy) << copy.error();
  const std::string before = bytes_of(file);

  auto again = Store::open_checked(file);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_damage());
  EXPECT_NE(again.error().display().find(copy->string()), std::string::npos) << again.error().display();
  EXPECT_EQ(bytes_of(file), before);

  // Once the user puts another file in its place, it opens.
  fs::remove(file);
  fill(file);
  EXPECT_TRUE(Store::open(file)) << "a new file is not the damaged one";
}

TEST(StoreDamage, MovingToMemoryKeepsEveryReadableRowUnderItsOwnId) {
  TempDir dir;
  const fs::path file = dir.file("db.sqlite");
  const Meeting kept = fill(file);
  Meeting other = new_meeting("Other");
  Uuid thread;
  {
    auto store = testing::open_store(file);
    ASSERT_TRUE(store.save_meeting(other).ok());
    ASSERT_TRUE(store.add_segment(other.id, {"Second meeting", 0, 800, Speaker::Others, true}).ok());
    auto t = store.create_thread("Plans", other.id);
    ASSERT_TRUE(t.ok());
    thread = t->id;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(
          store.append_turn(thread, ChatTurn{"q" + std::to_string(i), "a", {}, utc_now(), TurnKind::Asked}).ok());
    ASSERT_TRUE(store.count_chat_question().ok());
  }
  damage_page(file, root_page(file, "chunks"));
  const std::string before = bytes_of(file);
  RawDb raw(file);
  const auto turn_ids = raw.column("SELECT id FROM chat_turns ORDER BY id");

  auto mem = testing::memory_store();
  auto copied = mem.salvage_from(file);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->meetings, 2);
  EXPECT_EQ(copied->lines, 101);
  EXPECT_EQ(copied->threads, 2);
  EXPECT_EQ(copied->turns, 4);
  EXPECT_EQ(copied->meetings_lost + copied->lines_lost + copied->threads_lost + copied->turns_lost, 0);
  EXPECT_FALSE(copied->loss_unknown);
  EXPECT_EQ(mem.segments(kept.id)->size(), 100u);
  EXPECT_EQ(mem.segments(other.id)->front().text, "Second meeting");
  EXPECT_EQ(mem.turns(thread)->size(), 3u);
  EXPECT_EQ(*mem.counter("chat_questions"), 1);
  // Turn ids are kept: an answer set by the old id lands on its own turn.
  ASSERT_TRUE(mem.set_turn_answer(std::stoll(turn_ids.back()), "new answer", {}).ok());
  EXPECT_EQ(mem.turns(thread)->back().answer, "new answer");
  // New rows go on from there.
  EXPECT_EQ(*mem.append_turn(thread, ChatTurn{"q3", "a", {}, utc_now(), TurnKind::Asked}),
            std::stoll(turn_ids.back()) + 1);
  EXPECT_EQ(bytes_of(file), before);

  // Damage in the meetings themselves: what is lost is counted.
  damage_page(file, root_page(file, "meetings"));
  auto mem2 = testing::memory_store();
  auto partial = mem2.salvage_from(file);
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_TRUE(partial->meetings_lost > 0 || partial->loss_unknown);
  EXPECT_EQ(partial->threads, 2) << "conversations are copied all the same";
}

TEST(StoreDamage, LinesTheirIndexNoLongerFindsAreReadFromTheTableItself) {
  struct Case {
    const char* name;
    std::vector<const char*> zeroed;  // b-trees whose root page is zeroed
    int64_t lines;                    // copied into memory
    size_t unread;                    // meetings whose lines could not be read at all
  };
  const Case cases[] = {
      {"the index only", {"segments_meeting"}, 101, 0},
      {"the index and the table", {"segments_meeting", "segments"}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.file("db.sqlite");
    const Meeting kept = fill(file);
    const Meeting other = new_meeting("Other");
    {
      auto store = testing::open_store(file);
      ASSERT_TRUE(store.save_meeting(other).ok());
      ASSERT_TRUE(store.add_segment(other.id, {"Second meeting", 0, 800, Speaker::Others, true}).ok());
    }
    for (const char* tree : c.zeroed) {
      const int64_t page = root_page(file, tree);
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff((page - 1) * 4096));
      f.write(std::string(4096, '\0').data(), 4096);
    }
    auto mem = testing::memory_store();
    auto copied = mem.salvage_from(file);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(copied->meetings, 2);
    EXPECT_EQ(copied->lines, c.lines);
    EXPECT_EQ(copied->unread_transcripts.size(), c.unread);
    EXPECT_EQ(mem.segments(kept.id)->size(), size_t(c.lines > 0 ? 100 : 0));
    if (c.lines > 0) {
      EXPECT_EQ(copied->lines_lost, 0);
      EXPECT_FALSE(copied->loss_unknown);
      EXPECT_EQ(mem.segments(other.id)->front().text, "Second meeting");
    }
  }
}

TEST(StoreDamage, AZeroedLeafOfLinesCostsOnlyTheLinesOnIt) {
  // Ten meetings of 100 lines each, stored meeting after meeting, so that
  // the lines' leaf pages hold runs of rowids and some run across two
  // meetings.
  TempDir dir;
  const fs::path file = dir.file("db.sqlite");
  std::vector<Meeting> meetings;
  {
    auto store = testing::open_store(file);
    for (int n = 0; n < 10; ++n) {
      meetings.push_back(new_meeting("Meeting " + std::to_string(n)));
      ASSERT_OK(store.save_meeting(meetings.back()));
      for (uint64_t i = 0; i < 100; ++i)
        ASSERT_OK(store.add_segment(meetings.back().id, TranscriptLine{std::string(150, char('a' + n)), i * 10,
                                                                       i * 10 + 5, Speaker::Me, true}));
    }
  }
  // The leaves in rowid order, with the rows each holds: the k-th line
  // stored has rowid k.
  RawDb raw(file);
  const auto pages =
      raw.column("SELECT pageno FROM dbstat WHERE name = 'segments' AND pagetype = 'leaf' ORDER BY path");
  const auto cells = raw.column("SELECT ncell FROM dbstat WHERE name = 'segments' AND pagetype = 'leaf' ORDER BY path");
  ASSERT_GT(pages.size(), 10u);
  // A leaf whose rows begin in one meeting and end in the next.
  int64_t first = 0;
  size_t leaf = 0;
  for (; leaf < pages.size(); ++leaf) {
    const int64_t n = std::stoll(cells[leaf]);
    if (leaf > pages.size() / 3 && first / 100 != (first + n - 1) / 100) break;
    first += n;
  }
  ASSERT_LT(leaf, pages.size());
  const int64_t on_leaf = std::stoll(cells[leaf]);
  const size_t m = size_t(first / 100);  // the meeting its first row belongs to
  const int64_t in_first = 100 - first % 100, in_next = on_leaf - in_first;
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff((std::stoll(pages[leaf]) - 1) * 4096));
    f.write(std::string(4096, '\0').data(), 4096);
  }

  auto mem = testing::memory_store();
  auto copied = mem.salvage_from(file);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->meetings, 10);
  EXPECT_EQ(copied->lines, 1000 - on_leaf) << "every line on another page is copied";
  EXPECT_EQ(copied->lines_lost, on_leaf);
  EXPECT_FALSE(copied->loss_unknown) << "the index counts the lines";
  EXPECT_TRUE(copied->unread_transcripts.empty());
  std::map<Uuid, int64_t> lost(copied->lines_lost_by_meeting.begin(), copied->lines_lost_by_meeting.end());
  EXPECT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[meetings[m].id], in_first);
  EXPECT_EQ(lost[meetings[m + 1].id], in_next);
  for (size_t n = 0; n < meetings.size(); ++n) {
    const int64_t expected = 100 - (n == m ? in_first : n == m + 1 ? in_next : 0);
    EXPECT_EQ(int64_t(mem.segments(meetings[n].id)->size()), expected) << "meeting " << n;
  }
}

TEST(StoreDamage, AFileInAFolderThatCannotBeWrittenIsRead) {
  TempDir dir;
  const fs::path folder = dir.path() / "ro";
  fs::create_directories(folder);
  const fs::path file = folder / "db.sqlite";
  fill(file);
  // Root writes anywhere: an immutable folder is what refuses it.
  ASSERT_EQ(std::system(("chattr +i '" + folder.string() + "'").c_str()), 0) << "chattr +i is not available here";
  struct Undo {
    fs::path p;
    ~Undo() { (void)!std::system(("chattr -i '" + p.string() + "'").c_str()); }
  } undo{folder};
  auto store = Store::open(file);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(store->read_only());
  auto list = store->list_meetings();
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_FALSE(store->save_meeting(new_meeting("refused")));
  EXPECT_FALSE(fs::exists(folder / "db.sqlite-shm"));
}

// A store of many meetings, lines, sources and passages, written in one
// transaction each so that it is quick to make: 40 meetings of 400 lines
// (enough leaves for the lines' table to have interior pages below its
// root), 30 sources of 12 passages and 120 conversations of 4 questions.
struct Year {
  std::vector<Uuid> meetings, sources, threads;
};

Year fill_year(const fs::path& file) {
  Year y;
  {
    auto store = testing::open_store(file);
    EXPECT_TRUE(store.count_chat_question());
  }
  RawDb raw(file);
  raw.exec("BEGIN");
  for (int m = 0; m < 40; ++m) {
    y.meetings.push_back(Uuid::new_v4());
    raw.exec(
        fmt::format("INSERT INTO meetings (id, title, started_at, ended_at) VALUES ('{}', 'Meeting {:03}', {}, {})",
                    y.meetings.back().to_string(), m, 1700000000 + m * 86400, 1700000000 + m * 86400 + 3600));
    raw.exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399) "
                    "INSERT INTO segments SELECT '{}', i * 1000, i * 1000 + 900, 'me', "
                    "printf('line %d of meeting {} %s', i, substr(hex(randomblob(40)), 1, 60)) FROM n",
                    y.meetings.back().to_string(), m));
  }
  for (int n = 0; n < 30; ++n) {
    y.sources.push_back(Uuid::new_v4());
    raw.exec(
        fmt::format("INSERT INTO sources (id, kind, title, location, added_at, text) VALUES ('{0}', 'file', "
                    "'Doc {1}', '/doc/{1}', 1700000000, 'text of {1}')",
                    y.sources.back().to_string(), n));
    // 64 floats of 0.25 each: every passage scores the same.
    std::string quarter;
    for (int f = 0; f < 64; ++f) quarter += "0000803E";
    raw.exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 11) "
                    "INSERT INTO chunks (source_id, text, embedding, dim) SELECT '{}', 'passage ' || i, "
                    "X'{}', 64 FROM n",
                    y.sources.back().to_string(), quarter));
  }
  for (int t = 0; t < 120; ++t) {
    y.threads.push_back(Uuid::new_v4());
    raw.exec(fmt::format(
        "INSERT INTO chat_threads (id, title, created_at, updated_at) VALUES ('{}', 'Conversation {:03} {}', {}, {})",
        y.threads.back().to_string(), t, std::string(40, 'x'), 1700000000 + t * 3600, 1700000000 + t * 3600 + 300));
    raw.exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
                    "INSERT INTO chat_turns (thread_id, kind, question, answer, created_at) SELECT '{}', 'asked', "
                    "printf('question %d of {}', i), printf('answer %d %s', i, hex(randomblob(30))), {} + i * 60 "
                    "FROM n",
                    y.threads.back().to_string(), t, 1700000000 + t * 3600));
  }
  raw.exec("COMMIT");
  return y;
}

// The rows of a table that read when each is asked for by its rowid, with
// SQLite's own calls (the store's wrapper stops at the first damage).
int64_t rows_by_rowid(const fs::path& file, const std::string& table, int64_t last) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " NOT INDEXED WHERE rowid = ?1").c_str(), -1, &st, nullptr);
  int64_t n = 0;
  for (int64_t rowid = 1; rowid <= last; ++rowid) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, rowid);
    n += sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

void zero_page(const fs::path& file, int64_t page) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff((page - 1) * 4096));
  f.write(std::string(4096, '\0').data(), 4096);
}

TEST(StoreDamage, AZeroedPageCostsOnlyItsOwnRowsAndTheLibrarysNeverStopsTheRest) {
  struct Case {
    const char* table;
    const char* page;  // dbstat's page type
    bool opens;        // the file's own work reads: the run goes on in it
  };
  const Case cases[] = {
      {"chunks", "leaf", true},        {"sources", "leaf", true},       {"meetings", "leaf", false},
      {"segments", "internal", false}, {"chat_threads", "leaf", false},
  };
  const std::vector<float> query(64, 0.25f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    const fs::path file = dir.file("brindlemark.sqlite");
    const Year year = fill_year(file);
    std::map<std::string, int64_t> last;
    {
      RawDb raw(file);
      for (const char* t : {"meetings", "segments", "sources", "chunks", "chat_threads", "chat_turns"})
        last[t] = std::stoll(raw.one(std::string("SELECT max(rowid) FROM ") + t));
      // Below the root where there is such a page.
      auto pages = raw.column(
          fmt::format("SELECT pageno FROM dbstat WHERE name = '{}' AND pagetype = '{}' AND path <> '/' ORDER BY path",
                      c.table, c.page));
      if (pages.empty())
        pages =
            raw.column(fmt::format("SELECT pageno FROM dbstat WHERE name = '{}' AND pagetype = '{}'", c.table, c.page));
      ASSERT_FALSE(pages.empty());
      zero_page(file, std::stoll(pages[pages.size() / 2]));
    }
    std::map<std::string, int64_t> readable;
    for (const auto& [t, n] : last) readable[t] = rows_by_rowid(file, t, n);
    EXPECT_LT(readable[c.table], last[c.table]) << "the page held rows";

    int64_t added = 0;                   // library items a damaged library still took
    for (int run = 0; run < 2; ++run) {  // this start and the next
      SCOPED_TRACE(run);
      auto store = Store::open_checked(file);
      ASSERT_EQ(bool(store), c.opens) << (store ? "" : store.error().display());
      if (!store) {
        EXPECT_TRUE(store.error().is_damage());
        break;
      }
      EXPECT_FALSE(store->damage());
      ASSERT_TRUE(store->library_damage());
      auto hits = store->search(query, 1000);
      ASSERT_TRUE(hits) << hits.error().display();
      EXPECT_EQ(int64_t(hits->size()) + store->unreadable_passages(), last["chunks"] + added);
      EXPECT_GT(store->unreadable_passages(), 0);
      // Writing into the damaged library may be refused; everything else,
      // also in the same pass behind it, is saved, and the file is not
      // taken for damaged.
      store->hold_writes(true);
      Meeting m = new_meeting("Saved after");
      ASSERT_OK(store->save_meeting(m));
      ASSERT_OK(store->add_source(SourceKind::File, "new", "/new/" + std::to_string(run), std::string("new text"),
                                  {EmbeddedChunk{"new", std::vector<float>(64, 0.25f)}}));
      ASSERT_OK(store->add_segment(m.id, TranscriptLine{"kept", 0, 1, Speaker::Me, true}));
      ASSERT_OK(store->count_chat_question());
      store->hold_writes(false);
      const auto lost = testing::refused(*store);
      EXPECT_EQ(store->waiting_writes(), 0u);
      EXPECT_EQ(lost ? lost->count : 0u, lost ? 1u : 0u) << "only the source may be refused";
      added += !lost;
      EXPECT_FALSE(store->damage());
    }

    // What salvage copies: every row that reads by its rowid.
    SalvageCounts copied;
    {
      auto into = Store::open(dir.file("repaired.sqlite"));
      ASSERT_TRUE(into);
      auto got = into->salvage_from(file);
      ASSERT_TRUE(got) << got.error().display();
      copied = *got;
      auto list = into->list_meetings();
      ASSERT_TRUE(list);
      const auto recovered = std::count_if(list->begin(), list->end(), [](const Meeting& m) {
        return m.title.rfind("Recovered meeting 20", 0) == 0 && m.ended_at;
      });
      EXPECT_EQ(recovered, copied.meetings_recovered);
      // Questions whose conversation's row was lost are kept under one made
      // again, dated by its first question.
      auto threads = into->list_threads();
      ASSERT_TRUE(threads);
      int64_t remade = 0;
      for (const ChatThread& t : *threads) {
        if (t.title.rfind("Recovered conversation 20", 0) != 0) continue;
        ++remade;
        auto turns = into->turns(t.id);
        ASSERT_TRUE(turns);
        EXPECT_EQ(turns->size(), 4u);
        EXPECT_EQ(t.title, recovered_conversation_title(unix_seconds(turns->front().created_at)));
      }
      EXPECT_EQ(remade, copied.threads_recovered);
    }
    const int64_t saved_after = c.opens ? 2 : 0;  // one per run above
    EXPECT_EQ(copied.meetings, readable["meetings"] + saved_after);
    EXPECT_EQ(copied.lines, readable["segments"] + saved_after);
    EXPECT_EQ(copied.sources, readable["sources"] + added);
    EXPECT_EQ(copied.passages, readable["chunks"] + added);
    EXPECT_EQ(copied.meetings_recovered, last["meetings"] - readable["meetings"])
        << "lines whose meeting's row was lost keep a meeting";
    EXPECT_EQ(copied.sources_recovered, last["sources"] - readable["sources"]);
    EXPECT_EQ(copied.threads, readable["chat_threads"]);
    EXPECT_EQ(copied.turns, readable["chat_turns"]);
    EXPECT_EQ(copied.threads_recovered, last["chat_threads"] - readable["chat_threads"])
        << "questions whose conversation's row was lost keep a conversation";
    EXPECT_GE(copied.other_rows, 1) << "the counters";
    EXPECT_FALSE(copied.loss_unknown);
    // The repaired file takes the damaged one's place, whole again: the
    // library is rebuilt into it.
    auto aside = put_repaired_in_place(file, dir.file("repaired.sqlite"));
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(*aside, dir.file("brindlemark.sqlite.damaged"));
    auto repaired = Store::open(file);
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_FALSE(repaired->library_damage());
    ASSERT_OK(repaired->add_source(SourceKind::File, "again", "/doc/0", std::string("again"),
                                   {EmbeddedChunk{"again", std::vector<float>(64, 0.25f)}}));
    auto hits = repaired->search(query, 1000);
    ASSERT_TRUE(hits);
    EXPECT_EQ(repaired->unreadable_passages(), 0);
  }
}

// A run that stops without closing (a crash, or a damaged run that keeps
// its log) leaves the log of everything since the file's last checkpoint.
void run_and_stop_without_closing(const fs::path& file, int lines) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Store::open(file);
    if (!store) _exit(1);
    Meeting m = new_meeting("In the log");
    if (!store->save_meeting(m)) _exit(2);
    // Enough to fill the log past a checkpoint, so that the file itself
    // changes too, and then some more for the log alone.
    for (int i = 0; i < lines; ++i)
      if (!store->add_segment(m.id,
                              TranscriptLine{std::string(2000, 'x'), uint64_t(i), uint64_t(i) + 1, Speaker::Me, true}))
        _exit(3);
    // Stopped at a quiet moment: no checkpoint under way on the log's
    // thread (a stop in the middle of one is the next test's).
    (void)store->retry_all_waiting();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What a data folder holds besides the file: its log and shared index, and
// the note of a run under way.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool only_the_files_own(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return n == "brindlemark.sqlite" || n == "brindlemark.sqlite-wal" || n == "brindlemark.sqlite-shm" ||
           n == "brindlemark.sqlite.running";
  });
}

TEST(StoreLog, AFolderCopiedWholeAfterAKillHasEveryLine) {
  // The log alone, and past a checkpoint (the file itself changed too).
  for (const int lines : {4, 3000}) {
    SCOPED_TRACE(lines);
    TempDir dir;
    const fs::path data = dir.file("data"), copy = dir.file("copy");
    fs::create_directories(data);
    const fs::path file = data / "brindlemark.sqlite";
    fill(file);
    run_and_stop_without_closing(file, lines);
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    ASSERT_TRUE(fs::exists(file.string() + ".running")) << "the run's note stays after a kill";
    ASSERT_EQ(std::system(("cp -a '" + data.string() + "' '" + copy.string() + "'").c_str()), 0);
    for (const fs::path& folder : {copy, data}) {
      SCOPED_TRACE(folder.filename().string());
      {
        auto store = Store::open(folder / "brindlemark.sqlite");
        ASSERT_TRUE(store) << store.error().display();
        EXPECT_TRUE(store->check_due()) << "a run that did not end cleanly is checked";
        auto meetings = store->list_meetings();
        ASSERT_TRUE(meetings);
        ASSERT_EQ(meetings->size(), 2u);
        auto in_log = std::find_if(meetings->begin(), meetings->end(), [](const Meeting& m) { return m.title == "In the log"; });
        ASSERT_NE(in_log, meetings->end());
        EXPECT_EQ(store->segments(in_log->id)->size(), size_t(lines));
      }
      EXPECT_TRUE(only_the_files_own(folder_names(folder))) << fmt::format("{}", fmt::join(folder_names(folder), " "));
      EXPECT_FALSE(fs::exists(folder / "brindlemark.sqlite-wal")) << "a clean close leaves no log";
      EXPECT_EQ(RawDb(folder / "brindlemark.sqlite").one("PRAGMA integrity_check"), "ok");
    }
  }
}

TEST(StoreLog, ACloseOnAFullDiskLeavesTheLogThatTheNextStartFoldsIn) {
  TempDir dir;
  fs::create_directories(dir.file("data"));
  const fs::path file = dir.file("data") / "brindlemark.sqlite";
  fill(file);
  constexpr int kLines = 80;  // the log only, short of a checkpoint
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Store::open(file);
    if (!store) _exit(1);
    Meeting m = new_meeting("Before the disk filled");
    if (!store->save_meeting(m)) _exit(2);
    for (int i = 0; i < kLines; ++i)
      if (!store->add_segment(m.id, TranscriptLine{std::string(2000, 'x'), uint64_t(i), uint64_t(i) + 1,
                                                   Speaker::Me, true}))
        _exit(3);
    (void)store->retry_all_waiting();
    // The disk fills: the fold of the log at close gets a few pages in.
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{rlim_t(size), rlim_t(size)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    store = Err(StoreError::sqlite(SQLITE_FULL, "closed"));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u) << "the fold at close was cut short";
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
    auto meetings = store->list_meetings();
    ASSERT_TRUE(meetings);
    ASSERT_EQ(meetings->size(), 2u);
    size_t lines = 0;
    for (const Meeting& m : *meetings) lines += store->segments(m.id)->size();
    EXPECT_EQ(lines, 100u + kLines);
  }
  EXPECT_TRUE(only_the_files_own(folder_names(dir.file("data"))));
  EXPECT_EQ(RawDb(file).one("PRAGMA integrity_check"), "ok");
}

TEST(StoreLog, TheWholeFileCheckIsDueAfterACutShortRunOrAWeek) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->check_due()) << "made just now";
  }
  RawDb(file).exec("DELETE FROM counters WHERE name = 'store.checked_at'");
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->check_due()) << "never checked";
    store->note_checked(std::nullopt);
    EXPECT_FALSE(store->check_due());
  }
  EXPECT_FALSE(fs::exists(file.string() + ".running")) << "a clean close takes the run's note along";
  EXPECT_FALSE(Store::open(file)->check_due()) << "checked and closed cleanly";
  RawDb(file).exec("UPDATE counters SET value = value - 8 * 86400 WHERE name = 'store.checked_at'");
  EXPECT_TRUE(Store::open(file)->check_due()) << "checked over a week ago";
  EXPECT_TRUE(Store::open_checked(file));
  { std::ofstream(file.string() + ".running") << "1\n"; }
  EXPECT_TRUE(Store::open(file)->check_due()) << "the last run did not end cleanly";
}

// Another program that opens the file, takes the write lock a moment and
// closes again while this run writes: it must find this run's connection
// there, leave the log in place, and every later write must reach the
// file.
TEST(StoreDamage, AnotherProgramClosingTheFileLeavesThisRunsLogAndWritesInPlace) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  auto store = Store::open(file);
  ASSERT_TRUE(store) << store.error().display();
  Meeting m = new_meeting("Sync");
  ASSERT_OK(store->save_meeting(m));
  // Past a checkpoint of the log, which notes the file's version again.
  for (int i = 0; i < 1200; ++i)
    ASSERT_OK(store->add_segment(m.id, TranscriptLine{std::string(2000, 'x'), uint64_t(i), 1, Speaker::Me, true}));
  ASSERT_TRUE(testing::written(*store));
  // A process of its own: SQLite in a forked copy of this one would share
  // this one's view of the file.
  auto other_program = [&] {
    const std::string cmd =
        "python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1], isolation_level=None); "
        "c.execute(\"BEGIN IMMEDIATE\"); c.execute(\"ROLLBACK\"); c.close()' '" +
        file.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  ASSERT_NO_FATAL_FAILURE(other_program());
  EXPECT_TRUE(fs::exists(file.string() + "-wal")) << "the other program was not the last one";
  ASSERT_OK(store->add_segment(m.id, TranscriptLine{"After the other program", 5000, 6000, Speaker::Me, true}));
  ASSERT_TRUE(testing::written(*store));
  // The other readers of the file's bytes: the comparison with a copy set
  // aside, and the copy made of it.
  const auto copy = set_aside_damaged(file);
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_NO_FATAL_FAILURE(other_program());
  EXPECT_TRUE(fs::exists(file.string() + "-wal")) << "copying the file dropped this run's locks";
  EXPECT_FALSE(same_as_copy(file, dir.file("missing.damaged")));
  (void)same_as_copy(file, *copy);
  ASSERT_NO_FATAL_FAILURE(other_program());
  EXPECT_TRUE(fs::exists(file.string() + "-wal")) << "comparing the file dropped this run's locks";
  ASSERT_OK(store->add_segment(m.id, TranscriptLine{"After the copy", 7000, 8000, Speaker::Me, true}));
  ASSERT_TRUE(testing::written(*store));
  RawDb raw(file);
  EXPECT_EQ(raw.one("SELECT count(*) FROM segments"), "1202");
}

}  // namespace
}  // namespace brindlemark
