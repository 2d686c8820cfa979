// The memory a test may bound in its own process. The resident set is the figure to bound in a
// plain build; under a sanitizer it also counts the shadow memory (ThreadSanitizer maps several
// bytes of it for every byte the program touches) and the freed blocks held in quarantine, so
// there the bytes of heap blocks in use, as the sanitizer's allocator counts them, stand in.
//
//   const std::size_t before = testing_support::MemoryInUse();
//   ...
//   EXPECT_LT(testing_support::MemoryInUse() - before, 40u << 20);
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

#include "testing/sanitizer/sanitizer.h"

#ifdef TESTING_UNDER_SANITIZER
// The sanitizers' allocator interface (GCC installs no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testing_support {

// The resident set in bytes; 0 if unreadable.
inline std::size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The resident set, or under a sanitizer the heap bytes in use.
inline std::size_t MemoryInUse() {
#ifdef TESTING_UNDER_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return ResidentBytes();
#endif
}

}  // namespace testing_support
