// The file the store has open is the file at its path: once another
// program puts another file there (a sync tool's rename) or deletes it,
// nothing more of this run goes into the file it had, what it saved is
// kept beside the path under a dated name, and the next write goes to the
// file now at the path.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <fstream>

#include <set>

#include "store/damage.h"
#include "support.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::RawDb;
using testing::TempDir;

std::vector<std::string> titles(Store& store) {
  std::vector<std::string> out;
  auto list = store.list_meetings();
  EXPECT_TRUE(list);
  if (list)
    for (const Meeting& m : *list) out.push_back(m.title);
  return out;
}

// The dated names of the seconds around now, all taken by earlier copies:
// none of them is written over.
TEST(StoreFilePlace, AKeptCopyNeverWritesOverAnEarlierOne) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  auto store = Store::open(file);
  ASSERT_TRUE(store) << store.error().display();
  std::vector<fs::path> taken;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t <= now + 2; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    for (int n = 1; n < 100; ++n) {
      taken.push_back(dir.path() / fmt::format("brindlemark-{:%Y-%m-%d-%H%M%S}{}.sqlite", local,
                                               n == 1 ? std::string() : fmt::format("-{}", n)));
      std::ofstream(taken.back()) << "earlier copy";
    }
  }
  auto kept = store->keep_beside();
  ASSERT_FALSE(kept) << *kept;
  EXPECT_NE(kept.error().find("too many copies"), std::string::npos) << kept.error();
  for (const fs::path& p : taken) EXPECT_EQ(bytes_of(p), "earlier copy") << p;
  EXPECT_FALSE(fs::exists(fs::path(taken.back()).concat(".partial")));
}

TEST(StoreFilePlace, AFileReplacedOrDeletedIsKeptUnderADatedNameAndTheNextWriteGoesToTheFileAtThePath) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "replaced");
    TempDir dir;
    const fs::path file = dir.file("brindlemark.sqlite");
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
    Meeting mine = new_meeting("This run");
    ASSERT_OK(store->save_meeting(mine));
    for (uint64_t i = 0; i < 3; ++i)
      ASSERT_OK(store->add_segment(mine.id, TranscriptLine{"line", i, i + 1, Speaker::Me, true}));
    ASSERT_TRUE(testing::written(*store));
    EXPECT_EQ(store->path_now(), Store::PathNow::Same);
    // A background read under way (the counts, a search) holds the file,
    // its log and its shared memory open across everything that follows.
    auto reader = Store::open_reader(*store->read_place());
    ASSERT_TRUE(reader) << reader.error().display();
    ASSERT_EQ(titles(*reader), std::vector<std::string>{"This run"});

    std::string theirs;
    if (deleted) {
      fs::remove(file);
    } else {
      // Another device's copy, with a meeting of its own, renamed over the file.
      const fs::path other = dir.file("other.sqlite");
      {
        auto o = Store::open(other);
        ASSERT_TRUE(o);
        ASSERT_OK(o->save_meeting(new_meeting("Other device")));
      }
      fs::rename(other, file);
      theirs = bytes_of(file);
    }
    EXPECT_EQ(store->path_now(), deleted ? Store::PathNow::Gone : Store::PathNow::Replaced);
    // Nothing more reaches the file the store had open: the line waits.
    ASSERT_OK(store->add_segment(mine.id, TranscriptLine{"after", 9, 10, Speaker::Me, true}));
    EXPECT_FALSE(store->retry_all_waiting());
    EXPECT_EQ(store->waiting_writes(), 1u);
    EXPECT_TRUE(store->waiting_error());

    auto kept = store->keep_beside();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->parent_path(), dir.path());
    EXPECT_EQ(kept->filename().string().rfind("brindlemark-20", 0), 0u) << *kept;
    EXPECT_EQ(kept->extension(), ".sqlite");
    Store::close_moved(std::move(*store));
    if (!deleted) {
      EXPECT_EQ(bytes_of(file), theirs) << "nothing of this run is folded into their file";
    }

    auto fresh = Store::open(file);
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(titles(*fresh), deleted ? std::vector<std::string>{} : std::vector<std::string>{"Other device"});
    Meeting next = new_meeting("Next write");
    ASSERT_OK(fresh->save_meeting(next));
    ASSERT_TRUE(testing::written(*fresh));
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM meetings WHERE title = 'Next write'"), "1");
    // The reader of the file this run had ends only now: nothing of the
    // new file's (its log included) goes with it.
    reader = Err(StoreError::sqlite(SQLITE_OK, "closed"));
    ASSERT_OK(fresh->save_meeting(new_meeting("After the reader")));
    ASSERT_TRUE(testing::written(*fresh));
    fresh = Err(StoreError::sqlite(SQLITE_OK, "closed"));
    EXPECT_EQ(RawDb(file).one("SELECT group_concat(title, ', ') FROM (SELECT title FROM meetings ORDER BY title)"),
              deleted ? "After the reader, Next write" : "After the reader, Next write, Other device");
    EXPECT_EQ(RawDb(file).one("PRAGMA integrity_check"), "ok");

    auto copy = Store::open(*kept);
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(titles(*copy), std::vector<std::string>{"This run"});
    EXPECT_EQ(copy->segments(mine.id)->size(), 3u);
  }
}

// Two computers syncing one folder swap the file at every sync: only the
// newest few copies stay, and nothing else beside them goes.
TEST(StoreFilePlace, CopiesKeptBesideAreBoundedToTheNewestFew) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  for (const char* name : {"brindlemark-2020-01-01-000000.sqlite", "brindlemark-2020-01-02-000000.sqlite",
                           "brindlemark-2020-01-02-000000-2.sqlite", "brindlemark-2020-01-03-000000.sqlite",
                           "brindlemark-notes.sqlite", "brindlemark-2020-01-01-000000.sqlite-wal"})
    std::ofstream(dir.file(name)) << "x";
  auto store = testing::open_store(file);
  ASSERT_OK(store.save_meeting(new_meeting("This run")));
  ASSERT_TRUE(testing::written(store));
  auto kept = store.keep_beside();
  ASSERT_TRUE(kept) << kept.error();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_TRUE(left.count(kept->filename().string()));
  EXPECT_TRUE(left.count("brindlemark-2020-01-03-000000.sqlite"));
  EXPECT_TRUE(left.count("brindlemark-2020-01-02-000000-2.sqlite"));
  EXPECT_FALSE(left.count("brindlemark-2020-01-02-000000.sqlite"));
  EXPECT_FALSE(left.count("brindlemark-2020-01-01-000000.sqlite"));
  EXPECT_TRUE(left.count("brindlemark-notes.sqlite")) << "not a kept copy";
  EXPECT_TRUE(left.count("brindlemark-2020-01-01-000000.sqlite-wal")) << "not a kept copy";
  EXPECT_EQ(kKeptCopies, 3u);
}

// A job's reader (a count, a search, the whole-file check) opened after
// another file took the path never reads that file through this run's
// log: it is refused, and the file the store holds is left to the store.
TEST(StoreFilePlace, ReadersOfAReplacedFileRefuseTheFileNowAtThePath) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  { auto made = testing::open_store(file); }
  auto store = testing::open_store(file);
  ASSERT_OK(store.save_meeting(new_meeting("This run")));
  ASSERT_TRUE(testing::written(store));
  const Store::ReadPlace place = *store.read_place();
  {
    auto before = Store::open_reader(place);
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(before->list_meetings()->size(), 1u);
  }
  const fs::path other = dir.file("incoming.sqlite");
  { auto o = testing::open_store(other); }
  fs::rename(other, file);
  auto after = Store::open_reader(place);
  ASSERT_FALSE(after) << "read another file";
  EXPECT_EQ(after.error().code, SQLITE_CANTOPEN) << after.error().display();
  auto checked = Store::check_whole(place);
  ASSERT_FALSE(checked) << "checked another file";
  EXPECT_FALSE(checked.error().is_damage());
}

}  // namespace
}  // namespace brindlemark
