// Reading a whole regular file within a bound, and telling when a file has
// changed: for files a program reads but does not trust to be small, or to
// be files at all (a device, a FIFO, a directory in the file's place).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "file_stamp.h"

/// How ReadRegularFile ended.
enum class FileReadEnd {
  kRead,        ///< `contents` holds the whole file
  kCannotOpen,  ///< the path could not be looked at or opened; `error` says why
  kNotRegular,  ///< the path names no regular file; `stamp.kind` says what it names
  kTooLarge,    ///< the file holds more than the bound; `stamp.size` is what it held
  kCannotRead,  ///< reading failed; `error` says why
  kStopped,     ///< `stop` was set while reading
};

struct FileRead {
  FileReadEnd end = FileReadEnd::kCannotOpen;
  int error = 0;  ///< the system's error number, for kCannotOpen and kCannotRead
  FileStamp stamp;  ///< of the file opened, taken before its first byte was read
  std::string contents;
};

/// Reads all of the regular file at `path` when it holds at most `limit`
/// bytes. Never blocks on what the path names (a FIFO without a writer, a
/// device) and never reads more than `limit` + 1 bytes, even from a file
/// that grows while it is read; stops between chunks once `stop` is set.
FileRead ReadRegularFile(const std::string& path, std::uint64_t limit,
                         const std::atomic<bool>* stop = nullptr);

/// The stamp of what `path` names now, without opening it. Returns 0, or
/// the system's error number (ENOENT when nothing is there).
int StampOfFile(const std::string& path, FileStamp* stamp);

/// Whether `path` itself is a symbolic link (one that points nowhere
/// included), looked at without following it. Returns 0, or the system's
/// error number (ENOENT when nothing is there).
int LinkAtPath(const std::string& path, bool* isLink);
