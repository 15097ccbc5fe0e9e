// Memory a program gives back once it is done with it: glibc keeps freed
// blocks below its mmap threshold for the process, and raises that
// threshold to the size of the last large block freed (up to 32 MiB), so
// that a large list read, then dropped, would stay in the process's
// memory beside what replaces it. Elsewhere both are nothing.
#pragma once

/// Blocks of `bytes` and more each mapped on their own from now on, so
/// that they go back to the system when freed. Once, early in a program.
void KeepLargeBlocksApart(int bytes);

/// The whole pages the allocator holds free given back to the system.
void GiveBackFreedMemory();
