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

}  // namespace
}  // namespace brindlemark
