#include "sim_options.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "device_list.h"
#include "duration_text.h"
#include "reply_judge.h"
#include "sim_report.h"
#include "udp_channel.h"

namespace {

constexpr char kUsage[] =
    "usage: ombrel-sim [options]\n"
    "Simulated Ombrel devices: each reads command frames on its ADDRESS:RPORT and\n"
    "answers each to its sender's address on WPORT.\n"
    "\n"
    "  --address ADDR      address to listen on (default 127.0.0.1)\n"
    "  --rport PORT        port to read frames on (default 5000; 0: any free port)\n"
    "  --wport PORT        port to send replies to (default 5001; 0: a free port)\n"
    "  --devices N         answer as N devices on N consecutive addresses from ADDR\n"
    "  --devlist FILE      write the device list of the devices to FILE\n"
    "  --force             let --devlist overwrite a file that is not one it wrote\n"
    "  --silent-every N    every Nth device never answers, as if switched off\n"
    "  --replies FILE      answer from a table of COMMAND<TAB>PAYLOAD lines\n"
    "  --delay MS          wait MS milliseconds (or 1.5s, 250ms) before every reply\n"
    "  --drop-every N      ignore every Nth frame of each device\n"
    "  --wrong-letter      answer with the next sequence letter\n"
    "  --bad-checksum      answer with a wrong checksum\n"
    "  --lower-case        answer with lower-case checksum digits\n"
    "  --no-nul            answer without the final NUL byte\n"
    "  --payload-size N    answer every frame with an N-byte payload (0-65501)\n"
    "  --twice             send every reply twice\n"
    "  --quiet             do not log frames on stderr\n"
    "  --background        once listening and the list written, serve in the\n"
    "                      background and print its process id\n"
    "  --help              show this help\n"
    "  --version           show the version\n"
    "\n"
    "Commands: RXR answers the version, SYR answers REBOOTING, anything else\n"
    "an error. Once bound it prints 'listening on ADDR:RPORT, replying to port\n"
    "WPORT' on stdout. SIGINT or SIGTERM stop it at once, delayed replies unsent.\n";

// Most devices one run serves: one socket each.
constexpr unsigned long kMaxDevices = 65536;

unsigned long NumberArgument(const char* option, const char* value, unsigned long min,
                             unsigned long max, const char* expected) {
  return static_cast<unsigned long>(NumberOption(kSimulator, option, value,
                                                 static_cast<long long>(min),
                                                 static_cast<long long>(max), expected));
}

enum {
  kAddress = 1,
  kRport,
  kWport,
  kDelay,
  kDropEvery,
  kPayloadSize,
  kDevices,
  kDevlist,
  kSilentEvery,
  kReplies
};

const option kOptions[] = {
    {"address", required_argument, nullptr, kAddress},
    {"rport", required_argument, nullptr, kRport},
    {"wport", required_argument, nullptr, kWport},
    {"devices", required_argument, nullptr, kDevices},
    {"devlist", required_argument, nullptr, kDevlist},
    {"silent-every", required_argument, nullptr, kSilentEvery},
    {"replies", required_argument, nullptr, kReplies},
    {"delay", required_argument, nullptr, kDelay},
    {"drop-every", required_argument, nullptr, kDropEvery},
    {"payload-size", required_argument, nullptr, kPayloadSize},
    {"wrong-letter", no_argument, nullptr, 'L'},
    {"bad-checksum", no_argument, nullptr, 'C'},
    {"lower-case", no_argument, nullptr, 'l'},
    {"no-nul", no_argument, nullptr, 'N'},
    {"twice", no_argument, nullptr, 'T'},
    {"quiet", no_argument, nullptr, 'q'},
    {"force", no_argument, nullptr, 'F'},
    {"background", no_argument, nullptr, 'B'},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Applies one option with a value; false when `choice` is not one of them.
bool ApplyValueOption(int choice, const char* value, SimConfig* config) {
  SimulatorOptions& sim = config->sim;
  switch (choice) {
    case kAddress:
      config->address = value;
      return true;
    case kRport:
      config->rport =
          static_cast<int>(NumberArgument("--rport", value, 0, 65535, "a port (0-65535)"));
      return true;
    case kWport:
      config->wport =
          static_cast<int>(NumberArgument("--wport", value, 0, 65535, "a port (0-65535)"));
      return true;
    case kDevices:
      config->devices = NumberArgument("--devices", value, 1, kMaxDevices, "a count (1-65536)");
      return true;
    case kDevlist:
      config->devlistPath = value;
      return true;
    case kSilentEvery:
      config->silentEvery =
          NumberArgument("--silent-every", value, 1, kMaxDevices, "a count (1-65536)");
      return true;
    case kReplies:
      config->repliesPath = value;
      return true;
    case kDelay:
      sim.delayMs = static_cast<unsigned>(
          DurationOption(kSimulator, "--delay", value, MillisecondRules(0, kLongestWaitMs)) / 1000);
      return true;
    case kDropEvery:
      sim.dropEvery =
          NumberArgument("--drop-every", value, 1, 1000000000, "a count (1-1000000000)");
      return true;
    case kPayloadSize:
      sim.payloadSize = static_cast<long>(
          NumberArgument("--payload-size", value, 0, kMaxSimulatedPayload, "a size (0-65501)"));
      return true;
    default:
      return false;
  }
}

// Applies one switch; false when `choice` is not one of them.
bool ApplySwitch(int choice, SimConfig* config) {
  ReplyFaults& faults = config->sim.faults;
  switch (choice) {
    case 'L':
      faults.wrongLetter = true;
      return true;
    case 'C':
      faults.badChecksum = true;
      return true;
    case 'l':
      faults.lowerCaseDigits = true;
      return true;
    case 'N':
      faults.noNul = true;
      return true;
    case 'T':
      config->sim.twice = true;
      return true;
    case 'q':
      config->quiet = true;
      return true;
    case 'F':
      config->force = true;
      return true;
    case 'B':
      config->background = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

const Program kSimulator{"ombrel-sim", kUsage};

SimConfig ParseOptions(int argc, char** argv) {
  SimConfig config;
  optind = RunOptions(kSimulator, argc, argv, "", kOptions,
                      [&config](int choice, const char* value) {
                        return ApplyValueOption(choice, value, &config) ||
                               ApplySwitch(choice, &config);
                      });
  if (optind < argc) SimUsageFail("unexpected argument '%s'", argv[optind]);
  if (!UDPParseAddress(config.address, &config.firstAddress))
    SimUsageFail("--address: '%s' is not a dotted-decimal IPv4 address", config.address.c_str());
  std::uint32_t last = 0;
  if (!UDPAddressAfter(config.firstAddress, static_cast<std::uint32_t>(config.devices - 1), &last))
    SimUsageFail("--devices: '%lu' is not a count that fits after --address", config.devices);
  return config;
}

void LoadReplies(SimConfig* config) {
  if (config->repliesPath.empty()) return;
  std::FILE* file = std::fopen(config->repliesPath.c_str(), "rb");
  std::string text;
  char chunk[65536];
  std::size_t got = 0;
  while (file != nullptr && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    text.append(chunk, got);
  if (file == nullptr || std::ferror(file)) {
    SimFail(2, "--replies: cannot read '%s': %s", config->repliesPath.c_str(),
            std::strerror(errno));
  }
  std::fclose(file);
  std::string error;
  std::size_t line = ParseReplyTable(text, &config->replies, &error);
  if (line != 0) SimFail(2, "%s:%zu: %s", config->repliesPath.c_str(), line, error.c_str());
  config->sim.replies = &config->replies;
}

void CheckDeviceListTarget(const SimConfig& config) {
  if (config.devlistPath.empty()) return;
  // A link is refused whatever it points to: written through, it would
  // overwrite a file elsewhere, one the link's maker chose.
  bool isLink = false;
  int linkError = LinkAtPath(config.devlistPath, &isLink);
  if (linkError != 0 && linkError != ENOENT)
    SimFail(2, "--devlist %s: %s", config.devlistPath.c_str(), std::strerror(linkError));
  if (isLink)
    SimFail(2, "--devlist %s: is a symbolic link, which is never written through; give the file itself",
            config.devlistPath.c_str());
  FileStamp stamp;
  int error = StampOfFile(config.devlistPath, &stamp);
  if (error == ENOENT) return;  // written afresh
  // Even --force writes over a regular file alone: opening a FIFO to write
  // waits for a reader, and a device or a directory is no list.
  if (error == 0 && stamp.kind == FileKind::kRegular && config.force) return;
  DeviceList list = ReadDeviceList(config.devlistPath);
  if (list.fault == DeviceListFault::kCannotOpen || list.fault == DeviceListFault::kUnreadable)
    SimFail(2, "--devlist: %s", list.error.c_str());
  if (config.force || (list.fault == DeviceListFault::kNone && IsSimulatorDeviceList(list.entries)))
    return;
  SimFail(1,
          "--devlist %s: the file is not a device list this simulator wrote; "
          "give --force to overwrite it",
          config.devlistPath.c_str());
}
