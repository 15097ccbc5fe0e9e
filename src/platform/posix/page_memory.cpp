#include "page_memory.h"

#include <sys/mman.h>

#include <new>

// An anonymous private mapping: demand-zero pages, none taken until written.
void* TakePages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void GivePages(void* pages, std::size_t bytes) {
  // munmap(2) fails only for a range that TakePages never gave.
  if (pages != nullptr) munmap(pages, bytes);
}
