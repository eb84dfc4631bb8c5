// What the store keeps up beside the work: the file gives the space of
// large deletes back, and a folder's addition cut off by a close is noted
// for the next start.
#include "support.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(StoreUpkeep, ALargeDeleteGivesItsSpaceBackToTheDisk) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  uintmax_t full = 0;
  {
    auto store = testing::open_store(file);
    // Each under a megabyte: written whole, not in pieces.
    std::vector<EmbeddedChunk> chunks(300, EmbeddedChunk{std::string(1000, 'p'), std::vector<float>(256, 0.5f)});
    std::vector<Uuid> big;
    for (int i = 0; i < 10; ++i) {
      auto id = store.add_source(SourceKind::File, "big", "/big/" + std::to_string(i), std::string(1000, 't'), chunks);
      ASSERT_TRUE(id);
      big.push_back(*id);
    }
    ASSERT_OK(store.add_source(SourceKind::File, "small", "/small", std::string("kept"), {}));
    ASSERT_TRUE(testing::written(store));
    for (const Uuid& id : big) ASSERT_OK(store.delete_source(id));
    auto pieces = store.give_space_back();
    ASSERT_TRUE(pieces) << pieces.error().display();
    EXPECT_GT(*pieces, 0u);
    ASSERT_TRUE(testing::written(store));
    EXPECT_EQ(*store.give_space_back(), 0u) << "nothing left to give back";
  }
  full = fs::file_size(file);
  EXPECT_LT(full, uintmax_t(2) << 20) << "the file shrank to what it still holds";
  auto store = testing::open_store(file);
  ASSERT_EQ(store.list_sources()->size(), 1u);
}

TEST(StoreUpkeep, WhatAStartSaysOfEarlierRunsStaysNotedUntilItIsDone) {
  TempDir dir;
  const fs::path file = dir.file("brindlemark.sqlite");
  const std::string told = "What that run saved is kept in /tmp/ß 'x'.sqlite.";
  {
    auto store = testing::open_store(file);
    ASSERT_OK(store.folder_add_begun("/home/ana/Docs"));
    ASSERT_OK(store.folder_add_begun("/home/ana/Ended"));
    ASSERT_OK(store.folder_add_ended("/home/ana/Ended"));
    ASSERT_OK(store.note_told(told));
  }
  {
    auto store = testing::open_store(file);
    EXPECT_EQ(*store.folder_adds_cut_off(), std::vector<std::string>{"/home/ana/Docs"});
    EXPECT_EQ(*store.take_told(), std::vector<std::string>{told});
    ASSERT_OK(store.folder_add_ended("/home/ana/Docs"));
  }
  auto store = testing::open_store(file);
  EXPECT_TRUE(store.folder_adds_cut_off()->empty());
  EXPECT_TRUE(store.take_told()->empty()) << "said once";
}

}  // namespace
}  // namespace brindlemark
