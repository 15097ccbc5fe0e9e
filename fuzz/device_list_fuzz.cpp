// Fuzzes the device list: any file contents through the listing and a
// lookup. The input's first line is the name looked up, the rest the file.
// What the listing prints and what the lookup chooses are worked out here
// from the file format alone: four tokens a record, comment lines skipped,
// every RPORT and WPORT a port, and a bad record costing only itself.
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
  bool first;        // the first token of its line
};

// The tokens of `text`, a UTF-8 mark dropped, lines whose first token
// begins with '#' skipped.
std::vector<Token> Tokens(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Token> tokens;
  std::size_t i = 0, line = 1, lastLine = 0;
  bool comment = false;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) {
      if (text[i++] == '\n') {
        ++line;
        comment = false;
      }
    }
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i == start) continue;
    bool first = line != lastLine;
    lastLine = line;
    if (first && text[start] == '#') comment = true;
    if (!comment) tokens.push_back({std::string(text.substr(start, i - start)), line, first});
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

std::string Shown(const std::string& text) { return VisibleText(text, VisibleForm::kTerminal, 64); }

struct Record {
  std::vector<std::string> fields;  // up to four
  std::string fault;                // the listing's line for a bad record
};

// The records of `tokens`: a token that should be a port and is none
// makes its record bad; when it begins a later line than the record's
// NAME, the record ends before it.
std::vector<Record> Records(const std::vector<Token>& tokens) {
  static const char* const kFields[] = {"NAME", "IP ADDRESS", "RPORT", "WPORT"};
  std::vector<Record> records;
  std::size_t i = 0;
  while (i < tokens.size()) {
    Record record;
    const Token& name = tokens[i++];
    record.fields.push_back(name.text);
    std::string head = "ERROR: " + ListPath + ":";
    std::string device = ": device '" + Shown(name.text) + "': ";
    for (std::size_t field = 1; field < 4 && i < tokens.size(); ++field, ++i) {
      const Token& token = tokens[i];
      if (field >= 2 && record.fault.empty() && !IsPort(token.text)) {
        if (token.first && token.line != name.line) {
          record.fault = head + std::to_string(name.line) + device + "no " + kFields[field] +
                         " (line " + std::to_string(token.line) + "'s '" + Shown(token.text) +
                         "' is not a port number)\r\n";
          break;
        }
        record.fault = head + std::to_string(token.line) + device + kFields[field] + " '" +
                       Shown(token.text) + "' is not a port number (1 to 65535)\r\n";
      }
      record.fields.push_back(token.text);
    }
    records.push_back(record);
  }
  return records;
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
  // Text that announces UTF-16 or UTF-32 is another reader's; here it
  // only must not break the program.
  bool wide = contents.substr(0, 2) == "\xFF\xFE" || contents.substr(0, 2) == "\xFE\xFF" ||
              contents.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4);
  std::vector<Record> records = Records(Tokens(contents));

  // The listing: a header, then a row per record, a short last one with
  // empty fields, a bad one's error line in its place; a file without
  // records gives one empty row.
  std::string expected = "[NAME]\t[IP ADDRESS]\t[RPORT]\t[WPORT]\r\n";
  if (records.empty()) expected += "\t\t\t\r\n";
  for (const Record& record : records) {
    if (!record.fault.empty()) {
      expected += record.fault;
      continue;
    }
    for (std::size_t field = 0; field < 4; ++field) {
      if (field < record.fields.size()) expected += record.fields[field];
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
  if (!wide) Check(printed == expected, "listing prints every record whole, or its error line");

  // The lookup: the first record whose NAME is the line, if it is whole and good.
  const Record* match = nullptr;
  for (const Record& record : records) {
    if (record.fields[0] != name) continue;
    match = &record;
    break;
  }
  bool whole = match != nullptr && match->fault.empty() && match->fields.size() == 4;
  LinkSettings.ipAddress = "unchanged";
  bool chosen = ChooseDevice(ListPath.c_str(), name);
  if (wide) return 0;
  Check(chosen == whole, "a device is chosen exactly when a whole good record has the name");
  if (chosen) Check(LinkSettings.ipAddress == match->fields[1], "the first match's address");
  if (!chosen) Check(LinkSettings.ipAddress == "unchanged", "nothing chosen, nothing changed");
  return 0;
}
