#include "console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device_link.h"
#include "device_list.h"
#include "target_devices.h"
#include "line_editor.h"
#include "link_text.h"
#include "terminal.h"
#include "terminal_text.h"
#include "udp_channel.h"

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

// Set when lines are read through the line editor at a terminal, which
// draws on standard output when that is the terminal, else beside it.
bool Editing = false;

// Commands sent in this run, for Tab at the command prompt.
std::vector<std::string> SentCommands;

// Name of the device now chosen, for the wait's status line.
std::string ChosenName;

// Since the device was chosen: a reply has come, or the firewall hint
// has been given. The hint goes once, and only before any reply.
bool AnsweredSinceChosen = false;
bool HintedSinceChosen = false;

// After a timeout at a device that has not answered since it was chosen,
// once, on standard error when that is a terminal: the port a firewall must
// let in. Standard output, which scripts read, is left as it is.
void HintAtTheFirewall() {
  if (AnsweredSinceChosen || HintedSinceChosen || InterruptRequested ||
      !IsTerminal(StdStream::kError))
    return;
  HintedSinceChosen = true;
  FlushOutput();
  std::fprintf(stderr,
               "hint: no reply yet; replies come to UDP port %d (WPORT), not to the port a frame "
               "left from, and a firewall may drop them: see FIREWALLS in ombrel-console(1), or "
               "docs/troubleshooting.md\n",
               LinkSettings.wport);
}

// Reads one line at the terminal through the editor, under the same
// limits as a piped line. The editor shows the prompt itself.
LineStatus ReadTerminalLine(EditorPrompt which, const char* prompt, LineBuffer& line,
                            std::size_t* length) {
  for (;;) {
    FlushOutput();
    std::string_view typed;
    switch (ReadEditedLine(which, prompt, &typed)) {
      case EditStatus::kCancelled:
        continue;
      case EditStatus::kEnd:
        line[0] = '\0';
        *length = 0;
        return LineStatus::kEnd;
      case EditStatus::kLine:
        break;
    }
    if (typed.size() > kMaxLineLength) return LineStatus::kTooLong;
    if (typed.find('\0') != std::string_view::npos) return LineStatus::kHasNul;
    std::memcpy(line, typed.data(), typed.size());
    line[typed.size()] = '\0';
    *length = typed.size();
    AddToHistory(which, typed);
    return LineStatus::kLine;
  }
}

// Prints `prompt` and reads the next line to act on; lines that cannot be
// used are reported and the prompt returns. Returns false at the end of
// input, after the line break that leaves the operator on a fresh line.
bool PromptForLine(EditorPrompt which, const char* prompt, LineBuffer& line, std::size_t* length) {
  for (;;) {
    LineStatus status;
    if (Editing) {
      status = ReadTerminalLine(which, prompt, line, length);
    } else {
      std::fputs(prompt, stdout);
      FlushOutput();
      status = ReadInputLine(stdin, line, length);
    }
    switch (status) {
      case LineStatus::kLine:
        return true;
      case LineStatus::kTooLong:
        std::printf("ERROR: input line longer than %zu characters, ignored\r\n", kMaxLineLength);
        break;
      case LineStatus::kHasNul:
        std::fputs("ERROR: input line holds a NUL byte, ignored\r\n", stdout);
        break;
      case LineStatus::kEnd:
        if (!Editing && std::ferror(stdin))
          std::fprintf(stderr, "ombrel-console: standard input: %s\n", std::strerror(errno));
        std::fputs("\r\n", stdout);
        FlushOutput();
        return false;
    }
  }
}

// Device-list tokens may come from a file the operator did not write.
void PrintToken(const std::string& token) { WriteDeviceText(stdout, token); }

// True when the device list at `path`, read with `fault` and `error`, can
// be used; else false, after the line that says why.
bool ListUsable(const char* path, DeviceListFault fault, const std::string& error) {
  switch (fault) {
    case DeviceListFault::kNone:
      return true;
    case DeviceListFault::kCannotOpen:
      std::printf("FAILED TO OPEN '%s'!\r\n", path);
      return false;
    case DeviceListFault::kUnreadable:
    case DeviceListFault::kBadEncoding:
      break;
  }
  std::fputs(("ERROR: " + error + "\r\n").c_str(), stdout);
  return false;
}

void AnnounceLink() {
  std::fputs("\r\n[ Sending to: ", stdout);
  PrintToken(LinkSettings.ipAddress);
  std::printf(":%i ]\t[ Listening to: %s:%i ]\r\n\n", LinkSettings.rport, "*", LinkSettings.wport);
}

void RunCommand(const char* command, std::size_t length) {
  if (length > kMaxCommandLength) {
    PrintConsoleLine(link_text::kCommandTooLong, kMaxCommandLength);
    return;
  }
  if (Editing) {
    SentCommands.emplace_back(command, length);
    InterruptRequested = 0;
  }
  int exchanged = ExchangeCommand(command);
  if (exchanged == kReplyPortHeld) {
    // Nothing went out: no reply was waited for, so no timeout is told.
    PrintConsoleLine(link_text::kReplyPortHeld, LinkSettings.wport);
    return;
  }
  if (exchanged < 0) {
    PrintConsoleLine("%s", link_text::kReplyTimeout);
    HintAtTheFirewall();
    return;
  }
  AnsweredSinceChosen = true;
  WriteDeviceText(stdout, ReplyBuffer);
  std::fputs("\r\n", stdout);
}

std::vector<std::string> CompletionWords(EditorPrompt prompt) {
  if (prompt == EditorPrompt::kSelect) {
    // Read afresh and silently: a Tab prints nothing of its own, and a
    // list that cannot be used completes the shell's own words alone.
    DeviceList list = ReadDeviceList(kDeviceListPath);
    std::vector<std::string> words = {"list", "exit"};
    for (const DeviceEntry& entry : list.entries) words.push_back(entry.name);
    return words;
  }
  std::vector<std::string> words = SentCommands;
  words.insert(words.end(), {"exit", "select", "RXR", "SYR"});
  return words;
}

// The transient line on standard error that shows a reply is awaited: the
// quarter second it was last drawn in, -1 while it is not shown.
long long WaitDrawnQuarter = -1;

// The status line for a wait of `waitedMs`, within one row of the terminal
// as wide as it is now: a line that wrapped could not be erased with a
// carriage return. The name gives way first, then the address, so that
// the time stays in sight.
std::string WaitText(long long waitedMs) {
  int columns = TerminalColumns(StdStream::kError);
  // The last column stays empty: some terminals wrap on writing into it.
  int room = (columns > 0 ? columns : 80) - 1;
  auto fits = [room](const std::string& text) { return FitToColumns(text, room) == text; };
  char time[32];
  std::snprintf(time, sizeof time, "... %.1f s", static_cast<double>(waitedMs) / 1000.0);
  std::string tail = " (" + VisibleText(LinkSettings.ipAddress) + ":" +
                     std::to_string(LinkSettings.rport) + ")" + time;
  std::string name = VisibleText(ChosenName);
  std::string whole = "waiting for " + name + tail;
  if (fits(whole)) return whole;
  constexpr char kHead[] = "waiting for ", kCut[] = "...";
  int nameRoom = room - static_cast<int>(sizeof kHead - 1 + sizeof kCut - 1 + tail.size());
  if (nameRoom >= 4) return kHead + FitToColumns(name, nameRoom) + kCut + tail;
  for (const std::string& form : {"waiting" + tail, "waiting" + std::string(time)})
    if (fits(form)) return form;
  return FitToColumns("waiting" + std::string(time), room);
}

void ShowWait(long long waitedMs) {
  bool shown = WaitDrawnQuarter >= 0;
  if (waitedMs < 0) {
    // A Ctrl-C echoed by the terminal goes with the status line.
    if (shown || InterruptRequested) EraseStatusLine(StdStream::kError);
    WaitDrawnQuarter = -1;
    return;
  }
  if (waitedMs <= 500 || waitedMs / 250 == WaitDrawnQuarter) return;
  if (!shown) FlushOutput();
  WaitDrawnQuarter = waitedMs / 250;
  DrawStatusLine(StdStream::kError, WaitText(waitedMs));
}

// A word of Tab's list: names may come from a device list the operator did not write.
std::string ShownWordText(std::string_view word) { return VisibleText(word); }

// At a terminal: the line editor, Ctrl-C that cancels instead of ending the
// program, and the wait shown on standard error when that is a terminal too.
void StartInteractive() {
  Editing = StartLineEditor(CompletionWords, ShownWordText);
  if (!Editing) return;
  UDPSetInterruptFlag(&InterruptRequested);
  if (IsTerminal(StdStream::kError)) ReplyWaitObserver = ShowWait;
}

}  // namespace

void ListDevices(const char* path) {
  std::fputs("[NAME]\t[IP ADDRESS]\t[RPORT]\t[WPORT]\r\n", stdout);
  // Read afresh for each listing.
  DeviceList list = ReadDeviceList(path);
  if (!ListUsable(path, list.fault, list.error)) return;
  // A list without records shows one empty row.
  if (list.entries.empty()) list.entries.emplace_back();
  for (const DeviceEntry& entry : list.entries) {
    // A bad record is named with its file and line in place of its row;
    // the rows of the others stand as they are.
    if (!entry.fault.empty()) {
      std::fputs(("ERROR: " + entry.fault + "\r\n").c_str(), stdout);
      continue;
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
}

bool ChooseDevice(const char* path, std::string_view name) {
  PickRules rules;
  // One device at a time: no other device's replies are awaited with its own.
  rules.refuseClash = false;
  rules.form = EscapeDeviceText ? TextForm::kVisible : TextForm::kAsWritten;
  // Read afresh for each lookup.
  TargetPick pick = PickListedTargets(path, std::string(name), rules);
  if (!ListUsable(path, pick.listFault, pick.error)) return false;
  if (pick.fault == PickFault::kNoDevice) {
    std::fputs("No such device name.\r\n", stdout);
    return false;
  }
  if (pick.fault != PickFault::kNone) {
    // Names may hold any byte but whitespace: written whole, NULs included.
    std::string line = "ERROR: " + pick.error + "\r\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return false;
  }
  const TargetDevice& device = pick.devices.front();
  ChosenName = device.name;
  AnsweredSinceChosen = HintedSinceChosen = false;
  SetLinkDevice(device.Address(), device.rport, device.wport);
  std::fputs(kSeparator, stdout);
  return true;
}

bool SelectDevice(const char* path) {
  std::fputs("[ device selection ]\r\n\n", stdout);
  std::fputs("exit - Exits the application\r\n", stdout);
  std::fputs("list - Lists device names and their configuration\r\n", stdout);
  std::fputs("<DEVICE NAME> - selects that device and exits the select shell\r\n\n", stdout);
  LineBuffer line;
  std::size_t length = 0;
  while (PromptForLine(EditorPrompt::kSelect, "select > ", line, &length)) {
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
  EscapeDeviceText = IsTerminal(StdStream::kOutput);
  StartInteractive();
  LinkSettings.replyTimeoutMs = kDefaultReplyTimeoutMs;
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
      if (!PromptForLine(EditorPrompt::kCommand, "OMBL UDP Console > ", line, &length)) return 0;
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
