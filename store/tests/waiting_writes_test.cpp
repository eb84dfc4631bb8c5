// Writes the file refuses for now (a full disk, another program's lock)
// wait in memory, in order, and reach the file once it takes writes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "store/tests/support.h"
#include "tests/support/failing_vfs.h"

namespace brindlemark {
namespace {

using testing::FailingVfs;
using testing::RawDb;
using testing::TempDir;
using testing::written;

TranscriptLine line(int n) {
  return {"line " + std::to_string(n), uint64_t(n) * 1000, uint64_t(n) * 1000 + 900, Speaker::Me, true};
}

TEST(StoreWaitingWrites, LinesRefusedByAFullDiskWaitAndAreStoredOnceInOrder) {
  TempDir dir;
  FailingVfs vfs(/*as_default=*/true);  // the writer's connection too
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Board");
  ASSERT_TRUE(store.save_meeting(m));
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(store.add_segment(m.id, line(n)));
  ASSERT_TRUE(written(store));

  FailingVfs::fail = true;
  for (int n = 3; n <= 5; ++n) EXPECT_TRUE(store.add_segment(m.id, line(n))) << "kept, not refused";
  m.ended_at = m.started_at + std::chrono::minutes(5);
  m.summary = "## Overview\nDone.";
  EXPECT_TRUE(store.save_meeting(m));
  // Notes typed meanwhile save the meeting at every change: saves right
  // behind each other wait as one.
  for (const char* notes : {"a", "ac", "act"}) {
    m.shorthand = notes;
    EXPECT_TRUE(store.save_meeting(m));
  }
  EXPECT_FALSE(store.retry_all_waiting());
  EXPECT_EQ(store.waiting_writes(), 4u);
  EXPECT_EQ(store.waiting_lines(), 3u);
  ASSERT_TRUE(store.waiting_error());
  EXPECT_EQ(store.waiting_error()->code & 0xff, SQLITE_FULL);
  EXPECT_FALSE(store.retry_all_waiting());
  EXPECT_EQ(store.waiting_writes(), 4u);
  // Reads go on while the disk is full.
  ASSERT_TRUE(store.list_meetings());

  FailingVfs::fail = false;
  // The next write takes the waiting ones first.
  ASSERT_TRUE(store.add_segment(m.id, line(6)));
  EXPECT_TRUE(written(store));
  EXPECT_FALSE(store.waiting_error());
  auto lines = store.segments(m.id);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 6u);
  for (int n = 1; n <= 6; ++n) EXPECT_EQ((*lines)[size_t(n - 1)].text, "line " + std::to_string(n));
  RawDb raw(file);
  EXPECT_EQ(raw.one("SELECT count(*) FROM segments"), "6");
  EXPECT_EQ(raw.one("SELECT summary FROM meetings"), "## Overview\nDone.");
  EXPECT_EQ(raw.one("SELECT shorthand FROM meetings"), "act");
  EXPECT_NE(raw.one("SELECT ended_at FROM meetings"), "NULL");
}

TEST(StoreWaitingWrites, AnotherProgramsLockIsWaitedBehindWithoutWaitingForIt) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Sync");
  ASSERT_TRUE(store.save_meeting(m));
  ASSERT_TRUE(written(store));

  // The caller (the window's thread) never waits for the lock: the writer
  // does, for a while, and then the lines wait in the queue.
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(store.add_segment(m.id, line(1)));
  EXPECT_TRUE(store.add_segment(m.id, line(2)));
  EXPECT_FALSE(store.retry_waiting());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100)) << "no write waits";
  EXPECT_FALSE(store.retry_all_waiting()) << "the writer's try met the lock";
  ASSERT_EQ(store.waiting_lines(), 2u);
  ASSERT_TRUE(store.waiting_error());
  EXPECT_EQ(store.waiting_error()->code & 0xff, SQLITE_BUSY);
  other.exec("COMMIT");
  EXPECT_TRUE(store.retry_all_waiting());
  EXPECT_EQ(other.one("SELECT group_concat(text, '|') FROM segments"), "line 1|line 2");

  // A lock held for a moment is waited out by the writer: nothing waits
  // with an error.
  other.exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(store.add_segment(m.id, line(3)));
  std::thread soon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.exec("COMMIT");
  });
  EXPECT_TRUE(store.retry_all_waiting());
  soon.join();
  EXPECT_EQ(other.one("SELECT count(*) FROM segments"), "3");
}

// A backlog, of many small writes or of a few large ones, is written in
// order in far fewer commits than writes.
TEST(StoreWaitingWrites, ABacklogDrainsInOrderInFewCommits) {
  struct Case {
    const char* name;
    int writes;
    std::function<void(Store&, const Meeting&, int)> write;
    const char* query;  // what the file holds, in the order written
    std::function<std::string(int)> want;
  };
  const std::string text(512 << 10, 'x');
  const Case cases[] = {
      {"lines", 2000, [](Store& s, const Meeting& m, int n) { ASSERT_TRUE(s.add_segment(m.id, line(n))); },
       "SELECT group_concat(text, '|') FROM (SELECT text FROM segments ORDER BY rowid)",
       [](int n) { return line(n).text; }},
      {"sources of half a megabyte", 6,
       [&](Store& s, const Meeting&, int n) {
         ASSERT_TRUE(s.add_source(SourceKind::File, "Doc " + std::to_string(n), "/doc-" + std::to_string(n), text, {}));
       },
       "SELECT group_concat(title, '|') FROM (SELECT title FROM sources ORDER BY rowid)",
       [](int n) { return "Doc " + std::to_string(n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FailingVfs vfs(/*as_default=*/true);  // counts the commits
    const std::filesystem::path file = dir.file("db.sqlite");
    Store store = testing::open_store(file);
    Meeting m = new_meeting("Sync");
    ASSERT_TRUE(store.save_meeting(m));
    ASSERT_TRUE(written(store));
    RawDb other(file);
    other.exec("BEGIN IMMEDIATE");
    for (int n = 1; n <= c.writes; ++n) c.write(store, m, n);
    EXPECT_EQ(store.waiting_writes(), size_t(c.writes));
    EXPECT_FALSE(store.retry_all_waiting());
    EXPECT_FALSE(store.draining()) << "the lock stops it";
    const int syncs = FailingVfs::syncs;
    other.exec("COMMIT");

    ASSERT_TRUE(written(store));
    EXPECT_FALSE(store.waiting_error());
    EXPECT_FALSE(store.draining());
    std::string want;
    for (int n = 1; n <= c.writes; ++n) want += (n > 1 ? "|" : "") + c.want(n);
    EXPECT_EQ(other.one(c.query), want);
    EXPECT_LT(FailingVfs::syncs - syncs, std::max(c.writes / 10, 4)) << "a few commits, not one a write";
  }
}

// A large source goes into the file in pieces, one a pass, and what is
// asked behind it that does not change the library goes in between. A
// source cut off between its pieces (the program stopped, its writes
// dropped) is taken out at the next start and said, never left to pass
// for the whole document.
TEST(StoreWaitingWrites, ALargeSourceIsWrittenInPiecesAndOneCutOffIsTakenOutAndSaid) {
  enum class End : uint8_t { Written, Closed, Dropped };
  const std::vector<float> vector(256, 0.5f);
  std::vector<EmbeddedChunk> chunks;  // about 4.5 MB of passages: two pieces
  for (int n = 0; n < 4096; ++n) chunks.push_back({"passage " + std::to_string(n), vector});
  for (const End end : {End::Written, End::Closed, End::Dropped}) {
    SCOPED_TRACE(end == End::Written  ? "its last piece in once the disk has room"
                 : end == End::Closed ? "cut off by a close"
                                      : "dropped at the close");
    TempDir dir;
    FailingVfs vfs(/*as_default=*/true);
    const std::filesystem::path file = dir.file("db.sqlite");
    std::optional<Store> store = testing::open_store(file);
    Meeting m = new_meeting("Sync");
    ASSERT_TRUE(store->save_meeting(m));
    ASSERT_TRUE(written(*store));

    // The disk fills once the first pass is in; the writer is handed all
    // three at once.
    FailingVfs::fill_after_syncs = FailingVfs::syncs + 1;
    StoreResult<Uuid> id = Err(StoreError::sqlite(SQLITE_OK, "not added"));
    {
      Store::Batch together(*store);
      id = store->add_source(SourceKind::File, "Big", "/big.txt", std::string("the text"), chunks);
      ASSERT_TRUE(store->add_segment(m.id, line(1)));
      ASSERT_TRUE(store->add_source(SourceKind::File, "After", "/after.txt", std::string("after"), {}));
    }
    ASSERT_TRUE(id);
    EXPECT_FALSE(store->retry_all_waiting()) << "the second piece met the full disk";
    EXPECT_EQ(store->list_sources()->size(), 2u) << "both on their way";
    {
      RawDb raw(file);
      EXPECT_EQ(raw.one("SELECT count(*) FROM segments"), "1") << "the line went in beside the first piece";
      const int64_t in = std::stoll(raw.one("SELECT count(*) FROM chunks"));
      EXPECT_GT(in, 0);
      EXPECT_LT(in, int64_t(chunks.size()));
      EXPECT_EQ(raw.one("SELECT count(*) FROM counters WHERE name = 'source_partial:" + id->to_string() + "'"), "1");
      EXPECT_EQ(raw.one("SELECT count(*) FROM sources WHERE title = 'After'"), "0") << "the library waits behind it";
    }

    if (end == End::Written) {
      FailingVfs::fail = false;
      ASSERT_TRUE(written(*store));
      EXPECT_FALSE(store->take_lost_writes());
      RawDb raw(file);
      EXPECT_EQ(raw.one("SELECT count(*) FROM chunks WHERE source_id = '" + id->to_string() + "'"),
                std::to_string(chunks.size()));
      EXPECT_EQ(raw.one("SELECT count(*) FROM counters WHERE name LIKE 'source_partial:%'"), "0");
      EXPECT_EQ(raw.one("SELECT group_concat(title, '|') FROM (SELECT title FROM sources ORDER BY rowid)"),
                "Big|After");
      auto hits = store->search(vector, 3);
      ASSERT_TRUE(hits);
      EXPECT_EQ(hits->size(), 3u) << "the search's copy saw every piece";
      continue;
    }
    if (end == End::Dropped) store->drop_waiting();
    store.reset();
    FailingVfs::fail = false;

    store = testing::open_store(file);
    EXPECT_EQ(store->take_cut_off_sources(), std::vector<std::string>{"Big"});
    EXPECT_TRUE(store->take_cut_off_sources().empty()) << "said once";
    auto listed = store->list_sources();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    ASSERT_TRUE(written(*store));
    RawDb raw(file);
    EXPECT_EQ(raw.one("SELECT count(*) FROM sources") + "/" + raw.one("SELECT count(*) FROM chunks"), "0/0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM counters WHERE name LIKE 'source_partial:%'"), "0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM segments"), "1");
  }
}

// Notes of megabytes typed while their save waits: the saves typed behind
// it wait as one, the list shows what was typed, and the file ends with
// the last of them.
TEST(StoreWaitingWrites, LargeNotesTypedWhileTheirSaveWaitsAreSavedAsOne) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Notes");
  ASSERT_TRUE(store.save_meeting(m));
  ASSERT_TRUE(written(store));
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");
  m.shorthand = std::string(3 << 20, 'n');
  ASSERT_TRUE(store.save_meeting(m));
  for (const char* key : {"a", "b", "c"}) {
    m.shorthand += key;
    ASSERT_TRUE(store.save_meeting(m));
  }
  // The first may be in the writer's hands already; the rest are one.
  EXPECT_LE(store.waiting_writes(), 2u);
  auto listed = store.list_meetings();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().shorthand, m.shorthand) << "the list shows what was typed";
  other.exec("COMMIT");
  ASSERT_TRUE(written(store));
  EXPECT_EQ(other.one("SELECT length(shorthand) FROM meetings"), std::to_string(m.shorthand.size()));
  EXPECT_EQ(other.one("SELECT substr(shorthand, -3) FROM meetings"), "abc");
}

// What the user did while another program held the lock, and what the file
// must hold once the lock is gone: every kind of write lands in the order
// it was made, and nothing deleted comes back.
struct UnderLock {
  const char* name;
  std::function<void(Store&)> act;  // the meeting "Sync" and its first line are stored before the lock
  const char* query;
  const char* want;
  size_t dropped = 0;        // writes refused for good once the lock is gone
  size_t lost = 0;           // of those, refused by the file (not moot after a delete)
  const char* refusal = "";  // what the other program leaves behind its lock
};

TEST(StoreWaitingWrites, EveryKindOfWriteWaitsInOrderBehindALock) {
  const Meeting sync = [] {
    Meeting m = new_meeting("Sync");
    m.id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    return m;
  }();
  auto ask = [](const char* question) { return ChatTurn{question, "", {}, utc_now(), TurnKind::Asked}; };
  const std::vector<UnderLock> cases = {
      {"a delete after a waiting save",
       [&](Store& s) {
         Meeting m = sync;
         m.shorthand = "action: Ana sends slides";
         ASSERT_TRUE(s.save_meeting(m));
         ASSERT_TRUE(s.add_segment(m.id, line(2)));
         ASSERT_TRUE(s.delete_meeting(m.id));
       },
       "SELECT (SELECT count(*) FROM meetings) || '/' || (SELECT count(*) FROM segments)", "0/0"},
      {"the audio folder of a recording started while writes wait",
       [&](Store& s) {
         ASSERT_TRUE(s.add_segment(sync.id, line(2)));
         Meeting rec = new_meeting("Recording");
         ASSERT_TRUE(s.save_meeting(rec));
         ASSERT_TRUE(s.set_audio_path(rec.id, std::string("/audio/rec")));
       },
       "SELECT group_concat(title || '=' || coalesce(audio_path, '-'), ' ') FROM meetings ORDER BY title",
       "Sync=- Recording=/audio/rec"},
      {"two questions asked across the wait",
       [&](Store& s) {
         auto thread = s.create_thread("Plans", std::nullopt);
         ASSERT_TRUE(thread);
         auto first = s.append_turn(thread->id, ask("first?"));
         ASSERT_TRUE(first);
         EXPECT_LT(*first, 0) << "a key, before the row exists";
         ASSERT_TRUE(s.add_segment(sync.id, line(2)));
         auto second = s.append_turn(thread->id, ask("second?"));
         ASSERT_TRUE(second);
         EXPECT_NE(*first, *second);
         ASSERT_TRUE(s.set_turn_answer(*second, "two", {}));
         ASSERT_TRUE(s.set_turn_answer(*first, "one", {}));
         ASSERT_TRUE(s.count_chat_question());
       },
       "SELECT group_concat(question || answer, ' ') || ' ' || (SELECT value FROM counters WHERE name = "
       "'chat_questions') FROM "
       "(SELECT * FROM chat_turns ORDER BY id)",
       "first?one second?two 1"},
      {"a new conversation, renamed and archived",
       [&](Store& s) {
         auto thread = s.create_thread("New conversation", sync.id);
         ASSERT_TRUE(thread);
         ASSERT_TRUE(s.rename_thread(thread->id, "Budget"));
         EXPECT_FALSE(*s.set_thread_title(thread->id, "Auto", TitleKind::Auto)) << "the user's name ahead of it stays";
         ASSERT_TRUE(s.set_thread_archived(thread->id, true));
       },
       "SELECT title || ' ' || title_kind || ' ' || archived FROM chat_threads", "Budget user 1"},
      {"a deleted conversation's waiting turn",
       [&](Store& s) {
         auto thread = s.create_thread("Gone", std::nullopt);
         ASSERT_TRUE(thread);
         auto turn = s.append_turn(thread->id, ask("why?"));
         ASSERT_TRUE(turn);
         ASSERT_TRUE(s.delete_thread(thread->id));
         ASSERT_TRUE(s.set_turn_answer(*turn, "late", {}));
       },
       "SELECT (SELECT count(*) FROM chat_threads) || '/' || (SELECT count(*) FROM chat_turns)", "0/0", 1},
      {"the library source of a meeting stopped under the lock",
       [&](Store& s) {
         Meeting m = sync;
         m.ended_at = m.started_at + std::chrono::minutes(3);
         ASSERT_TRUE(s.save_meeting(m));
         ASSERT_TRUE(s.mark_library_pending(m.id));
         auto id = s.add_source(SourceKind::Transcript, "Sync", "meeting:" + m.id.to_string(), "line 1", {});
         ASSERT_TRUE(id);
         ASSERT_TRUE(s.clear_library_pending(m.id));
         EXPECT_EQ(*s.rename_sources_at("meeting:" + m.id.to_string(), "Sync (renamed)"), 1u) << "the one on its way";
       },
       "SELECT (SELECT group_concat(title) FROM sources) || '/' || (SELECT count(*) FROM counters WHERE name NOT "
       "LIKE 'store.%') || '/' || "
       "(SELECT count(*) FROM meetings WHERE ended_at IS NOT NULL)",
       "Sync (renamed)/0/1"},
      {"a line the file refuses for good once the lock is gone",
       [&](Store& s) {
         ASSERT_TRUE(s.add_segment(sync.id, line(2)));
         Meeting m = sync;
         m.shorthand = "kept";
         ASSERT_TRUE(s.save_meeting(m));
       },
       "SELECT (SELECT count(*) FROM segments) || '/' || (SELECT shorthand FROM meetings)", "1/kept", 1, 1,
       "CREATE TRIGGER refuse BEFORE INSERT ON segments BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const UnderLock& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path file = dir.file("db.sqlite");
    Store store = testing::open_store(file);
    ASSERT_TRUE(store.save_meeting(sync));
    ASSERT_TRUE(store.add_segment(sync.id, line(1)));
    ASSERT_TRUE(written(store));
    RawDb other(file);
    other.exec("BEGIN IMMEDIATE");
    c.act(store);
    EXPECT_GT(store.waiting_writes(), 0u);
    EXPECT_FALSE(store.retry_waiting());
    if (*c.refusal) other.exec(c.refusal);
    other.exec("COMMIT");
    EXPECT_TRUE(store.retry_all_waiting());
    EXPECT_EQ(store.dropped_writes(), c.dropped);
    const auto lost = store.take_lost_writes();
    EXPECT_EQ(lost ? lost->count : 0u, c.lost);
    EXPECT_FALSE(store.take_lost_writes()) << "told once";
    EXPECT_EQ(RawDb(file).one(c.query), c.want);
  }
}

TEST(StoreWaitingWrites, LinesTurnsAndAnswersThatWaitAreReadBackBeforeTheFileHasThem) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Sync");
  ASSERT_TRUE(store.save_meeting(m));
  ASSERT_TRUE(store.add_segment(m.id, line(1)));
  ASSERT_TRUE(store.add_segment(m.id, line(3)));
  auto thread = store.create_thread("Plans", std::nullopt);
  ASSERT_TRUE(thread);
  auto stored = store.append_turn(thread->id, {"stored?", "", {}, utc_now(), TurnKind::Asked});
  ASSERT_TRUE(stored);
  ASSERT_TRUE(written(store));

  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(store.add_segment(m.id, line(2)));  // an earlier start, heard later
  ASSERT_TRUE(store.add_segment(m.id, line(4)));
  auto waiting = store.append_turn(thread->id, {"waiting?", "", {}, utc_now(), TurnKind::Asked});
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(store.set_turn_answer(*waiting, "late", {}));
  ASSERT_TRUE(store.set_turn_answer(*stored, "early", {}));
  ASSERT_GT(store.waiting_writes(), 0u);

  const auto read_back = [&] {
    auto lines = store.segments(m.id);
    ASSERT_TRUE(lines);
    std::string texts;
    for (const TranscriptLine& l : *lines) texts += l.text + "|";
    EXPECT_EQ(texts, "line 1|line 2|line 3|line 4|");
    auto turns = store.turns(thread->id);
    ASSERT_TRUE(turns);
    std::string asked;
    for (const ChatTurn& t : *turns) asked += t.question + t.answer + "|";
    EXPECT_EQ(asked, "stored?early|waiting?late|");
  };
  {
    SCOPED_TRACE("while they wait");
    read_back();
    auto others = store.segments(new_meeting("Other").id);
    ASSERT_TRUE(others);
    EXPECT_TRUE(others->empty()) << "only the meeting's own";
  }
  other.exec("COMMIT");
  ASSERT_TRUE(written(store));
  {
    SCOPED_TRACE("once written");
    read_back();
  }
}

TEST(StoreWaitingWrites, EveryListShowsTheStateAfterTheWaitingWrites) {
  TempDir dir;
  FailingVfs vfs(/*as_default=*/true);  // the writer's connection too
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting stays = new_meeting("Stays"), goes = new_meeting("Goes");
  ASSERT_TRUE(store.save_meeting(stays));
  ASSERT_TRUE(store.save_meeting(goes));
  auto plans = store.create_thread("Plans", std::nullopt);
  auto named = store.create_thread("Named", std::nullopt);
  ASSERT_TRUE(plans && named);
  ASSERT_TRUE(store.rename_thread(named->id, "My name"));
  ASSERT_TRUE(store.add_source(SourceKind::File, "Old", "/doc.txt", std::string("text"), {}));
  ASSERT_TRUE(store.add_source(SourceKind::File, "Other", "/other.txt", std::string("text"), {}));
  ASSERT_TRUE(written(store));

  FailingVfs::fail = true;
  stays.title = "Renamed";
  stays.archived = true;
  ASSERT_TRUE(store.save_meeting(stays));
  ASSERT_TRUE(store.delete_meeting(goes.id));
  Meeting fresh = new_meeting("New");
  fresh.started_at = stays.started_at + std::chrono::minutes(1);
  ASSERT_TRUE(store.save_meeting(fresh));
  ASSERT_TRUE(store.set_thread_archived(plans->id, true));
  ASSERT_TRUE(store.set_thread_title(named->id, "Automatic", TitleKind::Auto));
  auto made = store.create_thread("While full", std::nullopt);
  ASSERT_TRUE(made);
  ASSERT_TRUE(store.append_turn(plans->id, ChatTurn{"q", "a", {}, utc_now() + std::chrono::hours(1), TurnKind::Asked}));
  auto replaced = store.add_source(SourceKind::File, "New title", "/doc.txt", std::string("text 2"), {});
  auto added = store.add_source(SourceKind::File, "Added", "/added.txt", std::string("text"), {});
  auto dropped = store.add_source(SourceKind::File, "Dropped", "/dropped.txt", std::string("text"), {});
  ASSERT_TRUE(replaced && added && dropped);
  ASSERT_TRUE(store.rename_sources_at("/other.txt", "Other renamed"));
  const size_t before = store.waiting_writes();
  // A source whose addition waits can be removed: its write leaves the queue.
  ASSERT_TRUE(store.delete_source(*dropped));
  EXPECT_EQ(store.waiting_writes(), before) << "one addition dropped, one removal queued";

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto meetings = store.list_meetings();
    ASSERT_TRUE(meetings);
    ASSERT_EQ(meetings->size(), 2u);
    EXPECT_EQ((*meetings)[0].title, "New");
    EXPECT_EQ((*meetings)[1].title, "Renamed");
    EXPECT_TRUE((*meetings)[1].archived);
    auto threads = store.list_threads();
    ASSERT_TRUE(threads);
    ASSERT_EQ(threads->size(), 3u);
    EXPECT_EQ((*threads)[0].id, plans->id) << "its turn made it the most recently active";
    EXPECT_TRUE((*threads)[0].archived);
    for (const ChatThread& t : *threads) {
      if (t.id == named->id) {
        EXPECT_EQ(t.title, "My name") << "the user's title stays";
      }
    }
    auto sources = store.list_sources();
    ASSERT_TRUE(sources);
    std::vector<std::string> titles;
    for (const LibrarySource& src : *sources) titles.push_back(src.title);
    std::sort(titles.begin(), titles.end());  // added within one second: any order
    EXPECT_EQ(titles, (std::vector<std::string>{"Added", "New title", "Other renamed"}));
  };
  check("while the writes wait");
  FailingVfs::fail = false;
  ASSERT_TRUE(written(store));
  check("once they are in the file");
}

// A list or count read on another connection sees the file only: the
// store counts each change to a list as it is asked and again as a waiting
// one reaches the file, so that a read begun before either is known to be
// out of date; what still waits is added to the counts read.
TEST(StoreWaitingWrites, EachListCountsItsChangesAsTheyAreAskedAndAsTheyReachTheFile) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Sync");
  ASSERT_TRUE(store.save_meeting(m));
  auto thread = store.create_thread("Plans", std::nullopt);
  ASSERT_TRUE(thread);
  auto source = store.add_source(SourceKind::File, "Doc", "/doc.txt", std::string("text"), {});
  ASSERT_TRUE(source);
  std::vector<Meeting> gone = {new_meeting("Gone 1"), new_meeting("Gone 2")};
  for (const Meeting& g : gone) ASSERT_TRUE(store.save_meeting(g));
  size_t next_gone = 0;
  using Changes = Store::Changes;
  struct Case {
    const char* what;
    std::function<void()> write;
    Changes grows;  // which counts one change adds to as it is asked
    Changes lands;  // and as it reaches the file after waiting
  };
  const Case cases[] = {
      {"a meeting's rename",
       [&] {
         m.title = "Renamed";
         ASSERT_TRUE(store.save_meeting(m));
       },
       {1, 0, 0, 0},
       {1, 0, 0, 0}},
      // Counted from the queue while it waits: the read that lacks it then
      // shows fewer words than before.
      {"a line", [&] { ASSERT_TRUE(store.add_segment(m.id, line(1))); }, {0, 0, 0, 0}, {0, 0, 0, 1}},
      {"a conversation's rename",
       [&] { ASSERT_TRUE(store.rename_thread(thread->id, "Mine")); },
       {0, 1, 0, 0},
       {0, 1, 0, 0}},
      {"a question counted", [&] { ASSERT_TRUE(store.count_chat_question()); }, {0, 0, 0, 1}, {0, 0, 0, 1}},
      {"a source renamed",
       [&] { ASSERT_TRUE(store.rename_sources_at("/doc.txt", "Doc 2")); },
       {0, 0, 1, 0},
       {0, 0, 1, 0}},
      {"a meeting deleted",
       [&] { ASSERT_TRUE(store.delete_meeting(gone[next_gone++].id)); },
       {1, 0, 0, 1},
       {1, 0, 0, 1}},
  };
  auto grown = [](const Changes& from, const Changes& to) {
    return Changes{to.meetings - from.meetings, to.conversations - from.conversations, to.library - from.library,
                   to.counted - from.counted};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Changes before = store.changes();
    c.write();
    const Changes at_once = grown(before, store.changes());
    const Changes twice{2 * c.grows.meetings, 2 * c.grows.conversations, 2 * c.grows.library, 2 * c.grows.counted};
    EXPECT_TRUE(at_once == c.grows || at_once == twice) << "counted as asked, and maybe as written";
    ASSERT_TRUE(written(store));

    RawDb other(file);
    other.exec("BEGIN IMMEDIATE");
    before = store.changes();
    c.write();
    ASSERT_GT(store.waiting_writes(), 0u);
    EXPECT_TRUE(grown(before, store.changes()) == c.grows) << "asked";
    // The writer's try meets the lock: the write waits.
    EXPECT_FALSE(store.retry_all_waiting());
    before = store.changes();
    other.exec("COMMIT");
    ASSERT_TRUE(written(store));
    EXPECT_TRUE(grown(before, store.changes()) == c.lands) << "in the file now";
  }

  // What waits adds to the counts the file gives.
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(store.add_segment(m.id, TranscriptLine{"Ship it on Friday", 9000, 9900, Speaker::Me, true}));
  ASSERT_TRUE(store.count_chat_question());
  auto counted = store.stats();
  ASSERT_TRUE(counted);
  StoreStats shown = *counted;
  store.apply_waiting(shown);
  EXPECT_EQ(shown.words, counted->words + 4);
  EXPECT_EQ(shown.chat_questions, counted->chat_questions + 1);
  other.exec("COMMIT");
  ASSERT_TRUE(written(store));
  EXPECT_EQ(*store.stats(), shown);
}

// However a refusal leaves the step's transaction (the statement undone,
// the whole transaction rolled back, the row half written, or a check
// that only COMMIT makes), the refused write leaves alone and the others
// of its step are written once, in order.
TEST(StoreWaitingWrites, ARefusalInAStepDropsOnlyTheRefusedWrite) {
  struct Refusal {
    const char* name;
    const char* sql;  // made by another program while it holds the lock
  };
  const std::vector<Refusal> refusals = {
      {"ABORT",
       "CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.text = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"ROLLBACK",
       "CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.text = 'refused' "
       "BEGIN SELECT RAISE(ROLLBACK, 'no'); END"},
      {"FAIL",
       "CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.text = 'refused' "
       "BEGIN SELECT RAISE(FAIL, 'no'); END"},
      {"a check at COMMIT",
       "CREATE TABLE other_parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE other_log (p INTEGER REFERENCES other_parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER refuse AFTER INSERT ON segments WHEN NEW.text = 'refused' "
       "BEGIN INSERT INTO other_log VALUES (42); END"},
  };
  for (const Refusal& refusal : refusals)
    for (size_t at : {size_t(0), size_t(2), size_t(3)}) {
      SCOPED_TRACE(std::string(refusal.name) + ", refused write at " + std::to_string(at));
      TempDir dir;
      const std::filesystem::path file = dir.file("db.sqlite");
      Store store = testing::open_store(file);
      Meeting m = new_meeting("Sync");
      ASSERT_TRUE(store.save_meeting(m));
      ASSERT_TRUE(store.add_segment(m.id, line(0)));
      ASSERT_TRUE(written(store));
      RawDb other(file);
      other.exec("BEGIN IMMEDIATE");
      std::vector<std::function<void()>> step = {
          [&] { ASSERT_TRUE(store.add_segment(m.id, line(1))); },
          [&] {
            m.shorthand = "notes";
            ASSERT_TRUE(store.save_meeting(m));
          },
          [&] { ASSERT_TRUE(store.add_segment(m.id, line(2))); },
      };
      const TranscriptLine bad{"refused", 9000, 9500, Speaker::Others, true};
      step.insert(step.begin() + std::ptrdiff_t(at), [&] { ASSERT_TRUE(store.add_segment(m.id, bad)); });
      for (auto& write : step) write();
      ASSERT_EQ(store.waiting_writes(), 4u);
      other.exec(refusal.sql);
      other.exec("COMMIT");

      EXPECT_TRUE(store.retry_all_waiting());
      EXPECT_EQ(store.waiting_writes(), 0u);
      EXPECT_EQ(store.dropped_writes(), 1u);
      const auto lost = store.take_lost_writes();
      ASSERT_TRUE(lost);
      EXPECT_EQ(lost->count, 1u);
      ASSERT_EQ(lost->lines.size(), 1u);
      EXPECT_EQ(lost->lines[0].second, bad);
      EXPECT_TRUE(lost->saves.empty()) << "the notes were stored";
      EXPECT_EQ(other.one("SELECT group_concat(text, '|') FROM (SELECT text FROM segments ORDER BY rowid)"),
                "line 0|line 1|line 2");
      EXPECT_EQ(other.one("SELECT shorthand FROM meetings"), "notes");
      EXPECT_EQ(*store.unsaved_lines(m.id), 1) << "the meeting counts the refused line";
      // The queue goes on.
      ASSERT_TRUE(store.add_segment(m.id, line(3)));
      EXPECT_TRUE(written(store));
    }
}

TEST(StoreWaitingWrites, AStepWhoseCommitFailsWritesEverythingOnceLater) {
  TempDir dir;
  FailingVfs vfs(/*as_default=*/true);  // the writer's connection too
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Sync");
  ASSERT_TRUE(store.save_meeting(m));
  ASSERT_TRUE(written(store));
  FailingVfs::fail = true;
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(store.add_segment(m.id, line(n)));
  // Each try runs every write and fails at COMMIT alone.
  for (int tries = 0; tries < 3; ++tries) EXPECT_FALSE(store.retry_all_waiting());
  EXPECT_EQ(store.waiting_lines(), 3u);
  EXPECT_EQ(store.waiting_error()->code & 0xff, SQLITE_FULL);
  FailingVfs::fail = false;
  EXPECT_TRUE(store.retry_all_waiting());
  EXPECT_EQ(store.dropped_writes(), 0u);
  EXPECT_EQ(RawDb(file).one("SELECT group_concat(text, '|') FROM (SELECT text FROM segments ORDER BY rowid)"),
            "line 1|line 2|line 3");
}

// Turns' rows are known only once a step is committed: an answer waiting
// for a turn never lands on another conversation's turn that took the row
// a failed COMMIT gave back.
TEST(StoreWaitingWrites, EachAnswerStaysWithItsQuestionAcrossAFullDiskAndADelete) {
  TempDir dir;
  FailingVfs vfs(/*as_default=*/true);  // the writer's connection too
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  auto hiring = store.create_thread("Hiring", std::nullopt);
  auto budget = store.create_thread("Budget", std::nullopt);
  ASSERT_TRUE(hiring && budget);
  ASSERT_TRUE(written(store));
  FailingVfs::fail = true;
  auto ask = [](const char* q) { return ChatTurn{q, "", {}, utc_now(), TurnKind::Asked}; };
  auto who = store.append_turn(hiring->id, ask("Who do we hire?"));
  auto how_much = store.append_turn(budget->id, ask("How much is left?"));
  ASSERT_TRUE(who && how_much);
  ASSERT_TRUE(store.set_turn_answer(*how_much, "The budget is 40k.", {}));
  ASSERT_TRUE(store.set_turn_answer(*who, "Two engineers.", {}));
  EXPECT_FALSE(store.retry_all_waiting());
  ASSERT_TRUE(store.delete_thread(budget->id));
  FailingVfs::fail = false;
  EXPECT_TRUE(store.retry_all_waiting());
  EXPECT_EQ(RawDb(file).one("SELECT group_concat(t.title || ' | ' || question || ' | ' || answer, '; ') FROM "
                            "chat_turns JOIN chat_threads t ON t.id = thread_id"),
            "Hiring | Who do we hire? | Two engineers.");
  EXPECT_EQ(store.dropped_writes(), 0u) << "the deleted conversation's writes left with it";
  auto turns = store.turns(hiring->id);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].answer, "Two engineers.");
}

// A meeting a stopped program left open is ended at the next start; while
// that end waits, the meeting as the lists give it has it, and a save of
// it (notes typed meanwhile) keeps it.
TEST(StoreWaitingWrites, ARecoveredMeetingEditedWhileItsEndWaitsKeepsItsEnd) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Meeting cut = new_meeting("Cut off");
  {
    Store before = testing::open_store(file);
    ASSERT_TRUE(before.save_meeting(cut));
    ASSERT_TRUE(before.add_segment(cut.id, {"last words", 60000, 64200, Speaker::Me, true}));
  }
  Store store = testing::open_store(file);
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");
  auto ended = store.end_unfinished_meetings();
  ASSERT_TRUE(ended);
  ASSERT_EQ(*ended, std::vector<Uuid>{cut.id});
  auto list = store.list_meetings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  Meeting shown = list->front();
  ASSERT_TRUE(shown.ended_at);
  EXPECT_EQ(unix_seconds(*shown.ended_at), unix_seconds(cut.started_at) + 65);
  shown.shorthand = "follow up with Ana";
  ASSERT_TRUE(store.save_meeting(shown));
  // Its transcript is owed to the library while the mark waits too.
  EXPECT_EQ(*store.library_pending(), std::vector<Uuid>{cut.id});
  ASSERT_TRUE(store.clear_library_pending(cut.id));
  EXPECT_EQ(*store.library_pending(), std::vector<Uuid>{});
  ASSERT_TRUE(store.mark_library_pending(cut.id));
  other.exec("COMMIT");
  EXPECT_TRUE(store.retry_all_waiting());
  EXPECT_EQ(RawDb(file).one("SELECT (ended_at - started_at) || ' ' || shorthand FROM meetings"),
            "65 follow up with Ana");
  EXPECT_EQ(*store.library_pending(), std::vector<Uuid>{cut.id});
}

TEST(StoreWaitingWrites, AWriteRefusedForGoodIsNotKept) {
  Store store = testing::memory_store();
  // No such meeting: the foreign key refuses the line, and says so.
  auto r = store.add_segment(Uuid::new_v4(), line(1));
  EXPECT_FALSE(r);
  EXPECT_EQ(store.waiting_writes(), 0u);
}

// Notes typed while another program holds the lock: every save of the
// meeting takes the place of the last one, wherever the writer has it, so
// the queue stays flat however long the lock lasts, and the last keys are
// what the file gets.
TEST(StoreWaitingWrites, SavesOfAMeetingUnderALongLockKeepTheQueueFlat) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Budget review");
  ASSERT_OK(store.save_meeting(m));
  ASSERT_TRUE(written(store));
  RawDb other(file);
  other.exec("BEGIN EXCLUSIVE");
  size_t most = 0;
  const std::string big(200 << 10, 'n');
  for (int key = 0; key < 300; ++key) {
    m.shorthand = big + std::to_string(key);
    ASSERT_OK(store.save_meeting(m));
    if (key % 40 == 20) ASSERT_OK(store.add_segment(m.id, line(key)));
    (void)store.retry_waiting();
    most = std::max(most, store.waiting_writes());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RecordProperty("most_waiting", int(most));
  std::printf("most writes waiting over 300 saves of 200 KiB notes under a lock: %zu\n", most);
  // One save, and the lines typed between.
  EXPECT_LE(most, 1u + 7u) << "the queue grew with the keys";
  EXPECT_EQ(store.list_meetings()->front().shorthand, big + "299");
  other.exec("COMMIT");
  ASSERT_TRUE(written(store));
  EXPECT_EQ(RawDb(file).one("SELECT substr(shorthand, 204801) FROM meetings"), "299");
  EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM segments"), "7");
}

// A save merged into one the writer has already committed, before the
// owner has taken that outcome: the file's note is past its place in the
// queue, yet the file holds the older state. A read whose note is past it
// (a reader's list, brought up to date by the owner) still shows the newer
// one, and the file ends with it.
TEST(StoreWaitingWrites, ASaveMergedIntoOneAlreadyCommittedIsShownByAReadPastIt) {
  TempDir dir;
  const std::filesystem::path file = dir.file("db.sqlite");
  Store store = testing::open_store(file);
  Meeting m = new_meeting("Budget review");
  ASSERT_OK(store.save_meeting(m));
  ASSERT_TRUE(written(store));
  m.outcome = "Your microphone wasn't heard from 00:12 to the end.";
  ASSERT_OK(store.save_meeting(m));
  // The writer's pass commits it; this thread takes nothing meanwhile, so
  // the save still waits as the owner knows it.
  RawDb other(file);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (other.one("SELECT outcome FROM meetings") != *m.outcome && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(other.one("SELECT outcome FROM meetings"), *m.outcome);
  ASSERT_EQ(store.waiting_writes(), 1u);
  m.outcome = "Your microphone wasn't heard from 00:12 to 00:47.";
  ASSERT_OK(store.save_meeting(m));
  ASSERT_EQ(store.waiting_writes(), 1u) << "merged into the save the pass wrote";

  auto reader = Store::open_reader(*store.read_place());
  ASSERT_TRUE(reader);
  auto listed = reader->list_meetings();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NE(listed->front().outcome, m.outcome) << "the file still has the older state";
  store.apply_waiting(*listed, reader->last_read_showed());
  EXPECT_EQ(listed->front().outcome, m.outcome);
  EXPECT_EQ(store.list_meetings()->front().outcome, m.outcome);
  ASSERT_TRUE(written(store));
  EXPECT_EQ(other.one("SELECT outcome FROM meetings"), *m.outcome);
  // Saved again once taken: no older state comes back over it.
  listed = reader->list_meetings();
  store.apply_waiting(*listed, reader->last_read_showed());
  EXPECT_EQ(listed->front().outcome, m.outcome);
}

}  // namespace
}  // namespace brindlemark
