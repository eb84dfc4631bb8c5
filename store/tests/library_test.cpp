// Library sources, their replacement by location, and the search.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "store/values.h"
#include "support.h"

namespace brindlemark {
namespace {

using testing::RawDb;
using testing::TempDir;
using testing::written;

// Both arguments are taken by value and moved on, so a caller may hand over a temporary, or a
// vector it still needs, which is then copied.
EmbeddedChunk chunk(std::string text, std::vector<float> v) { return EmbeddedChunk{std::move(text), std::move(v)}; }

// hot must be below d, as the index isn't checked. Two of these with the same hot index have the
// product of their values as their dot product (1 * 0.5 = 0.5); with different ones it is 0, so a
// test can choose each score.
std::vector<float> unit(size_t d, size_t hot, float value = 1.0f) {
  std::vector<float> v(d, 0.0f);
  v[hot] = value;
  return v;
}

// The hits stay in the order the search gave them, so comparing the result checks the ranking as
// well as which chunks were found.
std::vector<std::string> hit_texts(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.text);
  return out;
}

// A folder's files are written within a second or two: the list shows the
// last written on top, and a file added again goes back to the top.
TEST(StoreSources, TheListShowsTheLastWrittenFirstWithinOneSecond) {
  auto store = testing::memory_store();
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "file-" + std::to_string(i);
    ASSERT_OK(store.add_source(SourceKind::File, name, "/docs/" + name, std::string("text"), {}));
    want.insert(want.begin(), name);
  }
  ASSERT_OK(store.add_source(SourceKind::File, "file-3", "/docs/file-3", std::string("new text"), {}));
  // The location is the same as the earlier file-3's, so that entry has to go from its old place:
  // the list still holds 30 titles, not 31.
  std::erase(want, "file-3");
  want.insert(want.begin(), "file-3");
  auto list = store.list_sources();
  ASSERT_OK(list);
  std::vector<std::string> titles;
  for (const auto& s : *list) titles.push_back(s.title);
  EXPECT_EQ(titles, want);
}

TEST(StoreSources, AddListReadAndDelete) {
  auto store = testing::memory_store();
  // Each chunk of this test has its own axis, so a query along one axis scores 1 for that chunk
  // and 0 for the others.
  auto a = store.add_source(SourceKind::File, "Plan", "/docs/plan.md", std::string("whole text"),
                            {chunk("one", unit(4, 0)), chunk("two", unit(4, 1))});
  ASSERT_OK(a);
  PreparedSource prepared{"Sync", "meeting:x", "transcript text", {chunk("three", unit(4, 2))}, SourceKind::Transcript};
  auto b = store.add_source(prepared);
  ASSERT_OK(b);
  auto c = store.add_source(SourceKind::Url, "Site", "https://example.org/", std::nullopt, {});
  ASSERT_OK(c);

  auto list = store.list_sources();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  // A set, because the order of the list is not what this test is about.
  std::set<std::string> titles;
  for (const auto& s : *list) titles.insert(s.title);
  EXPECT_EQ(titles, (std::set<std::string>{"Plan", "Sync", "Site"}));
  auto text = store.source_text(*a);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "whole text");
  EXPECT_EQ(*store.source_text(*b), "transcript text");
  // A source stored without text and an id the store doesn't know give the same answer: a success
  // holding nothing. A caller can't tell the two apart from this call.
  EXPECT_EQ(*store.source_text(*c), std::nullopt);
  EXPECT_EQ(*store.source_text(Uuid::new_v4()), std::nullopt);

  ASSERT_OK(store.delete_source(*a));
  // Deleting an id that isn't there is a success, not an error.
  ASSERT_OK(store.delete_source(Uuid::new_v4()));
  // The query lies along the axis of the deleted "one". "three" scores 0 against it and is still a
  // hit: the search has no lowest score, only a limit on the number of hits.
  auto hits = store.search(unit(4, 0), 32);
  ASSERT_OK(hits);
  EXPECT_EQ(hit_texts(*hits), std::vector<std::string>{"three"});  // "one" and "two" went with their source
}

// What reading a document left out stays with its item in every later
// run, and goes when the item is read again whole.
TEST(StoreSources, WhatReadingLeftOutIsKeptWithTheItem) {
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  const std::string note = "1 byte of the file couldn't be read and stands as a replacement character or a Western letter; "
      "the first is byte 4";
  {
    auto store = testing::open_store(file);
    PreparedSource s{"Notes", "/notes.txt", "text", {chunk("one", unit(2, 0))}, SourceKind::File, note};
    auto id = store.add_source_taking(s);
    ASSERT_OK(id);
    auto list = store.list_sources();  // before the write is in, and after
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].read_note, note);
    ASSERT_TRUE(written(store));
  }
  // The first store ended with the block above, so what this one lists can only come from the
  // file.
  auto store = testing::open_store(file);
  auto list = store.list_sources();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].read_note, note);
  // The same location makes this a replacement. The note is left off the initializer, so it takes
  // its default, and the earlier note must not be carried over.
  ASSERT_OK(store.add_source(PreparedSource{"Notes", "/notes.txt", "text", {chunk("one", unit(2, 0))}}));
  ASSERT_TRUE(written(store));
  list = store.list_sources();
  ASSERT_OK(list);
  EXPECT_EQ((*list)[0].read_note, "");
}

TEST(StoreSources, ReaddingALocationReplacesEverySourceThereAndKeepsTheOldestId) {
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  auto store = testing::open_store(file);
  // A source at another location, with a vector the later query also matches: the replacement at
  // /doc must leave both it and its chunk alone.
  auto other = store.add_source(SourceKind::File, "Other", "/other", std::nullopt, {chunk("x", unit(2, 0))});
  ASSERT_OK(other);
  auto first = store.add_source(SourceKind::File, "v1", "/doc", std::string("t1"), {chunk("old1", unit(2, 0))});
  ASSERT_OK(first);
  // The rows have to be in the file before the raw connection edits them; an UPDATE for an id not
  // yet written would change nothing and raise no error.
  ASSERT_TRUE(written(store));
  RawDb db(file);
  // A second source at the same location, as an older build could leave; the
  // first one is the oldest.
  Uuid second = Uuid::new_v4();
  db.exec("INSERT INTO sources (id, kind, title, location, added_at) VALUES ('" + second.to_string() +
          "', 'file', 'v1b', '/doc', 20)");
  // Eight zero bytes are two floats, the length of the query below, so this chunk would show up
  // among the hits if the replacement left it behind.
  db.exec("INSERT INTO chunks (source_id, text, embedding, dim) VALUES ('" + second.to_string() +
          "', 'old2', zeroblob(8), 2)");
  // The times are now 10 for the first source, 20 for the second and 30 for "Other", so the oldest
  // at /doc and the newest of all are certain, whatever the clock gave.
  db.exec("UPDATE sources SET added_at = 10 WHERE id = '" + first->to_string() + "'");
  db.exec("UPDATE sources SET added_at = 30 WHERE title = 'Other'");

  auto again = store.add_source(SourceKind::Transcript, "v2", "/doc", std::string("t2"), {chunk("new", unit(2, 0))});
  ASSERT_OK(again);
  // The id is already the final one when the call returns, before the write is known to be in the
  // file.
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(written(store));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sources WHERE location = '/doc'"), "1");
  // The replacement keeps the old id but not the old time: with 10 or 20 it would be listed below
  // "Other", which has 30.
  EXPECT_GT(std::stoll(db.one("SELECT added_at FROM sources WHERE location = '/doc'")), 30);
  auto list = store.list_sources();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (LibrarySource{*first, SourceKind::Transcript, "v2", "/doc"}));  // now the newest
  EXPECT_EQ(*store.source_text(*first), "t2");
  auto hits = store.search(unit(2, 0), 32);
  ASSERT_OK(hits);
  // Both score 1.0, so the tie is settled by age: "x" was stored before "new". Neither "old1" nor
  // "old2" may appear.
  EXPECT_EQ(hit_texts(*hits), (std::vector<std::string>{"x", "new"}));

  // Without a location nothing is ever replaced.
  auto e1 = store.add_source(SourceKind::File, "e", "", std::nullopt, {});
  auto e2 = store.add_source(SourceKind::File, "e", "", std::nullopt, {});
  ASSERT_OK(e1);
  ASSERT_OK(e2);
  // Kind, title and location are all equal here, and still two sources with ids of their own come
  // out of it.
  EXPECT_NE(*e1, *e2);
  ASSERT_TRUE(written(store));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sources WHERE location = ''"), "2");

  // Added again while the first addition is still on its way: the id
  // given is the one the file ends with.
  auto fresh = store.add_source(SourceKind::File, "f1", "/fresh", std::nullopt, {chunk("f1", unit(2, 0))});
  auto again_fresh = store.add_source(SourceKind::File, "f2", "/fresh", std::nullopt, {chunk("f2", unit(2, 0))});
  ASSERT_OK(fresh);
  ASSERT_OK(again_fresh);
  EXPECT_EQ(*again_fresh, *fresh);
  ASSERT_TRUE(written(store));
  EXPECT_EQ(db.one("SELECT id FROM sources WHERE location = '/fresh'"), again_fresh->to_string());
}

// A replacement is all or nothing. When one of its chunks can't be stored, the old source, its
// text and its chunks must all still be there.
TEST(StoreSources, FailedAddLeavesTheLibraryAsItWas) {
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  auto store = testing::open_store(file);
  auto first = store.add_source(SourceKind::File, "v1", "/doc", std::string("t1"), {chunk("kept", unit(2, 0))});
  ASSERT_OK(first);
  ASSERT_TRUE(written(store));
  RawDb db(file);
  // Makes the third chunk's insert fail halfway through the replacement.
  db.exec("CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.text = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The call itself succeeds, since the refusal only comes when the write is carried out. By then
  // "a" and "b" have been inserted, so the rollback has to undo those as well as the removal of
  // v1.
  ASSERT_OK(store.add_source(SourceKind::File, "v2", "/doc", std::nullopt,
                             {chunk("a", unit(2, 0)), chunk("b", unit(2, 0)), chunk("bad", unit(2, 0))}));
  const auto lost = testing::refused(store);
  ASSERT_TRUE(lost);
  // The whole replacement counts as one lost write, not one for each of its chunks.
  EXPECT_EQ(lost->count, 1u);
  EXPECT_EQ(lost->error.kind, StoreError::Kind::Sqlite);
  // This is the text given to RAISE in the trigger: SQLite's message comes through unchanged.
  EXPECT_EQ(lost->error.display(), "no");
  auto list = store.list_sources();
  ASSERT_OK(list);
  EXPECT_EQ(*list, (std::vector<LibrarySource>{{*first, SourceKind::File, "v1", "/doc"}}));
  EXPECT_EQ(hit_texts(*store.search(unit(2, 0), 32)), std::vector<std::string>{"kept"});
  // The store still works after the rollback.
  db.exec("DROP TRIGGER refuse");
  ASSERT_OK(store.add_source(SourceKind::File, "v3", "/doc", std::nullopt, {}));
  // Nothing was refused this time. The raw read that follows needs the write to be settled, and
  // this is the only call made in between.
  EXPECT_FALSE(testing::refused(store));
  EXPECT_EQ(db.column("SELECT title FROM sources"), std::vector<std::string>{"v3"});
}

// One unreadable row must not hide the rest of the library. Kinds are matched exactly, so 'File'
// is as unreadable as 'pdf' although 'file' is a valid kind.
TEST(StoreSources, DamagedRowsAreLeftOutOfTheListAndCounted) {
  struct Case {
    const char* update;
    const char* text;
  } cases[] = {
      {"kind = 'pdf'", "corrupt row: pdf"},
      {"kind = 'File'", "corrupt row: File"},
      {"kind = ''", "corrupt row: "},
      {"id = 'not-an-id'", "corrupt row: not-an-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    TempDir dir;
    auto file = dir.file("lib.sqlite");
    auto store = testing::open_store(file);
    ASSERT_OK(store.add_source(SourceKind::File, "good", "/a", std::nullopt, {}));
    ASSERT_OK(store.add_source(SourceKind::File, "bad", "/b", std::nullopt, {}));
    ASSERT_TRUE(written(store));
    // The row is picked by its title, which none of the cases changes, so the same WHERE also
    // serves the case that overwrites the id.
    RawDb(file).exec(std::string("PRAGMA foreign_keys = OFF; UPDATE sources SET ") + c.update + " WHERE title = 'bad'");
    auto list = store.list_sources();
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].title, "good");
    // The store is opened anew for each case, so the count starts from zero and stands for this
    // one row.
    EXPECT_EQ(store.skipped_rows(), 1u);
  }
}

// A replacement takes over the id of the row it replaces, so an id that can't be read makes it
// fail. The old row stays instead of being dropped for one with a new id.
TEST(StoreSources, ReplacingAtALocationWithADamagedIdFailsAndKeepsIt) {
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  auto store = testing::open_store(file);
  RawDb db(file);
  db.exec("INSERT INTO sources (id, kind, title, location, added_at) VALUES ('zzz', 'file', 'old', '/doc', 1)");
  ASSERT_OK(store.add_source(SourceKind::File, "new", "/doc", std::nullopt, {}));
  const auto lost = testing::refused(store);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->error.display(), "corrupt row: zzz");
  EXPECT_EQ(db.column("SELECT title FROM sources"), std::vector<std::string>{"old"});
}

TEST(StoreSources, DeleteAndRenameByLocationCountTheirRows) {
  auto store = testing::memory_store();
  for (const char* title : {"a", "b"}) ASSERT_OK(store.add_source(SourceKind::File, title, "", std::nullopt, {}));
  ASSERT_OK(store.add_source(SourceKind::Transcript, "Sync", "meeting:1", std::nullopt, {chunk("c", unit(1, 0))}));
  // An empty location is matched like any other here, so both sources without one are renamed.
  // That differs from adding, where an empty location never matches an earlier source.
  EXPECT_EQ(*store.rename_sources_at("", "renamed"), 2u);
  EXPECT_EQ(*store.rename_sources_at("nowhere", "x"), 0u);
  EXPECT_EQ(*store.delete_sources_at("meeting:1"), 1u);
  // The second delete finds nothing left and reports 0, which is not an error.
  EXPECT_EQ(*store.delete_sources_at("meeting:1"), 0u);
  auto list = store.list_sources();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].title, "renamed");
  // The chunk of the deleted transcript had exactly this vector, so an empty result shows that
  // deleting by location takes the chunks along.
  EXPECT_TRUE(store.search(unit(1, 0), 32)->empty());
}

// A location is the path's bytes: ones that are not UTF-8 read back byte
// for byte (from the list and from a search hit), never meet the lossy
// text an older version stored for them, and a delete or rename at one
// finds its own source only. Rows written as text before stay as they were.
TEST(StoreSources, LocationsKeepTheBytesOfTheirPaths) {
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  auto store = testing::open_store(file);
  RawDb db(file);
  db.exec(
      "INSERT INTO sources (id, kind, title, location, added_at) VALUES "
      "('5f0c4a1e-8d3b-4c7a-9e2f-1b6d8a4c3e70', 'file', 'older', '/x/bad\xEF\xBF\xBD.txt', 1)");
  // Neither byte can occur in UTF-8, and a lossy conversion turns both into U+FFFD, whose bytes
  // are EF BF BD. All three locations would then be the same text. The dot after each escape also
  // ends it: a hex digit there would be read as part of the escape.
  const std::string fe = "/x/bad\xfe.txt", ff = "/x/bad\xff.txt";
  ASSERT_OK(store.add_source(SourceKind::File, "fe", fe, std::nullopt, {chunk("fe", unit(2, 0))}));
  ASSERT_OK(store.add_source(SourceKind::File, "ff", ff, std::nullopt, {chunk("ff", unit(2, 1))}));
  // The list is read again at each call, so the same lambda shows the state before and after the
  // changes.
  const auto locations = [&] {
    std::set<std::string> out;
    const auto list = store.list_sources();
    for (const LibrarySource& s : *list) out.insert(s.location);
    return out;
  };
  EXPECT_EQ(locations(), (std::set<std::string>{"/x/bad\uFFFD.txt", fe, ff}));
  ASSERT_TRUE(written(store));
  // Along the second axis "ff" scores 1 and "fe" scores 0, so a limit of one leaves just the hit
  // whose location is checked.
  auto hits = store.search(unit(2, 1), 1);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source_location, ff);
  // A count of 1 shows that the match is on the exact bytes; matched by its lossy form, this
  // location would take in the older row too.
  EXPECT_EQ(*store.rename_sources_at(ff, "ff renamed"), 1u);
  EXPECT_EQ(*store.delete_sources_at(fe), 1u);
  EXPECT_EQ(locations(), (std::set<std::string>{"/x/bad\uFFFD.txt", ff}));
  EXPECT_EQ(*store.delete_sources_at("/x/bad\uFFFD.txt"), 1u);
  ASSERT_EQ(store.list_sources()->size(), 1u);
  EXPECT_EQ(store.list_sources()->front().title, "ff renamed");
}

// The scores are the 32-bit dot product summed in index order from -0.0:
// a different order of additions gives a different float here.
TEST(StoreSearch, ScoresAreTheInOrderFloatDotProduct) {
  auto store = testing::memory_store();
  std::vector<float> q = {1.0f, 1e8f, -1e8f, 1.0f};
  // With all ones the products are the query's own values, so the score depends on nothing but the
  // order of the additions. Floats near 1e8 are 8 apart, which is why adding 1 there changes
  // nothing.
  std::vector<float> v = {1.0f, 1.0f, 1.0f, 1.0f};
  // ((-0 + 1) + 1e8) - 1e8 + 1: the 1 vanishes into 1e8, so 1.0; a pairwise
  // sum (1 + 1e8) + (-1e8 + 1) gives 0.
  ASSERT_OK(store.add_source(SourceKind::File, "t", "/t", std::nullopt, {chunk("c", v)}));
  auto hits = store.search(q, 1);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].score, 1.0f);

  std::vector<float> zero_q = {0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<float> neg = {-1.0f, -1.0f, -1.0f, -1.0f};
  ASSERT_OK(store.add_source(SourceKind::File, "n", "/n", std::nullopt, {chunk("n", neg)}));
  auto zeros = store.search(zero_q, 8);
  ASSERT_OK(zeros);
  ASSERT_EQ(zeros->size(), 2u);
  // 0 * 1 = +0 and 0 * -1 = -0: -0 + +0 = +0 beats -0 + -0 = -0.
  EXPECT_EQ(hit_texts(*zeros), (std::vector<std::string>{"c", "n"}));
  // +0 and -0 compare equal, and the order of the texts would be the same if they were treated as
  // a tie, so the sign bits have to be checked by themselves.
  EXPECT_FALSE(std::signbit((*zeros)[0].score));
  EXPECT_TRUE(std::signbit((*zeros)[1].score));
}

// A chunk whose sum in any other order would score below the hit already
// kept must still displace it by its in-order score.
TEST(StoreSearch, RankingUsesTheInOrderScoreEvenWhenOtherOrdersDisagree) {
  auto store = testing::memory_store();
  std::vector<float> q = {1.0f, 1e8f, -1e8f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  // Its score is 0.5 * 1 = 0.5, between the two results "ones" can have. It is stored first, so
  // with k = 1 it holds the only place when "ones" is scored.
  std::vector<float> half = {0.5f, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<float> ones(9, 1.0f);  // in order: 1; pairwise: 0
  ASSERT_OK(store.add_source(SourceKind::File, "t", "/t", std::nullopt, {chunk("half", half), chunk("ones", ones)}));
  auto hits = store.search(q, 1);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].text, "ones");
  EXPECT_EQ((*hits)[0].score, 1.0f);
  auto two = store.search(q, 2);
  ASSERT_OK(two);
  EXPECT_EQ(hit_texts(*two), (std::vector<std::string>{"ones", "half"}));
}

TEST(StoreSearch, OnlyVectorsOfTheQueryLengthAreScored) {
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  auto store = testing::open_store(file);
  auto id = store.add_source(SourceKind::File, "Doc", "/doc", std::nullopt,
                             {chunk("d384", unit(384, 3)), chunk("d256", unit(256, 3))});
  ASSERT_OK(id);
  ASSERT_TRUE(written(store));
  RawDb db(file);
  // dim says 384 but the bytes hold 383 whole floats (and three spare bytes).
  db.exec("INSERT INTO chunks (source_id, text, embedding, dim) VALUES ('" + id->to_string() +
          "', 'short', zeroblob(1535), 384)");
  // 384 whole floats and one spare byte: the spare byte is ignored.
  std::vector<uint8_t> bytes = stored::encode_embedding(unit(384, 3, 0.5f));
  bytes.push_back(0xAB);
  {
    // The bytes are bound as a parameter because this blob, unlike the zero ones, can't be written
    // with zeroblob. The block ends the statement before the connection is used again.
    auto st = db.conn().prepare("INSERT INTO chunks (source_id, text, embedding, dim) VALUES (?1, 'spare', ?2, 384)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, id->to_string()));
    ASSERT_TRUE(st->bind_blob(2, bytes));
    ASSERT_TRUE(st->run());
  }
  // Right length, wrong dim: never read by a 384 query.
  db.exec("INSERT INTO chunks (source_id, text, embedding, dim) VALUES ('" + id->to_string() +
          "', 'mislabelled', zeroblob(1536), 100)");

  auto hits = store.search(unit(384, 3), 32);
  ASSERT_OK(hits);
  // "short" (1535 / 4 = 383 whole floats) and "mislabelled" are all zeros and would score 0. With
  // room for 32 hits they would be listed if they were scored at all, so their absence means they
  // were passed over.
  EXPECT_EQ(hit_texts(*hits), (std::vector<std::string>{"d384", "spare"}));
  EXPECT_EQ((*hits)[0].score, 1.0f);
  EXPECT_EQ((*hits)[1].score, 0.5f);
  EXPECT_EQ((*hits)[0].source_id, *id);
  EXPECT_EQ((*hits)[0].source_title, "Doc");
  EXPECT_EQ((*hits)[0].source_location, "/doc");
  EXPECT_EQ(hit_texts(*store.search(unit(256, 3), 32)), std::vector<std::string>{"d256"});
  EXPECT_TRUE(store.search(unit(512, 3), 32)->empty());
}

// NaN has a fixed place by its sign: a positive one above +inf, a negative one below -inf. Equal
// scores stay in the order they were stored, which is what makes the result the same at each run.
TEST(StoreSearch, OrderIsTotalAndStableAndCutToK) {
  auto store = testing::memory_store();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One chunk per value; the query is (1), so each score is the value itself.
  struct Item {
    const char* text;
    float value;
  } items[] = {{"tie-a", 0.5f}, {"neg", -2.0f},  {"nan", nan},  {"tie-b", 0.5f}, {"inf", inf},
               {"-nan", -nan},  {"tie-c", 0.5f}, {"big", 0.9f}, {"-inf", -inf},  {"tie-d", 0.5f}};
  std::vector<EmbeddedChunk> chunks;
  for (const auto& it : items) chunks.push_back(chunk(it.text, {it.value}));
  // Several batches' worth, so ties cross the scan's batch boundaries.
  for (int i = 0; i < 20; ++i) chunks.push_back(chunk("low" + std::to_string(i), {-1.0f}));
  ASSERT_OK(store.add_source(SourceKind::File, "t", "/t", std::nullopt, chunks));

  auto all = store.search(std::vector<float>{1.0f}, 1000);
  ASSERT_OK(all);
  // Ten items and twenty "low" chunks: neither NaN nor an infinity drops a chunk from the results.
  ASSERT_EQ(all->size(), 30u);
  std::vector<std::string> want = {"nan", "inf", "big", "tie-a", "tie-b", "tie-c", "tie-d"};
  for (int i = 0; i < 20; ++i) want.push_back("low" + std::to_string(i));
  want.insert(want.end(), {"neg", "-inf", "-nan"});
  EXPECT_EQ(hit_texts(*all), want);

  // Each cut must be the start of the full list. 5 falls inside the ties and must keep tie-a and
  // tie-b, the earliest; 12 ends at low4; 29 loses only "-nan"; and 0 means no hits, not no limit.
  for (size_t k : {0u, 1u, 5u, 12u, 29u}) {
    SCOPED_TRACE(k);
    auto cut = store.search(std::vector<float>{1.0f}, k);
    ASSERT_OK(cut);
    EXPECT_EQ(hit_texts(*cut), std::vector<std::string>(want.begin(), want.begin() + long(k)));
  }
}

// Against a plain reference: every chunk scored in order, all hits sorted
// stably by total order, cut to k. The values are drawn from a small set of
// magnitudes so that exact ties, cancellations and near-ties are common.
TEST(StoreSearch, MatchesAPlainFullSortOnAwkwardData) {
  // A fixed seed makes the data the same at each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(7);
  // 3e-39 is below the smallest normal float (about 1.2e-38), so a scan that flushes such values
  // to zero would differ from the reference. The 1e30 values swallow smaller terms but can't
  // overflow: even 768 of them stay far below the float maximum of about 3.4e38.
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3e-39f, -3e-39f, 1e30f, -1e30f, 1e-8f, 0.1f, -0.1f};
  std::uniform_int_distribution<size_t> pick(0, std::size(values) - 1);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (size_t d : {3u, 13u, 64u, 768u}) {
    SCOPED_TRACE(d);
    auto store = testing::memory_store();
    std::vector<float> q(d);
    for (auto& x : q) x = noise(rng);
    std::vector<EmbeddedChunk> chunks;
    for (int c = 0; c < 300; ++c) {
      std::vector<float> v(d);
      int style = c % 3;  // awkward values, smooth ones, or a copy of an earlier chunk
      for (auto& x : v) x = style == 0 ? values[pick(rng)] : noise(rng);
      // The copy gives an exact tie between chunks far apart: chunk 11 repeats chunk 5, and chunk
      // 299 repeats chunk 149. Half of c is below c here, so the chunk copied from already exists.
      if (style == 2 && c > 10) v = chunks[size_t(c) / 2].embedding;
      chunks.push_back(chunk("c" + std::to_string(c), v));
    }
    ASSERT_OK(store.add_source(SourceKind::File, "t", "/t", std::nullopt, chunks));

    // at is the chunk's index, which is also the number in its text, so a hit can be matched to
    // its reference by name.
    struct Ref {
      float score;
      size_t at;
    };
    std::vector<Ref> ref;
    for (size_t c = 0; c < chunks.size(); ++c) {
      // Adding to -0.0 leaves any value as it is, including -0.0. A start at +0.0 would turn a sum
      // made up of negative zeros into +0.0 and change its rank.
      float acc = -0.0f;
      for (size_t i = 0; i < d; ++i) acc += q[i] * chunks[c].embedding[i];
      ref.push_back({acc, c});
    }
    // Maps a float's bits to an integer that sorts in total order. Non-negative values keep their
    // bits; for negative ones all bits but the sign are flipped, so a larger magnitude sorts
    // lower. +0.0 gives 0, -0.0 (0x80000000) gives -1, and -1.0 (0xBF800000) gives 0xC07FFFFF,
    // which is lower still.
    auto key = [](float f) {
      int32_t b;
      std::memcpy(&b, &f, 4);
      return b ^ int32_t(uint32_t(b >> 31) >> 1);
    };
    // The sort has to be stable: chunks with equal keys must stay in the order they were stored,
    // as the search promises for ties.
    std::stable_sort(ref.begin(), ref.end(), [&](const Ref& a, const Ref& b) { return key(a.score) > key(b.score); });
    // With 300 chunks, 299 leaves out just the last one and 1000 asks for more than there are.
    for (size_t k : {1u, 7u, 32u, 299u, 1000u}) {
      SCOPED_TRACE(k);
      auto hits = store.search(q, k);
      ASSERT_OK(hits);
      ASSERT_EQ(hits->size(), std::min(k, ref.size()));
      for (size_t i = 0; i < hits->size(); ++i) {
        ASSERT_EQ((*hits)[i].text, "c" + std::to_string(ref[i].at)) << "rank " << i;
        // Different bits give different keys, so this is a bit-for-bit comparison: it tells -0.0
        // from +0.0, which comparing the floats would not.
        ASSERT_EQ(key((*hits)[i].score), key(ref[i].score)) << "rank " << i;
      }
    }
  }
}

TEST(StoreSearch, FewerMatchesThanKAndAnEmptyLibrary) {
  auto store = testing::memory_store();
  EXPECT_TRUE(store.search(unit(8, 0), 32)->empty());
  std::vector<EmbeddedChunk> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(chunk("c" + std::to_string(i), unit(8, size_t(i))));
  ASSERT_OK(store.add_source(SourceKind::File, "t", "/t", std::nullopt, chunks));
  auto hits = store.search(unit(8, 2), 32);
  ASSERT_OK(hits);
  // Four of the five score 0 against this query and are returned all the same, as k leaves room
  // for them.
  EXPECT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].text, "c2");
  // An empty query matches only empty vectors, each scoring -0.0.
  ASSERT_OK(store.add_source(SourceKind::File, "e", "/e", std::nullopt, {chunk("empty", {})}));
  auto empty = store.search(std::vector<float>{}, 32);
  ASSERT_OK(empty);
  // The five chunks of length 8 are not hits for a query of length 0. The sum for the empty one
  // has no terms, so it stays at its starting value.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE(std::signbit((*empty)[0].score));
  EXPECT_EQ((*empty)[0].score, 0.0f);
}

// Unlike the list of sources, which leaves a damaged row out and counts it, the search fails as a
// whole when a row it has to read is damaged.
TEST(StoreSearch, DamagedRowsFailTheSearch) {
  struct Case {
    const char* update;
    StoreError::Kind kind;
    const char* text;
  } cases[] = {
      {"UPDATE chunks SET embedding = 'not a blob'", StoreError::Kind::Sqlite, ""},
      {"UPDATE chunks SET text = x'01020304'", StoreError::Kind::Sqlite, ""},
      {"UPDATE sources SET id = 'bad-id'; UPDATE chunks SET source_id = 'bad-id'", StoreError::Kind::CorruptRow,
       "corrupt row: bad-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    TempDir dir;
    auto file = dir.file("lib.sqlite");
    auto store = testing::open_store(file);
    ASSERT_OK(store.add_source(SourceKind::File, "t", "/t", std::nullopt, {chunk("c", unit(2, 0))}));
    ASSERT_TRUE(written(store));
    // With foreign keys off, the source's id and its chunk's source_id can be changed one after
    // the other, though they don't match in between.
    RawDb(file).exec(std::string("PRAGMA foreign_keys = OFF; ") + c.update);
    auto hits = store.search(unit(2, 0), 32);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().kind, c.kind);
    // An empty text stands for a message that comes from SQLite, of which only the kind is
    // checked.
    if (*c.text) {
      EXPECT_EQ(hits.error().display(), c.text);
    }
  }
  // A damaged id on a row of the wrong length is never looked at.
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  auto store = testing::open_store(file);
  ASSERT_OK(store.add_source(SourceKind::File, "t", "/t", std::nullopt, {chunk("c", unit(2, 0))}));
  ASSERT_TRUE(written(store));
  RawDb(file).exec(
      "PRAGMA foreign_keys = OFF; UPDATE sources SET id = 'bad'; UPDATE chunks SET source_id = 'bad', "
      "embedding = zeroblob(4)");
  auto hits = store.search(unit(2, 0), 32);
  ASSERT_OK(hits);
  // The dim column still says 2, like the query, but four bytes hold one float. The row is dropped
  // for its length before its id is read; otherwise 'bad' would fail the search as in the case
  // above.
  EXPECT_TRUE(hits->empty());
}

TEST(StoreValues, EmbeddingsAreLittleEndianFloats) {
  auto bytes = stored::encode_embedding(std::vector<float>{1.0f, -2.5f});
  // 1.0 is 0x3f800000 and -2.5 is 0xc0200000, each written with its lowest byte first. Stored
  // files depend on this layout, so it must not follow the byte order of the machine.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  bytes.push_back(0x7f);
  std::vector<float> back;
  // Nine bytes hold two whole floats, and the ninth is left over. Decoding takes the whole floats
  // and ignores the rest, which is why the search accepts a blob with a spare byte.
  stored::decode_embedding(bytes, back);
  EXPECT_EQ(back, (std::vector<float>{1.0f, -2.5f}));
}

}  // namespace
}  // namespace brindlemark
