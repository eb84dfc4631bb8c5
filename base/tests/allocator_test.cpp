// Large blocks keep mappings of their own however large the blocks freed
// before them were.
#include "base/platform/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brindlemark {
namespace {

void* volatile kept = nullptr;  // keeps the compiler from dropping the blocks

// In a child process of its own (the bars are the whole process's): frees
// an 8 MiB block, then asks for 1 MiB. Exit code 1 when that block came
// from a mapping of its own and went back to the system when freed, 0 when
// it came from a heap.
int second_block_mapped(bool held) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (held && !platform::hold_allocator_thresholds()) _exit(2);
    kept = std::malloc(8 << 20);
    std::memset(kept, 1, 8 << 20);
    std::free(kept);
    const size_t before = mallinfo2().hblks;
    kept = std::malloc(1 << 20);
    std::memset(kept, 1, 1 << 20);
    const bool own = mallinfo2().hblks == before + 1;
    std::free(kept);
    _exit(own && mallinfo2().hblks == before ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Allocator, ALargeBlockFreedNoLongerDrawsTheNextOnesIntoTheHeap) {
  // As glibc does by itself: the free raised the bar over the next block.
  EXPECT_EQ(second_block_mapped(false), 0);
  EXPECT_EQ(second_block_mapped(true), 1);
}

}  // namespace
}  // namespace brindlemark
