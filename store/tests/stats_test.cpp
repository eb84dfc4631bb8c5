// Counters, the stats page's counts and how store errors read.
#include "support.h"

namespace brindlemark {
namespace {

using testing::RawDb;
using testing::TempDir;

TEST(StoreStats, NewDatabaseCountsNothing) {
  TempDir dir;
  auto file = dir.file("s.sqlite");
  auto store = testing::open_store(file);
  auto s = store.stats();
  ASSERT_OK(s);
  EXPECT_EQ(*s, StoreStats{});
  // The store's own note of its last check apart.
  EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM counters WHERE name NOT LIKE 'store.%'"), "0");
}

TEST(StoreStats, QuestionCounterOnlyGrows) {
  auto store = testing::memory_store();
  ASSERT_OK(store.count_chat_question());
  EXPECT_EQ(*store.counter("chat_questions"), 1);
  ASSERT_OK(store.count_chat_question());
  ASSERT_OK(store.count_chat_question());
  EXPECT_EQ(*store.counter("chat_questions"), 3);
  auto t = store.create_thread("t", std::nullopt);
  ASSERT_OK(t);
  // The counter is kept apart from the conversations, so deleting one leaves it at 3.
  ASSERT_OK(store.delete_thread(t->id));
  EXPECT_EQ(store.stats()->chat_questions, 3);
  // A name with no row is an error with kNoRow, not a count of 0, so a caller has to tell the two
  // apart.
  auto missing = store.counter("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(missing.error().code, StoreError::kNoRow);
}

TEST(StoreStats, WordsAreRunsBetweenUnicodeWhiteSpace) {
  auto store = testing::memory_store();
  Meeting a = new_meeting("a"), b = new_meeting("b");
  ASSERT_OK(store.save_meeting(a));
  ASSERT_OK(store.save_meeting(b));
  auto add = [&](const Meeting& m, const char* text) {
    ASSERT_OK(store.add_segment(m.id, TranscriptLine{text, 0, 1, Speaker::Me, true}));
  };
  add(a, "two  words");                            // 2
  add(a, "   ");                                   // 0
  add(a, "no\u00A0break");                         // 2: U+00A0 is white space
  // The vertical tab and form feed side by side part two words once: tab, and, new, line and !
  // make five, with no empty word between.
  add(a, "tab\tand\nnew\rline\v\f!");                 // 5: tab to carriage return are white space
  add(b, "\u3000ideographic\u2029para\u0085end");  // 3
  add(b, "");                                      // 0
  add(b, "zero\u200Bwidth");                       // 1: U+200B is not white space
  ASSERT_OK(store.add_source(SourceKind::File, "s", "/s", std::nullopt, {}));
  auto s = store.stats();
  ASSERT_OK(s);
  // Meeting a gives 2 + 0 + 2 + 5 = 9 and b gives 3 + 0 + 1 = 4. Deleting b below must take
  // exactly its 4 away again.
  EXPECT_EQ(s->words, 13u);
  EXPECT_EQ(s->meetings, 2);
  EXPECT_EQ(s->sources, 1);

  ASSERT_OK(store.delete_meeting(b.id));
  s = store.stats();
  ASSERT_OK(s);
  EXPECT_EQ(s->words, 9u);
  EXPECT_EQ(s->meetings, 1);
}

TEST(StoreStats, DamagedSegmentFailsTheWholeCount) {
  TempDir dir;
  auto file = dir.file("s.sqlite");
  auto store = testing::open_store(file);
  Meeting m = new_meeting("m");
  ASSERT_OK(store.save_meeting(m));
  ASSERT_OK(store.add_segment(m.id, TranscriptLine{"fine", 0, 1, Speaker::Me, true}));
  // The segment has to be in the file first: while it still waits in the queue, the raw UPDATE
  // would find no row to damage.
  ASSERT_TRUE(testing::written(store));
  // SQLite keeps a blob literal a blob whatever the column's affinity, so the row no longer holds
  // text. stats() must then fail rather than return a count that leaves the row out.
  RawDb(file).exec("UPDATE segments SET text = x'6869'");
  auto s = store.stats();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreError::Kind::Sqlite);
}

TEST(StoreErrors, DisplayTexts) {
  EXPECT_EQ(StoreError::corrupt_row("abc").display(), "corrupt row: abc");
  EXPECT_EQ(StoreError::sqlite(SQLITE_CONSTRAINT, "UNIQUE constraint failed: x.y").display(),
            "UNIQUE constraint failed: x.y");
  // A SQLite error shows the layer's text as it is.
  auto store = testing::memory_store();
  // No thread has this new id, so the foreign key fails. A memory store returns that refusal from
  // the call itself.
  auto r = store.append_turn(Uuid::new_v4(), ChatTurn{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace brindlemark
