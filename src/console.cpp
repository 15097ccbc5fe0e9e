#include "console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "device_link.h"
#include "device_list.h"
#include "terminal_text.h"

namespace {

constexpr char kDeviceListPath[] = "devlist.txt";
constexpr char kSeparator[] =
    "--------------------------------------------------------------------------------\r\n";

// Output is all that an operator or a script sees: once it cannot be
// written (the reader went away, the disk is full) there is nothing left
// to do, and carrying on would only spin through the input.
void FlushOutput() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  std::fprintf(stderr, "ombrel-console: standard output: %s\n", std::strerror(errno));
  std::_Exit(1);
}

// Prints `prompt` and reads the next line to act on; lines that cannot be
// used are reported and the prompt returns. Returns false at the end of
// input, after the line break that leaves the operator on a fresh line.
bool PromptForLine(const char* prompt, LineBuffer& line, std::size_t* length) {
  for (;;) {
    std::fputs(prompt, stdout);
    FlushOutput();
    switch (ReadInputLine(stdin, line, length)) {
      case LineStatus::kLine:
        return true;
      case LineStatus::kTooLong:
        std::printf("ERROR: input line longer than %zu characters, ignored\r\n", kMaxLineLength);
        break;
      case LineStatus::kHasNul:
        std::fputs("ERROR: input line holds a NUL byte, ignored\r\n", stdout);
        break;
      case LineStatus::kEnd:
        if (std::ferror(stdin))
          std::fprintf(stderr, "ombrel-console: standard input: %s\n", std::strerror(errno));
        std::fputs("\r\n", stdout);
        FlushOutput();
        return false;
    }
  }
}

// Device-list tokens may come from a file the operator did not write.
void PrintToken(const std::string& token) { WriteDeviceText(stdout, token); }

void PrintReadError(const char* path, int error) {
  std::printf("ERROR: cannot read '%s': %s\r\n", path, std::strerror(error));
}

// Opens the device list afresh for one listing or lookup, or says it cannot.
std::FILE* OpenDeviceList(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) std::printf("FAILED TO OPEN '%s'!\r\n", path);
  return file;
}

void AnnounceLink() {
  std::fputs("\r\n[ Sending to: ", stdout);
  PrintToken(LinkSettings.ipAddress);
  std::printf(":%i ]\t[ Listening to: %s:%i ]\r\n\n", LinkSettings.rport, "*", LinkSettings.wport);
}

void RunCommand(const char* command, std::size_t length) {
  if (length > kMaxCommandLength) {
    std::printf("ERROR: command longer than %zu characters, not sent\r\n", kMaxCommandLength);
    return;
  }
  if (ExchangeCommand(command) < 0) {
    std::fputs("ERROR: UDP reply timeout reached\r\n", stdout);
    return;
  }
  WriteDeviceText(stdout, ReplyBuffer);
  std::fputs("\r\n", stdout);
}

}  // namespace

void ListDevices(const char* path) {
  std::fputs("[NAME]\t[IP ADDRESS]\t[RPORT]\t[WPORT]\r\n", stdout);
  std::FILE* file = OpenDeviceList(path);
  if (file == nullptr) return;
  DeviceEntry entry;
  // A read error is not the end of the file: testing feof alone would spin
  // for ever on, say, a directory in the file's place.
  while (!std::feof(file)) {
    ReadDeviceRecord(file, &entry);
    if (std::ferror(file)) {
      PrintReadError(path, errno);
      break;
    }
    PrintToken(entry.name);
    std::fputc('\t', stdout);
    PrintToken(entry.ipAddress);
    std::fputc('\t', stdout);
    PrintToken(entry.rport);
    std::fputc('\t', stdout);
    PrintToken(entry.wport);
    std::fputs("\r\n", stdout);
  }
  std::fclose(file);
}

bool ChooseDevice(const char* path, std::string_view name) {
  std::FILE* file = OpenDeviceList(path);
  if (file == nullptr) return false;
  DeviceEntry entry;
  while (!std::feof(file)) {
    int tokens = ReadDeviceRecord(file, &entry);
    if (std::ferror(file)) {
      PrintReadError(path, errno);
      std::fclose(file);
      return false;
    }
    if (tokens == 0 || entry.name != name) continue;
    std::fclose(file);
    if (tokens < 4) {
      std::fputs("ERROR: the record of '", stdout);
      PrintToken(entry.name);
      std::printf("' in '%s' lacks IP ADDRESS, RPORT or WPORT\r\n", path);
      return false;
    }
    SetLinkDevice(entry.ipAddress, PortNumber(entry.rport), PortNumber(entry.wport));
    std::fputs(kSeparator, stdout);
    return true;
  }
  std::fclose(file);
  std::fputs("No such device name.\r\n", stdout);
  return false;
}

LineStatus ReadInputLine(std::FILE* input, LineBuffer& line, std::size_t* length) {
  constexpr std::size_t kRoom = sizeof(LineBuffer) - 1;
  std::size_t count = 0;
  bool overflow = false;
  bool hasNul = false;
  int c;
  while ((c = getc_unlocked(input)) != EOF && c != '\n') {
    if (c == '\0') hasNul = true;
    if (count < kRoom) {
      line[count++] = static_cast<char>(c);
    } else {
      overflow = true;
    }
  }
  if (c == EOF && count == 0 && !overflow) {
    line[0] = '\0';
    *length = 0;
    return LineStatus::kEnd;
  }
  // Only a carriage return right before the line feed is part of the line end.
  if (c == '\n' && !overflow && count > 0 && line[count - 1] == '\r') --count;
  line[count] = '\0';
  *length = count;
  if (overflow || count > kMaxLineLength) return LineStatus::kTooLong;
  if (hasNul) return LineStatus::kHasNul;
  return LineStatus::kLine;
}

bool SelectDevice(const char* path) {
  std::fputs("[ device selection ]\r\n\n", stdout);
  std::fputs("exit - Exits the application\r\n", stdout);
  std::fputs("list - Lists device names and their configuration\r\n", stdout);
  std::fputs("<DEVICE NAME> - selects that device and exits the select shell\r\n\n", stdout);
  LineBuffer line;
  std::size_t length = 0;
  while (PromptForLine("select > ", line, &length)) {
    std::string_view word(line, length);
    if (word == "exit") return false;
    if (word == "list") {
      ListDevices(path);
    } else if (ChooseDevice(path, word)) {
      return true;
    }
  }
  return false;
}

int RunConsole() {
  EscapeDeviceText = isatty(STDOUT_FILENO) == 1;
  LinkSettings.replyTimeoutMs = 4000;
  if (!SelectDevice(kDeviceListPath)) return 0;
  std::fputs("Ombrel UDP command console\r\n\n", stdout);
  std::fputs("[short command list]\r\n", stdout);
  std::fputs("exit - Exits the application\r\n", stdout);
  std::fputs("select - go back to device selection\r\n", stdout);
  std::fputs("RXR - Gets the software version number\r\n", stdout);
  std::fputs("SYR - Reboots the Ombrel\r\n\n", stdout);
  LineBuffer line;
  std::size_t length = 0;
  for (;;) {
    AnnounceLink();
    for (;;) {
      if (!PromptForLine("OMBL UDP Console > ", line, &length)) return 0;
      std::string_view word(line, length);
      if (word == "exit") return 0;
      if (word == "select") {
        std::fputs(kSeparator, stdout);
        if (!SelectDevice(kDeviceListPath)) return 0;
        break;
      }
      RunCommand(line, length);
    }
  }
}
