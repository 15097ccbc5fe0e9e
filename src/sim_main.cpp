// ombrel-sim: simulated Ombrel devices that answer command frames over
// UDP, with faults that can be switched on for testing.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "command_line.h"
#include "device_list.h"
#include "frame_protocol.h"
#include "simulated_device.h"
#include "steady_clock.h"
#include "terminal.h"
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
    "  --delay MS          wait MS milliseconds before every reply\n"
    "  --drop-every N      ignore every Nth frame of each device\n"
    "  --wrong-letter      answer with the next sequence letter\n"
    "  --bad-checksum      answer with a wrong checksum\n"
    "  --lower-case        answer with lower-case checksum digits\n"
    "  --no-nul            answer without the final NUL byte\n"
    "  --payload-size N    answer every frame with an N-byte payload (0-65501)\n"
    "  --twice             send every reply twice\n"
    "  --quiet             do not log frames on stderr\n"
    "  --help              show this help\n"
    "  --version           show the version\n"
    "\n"
    "Commands: RXR answers the version, SYR answers REBOOTING, anything else\n"
    "an error. Once bound it prints 'listening on ADDR:RPORT, replying to port\n"
    "WPORT' on stdout. SIGINT or SIGTERM stop it at once, delayed replies unsent.\n";

// Most devices one run serves: one socket each.
constexpr unsigned long kMaxDevices = 65536;

// Files a run keeps open besides the devices' sockets: the standard
// streams, the wait set, the reply table and device list while read.
constexpr unsigned long kOtherFiles = 64;

// Devices whose frames one wake takes in; the others' wait for the next.
constexpr std::size_t kReadyPerWake = 256;

struct SimConfig {
  std::string address = "127.0.0.1";
  int rport = 5000;
  int wport = 5001;
  unsigned long devices = 1;
  unsigned long silentEvery = 0;
  std::string devlistPath;
  bool force = false;
  std::string repliesPath;
  bool quiet = false;
  SimulatorOptions sim;
  ReplyTable replies;
};

// One simulated device: its socket and the frames it has had.
struct SimDevice {
  unsigned channel = 0;
  std::string address;
  bool silent = false;
  unsigned long frames = 0;
};

// A reply held back by --delay.
struct PendingReply {
  long long dueMs;
  std::size_t device;
  std::uint32_t to;  // the sender's address; the reply goes to its port WPORT
  std::vector<std::string> replies;
  std::string log;
};

volatile std::sig_atomic_t StopSignal = 0;

[[noreturn]] void Die(const std::string& what, const char* reason) {
  std::fprintf(stderr, "ombrel-sim: %s: %s\n", what.c_str(), reason);
  std::exit(1);
}

// The addresses as numbers, in which consecutive devices are consecutive.
std::uint32_t AddressNumber(std::uint32_t networkOrder) {
  unsigned char bytes[4];
  std::memcpy(bytes, &networkOrder, sizeof bytes);
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::uint32_t NetworkOrder(std::uint32_t number) {
  unsigned char bytes[4] = {
      static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
      static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

[[noreturn]] void UsageError(const char* option, const char* value, const char* expected) {
  std::fprintf(stderr, "ombrel-sim: %s: '%s' is not %s\n", option, value, expected);
  std::fprintf(stderr, "Try 'ombrel-sim --help'.\n");
  std::exit(2);
}

unsigned long NumberArgument(const char* option, const char* value, unsigned long min,
                             unsigned long max, const char* expected) {
  long long number = 0;
  if (!ParseNumberOption(value, static_cast<long long>(min), static_cast<long long>(max), &number))
    UsageError(option, value, expected);
  return static_cast<unsigned long>(number);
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
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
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
          NumberArgument("--delay", value, 0, 3600000, "a delay in ms (0-3600000)"));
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
    case 'h':
      std::fputs(kUsage, stdout);
      std::exit(0);
    case 'V':
      std::puts("ombrel-sim " OMBREL_VERSION);
      std::exit(0);
    default:
      return false;
  }
}

[[noreturn]] void OptionError(const char* format, const std::string& argument) {
  std::fprintf(stderr, format, argument.c_str());
  std::fprintf(stderr, "\nTry 'ombrel-sim --help'.\n");
  std::exit(2);
}

SimConfig ParseOptions(int argc, char** argv) {
  SimConfig config;
  opterr = 0;
  for (;;) {
    int before = optind;
    int choice = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (choice == -1) break;
    if (ApplyValueOption(choice, optarg, &config) || ApplySwitch(choice, &config)) continue;
    std::string rejected = RejectedOption(optopt, optind > before ? argv[optind - 1] : nullptr);
    if (choice == ':') OptionError("ombrel-sim: option '%s' needs a value", rejected);
    OptionError("ombrel-sim: unknown option '%s'", rejected);
  }
  if (optind < argc) OptionError("ombrel-sim: unexpected argument '%s'", argv[optind]);
  std::uint32_t first = 0;
  if (!UDPParseAddress(config.address, &first))
    UsageError("--address", config.address.c_str(), "a dotted-decimal IPv4 address");
  if (AddressNumber(first) > UINT32_MAX - (config.devices - 1))
    UsageError("--devices", std::to_string(config.devices).c_str(),
               "a count that fits after --address");
  return config;
}

// --replies: the table, or a report of its first bad line and exit 2.
void LoadReplies(SimConfig* config) {
  if (config->repliesPath.empty()) return;
  std::FILE* file = std::fopen(config->repliesPath.c_str(), "rb");
  std::string text;
  char chunk[65536];
  std::size_t got = 0;
  while (file != nullptr && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    text.append(chunk, got);
  if (file == nullptr || std::ferror(file)) {
    std::fprintf(stderr, "ombrel-sim: --replies: cannot read '%s': %s\n",
                 config->repliesPath.c_str(), std::strerror(errno));
    std::exit(2);
  }
  std::fclose(file);
  std::string error;
  std::size_t line = ParseReplyTable(text, &config->replies, &error);
  if (line != 0) {
    std::fprintf(stderr, "ombrel-sim: %s:%zu: %s\n", config->repliesPath.c_str(), line,
                 error.c_str());
    std::exit(2);
  }
  config->sim.replies = &config->replies;
}

// A free port on any address, for replies: found by binding port 0.
int FreeWritePort() {
  unsigned channel = 0;
  int port = 0;
  int status = CreateUDPChannelBound(nullptr, 0, 0, &channel, &port);
  if (status < 0) Die("bind a free port", UDPStatusText(status));
  DisposeUDPChannel(channel);
  return port;
}

// Binds a device's channel at its address and `port` (0: any free port);
// returns the port it got. Address reuse lets a console's sending channel
// share RPORT on any address; this more specific binding still gets the
// frames. A binding that allows no sharing goes first, and is given back at
// once: it succeeds only where no other socket holds the port on this
// address or on any address, so a free port asked for is one nobody holds
// (a reusing binding of port 0 may be handed one that another reusing
// socket holds), and `overlapped` tells when the port is held already.
int BindDevice(SimDevice* device, int port, bool* overlapped) {
  unsigned probe = 0;
  int bound = 0;
  int status = CreateUDPChannelBound(device->address.c_str(), port, 1, &probe, &bound);
  if (status == 0) {
    DisposeUDPChannel(probe);
    port = bound;
  } else if (port == 0) {
    Die("bind " + device->address + ":0", UDPStatusText(status));
  } else {
    *overlapped = true;
  }
  status = CreateUDPChannelBound(device->address.c_str(), port, 0, &device->channel, &bound);
  if (status < 0)
    Die("bind " + device->address + ":" + std::to_string(port), UDPStatusText(status));
  return bound;
}

// One socket a device, a file each: the limit is raised as far as it goes.
void RaiseFileLimit(unsigned long devices) {
  int limit = UDPRaiseChannelLimit();
  if (limit < 0) Die("file limit", UDPStatusText(limit));
  unsigned long needed = devices + kOtherFiles;
  if (static_cast<unsigned long>(limit) >= needed) return;
  std::fprintf(stderr, "ombrel-sim: --devices %lu needs %lu open files; the limit is %d\n", devices,
               needed, limit);
  std::exit(1);
}

// Address reuse, which lets a console's channel on any address share RPORT,
// lets two simulators share an address and port too, the later one taking
// the frames: a second socket on an address of ours means another program
// serves it, and the simulator does not start. Looked for only when a
// binding found the port held: the system's table of sockets is slow to
// read when it is long.
void RefuseServedAddresses(const SimConfig& config, const std::vector<SimDevice>& devices) {
  std::vector<std::uint32_t> addresses(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i)
    UDPParseAddress(devices[i].address, &addresses[i]);
  std::size_t shared = 0;
  if (UDPFindSharedAddress(addresses.data(), addresses.size(), config.rport, &shared) == 0) return;
  std::fprintf(stderr,
               "ombrel-sim: %s:%d is served already, by another simulator or program; "
               "choose another --address or --rport\n",
               devices[shared].address.c_str(), config.rport);
  std::exit(1);
}

// Binds one channel a device, from config->address on, all on one port.
std::vector<SimDevice> OpenDevices(SimConfig* config) {
  RaiseFileLimit(config->devices);
  std::uint32_t first = 0;
  UDPParseAddress(config->address, &first);
  std::vector<SimDevice> devices(config->devices);
  bool overlapped = false;
  for (unsigned long i = 0; i < config->devices; ++i) {
    UDPAddressBuffer text;
    UDPAddressText(NetworkOrder(AddressNumber(first) + static_cast<std::uint32_t>(i)), text);
    devices[i].address = text;
    devices[i].silent = config->silentEvery != 0 && (i + 1) % config->silentEvery == 0;
    // The first binding picks a free port if asked; the others take the same.
    config->rport = BindDevice(&devices[i], config->rport, &overlapped);
  }
  if (overlapped) RefuseServedAddresses(*config, devices);
  if (config->wport == 0) config->wport = FreeWritePort();
  return devices;
}

// --devlist refuses, unless --force, to write over a file that holds
// anything but a device list it wrote: a list kept by hand is not lost to
// a simulator started with the wrong name.
void CheckDeviceListTarget(const SimConfig& config) {
  if (config.devlistPath.empty() || config.force) return;
  std::vector<DeviceEntry> entries;
  int error = ReadDeviceList(config.devlistPath.c_str(), &entries);
  if (error == ENOENT) return;
  if (error != 0) Die("--devlist " + config.devlistPath, std::strerror(error));
  if (IsSimulatorDeviceList(entries)) return;
  std::fprintf(stderr,
               "ombrel-sim: --devlist %s: the file is not a device list this simulator wrote; "
               "give --force to overwrite it\n",
               config.devlistPath.c_str());
  std::exit(1);
}

// --devlist: the device list that names the devices, for the console and ombrel-send.
void WriteSimulatorList(const SimConfig& config, const std::vector<SimDevice>& devices) {
  if (config.devlistPath.empty()) return;
  std::vector<std::string> addresses;
  for (const SimDevice& device : devices) addresses.push_back(device.address);
  int error = WriteDeviceList(config.devlistPath.c_str(),
                              SimulatorDeviceList(addresses, config.rport, config.wport));
  if (error != 0) Die("--devlist " + config.devlistPath, std::strerror(error));
}

void Announce(const SimConfig& config, const std::vector<SimDevice>& devices) {
  const SimulatorOptions& sim = config.sim;
  if (devices.size() > 1)
    std::fprintf(stderr, "ombrel-sim: %zu devices, %s to %s\n", devices.size(),
                 devices.front().address.c_str(), devices.back().address.c_str());
  if (config.silentEvery)
    std::fprintf(stderr, "ombrel-sim: fault on: one device in every %lu never answers\n",
                 config.silentEvery);
  if (sim.replies)
    std::fprintf(stderr, "ombrel-sim: answering from %s (%zu commands)\n",
                 config.repliesPath.c_str(), sim.replies->size());
  if (sim.delayMs)
    std::fprintf(stderr, "ombrel-sim: fault on: every reply delayed by %u ms\n", sim.delayMs);
  if (sim.dropEvery)
    std::fprintf(stderr, "ombrel-sim: fault on: one frame in every %lu dropped\n", sim.dropEvery);
  if (sim.faults.wrongLetter) std::fputs("ombrel-sim: fault on: wrong sequence letter\n", stderr);
  if (sim.faults.badChecksum) std::fputs("ombrel-sim: fault on: bad checksum\n", stderr);
  if (sim.faults.lowerCaseDigits)
    std::fputs("ombrel-sim: fault on: lower-case checksum digits\n", stderr);
  if (sim.faults.noNul) std::fputs("ombrel-sim: fault on: no NUL at the end of replies\n", stderr);
  if (sim.payloadSize >= 0)
    std::fprintf(stderr, "ombrel-sim: fault on: %ld-byte payloads\n", sim.payloadSize);
  if (sim.twice) std::fputs("ombrel-sim: fault on: every reply sent twice\n", stderr);
  std::printf("listening on %s:%d, replying to port %d\n", config.address.c_str(), config.rport,
              config.wport);
  if (std::fflush(stdout) != 0) Die("standard output", std::strerror(errno));
}

// One line a frame: what came in, and what went back.
std::string LogLine(const SimDevice& device, bool several, std::uint32_t from, unsigned fromPort,
                    std::string_view received) {
  UDPAddressBuffer text;
  UDPAddressText(from, text);
  std::string line = "ombrel-sim: ";
  if (several) line += "[" + device.address + "] ";
  return line + text + ":" + std::to_string(fromPort) + " sent \"" + Printable(received) + "\"";
}

void SendReplies(const SimConfig& config, const SimDevice& device, PendingReply* pending) {
  std::size_t sent = 0;
  for (const std::string& reply : pending->replies) {
    int status = UDPWriteTo(device.channel, config.wport, pending->to, reply.data(), reply.size());
    if (status < 0) {
      std::fprintf(stderr, "ombrel-sim: cannot send to port %d: %s\n", config.wport,
                   UDPStatusText(status));
    } else {
      ++sent;
    }
  }
  if (config.quiet) return;
  std::string& line = pending->log;
  if (pending->replies.empty()) {
    line += ", not answered";
  } else if (sent > 0) {
    line += sent > 1 ? ", answered " + std::to_string(sent) + " times \"" : ", answered \"";
    line += Printable(pending->replies.front()) + "\" to port " + std::to_string(config.wport);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Takes the frames queued at one device and answers them, now or after the delay.
void ServeDevice(const SimConfig& config, std::vector<SimDevice>& devices, std::size_t index,
                 std::deque<PendingReply>* pending) {
  static char datagram[kMaxDatagramSize + 1];
  SimDevice& device = devices[index];
  for (;;) {
    std::uint32_t sender = 0;
    unsigned senderPort = 0;
    int size = UDPRead(device.channel, datagram, sizeof datagram, 0, &senderPort, &sender);
    if (size == kUDPTimeout) return;
    if (size < 0) Die("read frames at " + device.address, UDPStatusText(size));
    // A datagram longer than any frame is taken as far as it fits.
    std::size_t length = static_cast<std::size_t>(size) < sizeof datagram
                             ? static_cast<std::size_t>(size)
                             : sizeof datagram;
    std::string_view received(datagram, length);
    PendingReply reply{
        NowMs() + config.sim.delayMs,
        index,
        sender,
        {},
        config.quiet ? "" : LogLine(device, devices.size() > 1, sender, senderPort, received)};
    if (!device.silent) reply.replies = SimulatorReplies(config.sim, received, ++device.frames);
    if (reply.replies.empty() || config.sim.delayMs == 0) {
      SendReplies(config, device, &reply);
    } else {
      pending->push_back(std::move(reply));
    }
  }
}

// One wait set holds every device's channel, so a wake costs what is ready.
unsigned WaitOnDevices(const std::vector<SimDevice>& devices) {
  unsigned waitSet = 0;
  int status = CreateUDPWaitSet(&waitSet);
  if (status < 0) Die("wait set", UDPStatusText(status));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    status = UDPWaitSetAdd(waitSet, devices[i].channel, i);
    if (status < 0) Die("wait on " + devices[i].address, UDPStatusText(status));
  }
  return waitSet;
}

// Serves until a stop request; delayed replies still pending then are dropped.
void Serve(const SimConfig& config, std::vector<SimDevice>& devices, unsigned waitSet) {
  // The delay is the same for every reply, so they fall due in arrival order.
  std::deque<PendingReply> pending;
  std::size_t ready[kReadyPerWake];
  for (;;) {
    int timeoutMs = -1;
    if (!pending.empty()) {
      long long left = pending.front().dueMs - NowMs();
      timeoutMs = left > 0 ? static_cast<int>(left) : 0;
    }
    int got = UDPWaitSetWait(waitSet, ready, kReadyPerWake, timeoutMs);
    if (got == kUDPInterrupted) return;
    if (got < 0) Die("wait for frames", UDPStatusText(got));
    for (int i = 0; i < got; ++i) ServeDevice(config, devices, ready[i], &pending);
    while (!pending.empty() && pending.front().dueMs <= NowMs()) {
      SendReplies(config, devices[pending.front().device], &pending.front());
      pending.pop_front();
    }
  }
}

void CloseDevices(const std::vector<SimDevice>& devices, unsigned waitSet) {
  DisposeUDPWaitSet(waitSet);
  for (const SimDevice& device : devices) DisposeUDPChannel(device.channel);
}

}  // namespace

int main(int argc, char** argv) {
  SetBinaryStdio();
  SimConfig config = ParseOptions(argc, argv);
  LoadReplies(&config);
  CheckDeviceListTarget(config);
  std::vector<SimDevice> devices = OpenDevices(&config);
  WriteSimulatorList(config, devices);
  unsigned waitSet = WaitOnDevices(devices);
  CatchStopRequests(&StopSignal);
  Announce(config, devices);
  Serve(config, devices, waitSet);
  if (!config.quiet)
    std::fprintf(stderr, "ombrel-sim: stopped by signal %d\n", static_cast<int>(StopSignal));
  CloseDevices(devices, waitSet);
  return 0;
}
