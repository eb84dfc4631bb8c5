#include "base/platform/allocator.h"

#include <malloc.h>

namespace brindlemark::platform {

bool hold_allocator_thresholds() {
  // Setting either bar by hand turns off glibc's moving of both.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, int(kOwnMappingBytes)) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, int(kOwnMappingBytes)) == 1;
  return mapped && trimmed;
}

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace brindlemark::platform
