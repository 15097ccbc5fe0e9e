// The POSIX side of reading regular files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_system.h"

namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISCHR(mode)) return FileKind::kCharacterDevice;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStamp StampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.kind = KindOf(info.st_mode);
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modifiedNs = Nanoseconds(info.st_mtim);
  stamp.changedNs = Nanoseconds(info.st_ctim);
  return stamp;
}

}  // namespace

int LookAtPath(const std::string& path, FileStamp* stamp) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -errno;
  *stamp = StampOf(info);
  return 0;
}

int LookAtLink(const std::string& path, bool* isLink) {
  // lstat(2), not stat(2): a link that points nowhere is still there.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return -errno;
  *isLink = S_ISLNK(info.st_mode);
  return 0;
}

int OpenToRead(const std::string& path) {
  // O_NONBLOCK: open(2) of a FIFO without it waits until a writer comes.
  // Reads of a regular file never wait, with it or without.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int OpenToWrite(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last part of the path, dangling or not,
  // in the same call that opens: no gap between a look and the open. 0666:
  // the umask makes it the usual 0644.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                0666);
  return fd >= 0 ? fd : -errno;
}

int LookAtOpened(int fd, FileStamp* stamp) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -errno;
  *stamp = StampOf(info);
  return 0;
}

long ReadSome(int fd, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got >= 0 ? static_cast<long>(got) : -errno;
}

int CloseFile(int fd) { return close(fd) == 0 ? 0 : -errno; }
