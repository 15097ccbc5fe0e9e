#include "heap_release.h"

#include <cstdlib>  // before the test: a C library header is what defines __GLIBC__

#ifdef __GLIBC__
#include <malloc.h>
#endif

void KeepLargeBlocksApart(int bytes) {
#ifdef __GLIBC__
  // A threshold set once stays where it is: glibc no longer moves it.
  static const bool once = mallopt(M_MMAP_THRESHOLD, bytes) == 1;
  (void)once;
#else
  (void)bytes;
#endif
}

void GiveBackFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
