// What a path names and what changes when the file there is written or
// replaced: what the reading of regular files and each system's side of it
// both speak of.
#pragma once

#include <cstdint>

/// What a path names.
enum class FileKind { kRegular, kDirectory, kFifo, kCharacterDevice, kBlockDevice, kSocket, kOther };

/// What a path names, and what changes when it is written or replaced:
/// compared whole.
struct FileStamp {
  FileKind kind = FileKind::kOther;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  ///< time of the last write
  std::int64_t changedNs = 0;   ///< time of the last change of contents or attributes
  bool operator==(const FileStamp& other) const {
    return kind == other.kind && device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};
