// Fuzzes the device list: any file contents through the listing and a
// lookup. The input's first line is the name looked up, the rest the file.
// What the listing prints and what the lookup chooses are worked out here
// from the file format alone: four tokens a record, and every RPORT and
// WPORT a port.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "device_link.h"
#include "terminal_text.h"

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

struct Token {
  std::string text;
  std::size_t line;  // from 1
};

std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0, line = 1;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) line += text[i++] == '\n';
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) tokens.push_back({std::string(text.substr(start, i - start)), line});
  }
  return tokens;
}

// A port: decimal digits alone, 1 to 65535.
bool IsPort(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token)
    if (c < '0' || c > '9') return false;
  // Leading zeros are allowed, however many: the number is what follows them.
  std::size_t first = token.find_first_not_of('0');
  if (first == std::string::npos || token.size() - first > 5) return false;
  return std::stoul(token.substr(first)) <= 65535;
}

// The line that refuses the list for its first token that should be a
// port and is none; empty when there is none such.
std::string PortError(const std::vector<Token>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::size_t field = i % 4;
    if (field < 2 || IsPort(tokens[i].text)) continue;
    return "ERROR: " + ListPath + ":" + std::to_string(tokens[i].line) + ": device '" +
           VisibleText(tokens[i - field].text, VisibleForm::kTerminal, 64) + "': " + (field == 2 ? "RPORT" : "WPORT") + " '" +
           VisibleText(tokens[i].text, VisibleForm::kTerminal, 64) +
           "' is not a port number (1 to 65535)\r\n";
  }
  return {};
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
  std::vector<Token> tokens = Tokens(contents);
  std::string portError = PortError(tokens);

  // The listing: a header, then a row per four tokens, the last one short;
  // a file without tokens gives one empty row. A bad port gives its error
  // line in place of the rows.
  std::string expected = "[NAME]\t[IP ADDRESS]\t[RPORT]\t[WPORT]\r\n";
  std::size_t rows = tokens.empty() ? 1 : (tokens.size() + 3) / 4;
  for (std::size_t row = 0; row < rows && portError.empty(); ++row) {
    for (std::size_t field = 0; field < 4; ++field) {
      std::size_t index = row * 4 + field;
      if (index < tokens.size()) expected += tokens[index].text;
      expected += field < 3 ? "\t" : "\r\n";
    }
  }
  expected += portError;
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
  Check(printed == expected, "listing prints every token whole, four to a row, or the port error");

  // The lookup: the first record whose NAME is the line, if it is whole and
  // every port of the list is one.
  std::size_t match = tokens.size();
  for (std::size_t i = 0; i < tokens.size() && portError.empty(); i += 4) {
    if (tokens[i].text == name) {
      match = i;
      break;
    }
  }
  bool whole = match + 4 <= tokens.size();
  LinkSettings.ipAddress = "unchanged";
  bool chosen = ChooseDevice(ListPath.c_str(), name);
  Check(chosen == whole, "a device is chosen exactly when a whole record has the name");
  if (chosen) Check(LinkSettings.ipAddress == tokens[match + 1].text, "the first match's address");
  if (!chosen) Check(LinkSettings.ipAddress == "unchanged", "nothing chosen, nothing changed");
  return 0;
}
