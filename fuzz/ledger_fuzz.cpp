// Fuzzes the reading of ledger files: the input is a file found at a reply
// port's ledger path, written to a folder of the target's own and taken
// as the engine takes it. Whatever it holds, taking it must neither crash
// nor trust what does not hold: the ledger is then either the file's own
// (its checks passed, and every stored ledger is one the letter rules can
// use) or a new one, and it must take devices and save their letters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "letter_ledger.h"
#include "shared_ledger.h"

namespace {

constexpr int kPort = 32249;
constexpr long long kNowMs = 5'000'000;

// A folder of the target's own, removed when the fuzzer exits: its path
// kept in plain bytes, which no destructor takes away before the removal.
char FolderPath[] = "/tmp/ledger-fuzz-XXXXXX";

const std::string& Folder() {
  static const std::string folder = [] {
    if (mkdtemp(FolderPath) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(FolderPath); });
    return std::string(FolderPath);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path = LedgerPath(Folder(), kPort);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string fault = LedgerFileFault(data, size, kPort, kNowMs, "");
  SharedLedger ledger;
  std::string warning;
  if (!ledger.Open(Folder(), kPort, 1 + size % 300, kNowMs, &warning)) {
    std::fprintf(stderr, "a ledger could not be had: %s\n", warning.c_str());
    std::abort();
  }
  // Stored letters are used as the engine uses them.
  for (std::uint32_t ip = 0; ip < 8; ++ip) {
    LetterLedger letters;
    ledger.Load(ip, &letters);
    char letter = NewLetter(letters, kNowMs);
    if (letter != 0 && (letter < 'a' || letter > 'z')) std::abort();
    FirstFreeAtMs(letters, kNowMs);
    if (letter != 0) RecordSent(&letters, letter, kNowMs, 100, false);
    if (!ledger.Save(ip, letters, kNowMs, &warning)) std::abort();
  }
  ledger.Close();
  // What was saved reads back whole.
  SharedLedger next;
  if (!next.Open(Folder(), kPort, 1, kNowMs, &warning) || !warning.empty()) {
    std::fprintf(stderr, "the file saved is not sound: %s (it was: %s)\n", warning.c_str(),
                 fault.c_str());
    std::abort();
  }
  return 0;
}
