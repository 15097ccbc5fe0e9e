// ombrel-sim: a simulated Ombrel device that answers command frames over
// UDP, with faults that can be switched on for testing.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame_protocol.h"
#include "simulated_device.h"

namespace {

constexpr char kUsage[] =
    "usage: ombrel-sim [options]\n"
    "Simulated Ombrel device: reads command frames on ADDRESS:RPORT and answers\n"
    "each to its sender's address on WPORT.\n"
    "\n"
    "  --address ADDR      address to listen on (default 127.0.0.1)\n"
    "  --rport PORT        port to read frames on (default 5000; 0: any free port)\n"
    "  --wport PORT        port to send replies to (default 5001; 0: a free port)\n"
    "  --delay MS          wait MS milliseconds before every reply\n"
    "  --drop-every N      ignore every Nth frame\n"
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
    "WPORT' on stdout. SIGINT or SIGTERM stop it.\n";

volatile sig_atomic_t StopSignal = 0;

void OnStopSignal(int signal) { StopSignal = signal; }

[[noreturn]] void UsageError(const char* option, const char* value, const char* expected) {
  std::fprintf(stderr, "ombrel-sim: %s: '%s' is not %s\n", option, value, expected);
  std::fprintf(stderr, "Try 'ombrel-sim --help'.\n");
  std::exit(2);
}

unsigned long NumberArgument(const char* option, const char* value, unsigned long max,
                             const char* expected) {
  char* end = nullptr;
  errno = 0;
  unsigned long number = std::strtoul(value, &end, 10);
  if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || number > max)
    UsageError(option, value, expected);
  return number;
}

// A free port on any address, for replies: found by binding port 0.
int FreeWritePort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t size = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    std::fprintf(stderr, "ombrel-sim: cannot find a free port: %s\n", std::strerror(errno));
    std::exit(1);
  }
  close(fd);
  return ntohs(local.sin_port);
}

void SleepMs(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // A stop signal cuts the delay short; any other interruption resumes it.
  while (nanosleep(&left, &left) != 0 && errno == EINTR && StopSignal == 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = "127.0.0.1";
  int rport = 5000;
  int wport = 5001;
  bool quiet = false;
  SimulatorOptions sim;

  enum { kAddress = 1, kRport, kWport, kDelay, kDropEvery, kPayloadSize };
  static const option kOptions[] = {
      {"address", required_argument, nullptr, kAddress},
      {"rport", required_argument, nullptr, kRport},
      {"wport", required_argument, nullptr, kWport},
      {"delay", required_argument, nullptr, kDelay},
      {"drop-every", required_argument, nullptr, kDropEvery},
      {"payload-size", required_argument, nullptr, kPayloadSize},
      {"wrong-letter", no_argument, nullptr, 'L'},
      {"bad-checksum", no_argument, nullptr, 'C'},
      {"lower-case", no_argument, nullptr, 'l'},
      {"no-nul", no_argument, nullptr, 'N'},
      {"twice", no_argument, nullptr, 'T'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int choice;
  while ((choice = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1) {
    switch (choice) {
      case kAddress:
        address = optarg;
        break;
      case kRport:
        rport = static_cast<int>(NumberArgument("--rport", optarg, 65535, "a port (0-65535)"));
        break;
      case kWport:
        wport = static_cast<int>(NumberArgument("--wport", optarg, 65535, "a port (0-65535)"));
        break;
      case kDelay:
        sim.delayMs = static_cast<unsigned>(
            NumberArgument("--delay", optarg, 3600000, "a delay in ms (0-3600000)"));
        break;
      case kDropEvery:
        sim.dropEvery =
            NumberArgument("--drop-every", optarg, 1000000000, "a count (1-1000000000)");
        if (sim.dropEvery == 0) UsageError("--drop-every", optarg, "a count (1-1000000000)");
        break;
      case kPayloadSize:
        sim.payloadSize = static_cast<long>(
            NumberArgument("--payload-size", optarg, kMaxSimulatedPayload, "a size (0-65501)"));
        break;
      case 'L':
        sim.faults.wrongLetter = true;
        break;
      case 'C':
        sim.faults.badChecksum = true;
        break;
      case 'l':
        sim.faults.lowerCaseDigits = true;
        break;
      case 'N':
        sim.faults.noNul = true;
        break;
      case 'T':
        sim.twice = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case 'V':
        std::puts("ombrel-sim 1.0.0");
        return 0;
      case ':':
        std::fprintf(stderr, "ombrel-sim: option '%s' needs a value\n", argv[optind - 1]);
        std::fprintf(stderr, "Try 'ombrel-sim --help'.\n");
        return 2;
      default:
        std::fprintf(stderr, "ombrel-sim: unknown option '%s'\n", argv[optind - 1]);
        std::fprintf(stderr, "Try 'ombrel-sim --help'.\n");
        return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "ombrel-sim: unexpected argument '%s'\nTry 'ombrel-sim --help'.\n",
                 argv[optind]);
    return 2;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &local.sin_addr) != 1)
    UsageError("--address", address, "a dotted-decimal IPv4 address");
  local.sin_port = htons(static_cast<uint16_t>(rport));

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "ombrel-sim: socket: %s\n", std::strerror(errno));
    return 1;
  }
  // Address reuse lets the console's sending channel share RPORT on any
  // address; this more specific binding still gets the frames.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    std::fprintf(stderr, "ombrel-sim: setsockopt SO_REUSEADDR: %s\n", std::strerror(errno));
    return 1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "ombrel-sim: bind %s:%d: %s\n", address, rport, std::strerror(errno));
    return 1;
  }
  socklen_t localSize = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize);
  rport = ntohs(local.sin_port);
  if (wport == 0) wport = FreeWritePort();

  // Stop signals are blocked except inside the wait, so none is missed
  // between checking the flag and starting to wait.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);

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
  std::printf("listening on %s:%d, replying to port %d\n", address, rport, wport);
  std::fflush(stdout);

  static char datagram[kMaxDatagramSize + 1];
  unsigned long frameNumber = 0;
  while (StopSignal == 0) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ppoll(&entry, 1, nullptr, &waiting);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "ombrel-sim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    sockaddr_in sender{};
    socklen_t senderSize = sizeof sender;
    ssize_t size = recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (size < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      std::fprintf(stderr, "ombrel-sim: recvfrom: %s\n", std::strerror(errno));
      return 1;
    }
    std::string_view received(datagram, static_cast<std::size_t>(size));
    std::vector<std::string> replies = SimulatorReplies(sim, received, ++frameNumber);
    char from[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sender.sin_addr, from, sizeof from);
    unsigned fromPort = ntohs(sender.sin_port);
    if (!replies.empty() && sim.delayMs) SleepMs(sim.delayMs);
    sender.sin_port = htons(static_cast<uint16_t>(wport));
    std::size_t sent = 0;
    for (const std::string& reply : replies) {
      if (sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                 sizeof sender) < 0) {
        std::fprintf(stderr, "ombrel-sim: sendto %s:%d: %s\n", from, wport, std::strerror(errno));
      } else {
        ++sent;
      }
    }
    // One line a frame: what came in, and what went back.
    if (!quiet) {
      std::string line = "ombrel-sim: " + std::string(from) + ":" + std::to_string(fromPort) +
                         " sent \"" + Printable(received) + "\"";
      if (replies.empty()) {
        line += ", not answered";
      } else if (sent > 0) {
        line += sent > 1 ? ", answered " + std::to_string(sent) + " times \"" : ", answered \"";
        line += Printable(replies.front()) + "\" to port " + std::to_string(wport);
      }
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  if (!quiet)
    std::fprintf(stderr, "ombrel-sim: stopped by signal %d\n", static_cast<int>(StopSignal));
  close(fd);
  return 0;
}
