// A small file that this user's processes on one host share through
// memory: kept in a folder of the user's own, opened never through a
// link, locked by one process at a time (the system drops the lock when
// the process ends, however it ends) and mapped, so that what one process
// writes the next one reads without a system call per change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// OpenLocked's status when another process holds the file's lock.
constexpr int kSharedFileBusy = -100000;

/// The folder this user's processes share their files in, made when
/// missing: "$XDG_RUNTIME_DIR/ombrel" when that variable names an absolute
/// folder, else "/tmp/ombrel-<uid>" (on Windows "%LOCALAPPDATA%\ombrel").
/// Returns 0 with its path in `folder`, or a negative status with one line
/// in `why` (a link in its place, another owner, a mode that lets others in).
int SharedFileFolder(std::string* folder, std::string* why);

/// This process's program name ("ombrel-exporter", "python3").
std::string ThisProgramName();

/// This process's id.
long ThisProcessId();

/// What tells this boot of the host from the others, empty when the system
/// gives nothing: times on the steady clock mean nothing across boots.
/// Read once a process.
std::string ThisBootId();

/// What tells this process's network namespace from the host's others
/// ("4026531840"), empty where there are none: a port number names a
/// different port in each.
std::string ThisNetworkSpace();

/// One shared file, open, locked and mapped; closed with its owner.
class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile() { Close(); }
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  /// Opens the file at `path` to read and write, made (mode 0600) when
  /// missing, and takes its lock without waiting. Whatever stands at
  /// `path` that is not a regular file of this user's (a link, a folder,
  /// a FIFO, another user's file) is removed and the file made anew, and
  /// `replaced` tells what it was (empty when nothing was replaced).
  /// Returns 0; kSharedFileBusy when another process holds the lock; or a
  /// negative status with one line in `why`.
  int OpenLocked(const std::string& path, std::string* replaced, std::string* why);
  /// The file's size in bytes, as opened or as last given by Resize.
  std::size_t Size() const { return size_; }
  /// Gives the file `size` bytes, their room on the disk taken for real
  /// (a full disk fails here, not later as a fault in the mapping), and
  /// maps them all; pointers into the earlier mapping are then invalid.
  /// Returns 0, or a negative status with one line in `why`.
  int Resize(std::size_t size, std::string* why);
  /// Maps the file at its present size (none when it is empty). Returns 0,
  /// or a negative status with one line in `why`.
  int Map(std::string* why);
  /// The mapped bytes, nullptr when none are mapped.
  unsigned char* Data() const { return data_; }
  /// True while the file is open.
  bool IsOpen() const { return handle_ != kNoHandle; }
  /// Unmaps, unlocks and closes the file; nothing when it is not open.
  void Close();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  void Unmap();
  std::intptr_t handle_ = kNoHandle;  // a descriptor, or a Windows HANDLE
#ifdef _WIN32
  std::intptr_t mapping_ = 0;  // the file mapping's HANDLE
#endif
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

/// Reads up to `size` bytes from the start of the shared file at `path`
/// into `buffer`, when it is a regular file of this user's whose lock
/// another process holds now. Returns how many bytes, 0 when no process
/// holds it, or a negative status.
long ReadHeldSharedFile(const std::string& path, void* buffer, std::size_t size);
