// Shared files on real folders and files: what stands in a shared file's
// or its folder's place, the lock between two openers, and what a mapping
// keeps. The system's own checks (owners, modes, FIFOs) are POSIX's.
#include "shared_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifndef _WIN32

constexpr uid_t kOtherUser = 65534;  // nobody

// Gives what `path` names to another user.
void GiveAway(const std::string& path) {
  if (chown(path.c_str(), kOtherUser, kOtherUser) != 0) ADD_FAILURE() << "chown " << path;
}

// Makes the folder `path` with `mode`.
void Folder(const std::string& path, mode_t mode) {
  fs::create_directory(path);
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path;
}

// Runs `body` with XDG_RUNTIME_DIR set to `value`, then puts back the test's own.
void WithRuntimeDir(const std::string& value, const std::function<void()>& body) {
  std::string saved = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
  body();
  setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SharedFileFolder, IsMadeForThisUserAloneAndRefusedOtherwise) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> place;  // puts it in the folder's place
    const char* fault;  // in the line that refuses it; empty: taken
    bool needsRoot;
  } cases[] = {
      {"nothing there", [](const std::string&) {}, "", false},
      {"its own folder", [](const std::string& f) { Folder(f, 0700); }, "", false},
      {"a link to a folder",
       [](const std::string& f) {
         Folder(f + "-real", 0700);
         fs::create_directory_symlink(f + "-real", f);
       },
       " is a link, not a folder", false},
      {"a file", [](const std::string& f) { std::ofstream(f) << "x"; }, " is not a folder", false},
      {"a folder others may enter", [](const std::string& f) { Folder(f, 0755); },
       " lets other users in (mode 0755; it must be 0700)", false},
      {"another user's folder",
       [](const std::string& f) {
         Folder(f, 0700);
         GiveAway(f);
       },
       " belongs to user 65534, not to this user (0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) {
      std::printf("skipped '%s': only root can give a folder to another user\n", c.what);
      continue;
    }
    TempDir dir;
    std::string expected = dir.path() + "/ombrel";
    c.place(expected);
    WithRuntimeDir(dir.path(), [&] {
      std::string folder, why;
      int status = SharedFileFolder(&folder, &why);
      EXPECT_EQ(folder, expected);
      if (c.fault[0] == '\0') {
        EXPECT_EQ(status, 0) << why;
        struct stat info;
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
      } else {
        EXPECT_LT(status, 0);
        EXPECT_EQ(why, expected + c.fault);
      }
    });
  }
}

TEST(SharedFile, WhatIsNoFileOfThisUsersIsReplacedNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& aside)> place;
    const char* replaced;  // what OpenLocked says it replaced
    std::size_t size;      // the file's size once opened
    bool needsRoot;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, "", 0, false},
      {"its own file", [](const std::string& p, const std::string&) { std::ofstream(p) << "kept"; },
       "", 4, false},
      {"a link to a file elsewhere",
       [](const std::string& p, const std::string& aside) { fs::create_symlink(aside, p); },
       "a link", 0, false},
      {"a dangling link",
       [](const std::string& p, const std::string&) { fs::create_symlink("/nonexistent/x", p); },
       "a link", 0, false},
      {"a folder", [](const std::string& p, const std::string&) { fs::create_directory(p); },
       "a folder", 0, false},
      {"a FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); }, "a FIFO",
       0, false},
      {"another user's file",
       [](const std::string& p, const std::string&) {
         std::ofstream(p) << "theirs";
         GiveAway(p);
       },
       "a file of user 65534", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) {
      std::printf("skipped '%s': only root can give a file to another user\n", c.what);
      continue;
    }
    TempDir dir;
    std::string path = dir.path() + "/shared", aside = dir.path() + "/aside";
    std::ofstream(aside) << "not to be touched";
    c.place(path, aside);
    SharedFile file;
    std::string replaced, why;
    ASSERT_EQ(file.OpenLocked(path, &replaced, &why), 0) << why;
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(file.Size(), c.size);
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(ReadAll(aside), "not to be touched");
  }
}

#endif  // !_WIN32

TEST(SharedFile, OneHolderAtATimeAndWhatItMappedIsThereForTheNext) {
  TempDir dir;
  std::string path = dir.path() + "/shared";
  std::string replaced, why;
  SharedFile first;
  ASSERT_EQ(first.OpenLocked(path, &replaced, &why), 0) << why;
  ASSERT_EQ(first.Resize(4096, &why), 0) << why;
  std::memcpy(first.Data(), "HELD BY FIRST", 13);
  char read[13] = {};
  EXPECT_EQ(ReadHeldSharedFile(path, read, sizeof read), 13);
  EXPECT_EQ(std::string(read, 13), "HELD BY FIRST") << "read while held, without the lock";
  SharedFile second;
  EXPECT_EQ(second.OpenLocked(path, &replaced, &why), kSharedFileBusy);
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_EQ(ReadHeldSharedFile(path, read, sizeof read), 0) << "no one holds it";
  ASSERT_EQ(second.OpenLocked(path, &replaced, &why), 0) << why;
  EXPECT_EQ(replaced, "");
  EXPECT_EQ(second.Size(), 4096u);
  ASSERT_EQ(second.Map(&why), 0) << why;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.Data()), 13), "HELD BY FIRST");
  // Shrunk and grown again: the bytes past the cut are gone, the rest kept.
  ASSERT_EQ(second.Resize(8, &why), 0) << why;
  ASSERT_EQ(second.Resize(16, &why), 0) << why;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.Data()), 16),
            std::string("HELD BY ") + std::string(8, '\0'));
  second.Close();
  EXPECT_EQ(ReadAll(path).size(), 16u);
}

}  // namespace
