#include "heap_release.h"

#include <cstdlib>  // before the test: a C library header is what defines __GLIBC__

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// glibc's own starting threshold, kept: a fleet's vectors pass through
// every size on their way up, and each would stay behind at a higher one.
constexpr int kOwnMappingBytes = 128 << 10;

}  // namespace

void KeepLargeBlocksApart() {
#ifdef __GLIBC__
  // A threshold set once stays where it is: glibc no longer moves it.
  static const bool once = mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
  (void)once;
#endif
}

void GiveBackFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
