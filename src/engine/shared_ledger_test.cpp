// Ledger files on real files: the letters one holder leaves for the next,
// the holder's name for a port in use, a table that grows, and the files
// that are not to be trusted, each replaced with one reason.
#include "shared_ledger.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared_file.h"
#include "test_support.h"

namespace {

constexpr int kPort = 32249;
constexpr long long kNow = 5'000'000;  // on the steady clock, as if 83 minutes after boot

// The file's shape: a header of 112 bytes, its check at byte 104, then
// slots of 48 bytes: ip, check, part, parts, count, then the packed bytes.
constexpr std::size_t kHeaderBytes = 112;
constexpr std::size_t kHeaderCheckAt = 104;
constexpr std::size_t kSlotBytes = 48;
constexpr std::size_t kSlotCheckAt = 4;
constexpr std::size_t kSlotPartAt = 8;
constexpr std::size_t kSlotCountAt = 10;
constexpr std::size_t kSlotBodyAt = 11;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A ledger as an engine leaves it: `letter` sent at kNow - 1000 with a
// timeout of 100 ms, still owed (its quarantine runs 8 s).
LetterLedger OwedAt(char letter) {
  LetterLedger ledger;
  RecordSent(&ledger, letter, kNow - 1000, 100, false);
  RecordNoReply(&ledger);
  return ledger;
}

// `letter` sent to a device at `sentMs` and answered `tripMs` later, as an engine records it.
void Answer(LetterLedger* ledger, char letter, long long sentMs, long long tripMs) {
  RecordSent(ledger, letter, sentMs, 4000, false);
  CountReply(ledger, std::string(1, letter) + "OK#1C", sentMs + tripMs);
  RecordAnswered(ledger);
}

// `bytes` with one bit of the byte at `at` changed.
std::string Flip(std::string bytes, std::size_t at) {
  std::string flipped(1, static_cast<char>(bytes.at(at) ^ 0x40));
  return bytes.replace(at, 1, flipped);
}

// `bytes` with the 32-bit little-endian `value` at `at`.
std::string WithWord(std::string bytes, std::size_t at, std::uint32_t value) {
  char word[4];
  for (int n = 0; n < 4; ++n) word[n] = static_cast<char>(value >> (8 * n));
  return bytes.replace(at, sizeof word, word, sizeof word);
}

// `record` (a header or a slot) with its check made right, as the file's
// writer makes it: 64-bit FNV-1a over its 8-byte words with the check 0,
// the halves folded, never 0.
std::string Checked(std::string record, std::size_t checkAt) {
  record = WithWord(record, checkAt, 0);
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t at = 0; at < record.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, record.data() + at, sizeof word);
    hash = (hash ^ word) * 1099511628211ull;
  }
  return WithWord(record, checkAt, static_cast<std::uint32_t>(hash ^ (hash >> 32)) | 1);
}

// `file` with its header's check made right.
std::string HeaderChecked(const std::string& file) {
  return Checked(file.substr(0, kHeaderBytes), kHeaderCheckAt) + file.substr(kHeaderBytes);
}

// The offset of the head slot of the device at `ip` in `file`; 0 when none.
std::size_t HeadOf(const std::string& file, std::uint32_t ip) {
  for (std::size_t at = kHeaderBytes; at + kSlotBytes <= file.size(); at += kSlotBytes)
    if (file[at + kSlotPartAt] == 1 && WithWord(file.substr(at, 4), 0, ip) == file.substr(at, 4))
      return at;
  return 0;
}

// `file` with the slot at `at` given `count` packed bytes `body` and a right check.
std::string WithSlotBody(std::string file, std::size_t at, const std::string& body) {
  std::string slot = file.substr(at, kSlotBytes);
  slot[kSlotCountAt] = static_cast<char>(body.size());
  slot.replace(kSlotBodyAt, kSlotBytes - kSlotBodyAt,
               body + std::string(kSlotBytes - kSlotBodyAt - body.size(), '\0'));
  return file.replace(at, kSlotBytes, Checked(slot, kSlotCheckAt));
}

bool Same(const LetterLedger& one, const LetterLedger& other) {
  return std::memcmp(&one, &other, sizeof one) == 0;
}

// A ledger file as a holder leaves it, with `devices` devices at 10.0.0.x.
std::string GoodFile(const std::string& folder, int devices) {
  SharedLedger ledger;
  std::string warning;
  EXPECT_TRUE(ledger.Open(folder, kPort, 1, kNow, &warning)) << warning;
  for (int d = 0; d < devices; ++d)
    EXPECT_TRUE(ledger.Save(0x0A000000u + static_cast<std::uint32_t>(d),
                            OwedAt(static_cast<char>('a' + d % 26)), kNow, &warning))
        << warning;
  ledger.Close();
  return ReadAll(LedgerPath(folder, kPort));
}

TEST(SharedLedger, TheNextHolderGoesOnWithTheLettersLeft) {
  TempDir dir;
  std::string warning;
  SharedLedger first;
  ASSERT_TRUE(first.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
  EXPECT_EQ(warning, "");
  LetterLedger fresh;
  first.Load(0x0A000001u, &fresh);
  EXPECT_TRUE(Same(fresh, LetterLedger{})) << "nothing stored: left as it is";
  LetterLedger left = OwedAt('q');
  ASSERT_TRUE(first.Save(0x0A000001u, left, kNow, &warning)) << warning;
  first.Close();

  SharedLedger next;
  ASSERT_TRUE(next.Open(dir.path(), kPort, 1, kNow + 10, &warning)) << warning;
  EXPECT_EQ(warning, "");
  LetterLedger loaded;
  next.Load(0x0A000001u, &loaded);
  EXPECT_TRUE(Same(loaded, left));
  EXPECT_TRUE(IsOwed(loaded, 'q', kNow + 10));
  LetterLedger other;
  next.Load(0x0A000002u, &other);
  EXPECT_TRUE(Same(other, LetterLedger{})) << "another device's letters are its own";
}

TEST(SharedLedger, AFleetOnOnePortGrowsTheTableAndKeepsEveryDevice) {
  TempDir dir;
  constexpr int kDevices = 5000;
  GoodFile(dir.path(), kDevices);
  SharedLedger next;
  std::string warning;
  ASSERT_TRUE(next.Open(dir.path(), kPort, kDevices, kNow, &warning)) << warning;
  EXPECT_EQ(warning, "");
  int right = 0;
  for (int d = 0; d < kDevices; ++d) {
    LetterLedger loaded;
    next.Load(0x0A000000u + static_cast<std::uint32_t>(d), &loaded);
    right += Same(loaded, OwedAt(static_cast<char>('a' + d % 26)));
  }
  EXPECT_EQ(right, kDevices);
  // About 1.25 to 2.5 slots a device, each a slot of 48 bytes: one letter in use is one slot.
  std::uintmax_t size = std::filesystem::file_size(LedgerPath(dir.path(), kPort));
  EXPECT_LE(size, 3 * kDevices * kSlotBytes + 4096);
}

// A ledger whose first `letters` letters each hold something: owed
// frames, a quarantine, an answer and its hash, all different.
LetterLedger Holding(int letters) {
  LetterLedger ledger = OwedAt('a');
  for (int i = 0; i < letters; ++i) {
    ledger.owed[i] = static_cast<std::uint8_t>(1 + i % 3);
    ledger.quarantineEnds[i] = 1000 + 7 * i;
    ledger.answeredAt[i] = 500 + 3 * i;
    ledger.answerHashes[i] = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
  }
  return ledger;
}

TEST(SharedLedger, ADeviceWithManyLettersInUseReadsBackWholeAsTheyGrowAndShrink) {
  // One slot holds two letters; more take further slots, left empty when no longer needed.
  const int sequence[] = {1, 2, 3, 7, 26, 8, 0, 26, 2, 12};
  TempDir dir;
  std::string warning;
  for (std::size_t step = 0; step < std::size(sequence); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    LetterLedger saved = Holding(sequence[step]);
    {
      SharedLedger holder;
      ASSERT_TRUE(holder.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
      ASSERT_TRUE(holder.Save(0x0A000007u, saved, kNow, &warning)) << warning;
      ASSERT_TRUE(holder.Save(0x0A000008u, Holding(26 - sequence[step]), kNow, &warning));
      LetterLedger same;
      holder.Load(0x0A000007u, &same);
      EXPECT_TRUE(Same(same, saved)) << "read back by the process that saved it";
    }
    SharedLedger next;
    ASSERT_TRUE(next.Open(dir.path(), kPort, 1, kNow, &warning));
    EXPECT_EQ(warning, "") << "sound as left";
    LetterLedger loaded;
    next.Load(0x0A000007u, &loaded);
    EXPECT_TRUE(Same(loaded, saved)) << "read back by the next holder";
    next.Load(0x0A000008u, &loaded);
    EXPECT_TRUE(Same(loaded, Holding(26 - sequence[step]))) << "its neighbour's its own";
  }
}

TEST(SharedLedger, EveryShapeOfLedgerReadsBackFieldForField) {
  struct Case {
    const char* what;
    std::function<void(LetterLedger*)> fill;
  } cases[] = {
      {"fresh", [](LetterLedger*) {}},
      {"one answered", [](LetterLedger* l) { Answer(l, 'b', kNow - 2000, 40); }},
      {"two answered",
       [](LetterLedger* l) {
         Answer(l, 'b', kNow - 2000, 40);
         Answer(l, 'c', kNow - 1000, 3999);
       }},
      {"owed", [](LetterLedger* l) { *l = OwedAt('m'); }},
      {"a retry pending",
       [](LetterLedger* l) {
         *l = OwedAt('z');
         l->retryPending = true;
         l->awaiting = true;
         l->owed[25] = 2;
       }},
      {"all 26 letters", [](LetterLedger* l) { *l = Holding(26); }},
      {"extreme values",
       [](LetterLedger* l) {
         *l = Holding(26);
         l->letter = 'z';
         l->anySent = l->retryPending = l->awaiting = l->copyWindowWide = true;
         l->answered = (1u << 26) - 1;
         l->baseMs = -(1LL << 40);  // so that the longest times are still of this boot
         l->copyWindowMs = kAnswerMemoryMs;
         l->lastCopyMs = LLONG_MIN;
         l->copyAgeMostMs = INT32_MIN;
         l->copiesMeasured = INT32_MAX;
         for (int i = 0; i < kLetterCount; ++i) {
           l->owed[i] = 255;
           l->quarantineEnds[i] = i % 2 ? INT32_MAX : 1;
           l->answeredAt[i] = i % 3 ? INT32_MAX : 0;
           l->answerHashes[i] = 0xffffffffu - static_cast<std::uint32_t>(i);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LetterLedger saved;
    c.fill(&saved);
    std::string warning;
    {
      SharedLedger holder;
      ASSERT_TRUE(holder.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
      ASSERT_TRUE(holder.Save(0x0A000001u, OwedAt('d'), kNow, &warning)) << warning;
      ASSERT_TRUE(holder.Save(0x0A000002u, saved, kNow, &warning)) << warning;
    }
    SharedLedger next;
    ASSERT_TRUE(next.Open(dir.path(), kPort, 1, kNow, &warning));
    EXPECT_EQ(warning, "") << "sound as left";
    LetterLedger loaded;
    loaded.letter = 'q';  // whatever it held is replaced
    next.Load(0x0A000002u, &loaded);
    EXPECT_TRUE(Same(loaded, saved));
    next.Load(0x0A000001u, &loaded);
    EXPECT_TRUE(Same(loaded, OwedAt('d'))) << "its neighbour's its own";
  }
}

// Slots whose checks are right but whose bytes are random, as a writer
// with another idea of the packed form could leave them: each file is
// taken or replaced, never read past its slots or crashed on.
TEST(SharedLedger, RandomBytesWithRightChecksAreTakenOrReplaced) {
  std::mt19937 random(20270103);  // the same bytes at every run
  TempDir dir;
  std::string path = LedgerPath(dir.path(), kPort);
  std::string good = GoodFile(dir.path(), 3);
  std::size_t head = HeadOf(good, 0x0A000000u);
  ASSERT_NE(head, 0u);
  int replaced = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string body(random() % (kSlotBytes - kSlotBodyAt + 1), '\0');
    for (char& byte : body) byte = static_cast<char>(random());
    if (!body.empty()) body[0] = static_cast<char>(body[0] & 0x1f);  // flags as an engine's are
    WriteAll(path, WithSlotBody(good, head, body));
    SharedLedger ledger;
    std::string warning;
    ASSERT_TRUE(ledger.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
    replaced += !warning.empty();
    EXPECT_TRUE(warning.empty() || warning.rfind("replaced " + path + " (", 0) == 0) << warning;
    LetterLedger loaded;
    ledger.Load(0x0A000000u + 1, &loaded);
    EXPECT_TRUE(Same(loaded, OwedAt('b')) || Same(loaded, LetterLedger{}))
        << "another device's letters kept whole, or none";
  }
  EXPECT_GT(replaced, 250) << "nearly all random bytes are no ledger";
}

TEST(SharedLedger, ADeviceWhoseFurtherSlotIsLostIsNotTrusted) {
  TempDir dir;
  std::string warning;
  {
    SharedLedger holder;
    ASSERT_TRUE(holder.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
    ASSERT_TRUE(holder.Save(0x0A000007u, Holding(26), kNow, &warning)) << warning;
  }
  std::string path = LedgerPath(dir.path(), kPort);
  std::string bytes = ReadAll(path);
  std::size_t lost = 0;
  for (std::size_t at = kHeaderBytes; at + kSlotBytes <= bytes.size() && lost == 0; at += kSlotBytes)
    if (bytes[at + kSlotPartAt] == 3) lost = at;
  ASSERT_NE(lost, 0u) << "the device's third slot";
  WriteAll(path, bytes.replace(lost, kSlotBytes, std::string(kSlotBytes, '\0')));
  SharedLedger next;
  ASSERT_TRUE(next.Open(dir.path(), kPort, 1, kNow, &warning));
  EXPECT_EQ(warning, "replaced " + path + " (a damaged slot)");
  LetterLedger loaded;
  next.Load(0x0A000007u, &loaded);
  EXPECT_TRUE(Same(loaded, LetterLedger{})) << "none of its letters trusted";
}

TEST(SharedLedger, ANamesItsHolderWhileHeldAndNoOneOnceLetGo) {
  TempDir dir;
  std::string path = LedgerPath(dir.path(), kPort);
  SharedLedger held;
  std::string warning;
  ASSERT_TRUE(held.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
  std::string header = ReadAll(path);
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  EXPECT_EQ(HolderNamed(bytes, header.size(), kPort),
            ThisProgramName() + ", pid " + std::to_string(ThisProcessId()));
  EXPECT_EQ(HolderNamed(bytes, header.size(), kPort + 1), "") << "another port's file";
  held.Close();
  header = ReadAll(path);
  EXPECT_EQ(HolderNamed(reinterpret_cast<const unsigned char*>(header.data()), header.size(), kPort),
            "");
}

TEST(SharedLedger, AFileNotToBeTrustedIsReplacedWithItsReason) {
  struct Case {
    const char* what;
    std::function<std::string(std::string good)> make;  // the file's bytes from a good one
    const char* reason;  // in the warning; empty: replaced without a word
  } cases[] = {
      {"empty", [](std::string) { return std::string(); }, ""},
      {"shorter than a header", [](std::string good) { return good.substr(0, 20); },
       "a file of the wrong size"},
      {"another kind of file", [](std::string good) { return Flip(good, 0); },
       "not a letter ledger"},
      {"another layout version", [](std::string good) { return Flip(good, 8); },
       "another version's letter ledger"},
      {"the layout before, of 96-byte slots",  // layout at byte 8, slot size at 16
       [](std::string good) { return HeaderChecked(WithWord(WithWord(good, 8, 2), 16, 96)); },
       "another version's letter ledger"},
      {"the first layout, of 96-byte slots",
       [](std::string good) { return HeaderChecked(WithWord(WithWord(good, 8, 1), 16, 96)); },
       "another version's letter ledger"},
      {"a slot's bytes no ledger packs to, with a right check",
       [](std::string good) { return WithSlotBody(good, HeadOf(good, 0x0A000000u), "\x02\x3a\x01"); },
       "a damaged slot"},
      {"a slot saying more bytes than it holds, with a right check",
       [](std::string good) {
         std::size_t at = HeadOf(good, 0x0A000000u);
         good[at + kSlotCountAt] = 38;
         return good.replace(at, kSlotBytes, Checked(good.substr(at, kSlotBytes), kSlotCheckAt));
       },
       "a damaged slot"},
      {"a header byte changed", [](std::string good) { return Flip(good, 40); },  // the holder's name
       "a damaged header"},
      {"a table cut short", [](std::string good) { return good.substr(0, good.size() - 7); },
       "a table of the wrong size"},
      {"a slot byte changed",
       [](std::string good) { return Flip(good, good.find_last_not_of('\0')); },  // the last slot in use
       "a damaged slot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = LedgerPath(dir.path(), kPort);
    WriteAll(path, c.make(GoodFile(dir.path(), 3)));
    SharedLedger ledger;
    std::string warning;
    ASSERT_TRUE(ledger.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
    EXPECT_EQ(warning, c.reason[0] == '\0' ? "" : "replaced " + path + " (" + c.reason + ")");
    LetterLedger loaded;
    ledger.Load(0x0A000000u, &loaded);
    EXPECT_TRUE(Same(loaded, LetterLedger{})) << "nothing of it trusted";
    ASSERT_TRUE(ledger.Save(0x0A000000u, OwedAt('k'), kNow, &warning)) << warning;
    ledger.Close();
    SharedLedger next;
    ASSERT_TRUE(next.Open(dir.path(), kPort, 1, kNow, &warning));
    EXPECT_EQ(warning, "") << "the file made anew is sound";
  }
}

// Letters no engine could have left, saved with sound checks: the file is
// whole, but not to be trusted.
TEST(SharedLedger, LettersThatCannotBeAreNotTrusted) {
  struct Case {
    const char* what;
    std::function<void(LetterLedger*)> spoil;
    const char* reason;  // empty: replaced without a word
  } cases[] = {
      {"a letter that is none", [](LetterLedger* l) { l->letter = '!'; }, "a letter that is none"},
      {"an answer under no letter", [](LetterLedger* l) { l->answered |= 1u << 27; },
       "answers under letters that are none"},
      {"a quarantine before its base", [](LetterLedger* l) { l->quarantineEnds[3] = -5; },
       "a time before the ledger's base"},
      {"a copy window past its bound", [](LetterLedger* l) { l->copyWindowMs = 1LL << 40; },
       "a copy window out of range"},
      {"owed until after a boot's quarantine could end",
       [](LetterLedger* l) { l->quarantineEnds[0] = 2'000'000'000; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LetterLedger spoilt = OwedAt('e');
    c.spoil(&spoilt);
    SharedLedger first;
    std::string warning;
    ASSERT_TRUE(first.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
    ASSERT_TRUE(first.Save(0x0A000001u, OwedAt('c'), kNow, &warning));
    ASSERT_TRUE(first.Save(0x0A000002u, spoilt, kNow, &warning));
    first.Close();
    SharedLedger next;
    ASSERT_TRUE(next.Open(dir.path(), kPort, 1, kNow, &warning));
    std::string path = LedgerPath(dir.path(), kPort);
    EXPECT_EQ(warning, c.reason[0] == '\0' ? "" : "replaced " + path + " (" + c.reason + ")");
    LetterLedger loaded;
    next.Load(0x0A000001u, &loaded);
    EXPECT_TRUE(Same(loaded, LetterLedger{})) << "not even the sound device's letters";
  }
}

TEST(SharedLedger, TimesFromAnotherBootAreNoFaultButAreNotTrusted) {
  TempDir dir;
  std::string good = GoodFile(dir.path(), 3);
  const auto* bytes = reinterpret_cast<const unsigned char*>(good.data());
  std::string boot = ThisBootId();  // the one the file was written on
  ASSERT_EQ(LedgerFileFault(bytes, good.size(), kPort, kNow, boot), "") << "sound as written";
  struct Case {
    const char* what;
    long long nowMs;
    std::string bootId;
  } cases[] = {
      {"another boot's id", kNow, boot + "another"},
      {"owed until later than a quarantine from now", 1000, boot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LedgerFileFault(bytes, good.size(), kPort, c.nowMs, c.bootId), "another boot");
  }
}

TEST(SharedLedger, ATableTooLargeIsNeverMapped) {
  TempDir dir;
  std::string path = LedgerPath(dir.path(), kPort);
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp((1LL << 30) - 1);  // a sparse gigabyte
    out.put('\0');
  }
  SharedLedger ledger;
  std::string warning;
  ASSERT_TRUE(ledger.Open(dir.path(), kPort, 1, kNow, &warning)) << warning;
  EXPECT_EQ(warning, "replaced " + path + " (a file of the wrong size)");
  ledger.Close();
  EXPECT_LT(std::filesystem::file_size(path), 1u << 20);
}

#ifndef _WIN32

// A tmpfs of a few pages on a folder of the test's own, unmounted with it.
class TinyDisk {
 public:
  explicit TinyDisk(const TempDir& dir) : path_(dir.path() + "/disk") {
    std::filesystem::create_directory(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~TinyDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

TEST(SharedLedger, AFullDiskLeavesTheLettersInTheProcessAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can mount a tiny tmpfs to fill";
  TempDir dir;
  TinyDisk disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  // The first table fits; a fleet's does not.
  SharedLedger ledger;
  std::string warning;
  ASSERT_TRUE(ledger.Open(disk.path(), kPort, 1, kNow, &warning)) << warning;
  bool saved = true;
  int devices = 0;
  for (; devices < 1000 && saved; ++devices)
    saved = ledger.Save(0x0A000000u + static_cast<std::uint32_t>(devices), OwedAt('b'), kNow,
                        &warning);
  EXPECT_FALSE(saved);
  EXPECT_NE(warning.find("No space left on device"), std::string::npos) << warning;
  EXPECT_FALSE(ledger.IsOpen()) << "let go, not half written";
  SharedLedger fleet;
  EXPECT_FALSE(fleet.Open(disk.path(), kPort + 1, 1000, kNow, &warning));
  EXPECT_NE(warning.find("No space left on device"), std::string::npos) << warning;
}

#endif  // !_WIN32

}  // namespace
