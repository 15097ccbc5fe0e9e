#include "regular_file.h"

#include <algorithm>

#include "file_system.h"

namespace {

// Read in chunks of at most this size, so that a stop is seen between them.
constexpr std::uint64_t kChunkBytes = 1 << 20;
// The room asked for once more than the file's size as looked at has been
// read: what it grew by since.
constexpr std::uint64_t kGrowthBytes = 4 << 10;

// True when `read->stamp` is of a regular file within the bound, else the
// reason is in `read`.
bool Readable(std::uint64_t limit, FileRead* read) {
  if (read->stamp.kind != FileKind::kRegular) {
    read->end = FileReadEnd::kNotRegular;
    return false;
  }
  if (read->stamp.size > limit) {
    read->end = FileReadEnd::kTooLarge;
    return false;
  }
  return true;
}

// Reads `fd` to its end, at most `limit` + 1 bytes.
void ReadAll(int fd, std::uint64_t limit, const std::atomic<bool>* stop, FileRead* read) {
  std::string& contents = read->contents;
  // The file as looked at and the byte more that its end is seen by: room
  // for less would be doubled by the resize that reaches past it, twice
  // the file held while it is parsed.
  contents.reserve(static_cast<std::size_t>(read->stamp.size) + 1);
  for (;;) {
    if (stop != nullptr && stop->load()) {
      read->end = FileReadEnd::kStopped;
      return;
    }
    std::size_t had = contents.size();
    // Room for what is left of the file as looked at and a byte more, to
    // see its end: never a whole chunk for a small file, as resize writes
    // every byte it adds, and a small list would cost a chunk of memory.
    std::uint64_t room = limit + 1 - had;
    std::uint64_t expected = read->stamp.size >= had ? read->stamp.size - had + 1 : kGrowthBytes;
    std::size_t chunk = static_cast<std::size_t>(std::min({room, kChunkBytes, expected}));
    contents.resize(had + chunk);
    long got = ReadSome(fd, &contents[had], chunk);
    if (got < 0) {
      read->error = static_cast<int>(-got);
      read->end = FileReadEnd::kCannotRead;
      return;
    }
    contents.resize(had + static_cast<std::size_t>(got));
    if (contents.size() > limit) {
      // It grew past the bound after it was looked at.
      read->stamp.size = contents.size();
      read->end = FileReadEnd::kTooLarge;
      return;
    }
    if (got == 0) break;
  }
  read->end = FileReadEnd::kRead;
}

}  // namespace

FileRead ReadRegularFile(const std::string& path, std::uint64_t limit,
                         const std::atomic<bool>* stop) {
  FileRead read;
  // What the path names is looked at before it is opened: opening a FIFO
  // waits for a writer (open(2) blocks), and opening a device may act on
  // it (a terminal, a tape, a serial port). The look at what was opened
  // then covers a FIFO put in the file's place between the two.
  if (int status = LookAtPath(path, &read.stamp); status < 0) {
    read.error = -status;
    return read;
  }
  if (!Readable(limit, &read)) return read;
  int fd = OpenToRead(path);
  if (fd < 0) {
    read.error = -fd;
    read.end = FileReadEnd::kCannotOpen;
    return read;
  }
  if (int status = LookAtOpened(fd, &read.stamp); status < 0) {
    read.error = -status;
    read.end = FileReadEnd::kCannotRead;
  } else if (Readable(limit, &read)) {
    ReadAll(fd, limit, stop, &read);
  }
  // A failed close is told only when nothing failed before it.
  if (int status = CloseFile(fd); status < 0 && read.end == FileReadEnd::kRead) {
    read.error = -status;
    read.end = FileReadEnd::kCannotRead;
  }
  if (read.end != FileReadEnd::kRead) read.contents = std::string();
  return read;
}

int StampOfFile(const std::string& path, FileStamp* stamp) { return -LookAtPath(path, stamp); }

int LinkAtPath(const std::string& path, bool* isLink) { return -LookAtLink(path, isLink); }
