// Fuzzes the device list: any file contents through the listing and a
// lookup. The input's first line is the name looked up, the rest the file.
// What the listing prints and what the lookup chooses are worked out here
// from the file format alone.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "device_link.h"

namespace {

std::string Dir;
std::string ListPath;
std::string OutputPath;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) tokens.emplace_back(text.substr(start, i - start));
  }
  return tokens;
}

void WriteFile(const std::string& path, std::string_view contents) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr, "temp file opens");
  std::fwrite(contents.data(), 1, contents.size(), file);
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/ombrel-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  Dir = pattern;
  ListPath = Dir + "/devlist.txt";
  OutputPath = Dir + "/stdout";
  if (std::freopen(OutputPath.c_str(), "w+", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view name = input.substr(0, newline);
  std::string_view contents = input.substr(newline + 1);
  WriteFile(ListPath, contents);
  std::vector<std::string> tokens = Tokens(contents);

  // The listing: a header, then a row per four tokens, the last one short;
  // a file without tokens gives one empty row.
  std::string expected = "[NAME]\t[IP ADDRESS]\t[RPORT]\t[WPORT]\r\n";
  std::size_t rows = tokens.empty() ? 1 : (tokens.size() + 3) / 4;
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t field = 0; field < 4; ++field) {
      std::size_t index = row * 4 + field;
      if (index < tokens.size()) expected += tokens[index];
      expected += field < 3 ? "\t" : "\r\n";
    }
  }
  std::fflush(stdout);
  if (ftruncate(fileno(stdout), 0) != 0) std::abort();
  std::rewind(stdout);
  ListDevices(ListPath.c_str());
  std::fflush(stdout);
  std::string printed;
  {
    std::FILE* output = std::fopen(OutputPath.c_str(), "rb");
    Check(output != nullptr, "captured output opens");
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, output)) > 0) printed.append(chunk, n);
    std::fclose(output);
  }
  Check(printed == expected, "listing prints every token whole, four to a row");

  // The lookup: the first record whose NAME is the line, if it is whole.
  std::size_t match = tokens.size();
  for (std::size_t i = 0; i < tokens.size(); i += 4) {
    if (tokens[i] == name) {
      match = i;
      break;
    }
  }
  bool whole = match + 4 <= tokens.size();
  LinkSettings.ipAddress = "unchanged";
  bool chosen = ChooseDevice(ListPath.c_str(), name);
  Check(chosen == whole, "a device is chosen exactly when a whole record has the name");
  if (chosen) Check(LinkSettings.ipAddress == tokens[match + 1], "the first match's address");
  if (!chosen) Check(LinkSettings.ipAddress == "unchanged", "nothing chosen, nothing changed");
  return 0;
}
