// Another program's changes to the file are seen: a meeting it deleted is
// not made again by a save meant as an update, and what it added shows.
#include <chrono>
#include <thread>

#include "support.h"

namespace brindlemark {
namespace {

using testing::RawDb;
using testing::TempDir;

// The writer looks at other programs' commits before each pass and once a
// second: whether it has seen one by the deadline.
bool seen_outside(Store& store) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto changed = store.changed_outside();
    if (!changed || *changed) return changed.ok();
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(StoreOutside, AMeetingDeletedByAnotherProgramIsNotMadeAgainBySavingIt) {
  struct Case {
    const char* name;
    bool listed_after;  // the list is read again between the delete and the save
  };
  for (const Case c : {Case{"saved at once", false}, Case{"after the list is read again", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.file("db.sqlite");
    auto store = testing::open_store(file);
    Meeting gone = new_meeting("Meeting 011"), kept = new_meeting("Meeting 012");
    ASSERT_OK(store.save_meeting(gone));
    ASSERT_OK(store.save_meeting(kept));
    ASSERT_OK(store.add_segment(gone.id, TranscriptLine{"said", 0, 1, Speaker::Me, true}));
    ASSERT_EQ(store.list_meetings()->size(), 2u);
    ASSERT_TRUE(testing::written(store));
    ASSERT_FALSE(*store.changed_outside());

    const Meeting added = new_meeting("Added outside");
    {
      RawDb other(file);
      other.exec("DELETE FROM meetings WHERE id = '" + gone.id.to_string() + "'");
      other.exec("INSERT INTO meetings (id, title, started_at) VALUES ('" + added.id.to_string() +
                 "', 'Added outside', 1700000000)");
    }
    // The user types in the meeting that is gone.
    gone.shorthand = "typed";
    if (c.listed_after) {
      ASSERT_TRUE(seen_outside(store));
      auto list = store.list_meetings();
      ASSERT_TRUE(list);
      EXPECT_EQ(list->size(), 2u);
      EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const Meeting& m) { return m.id == added.id; }));
    } else {
      // Saved before the store knows: the writer's update finds no row and
      // leaves it at that; the next save is refused.
      ASSERT_OK(store.save_meeting(gone));
      ASSERT_TRUE(testing::written(store));
      EXPECT_EQ(store.dropped_writes(), 1u);
      ASSERT_TRUE(seen_outside(store));
    }
    auto saved = store.save_meeting(gone);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, StoreError::kNoRow);
    EXPECT_NE(saved.error().display().find("deleted by another program"), std::string::npos);
    EXPECT_EQ(store.waiting_writes(), 0u);
    // Everything else is saved as before.
    kept.shorthand = "typed too";
    ASSERT_OK(store.save_meeting(kept));
    ASSERT_TRUE(testing::written(store));
    RawDb check(file);
    EXPECT_EQ(check.one("SELECT count(*) FROM meetings WHERE id = '" + gone.id.to_string() + "'"), "0");
    EXPECT_EQ(check.one("SELECT shorthand FROM meetings WHERE id = '" + kept.id.to_string() + "'"), "typed too");
  }
}

}  // namespace
}  // namespace brindlemark
