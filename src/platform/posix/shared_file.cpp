// The POSIX side of shared files: a folder 0700 of the user's own, files
// opened with O_NOFOLLOW and looked at through their descriptor, flock(2)
// locks and MAP_SHARED mappings.
#include "shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Attempts at opening a file, each after one thing in its place was removed.
constexpr int kOpenAttempts = 4;
// A lock held by another is tried again this often, this far apart: 0.2 s in all.
constexpr int kLockAttempts = 200;
constexpr long kLockPauseNs = 1'000'000;

std::string Reason(int error) { return std::strerror(error); }

int Fail(int error, const std::string& what, std::string* why) {
  *why = what + ": " + Reason(error);
  return -error;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why `info` is no folder of this user's alone, empty when it is one.
std::string FolderFault(const std::string& folder, const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return folder + " is a link, not a folder";
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if (info.st_uid != geteuid())
    return folder + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
           std::to_string(geteuid()) + ")";
  if ((info.st_mode & 077) != 0)
    return folder + " lets other users in (mode " + OctalMode(info.st_mode) + "; it must be 0700)";
  return {};
}

// What stands in a shared file's place, as the line that replaces it says.
std::string WhatIs(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a link";
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (!S_ISREG(info.st_mode)) return "a device";
  if (info.st_uid != geteuid()) return "a file of user " + std::to_string(info.st_uid);
  return "a file this user may not open";
}

// Removes what stands at `path` (a folder only when empty). Returns 0, or
// a negative status with one line in `why`.
int RemoveInPlace(const std::string& path, const struct stat& info, std::string* why) {
  int removed = S_ISDIR(info.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
  if (removed != 0 && errno != ENOENT) return Fail(errno, "cannot remove " + path, why);
  return 0;
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Takes the lock of `fd`, waiting a little for a holder that is letting
// it go. Returns 0, or the error number (EWOULDBLOCK: still held).
int LockSoon(int fd) {
  // Whoever holds a shared file has let the port it belongs to go, or is
  // ending (an ending process's files close in any order): the lock comes
  // free at once. Another program holding it for good must not hang this
  // one, hence no blocking flock(2).
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (attempt == kLockAttempts) return EWOULDBLOCK;
    timespec pause{0, kLockPauseNs};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int SharedFileFolder(std::string* folder, std::string* why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  *folder = runtime != nullptr && runtime[0] == '/'
                ? std::string(runtime) + "/ombrel"
                : "/tmp/ombrel-" + std::to_string(geteuid());
  // mkdir(2) never follows a link in the last part of the path: one there
  // makes it fail with EEXIST, and lstat(2) below tells it apart.
  if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(errno, "cannot make the folder " + *folder, why);
  struct stat info;
  if (lstat(folder->c_str(), &info) != 0) return Fail(errno, "cannot look at " + *folder, why);
  *why = FolderFault(*folder, info);
  return why->empty() ? 0 : -EPERM;
}

std::string ThisProgramName() { return program_invocation_short_name; }

long ThisProcessId() { return static_cast<long>(getpid()); }

namespace {

// Linux's id of this boot, 36 characters and a line feed; other systems have none.
std::string ReadBootId() {
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[64];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return {};
  std::string id(text, static_cast<std::size_t>(got));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace

std::string ThisBootId() {
  // Read once: the boot a process runs in does not change under it.
  static const std::string id = ReadBootId();
  return id;
}

std::string ThisNetworkSpace() {
  // Linux names a namespace by a link whose text is "net:[<inode>]".
  char text[64];
  ssize_t length = readlink("/proc/self/ns/net", text, sizeof text - 1);
  if (length <= 0) return {};
  std::string name(text, static_cast<std::size_t>(length));
  std::size_t open = name.find('['), close = name.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return name.substr(open + 1, close - open - 1);
}

int SharedFile::OpenLocked(const std::string& path, std::string* replaced, std::string* why) {
  Close();
  replaced->clear();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // O_NOFOLLOW: a link in the file's place fails with ELOOP instead of
    // being followed. O_NONBLOCK: a FIFO there would hold open(2) until a
    // writer came. A folder fails with EISDIR, a socket with ENXIO.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
    struct stat info;
    if (fd < 0) {
      int error = errno;
      if (lstat(path.c_str(), &info) != 0) return Fail(error, "cannot open " + path, why);
      if (error != ELOOP && error != EISDIR && error != ENXIO && error != EACCES &&
          error != EPERM)
        return Fail(error, "cannot open " + path, why);
      *replaced = WhatIs(info);
      if (int status = RemoveInPlace(path, info, why)) return status;
      continue;
    }
    if (fstat(fd, &info) != 0) {
      int error = errno;
      close(fd);
      return Fail(error, "cannot look at " + path, why);
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
      close(fd);
      *replaced = WhatIs(info);
      if (int status = RemoveInPlace(path, info, why)) return status;
      continue;
    }
    if (int error = LockSoon(fd)) {
      close(fd);
      if (error == EWOULDBLOCK) return kSharedFileBusy;
      return Fail(error, "cannot lock " + path, why);
    }
    // Another process may have replaced the file between its open and its
    // lock: the lock then holds a file no one else will open.
    struct stat now;
    if (lstat(path.c_str(), &now) != 0 || !SameFile(now, info)) {
      close(fd);
      continue;
    }
    handle_ = fd;
    size_ = static_cast<std::size_t>(info.st_size);
    return 0;
  }
  *why = "cannot open " + path + ": it is replaced as often as it is opened";
  return -EAGAIN;
}

int SharedFile::Resize(std::size_t size, std::string* why) {
  Unmap();
  int fd = static_cast<int>(handle_);
  if (size < size_ && ftruncate(fd, static_cast<off_t>(size)) != 0)
    return Fail(errno, "cannot shrink the shared file", why);
  // A file's size is not its room on the disk: a page of a sparse file
  // written through a mapping when the disk is full kills the process with
  // SIGBUS. posix_fallocate takes the room now, and it returns the error
  // number itself, leaving errno alone.
  if (size > 0) {
    int error = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (error != 0)
      return Fail(error, "cannot take " + std::to_string(size) + " bytes for the shared file", why);
  }
  size_ = size;
  if (size == 0) return 0;
  // The lock keeps this user's programs from shrinking the file under the
  // mapping (which would be SIGBUS too); only another program of the same
  // user ignoring it could.
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return Fail(errno, "cannot map the shared file", why);
  data_ = static_cast<unsigned char*>(data);
  return 0;
}

int SharedFile::Map(std::string* why) { return Resize(size_, why); }

void SharedFile::Unmap() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
}

void SharedFile::Close() {
  if (handle_ == kNoHandle) return;
  Unmap();
  int fd = static_cast<int>(handle_);
  // A lock belongs to the open file, which a child forked meanwhile shares:
  // closing this descriptor alone would leave the lock with the child.
  flock(fd, LOCK_UN);
  close(fd);
  handle_ = kNoHandle;
  size_ = 0;
}

long ReadHeldSharedFile(const std::string& path, void* buffer, std::size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat info;
  long got = 0;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    got = -EPERM;
  } else if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);  // no one holds it: what it names is no holder
  } else if (errno == EWOULDBLOCK) {
    ssize_t read = pread(fd, buffer, size, 0);
    got = read >= 0 ? static_cast<long>(read) : -errno;
  } else {
    got = -errno;
  }
  close(fd);
  return got;
}
