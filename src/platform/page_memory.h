// Memory in whole pages of its own, apart from the heap: the system gives
// a page only once something is written to it, so a large buffer of which
// little is used costs little, whatever the heap held before. (A large
// block from the heap may be memory it held already, which then no longer
// serves the allocations after it.)
#pragma once

#include <cstddef>

/// `bytes` of zeroed memory in pages of their own; throws std::bad_alloc,
/// as the heap does, when the system has none.
void* TakePages(std::size_t bytes);

/// Gives back the `bytes` at `pages` that TakePages gave; null is nothing.
void GivePages(void* pages, std::size_t bytes);
