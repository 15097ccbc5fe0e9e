// The Windows side of reading regular files, through the C runtime's
// descriptors, whose errno values and texts are those of the POSIX side.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

#include <cerrno>

#include "file_system.h"

namespace {

FileKind KindOf(unsigned mode) {
  switch (mode & _S_IFMT) {
    case _S_IFREG:
      return FileKind::kRegular;
    case _S_IFDIR:
      return FileKind::kDirectory;
    case _S_IFIFO:
      return FileKind::kFifo;
    case _S_IFCHR:
      return FileKind::kCharacterDevice;  // NUL, CON and the serial ports
    default:
      return FileKind::kOther;
  }
}

// Windows gives no inode numbers here (st_ino is 0), and times in seconds.
FileStamp StampOf(const struct _stat64& info) {
  FileStamp stamp;
  stamp.kind = KindOf(info.st_mode);
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtime) * 1000000000;
  stamp.changedNs = static_cast<std::int64_t>(info.st_ctime) * 1000000000;
  return stamp;
}

}  // namespace

int LookAtPath(const std::string& path, FileStamp* stamp) {
  struct _stat64 info;
  if (_stat64(path.c_str(), &info) != 0) return -errno;
  *stamp = StampOf(info);
  return 0;
}

int LookAtLink(const std::string& path, bool* isLink) {
  // The trap: _stat64 follows a symbolic link (a reparse point, as are
  // junctions), so its own attributes are asked for.
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return -ENOENT;
    return error == ERROR_ACCESS_DENIED ? -EACCES : -EIO;
  }
  *isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return 0;
}

int OpenToRead(const std::string& path) {
  int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  return fd >= 0 ? fd : -errno;
}

int OpenToWrite(const std::string& path) {
  // The C runtime has no O_NOFOLLOW; symbolic links on Windows need a
  // privilege ordinary users lack, and the caller looks at the path first.
  // _O_TEXT: lines end in CR LF, as Notepad writes them.
  int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
  return fd >= 0 ? fd : -errno;
}

int LookAtOpened(int fd, FileStamp* stamp) {
  struct _stat64 info;
  if (_fstat64(fd, &info) != 0) return -errno;
  *stamp = StampOf(info);
  return 0;
}

long ReadSome(int fd, char* buffer, std::size_t size) {
  int got = _read(fd, buffer, static_cast<unsigned>(size));
  return got >= 0 ? got : -errno;
}

int CloseFile(int fd) { return _close(fd) == 0 ? 0 : -errno; }
