// The Windows side of shared files: a folder under the user's local
// application data (which its access list keeps to the user, so no owner
// is checked here), files opened never through a reparse point, LockFileEx
// locks and file mappings.
#include <windows.h>

#include <cstdlib>

#include "shared_file.h"

namespace {

constexpr int kOpenAttempts = 4;
constexpr int kLockAttempts = 200;
// Windows locks are mandatory: bytes under another's lock cannot be read,
// not even by ReadHeldSharedFile. The lock is therefore taken on one byte
// far past any data, which a lock may cover though the file never reaches it.
constexpr DWORD kLockOffsetHigh = 0x40000000;

std::string Reason(DWORD error) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == '.' || text[length - 1] == ' '))
    --length;
  if (length == 0) return "Windows error " + std::to_string(error);
  return std::string(text, length);
}

int Fail(DWORD error, const std::string& what, std::string* why) {
  *why = what + ": " + Reason(error);
  return error == 0 ? -1 : -static_cast<int>(error & 0x7FFFFFFF);
}

bool LockByte(HANDLE file, DWORD flags) {
  OVERLAPPED at = {};
  at.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Takes the exclusive lock, waiting a little for a holder that is letting
// it go (see the POSIX side); false with the reason in GetLastError().
bool LockSoon(HANDLE file) {
  for (int attempt = 0;; ++attempt) {
    if (LockByte(file, LOCKFILE_EXCLUSIVE_LOCK)) return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION || attempt == kLockAttempts) return false;
    Sleep(1);
  }
}

void UnlockByte(HANDLE file) {
  OVERLAPPED at = {};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(file, 0, 1, 0, &at);
}

HANDLE OpenShared(const std::string& path, DWORD access, DWORD disposition) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link (symbolic or a junction) is opened
  // itself, not followed, and is then told apart by its attributes.
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// What stands at `path` when it is no plain file, empty when it is one.
std::string WhatIs(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a link";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder";
  return {};
}

}  // namespace

int SharedFileFolder(std::string* folder, std::string* why) {
  char base[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
  if (length == 0 || length >= sizeof base) {
    *why = "no local application data folder (LOCALAPPDATA is not set)";
    return -1;
  }
  *folder = std::string(base, length) + "\\ombrel";
  if (!CreateDirectoryA(folder->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return Fail(GetLastError(), "cannot make the folder " + *folder, why);
  DWORD attributes = GetFileAttributesA(folder->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return Fail(GetLastError(), "cannot look at " + *folder, why);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *why = *folder + " is a link, not a folder";
    return -1;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *why = *folder + " is not a folder";
    return -1;
  }
  return 0;
}

std::string ThisProgramName() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string name(path, length < sizeof path ? length : 0);
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

long ThisProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// Windows names no boot; the steady clock counts from it (QueryPerformanceCounter),
// and times from another boot are told by being later than now can hold.
std::string ThisBootId() { return {}; }

std::string ThisNetworkSpace() { return {}; }

int SharedFile::OpenLocked(const std::string& path, std::string* replaced, std::string* why) {
  Close();
  replaced->clear();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !WhatIs(attributes).empty()) {
      *replaced = WhatIs(attributes);
      bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryA(path.c_str())
                                                                  : DeleteFileA(path.c_str());
      if (!removed) return Fail(GetLastError(), "cannot remove " + path, why);
      continue;
    }
    HANDLE file = OpenShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return Fail(GetLastError(), "cannot open " + path, why);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) || !WhatIs(info.dwFileAttributes).empty()) {
      CloseHandle(file);
      continue;  // replaced meanwhile: looked at again
    }
    if (!LockSoon(file)) {
      DWORD error = GetLastError();
      CloseHandle(file);
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return kSharedFileBusy;
      return Fail(error, "cannot lock " + path, why);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    size_ = static_cast<std::size_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                     info.nFileSizeLow);
    return 0;
  }
  *why = "cannot open " + path + ": it is replaced as often as it is opened";
  return -1;
}

int SharedFile::Resize(std::size_t size, std::string* why) {
  Unmap();
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // SetEndOfFile takes the room on the disk (NTFS keeps no holes in a file
  // not marked sparse): a full disk fails here, not in the mapping.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
    return Fail(GetLastError(), "cannot take " + std::to_string(size) + " bytes for the shared file",
                why);
  size_ = size;
  if (size == 0) return 0;  // a mapping of no bytes fails: there is nothing to map
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) return Fail(GetLastError(), "cannot map the shared file", why);
  void* data = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (data == nullptr) {
    DWORD error = GetLastError();
    CloseHandle(mapping);
    return Fail(error, "cannot map the shared file", why);
  }
  mapping_ = reinterpret_cast<std::intptr_t>(mapping);
  data_ = static_cast<unsigned char*>(data);
  return 0;
}

int SharedFile::Map(std::string* why) { return Resize(size_, why); }

void SharedFile::Unmap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (mapping_ != 0) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
  data_ = nullptr;
  mapping_ = 0;
}

void SharedFile::Close() {
  if (handle_ == kNoHandle) return;
  Unmap();
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  UnlockByte(file);
  CloseHandle(file);
  handle_ = kNoHandle;
  size_ = 0;
}

long ReadHeldSharedFile(const std::string& path, void* buffer, std::size_t size) {
  HANDLE file = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return -1;
  long got = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) || !WhatIs(info.dwFileAttributes).empty()) {
    got = -1;
  } else if (LockByte(file, 0)) {
    UnlockByte(file);  // no one holds it: what it names is no holder
  } else {
    DWORD read = 0;
    DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    got = ReadFile(file, buffer, want, &read, nullptr) ? static_cast<long>(read) : -1;
  }
  CloseHandle(file);
  return got;
}
