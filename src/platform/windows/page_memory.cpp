#include "page_memory.h"

#include <windows.h>

#include <new>

// Committed at once, but Windows puts a page in the working set only once
// it is touched; the commit charge is the whole size.
void* TakePages(std::size_t bytes) {
  void* pages = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) throw std::bad_alloc();
  return pages;
}

void GivePages(void* pages, std::size_t bytes) {
  (void)bytes;  // MEM_RELEASE frees the whole reservation, size 0
  if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}
