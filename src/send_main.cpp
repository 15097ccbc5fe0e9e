// ombrel-send: sends commands to one device or a fleet of them from a
// script, and prints each reply's payload on a line of its own.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "console.h"
#include "device_list.h"
#include "fleet_exchange.h"
#include "link_text.h"
#include "name_pattern.h"
#include "terminal.h"
#include "terminal_text.h"
#include "udp_channel.h"

namespace {

constexpr char kUsage[] =
    "usage: ombrel-send [OPTIONS] DEVICE [COMMAND...]\n"
    "Sends each COMMAND to each device that DEVICE names, all devices at once,\n"
    "and prints each reply's payload on a line of its own. DEVICE is a NAME in\n"
    "the device list or a shell pattern ('lab-*', '*'). Without COMMAND, the\n"
    "commands are read from standard input, one per line.\n"
    "\n"
    "  -f, --devlist FILE   the device list (default devlist.txt)\n"
    "  -t, --timeout MS     reply timeout per frame (default 4000)\n"
    "  -r, --retries N      resend a frame that got no reply up to N times (default 0)\n"
    "      --json           one JSON object per exchange instead of payload lines\n"
    "      --help           show this help\n"
    "      --version        show the version\n"
    "\n"
    "Exit status: 0 every exchange answered and checked; 1 some got no reply or\n"
    "could not be sent; 2 nothing was sent; 3 all answered, some failed a check.\n";

struct SendOptions {
  std::string devlist = "devlist.txt";
  FleetSettings fleet;
  bool json = false;
  std::string pattern;
  std::vector<std::string> commands;
  bool commandsFromInput = false;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "ombrel-send: %s\n", message.c_str());
  std::exit(2);
}

[[noreturn]] void UsageError(const std::string& message) {
  Fail(message + "\nTry 'ombrel-send --help'.");
}

int NumberArgument(const char* option, const char* value, long min, long max) {
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(value, &end, 10);
  if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || number < min ||
      number > max)
    UsageError(std::string(option) + ": '" + value + "' is not a number from " +
               std::to_string(min) + " to " + std::to_string(max));
  return static_cast<int>(number);
}

SendOptions ParseOptions(int argc, char** argv) {
  SendOptions options;
  enum { kJson = 1, kHelp, kVersion };
  static const option kOptions[] = {
      {"devlist", required_argument, nullptr, 'f'},
      {"timeout", required_argument, nullptr, 't'},
      {"retries", required_argument, nullptr, 'r'},
      {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int choice;
  // "+": options end at DEVICE, so that a command may begin with "-".
  while ((choice = getopt_long(argc, argv, "+:f:t:r:", kOptions, nullptr)) != -1) {
    switch (choice) {
      case 'f':
        options.devlist = optarg;
        break;
      case 't':
        options.fleet.timeoutMs = NumberArgument("--timeout", optarg, 1, 3600000);
        break;
      case 'r':
        options.fleet.retries = NumberArgument("--retries", optarg, 0, 100);
        break;
      case kJson:
        options.json = true;
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        std::exit(0);
      case kVersion:
        std::puts("ombrel-send " OMBREL_VERSION);
        std::exit(0);
      case ':':
        UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (optind >= argc) UsageError("no DEVICE given");
  options.pattern = argv[optind++];
  for (; optind < argc; ++optind) options.commands.emplace_back(argv[optind]);
  options.commandsFromInput = options.commands.empty();
  return options;
}

void CheckCommand(const std::string& command, std::size_t number) {
  std::string which = "command " + std::to_string(number);
  if (command.find('\0') != std::string::npos) Fail(which + " holds a NUL byte");
  if (command.size() > kMaxCommandLength)
    Fail(which + " is longer than " + std::to_string(kMaxCommandLength) + " characters");
}

// Commands from standard input, by the console's line rules: one a line,
// a carriage return before the line feed dropped.
void ReadCommands(SendOptions* options) {
  if (options->commandsFromInput) {
    LineBuffer line;
    std::size_t length = 0;
    LineStatus status;
    while ((status = ReadInputLine(stdin, line, &length)) != LineStatus::kEnd) {
      std::size_t number = options->commands.size() + 1;
      if (status == LineStatus::kTooLong)
        Fail("line " + std::to_string(number) + " of standard input is too long");
      options->commands.emplace_back(line, length);
    }
    if (std::ferror(stdin)) Fail(std::string("standard input: ") + std::strerror(errno));
  }
  for (std::size_t i = 0; i < options->commands.size(); ++i)
    CheckCommand(options->commands[i], i + 1);
}

// The devices whose NAME the pattern matches, the first record of each
// name only, in device-list order.
std::vector<FleetDevice> ChooseDevices(const SendOptions& options) {
  std::vector<DeviceEntry> entries;
  if (int error = ReadDeviceList(options.devlist.c_str(), &entries))
    Fail("cannot read '" + options.devlist + "': " + std::strerror(error));
  std::vector<FleetDevice> devices;
  std::set<std::string> seen;
  for (const DeviceEntry& entry : entries) {
    if (!seen.insert(entry.name).second) continue;
    // A NAME with pattern characters in it still names itself.
    if (entry.name != options.pattern && !NameMatches(options.pattern, entry.name)) continue;
    if (entry.wport.empty())
      Fail("the record of '" + VisibleText(entry.name) + "' in '" + options.devlist +
           "' lacks IP ADDRESS, RPORT or WPORT");
    devices.push_back(MakeFleetDevice(entry.name, entry.ipAddress, PortNumber(entry.rport),
                                      PortNumber(entry.wport)));
  }
  if (devices.empty())
    Fail("no device in '" + options.devlist + "' matches '" + VisibleText(options.pattern) + "'");
  // Replies are told apart by their source address alone.
  std::unordered_map<std::uint32_t, const FleetDevice*> byIp;
  for (const FleetDevice& device : devices) {
    if (!device.addressKnown) continue;
    auto [other, added] = byIp.emplace(device.ip, &device);
    if (!added)
      Fail("devices '" + VisibleText(other->second->name) + "' and '" + VisibleText(device.name) +
           "' are both at " + device.address + ": their replies could not be told apart");
  }
  return devices;
}

void OpenChannelsOrFail(const std::vector<FleetDevice>& devices) {
  int port = 0;
  int status = OpenFleetChannels(devices, &port);
  if (status < 0) Fail("cannot open port " + std::to_string(port) + ": " + UDPStatusText(status));
}

// Bytes as the characters of the same numbers, so that JSON carries every payload.
std::string CodePoints(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

struct Output {
  const SendOptions* options;
  const std::vector<FleetDevice>* devices;
  bool escapeOut;  // standard output is a terminal
  bool escapeErr;  // standard error is a terminal
  bool noReply = false;
  bool checkFailed = false;
};

std::string Shown(const std::string& bytes, bool escape) {
  return escape ? VisibleText(bytes) : bytes;
}

void PrintNotice(const Output& out, int device, const std::string& text) {
  std::string who = device < 0 ? "ombrel-send" : Shown((*out.devices)[device].name, out.escapeErr);
  std::fprintf(stderr, "%s: %s\n", who.c_str(), Shown(text, out.escapeErr).c_str());
}

void PrintJson(const FleetDevice& device, const std::string& command,
               const ExchangeOutcome& outcome) {
  nlohmann::ordered_json object;
  object["device"] = CodePoints(device.name);
  object["address"] = CodePoints(device.address);
  object["command"] = CodePoints(command);
  object["letter"] = std::string(1, outcome.letter);
  object["ok"] = outcome.answered;
  object["payload"] =
      outcome.answered ? nlohmann::ordered_json(CodePoints(outcome.payload)) : nullptr;
  object["letter_ok"] = outcome.answered ? nlohmann::ordered_json(outcome.letterOk) : nullptr;
  object["checksum_ok"] = outcome.answered ? nlohmann::ordered_json(outcome.checksumOk) : nullptr;
  object["elapsed_ms"] = outcome.elapsedMs;
  if (!outcome.answered) object["error"] = outcome.error;
  std::string line = object.dump(-1, ' ', true);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void PrintCommand(Output* out, std::size_t command, const std::vector<ExchangeOutcome>& outcomes) {
  const std::vector<FleetDevice>& devices = *out->devices;
  for (std::size_t d = 0; d < outcomes.size(); ++d) {
    const ExchangeOutcome& outcome = outcomes[d];
    if (!outcome.answered) out->noReply = true;
    if (outcome.answered && !(outcome.letterOk && outcome.checksumOk)) out->checkFailed = true;
    if (out->options->json) {
      PrintJson(devices[d], out->options->commands[command], outcome);
    } else if (outcome.answered) {
      std::string line = devices.size() > 1 ? Shown(devices[d].name, out->escapeOut) + "\t" : "";
      line += Shown(outcome.payload, out->escapeOut) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ombrel-send: standard output: %s\n", std::strerror(errno));
    std::exit(1);
  }
}

int ExitStatus(const Output& out) {
  if (out.noReply) return 1;
  return out.checkFailed ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  SendOptions options = ParseOptions(argc, argv);
  ReadCommands(&options);
  std::vector<FleetDevice> devices = ChooseDevices(options);
  OpenChannelsOrFail(devices);
  Output out{&options, &devices, IsTerminal(StdStream::kOutput), IsTerminal(StdStream::kError)};
  RunFleet(
      &devices, options.commands, options.fleet,
      [&out](int device, const std::string& text) { PrintNotice(out, device, text); },
      [&out](std::size_t command, const std::vector<ExchangeOutcome>& outcomes) {
        PrintCommand(&out, command, outcomes);
      });
  return ExitStatus(out);
}
