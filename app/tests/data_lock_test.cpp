// One program per data folder: the lock is held while its holder lives,
// and a second taker is told so rather than waiting.
#include <gtest/gtest.h>

#include "app/platform/data_lock.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

TEST(DataFolderLock, ASecondTakerIsRefusedUntilTheFirstLetsGo) {
  testing::ScratchDir dir;
  const auto folder = dir.path() / "data";
  {
    auto first = DataFolderLock::take(folder);
    ASSERT_TRUE(first) << first.error();
    auto second = DataFolderLock::take(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), DataFolderLock::kHeld);
  }
  EXPECT_TRUE(DataFolderLock::take(folder)) << "let go with its holder";
}

// A holder finishing behind its hidden window says so to a second start,
// until it comes back; the next holder starts with nothing said.
TEST(DataFolderLock, ASecondTakerHearsThatTheFirstIsFinishing) {
  testing::ScratchDir dir;
  const auto folder = dir.path() / "data";
  {
    auto first = DataFolderLock::take(folder);
    ASSERT_TRUE(first) << first.error();
    first->note_finishing(true);
    EXPECT_EQ(DataFolderLock::take(folder).error(), DataFolderLock::kFinishing);
    first->note_finishing(false);
    EXPECT_EQ(DataFolderLock::take(folder).error(), DataFolderLock::kHeld);
    first->note_finishing(true);
  }
  auto next = DataFolderLock::take(folder);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(DataFolderLock::take(folder).error(), DataFolderLock::kHeld);
  const std::string text = already_running_text(folder, std::nullopt, true);
  EXPECT_NE(text.find("ends by itself"), std::string::npos) << text;
  EXPECT_EQ(text.find("Switch to its window"), std::string::npos) << text;
}

}  // namespace
}  // namespace brindlemark
