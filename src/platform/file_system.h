// What each system's side of file reading gives the reading common to all
// systems (regular_file.cpp): the calls it makes, each returning 0 or more,
// or the system's error number negated.
#pragma once

#include <cstddef>
#include <string>

#include "file_stamp.h"

/// Looks at what `path` names, without opening it.
int LookAtPath(const std::string& path, FileStamp* stamp);

/// Whether `path` itself is a symbolic link, not followed.
int LookAtLink(const std::string& path, bool* isLink);

/// Opens `path` to read, never waiting on what it names; returns a
/// descriptor.
int OpenToRead(const std::string& path);

/// Opens `path` to write, created or emptied, never through a symbolic link
/// (ELOOP where `path` is one); returns a descriptor.
int OpenToWrite(const std::string& path);

/// Looks at what descriptor `fd` has open.
int LookAtOpened(int fd, FileStamp* stamp);

/// Reads up to `size` bytes into `buffer`; returns how many, 0 at the end.
long ReadSome(int fd, char* buffer, std::size_t size);

/// Closes descriptor `fd`.
int CloseFile(int fd);
