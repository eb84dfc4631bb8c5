// Conversations, their turns and the stored citation lists.
#include "support.h"

namespace brindlemark {
namespace {

using namespace std::chrono;
using testing::RawDb;
using testing::TempDir;
using testing::written;

// Times in these tests are whole seconds since the epoch, so at_seconds(100) matches a stored
// column value of 100 and survives the trip through a row unchanged.
UtcTime at_seconds(int64_t s) { return UtcTime(seconds(s)); }

// Builds an asked turn whose answer is derived from its question: turn("q", 5) carries the answer
// "answer to q". A test can therefore call it again with the same arguments to get the expected
// value of a stored turn.
ChatTurn turn(const std::string& q, int64_t at, std::vector<TurnSource> sources = {}) {
  return ChatTurn{q, "answer to " + q, std::move(sources), at_seconds(at), TurnKind::Asked};
}

// The parse result is dereferenced unchecked during static initialisation, so the literal must
// stay a valid UUID. Its text also appears inside the expected JSON further down; change both
// together.
const Uuid kSource = *Uuid::parse("0b0e7a5e-2a1d-4b7f-8f3e-1c2d3e4f5a6b");

TEST(StoreThreads, NewThreadListsAsCreated) {
  auto store = testing::memory_store();
  Uuid meeting = Uuid::new_v4();
  auto t = store.create_thread("What did we decide?", meeting);
  ASSERT_OK(t);
  EXPECT_EQ(t->created_at, t->updated_at);
  EXPECT_EQ(t->title_kind, TitleKind::First);
  EXPECT_FALSE(t->archived);
  EXPECT_EQ(t->meeting_id, meeting);

  auto list = store.list_threads();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  // One value serves both time fields because the check above has shown them equal. A creation at
  // 10.7 seconds is listed as 10, while the returned thread still holds the fraction, so the two
  // would differ without this step.
  ChatThread want = *t;
  want.created_at = want.updated_at = UtcTime(floor<seconds>(t->created_at));  // the row holds whole seconds
  EXPECT_EQ((*list)[0], want);

  auto alone = store.create_thread("Alone", std::nullopt);
  ASSERT_OK(alone);
  EXPECT_EQ(alone->meeting_id, std::nullopt);
}

TEST(StoreThreads, TitlesFollowWhoSetThem) {
  auto store = testing::memory_store();
  auto t = store.create_thread("first question", std::nullopt);
  ASSERT_OK(t);
  // Reads the list again on each call, so the checks see the stored state and not the thread
  // returned at creation. Taking element 0 relies on this test keeping exactly one thread.
  auto current = [&] { return (*store.list_threads())[0]; };

  auto taken = store.set_thread_title(t->id, "Model title", TitleKind::Auto);
  ASSERT_OK(taken);
  EXPECT_TRUE(*taken);
  EXPECT_EQ(current().title, "Model title");
  // An unknown id is a success holding false, the same answer as a refused title. The existing
  // thread must stay untouched, which the kind check below confirms.
  auto nobody = store.set_thread_title(Uuid::new_v4(), "x", TitleKind::Auto);
  ASSERT_OK(nobody);
  EXPECT_FALSE(*nobody);
  EXPECT_EQ(current().title_kind, TitleKind::Auto);
  // First may replace Auto: kinds have no rank among themselves here. What blocks a later
  // automatic title is the User kind, set by the rename below.
  ASSERT_OK(store.set_thread_title(t->id, "From the question", TitleKind::First));
  EXPECT_EQ(current().title_kind, TitleKind::First);

  ASSERT_OK(store.rename_thread(t->id, "Mine"));
  EXPECT_EQ(current().title_kind, TitleKind::User);
  // The refusal is a successful call holding false, so ASSERT_OK alone would not notice it. Both
  // title and kind must stay as the user left them.
  auto refused = store.set_thread_title(t->id, "Model again", TitleKind::Auto);
  ASSERT_OK(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(current().title, "Mine");
  EXPECT_EQ(current().title_kind, TitleKind::User);
  // The User kind holds off automatic titles but not a further rename.
  ASSERT_OK(store.rename_thread(t->id, "Mine again"));
  EXPECT_EQ(current().title, "Mine again");

  ASSERT_OK(store.set_thread_archived(t->id, true));
  EXPECT_TRUE(current().archived);
  // None of these moves the activity time.
  EXPECT_EQ(current().updated_at, current().created_at);
  // Unknown ids change nothing and succeed.
  ASSERT_OK(store.rename_thread(Uuid::new_v4(), "x"));
  ASSERT_OK(store.set_thread_archived(Uuid::new_v4(), true));
  ASSERT_OK(store.delete_thread(Uuid::new_v4()));
}

// An unrecognised word, a different case or an empty text reads as First, and the row is still
// listed. The match is case-sensitive: "AUTO" gives First, not Auto.
TEST(StoreThreads, StoredTitleKindsAreReadByExactWord) {
  TempDir dir;
  auto file = dir.file("c.sqlite");
  auto store = testing::open_store(file);
  ASSERT_OK(store.create_thread("t", std::nullopt));
  // The raw connection edits the row with an UPDATE, which would silently match nothing if the
  // thread had not reached the file yet.
  ASSERT_TRUE(written(store));
  RawDb db(file);
  struct Case {
    const char* stored;
    TitleKind want;
  } cases[] = {{"auto", TitleKind::Auto},  {"user", TitleKind::User}, {"first", TitleKind::First},
               {"AUTO", TitleKind::First}, {"", TitleKind::First},    {"robot", TitleKind::First}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // No WHERE clause is needed with a single thread. The word is pasted into the SQL unescaped,
    // so a new case must not contain a single quote.
    db.exec(std::string("UPDATE chat_threads SET title_kind = '") + c.stored + "'");
    EXPECT_EQ((*store.list_threads())[0].title_kind, c.want);
  }
}

TEST(StoreThreads, ListOrderIsLastActivityThenNewerCreation) {
  TempDir dir;
  auto file = dir.file("c.sqlite");
  auto store = testing::open_store(file);
  auto a = store.create_thread("a", std::nullopt);
  auto b = store.create_thread("b", std::nullopt);
  auto c = store.create_thread("c", std::nullopt);
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(c);
  ASSERT_TRUE(written(store));
  RawDb db(file);
  // Fixed times replace the real ones, since three threads created in quick succession could share
  // the same whole second. Threads a and b tie at 500, so b comes first through its later creation
  // at 200; c was created last but its activity at 400 puts it behind both.
  db.exec("UPDATE chat_threads SET created_at = 100, updated_at = 500 WHERE title = 'a'");
  db.exec("UPDATE chat_threads SET created_at = 200, updated_at = 500 WHERE title = 'b'");
  db.exec("UPDATE chat_threads SET created_at = 300, updated_at = 400 WHERE title = 'c'");
  auto titles = [&] {
    std::vector<std::string> out;
    auto list = store.list_threads();
    for (const auto& t : *list) out.push_back(t.title);
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"b", "a", "c"}));
  // A turn moves the activity time to the turn's own time, even an older one.
  ASSERT_OK(store.append_turn(c->id, turn("q", 600)));
  EXPECT_EQ(titles(), (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_OK(store.append_turn(c->id, turn("older", 50)));
  // The raw read below goes straight to the file, so the append has to be written first.
  ASSERT_TRUE(written(store));
  EXPECT_EQ(db.one("SELECT updated_at FROM chat_threads WHERE title = 'c'"), "50");
  EXPECT_EQ(titles(), (std::vector<std::string>{"b", "a", "c"}));
}

// Each case breaks one column of one thread. The listing must still succeed with the good thread,
// and the dropped row must show up in the skipped count. The blob in title_kind differs from an
// unknown word, which would merely read as First.
TEST(StoreThreads, DamagedRowsAreLeftOutOfTheListAndCounted) {
  const char* cases[] = {
      "id = 'abc'",           "meeting_id = 'meeting-7'", "created_at = 253402300800", "updated_at = -377705116801",
      "archived = 'yes'",     "title_kind = x'00'",
  };
  // A fresh file and store per case keep the skipped count starting from zero, so the expected
  // value is 1 for each and does not add up over the loop.
  for (const char* update : cases) {
    SCOPED_TRACE(update);
    TempDir dir;
    auto file = dir.file("c.sqlite");
    auto store = testing::open_store(file);
    ASSERT_OK(store.create_thread("good", std::nullopt));
    ASSERT_OK(store.create_thread("bad", std::nullopt));
    ASSERT_TRUE(written(store));
    RawDb(file).exec(std::string("UPDATE chat_threads SET ") + update + " WHERE title = 'bad'");
    auto list = store.list_threads();
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].title, "good");
    EXPECT_EQ(store.skipped_rows(), 1u);
  }
}

TEST(StoreTurns, TurnsComeBackInAppendOrderWithTheirSources) {
  TempDir dir;
  auto file = dir.file("c.sqlite");
  auto store = testing::open_store(file);
  auto t = store.create_thread("t", std::nullopt);
  auto other = store.create_thread("other", std::nullopt);
  ASSERT_OK(t);
  ASSERT_OK(other);
  // The quotes, the line break, the control character and the non-ASCII title exercise JSON
  // escaping. The second number is the largest unsigned 64-bit value, which a reader going through
  // a signed integer or a double would change.
  std::vector<TurnSource> cited = {{1, kSource, "Plan \"v2\"", "line one\nline two"},
                                   {18446744073709551615u, kSource, "Ünïcode", "\x01"}};
  // Appended second but dated earlier, 100 against 200, so a listing sorted by time would return
  // the two turns the wrong way round.
  ChatTurn live = turn("second", 100);
  live.kind = TurnKind::Live;
  ASSERT_OK(store.append_turn(t->id, turn("first", 200, cited)));
  ASSERT_OK(store.append_turn(t->id, live));
  ASSERT_OK(store.append_turn(other->id, turn("elsewhere", 300)));

  auto turns = store.turns(t->id);
  ASSERT_OK(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0], turn("first", 200, cited));
  EXPECT_EQ((*turns)[1], live);
  ASSERT_TRUE(written(store));
  RawDb db(file);
  EXPECT_EQ(db.column("SELECT sources FROM chat_turns ORDER BY id"),
            (std::vector<std::string>{
                "[{\"n\":1,\"source_id\":\"0b0e7a5e-2a1d-4b7f-8f3e-1c2d3e4f5a6b\",\"title\":\"Plan \\\"v2\\\"\","
                "\"excerpt\":\"line one\\nline two\"},{\"n\":18446744073709551615,\"source_id\":"
                "\"0b0e7a5e-2a1d-4b7f-8f3e-1c2d3e4f5a6b\",\"title\":\"Ünïcode\",\"excerpt\":\"\\u0001\"}]",
                "[]", "[]"}));
  EXPECT_EQ(db.column("SELECT kind FROM chat_turns ORDER BY id"), (std::vector<std::string>{"asked", "live", "asked"}));
  EXPECT_TRUE(store.turns(Uuid::new_v4())->empty());

  ASSERT_OK(store.delete_thread(t->id));
  EXPECT_TRUE(store.turns(t->id)->empty());
  EXPECT_EQ(store.turns(other->id)->size(), 1u);
  ASSERT_TRUE(written(store));
  // Counting in the file shows that deleting the thread removed its two turns, and did not merely
  // hide them from turns().
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM chat_turns"), "1");
}

// Citation lists written by hand or by other builds: what decodes is kept,
// anything else costs only the citations.
TEST(StoreTurns, StoredSourcesDecodeStrictlyOrNotAtAll) {
  const std::string id = kSource.to_string();
  const TurnSource one{3, kSource, "T", "E"};
  // Accepted forms are objects with keys in any order, extra keys and whitespace, or four-element
  // arrays in the order number, id, title, excerpt. One bad entry empties the list: 3.0 and -1 are
  // refused as numbers, and a repeated key is refused even though both values are valid.
  struct Case {
    std::string json;
    std::vector<TurnSource> want;
  } cases[] = {
      {"[]", {}},
      {" [ { \"excerpt\" : \"E\", \"title\":\"T\", \"source_id\":\"" + id + "\", \"n\":3 } ]\n\t", {one}},
      {"[{\"n\":3,\"source_id\":\"" + id + "\",\"title\":\"T\",\"excerpt\":\"E\",\"score\":{\"x\":[1,2]}}]", {one}},
      {"[[3,\"" + id + "\",\"T\",\"E\"]]", {one}},
      {"[{\"n\":3,\"source_id\":\"" + kSource.to_string().substr(0, 8) + kSource.to_string().substr(9) +
           "\",\"title\":\"T\",\"excerpt\":\"E\"}]",
       {}},  // 36 characters but not a UUID form
      {"[{\"n\":3,\"source_id\":\"" + id + "\",\"title\":\"T\",\"excerpt\":\"E\"}", {}},  // truncated
      {"[{\"n\":3,\"source_id\":\"" + id + "\",\"title\":\"T\"}]", {}},                   // no excerpt
      {"[{\"n\":3,\"source_id\":\"nope\",\"title\":\"T\",\"excerpt\":\"E\"}]", {}},
      {"[{\"n\":3,\"n\":4,\"source_id\":\"" + id + "\",\"title\":\"T\",\"excerpt\":\"E\"}]", {}},  // repeated key
      {"[{\"n\":-1,\"source_id\":\"" + id + "\",\"title\":\"T\",\"excerpt\":\"E\"}]", {}},
      {"[{\"n\":3.0,\"source_id\":\"" + id + "\",\"title\":\"T\",\"excerpt\":\"E\"}]", {}},
      {"[{\"n\":3,\"source_id\":\"" + id + "\",\"title\":7,\"excerpt\":\"E\"}]", {}},
      {"[[3,\"" + id + "\",\"T\"]]", {}},
      {"[[3,\"" + id + "\",\"T\",\"E\",5]]", {}},
      {"[] x", {}},
      {"{}", {}},
      {"\xEF\xBB\xBF[]", {}},
      {"", {}},
  };
  TempDir dir;
  auto file = dir.file("c.sqlite");
  auto store = testing::open_store(file);
  auto t = store.create_thread("t", std::nullopt);
  ASSERT_OK(t);
  ASSERT_OK(store.append_turn(t->id, turn("kept question", 5)));
  ASSERT_TRUE(written(store));
  RawDb db(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The JSON is bound as a parameter, so its quotes and control characters reach the column
    // unchanged. The statement has no WHERE clause and relies on the single turn stored above.
    auto st = db.conn().prepare("UPDATE chat_turns SET sources = ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, c.json));
    ASSERT_TRUE(st->run());
    auto turns = store.turns(t->id);
    ASSERT_OK(turns);
    // Unreadable citations must not cost the turn itself, unlike a damaged time, which drops the
    // whole turn in a later test.
    ASSERT_EQ(turns->size(), 1u);
    EXPECT_EQ((*turns)[0].sources, c.want);
    EXPECT_EQ((*turns)[0].question, "kept question");
    EXPECT_EQ((*turns)[0].answer, "answer to kept question");
  }
}

TEST(StoreTurns, AQuestionStoredWhenAskedGetsItsAnswerLater) {
  auto store = testing::memory_store();
  auto t = store.create_thread("t", std::nullopt);
  ASSERT_OK(t);
  auto first = store.append_turn(t->id, turn("asked first", 100));
  auto second = store.append_turn(t->id, turn("asked second", 101));
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_NE(*first, *second);
  const std::vector<TurnSource> cited = {{1, kSource, "Plan", "the passage"}};
  // The answer is addressed by the id append_turn returned, not by position: it goes to the first
  // turn although a newer one exists, and the second must stay exactly as appended.
  ASSERT_OK(store.set_turn_answer(*first, "the answer [1]", cited));
  auto turns = store.turns(t->id);
  ASSERT_OK(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0].question, "asked first");
  EXPECT_EQ((*turns)[0].answer, "the answer [1]");
  EXPECT_EQ((*turns)[0].sources, cited);
  EXPECT_EQ((*turns)[1], turn("asked second", 101));
  ASSERT_OK(store.delete_thread(t->id));
  // The turn went away with its thread, and here a missing target is a failure. Renaming,
  // archiving or deleting an unknown thread succeeds instead.
  EXPECT_FALSE(store.set_turn_answer(*second, "too late", {}));
}

TEST(StoreTurns, StoredKindsAndDamagedTimes) {
  TempDir dir;
  auto file = dir.file("c.sqlite");
  auto store = testing::open_store(file);
  auto t = store.create_thread("t", std::nullopt);
  ASSERT_OK(t);
  ASSERT_OK(store.append_turn(t->id, turn("q", 5)));
  ASSERT_TRUE(written(store));
  RawDb db(file);
  // Anything but the exact word "live" reads as Asked, and such a row is not counted as skipped;
  // the final count of 1 comes from the damaged time alone.
  for (const char* kind : {"LIVE", "", "asked", "other"}) {
    db.exec(std::string("UPDATE chat_turns SET kind = '") + kind + "'");
    EXPECT_EQ((*store.turns(t->id))[0].kind, TurnKind::Asked) << kind;
  }
  db.exec("UPDATE chat_turns SET kind = 'live'");
  EXPECT_EQ((*store.turns(t->id))[0].kind, TurnKind::Live);
  // Added after the kind checks because their UPDATE statements have no WHERE clause and would
  // have rewritten this turn too.
  ASSERT_OK(store.append_turn(t->id, turn("q2", 6)));
  ASSERT_TRUE(written(store));
  db.exec("UPDATE chat_turns SET created_at = 253402300800 WHERE question = 'q'");
  auto turns = store.turns(t->id);
  ASSERT_OK(turns);
  ASSERT_EQ(turns->size(), 1u) << "the turn that cannot be read is left out";
  EXPECT_EQ((*turns)[0].question, "q2");
  EXPECT_EQ(store.skipped_rows(), 1u);
}

TEST(StoreTurns, AppendIsAllOrNothing) {
  TempDir dir;
  auto file = dir.file("c.sqlite");
  auto store = testing::open_store(file);

  // An unknown conversation: the foreign key refuses the turn.
  ASSERT_OK(store.append_turn(Uuid::new_v4(), turn("q", 5)));
  auto lost = testing::refused(store);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->count, 1u);
  EXPECT_EQ(lost->error.code, SQLITE_CONSTRAINT_FOREIGNKEY);

  // The conversation's update fails after the turn went in: the turn must
  // not stay behind while its loss is told.
  auto t = store.create_thread("t", std::nullopt);
  ASSERT_OK(t);
  // The thread must exist in the file so that the next append passes the foreign key and fails in
  // the trigger instead.
  ASSERT_TRUE(written(store));
  RawDb db(file);
  // RAISE(ABORT) undoes the failing UPDATE but leaves earlier statements of the same transaction
  // in place. The inserted turn therefore disappears only if the store rolls back the whole
  // append.
  db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF updated_at ON chat_threads BEGIN SELECT RAISE(ABORT, 'busy'); END");
  ASSERT_OK(store.append_turn(t->id, turn("lost", 900)));
  lost = testing::refused(store);
  ASSERT_TRUE(lost);
  // The count is 1, not 2: the foreign key loss was already handed out by the previous refused()
  // call. The subject is the thread's id, not the turn's.
  EXPECT_EQ(lost->count, 1u);
  EXPECT_EQ(lost->error.display(), "busy");
  EXPECT_EQ(lost->subjects, std::vector<Uuid>{t->id});
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM chat_turns"), "0");
  EXPECT_TRUE(store.turns(t->id)->empty());

  db.exec("DROP TRIGGER refuse");
  // The same store must keep working after a refusal, with the turn and the thread's activity time
  // now stored together.
  ASSERT_OK(store.append_turn(t->id, turn("stored", 900)));
  EXPECT_EQ(store.turns(t->id)->size(), 1u);
  ASSERT_TRUE(written(store));
  EXPECT_EQ(db.one("SELECT updated_at FROM chat_threads"), "900");
}

}  // namespace
}  // namespace brindlemark
