#include "fleet_bench.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "frame_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Devices one simulator serves at most: each is a socket, and one process
// scanning fewer sockets per wake keeps up better.
constexpr int kDevicesPerSimulator = 15000;
// Files a simulator needs beside its devices' sockets.
constexpr int kSimulatorSpareFiles = 64;

// The fleet's simulators and what a client needs to reach every device.
struct FleetLayout {
  std::vector<Simulator> simulators;
  std::vector<sockaddr_in> devices;  // address and RPORT of each
  std::vector<int> wports;           // one a simulator
  std::size_t live = 0;              // devices that answer
};

// How many devices one simulator may serve under this system's file limit.
int DevicesPerSimulator() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Die("getrlimit");
  if (limit.rlim_max == RLIM_INFINITY) return kDevicesPerSimulator;
  long room = static_cast<long>(limit.rlim_max) - kSimulatorSpareFiles;
  if (room < 1) Die("the file limit leaves no room for a simulated device");
  return static_cast<int>(std::min<long>(room, kDevicesPerSimulator));
}

// Adds simulator `index`'s device list to the fleet's, each name made its own.
void AddDeviceList(const std::string& path, int index, int rport, std::ofstream* list,
                   FleetLayout* fleet) {
  std::ifstream part(path);
  std::string name, address, rest;
  while (part >> name >> address && std::getline(part, rest)) {
    *list << "s" << index << "-" << name << " " << address << rest << "\n";
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(static_cast<uint16_t>(rport));
    if (inet_pton(AF_INET, address.c_str(), &device.sin_addr) != 1) Die("simulator device list");
    fleet->devices.push_back(device);
  }
}

// Simulators on disjoint address ranges, 127.(1+k).0.1 onward, their device
// lists joined into devlist.txt in `dir`.
FleetLayout StartFleet(const FleetPlan& plan, const std::string& dir) {
  FleetLayout fleet;
  int per = DevicesPerSimulator();
  int count = (plan.devices + per - 1) / per;
  std::ofstream list(dir + "/devlist.txt");
  for (int k = 0; k < count; ++k) {
    int devices = plan.devices / count + (k < plan.devices % count ? 1 : 0);
    std::string part = dir + "/fleet-" + std::to_string(k) + ".txt";
    std::vector<std::string> args{"--devices", std::to_string(devices), "--devlist", part};
    if (plan.silentEvery > 0) args.insert(args.end(), {"--silent-every", std::to_string(plan.silentEvery)});
    std::string address = "127." + std::to_string(1 + k) + ".0.1";
    Simulator sim = StartSimulator(args, address.c_str());
    fleet.simulators.push_back(sim);
    fleet.wports.push_back(sim.wport);
    AddDeviceList(part, k, sim.rport, &list, &fleet);
    int silent = plan.silentEvery > 0 ? devices / plan.silentEvery : 0;
    fleet.live += static_cast<std::size_t>(devices - silent);
  }
  if (fleet.devices.size() != static_cast<std::size_t>(plan.devices)) Die("fleet device lists");
  return fleet;
}

// The system's count of UDP datagrams dropped for a full receive queue, or
// -1 when it cannot be read.
long ReceiveBufferErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header)) {
    if (header.rfind("Udp:", 0) != 0 || !std::getline(snmp, values)) continue;
    std::istringstream names(header), counts(values);
    std::string name, count;
    while (names >> name && counts >> count)
      if (name == "RcvbufErrors") return std::stol(count);
  }
  return -1;
}

struct MinimalRun {
  double seconds = 0;
  std::size_t replies = 0;
  std::size_t unsent = 0;
};

int BoundSocket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    Die("minimal client bind");
  return fd;
}

// Reads what the sockets hold until the deadline, or until every device
// that can answer has.
std::size_t ReadUntil(std::vector<pollfd>& entries, Clock::time_point deadline, std::size_t live) {
  static char reply[kMaxDatagramSize];
  std::size_t replies = 0;
  while (replies < live) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int ready = poll(entries.data(), entries.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) Die("minimal client poll");
    for (pollfd& entry : entries)
      if (entry.revents & POLLIN)
        while (recv(entry.fd, reply, sizeof reply, MSG_DONTWAIT) >= 0) ++replies;
  }
  return replies;
}

// The client a newcomer writes first: one socket on each WPORT with the
// system's default receive queue, every frame sent at once, then replies
// read until one timeout after the last frame.
MinimalRun RunMinimal(const FleetLayout& fleet, int timeoutMs) {
  std::vector<pollfd> entries;
  for (int port : fleet.wports) entries.push_back({BoundSocket(port), POLLIN, 0});
  int sender = BoundSocket(0);
  char frame[kFrameBufferSize];
  int size = BuildFrame('a', "RXR", frame);
  MinimalRun run;
  Clock::time_point start = Clock::now();
  for (const sockaddr_in& device : fleet.devices)
    if (sendto(sender, frame, static_cast<std::size_t>(size), 0,
               reinterpret_cast<const sockaddr*>(&device), sizeof device) != size)
      ++run.unsent;
  run.replies = ReadUntil(entries, Clock::now() + std::chrono::milliseconds(timeoutMs), fleet.live);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(sender);
  for (const pollfd& entry : entries) close(entry.fd);
  return run;
}

// The console over the first `sample` devices, one after another.
ConsoleRun RunConsoleSample(int sample, const std::string& dir) {
  std::ifstream names(dir + "/devlist.txt");
  std::ofstream input(dir + "/input.txt");
  std::string name, rest;
  for (int i = 0; i < sample && names >> name && std::getline(names, rest); ++i)
    input << name << "\nRXR\nselect\n";
  input.close();
  return RunMeasured(OMBREL_CONSOLE_PATH, {}, dir);
}

std::string Counted(long before, long after) {
  if (before < 0 || after < 0) return "unreadable";
  return "+" + std::to_string(after - before);
}

void PrintHeader(const FleetPlan& plan, const FleetLayout& fleet, bool ownNetwork) {
  std::printf("fleet:              %d devices in %zu simulator%s, %zu silent, timeout %d ms, %s\n",
              plan.devices, fleet.simulators.size(), fleet.simulators.size() > 1 ? "s" : "",
              fleet.devices.size() - fleet.live,
              plan.timeoutMs,
              ownNetwork ? "own network namespace" : "shared network: counters count all");
}

}  // namespace

bool EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) Die("loopback flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) Die("loopback up");
  close(fd);
  return true;
}

bool RunFleetFigures(const FleetPlan& plan, const std::string& dir, bool ownNetwork) {
  FleetLayout fleet = StartFleet(plan, dir);
  { std::ofstream input(dir + "/input.txt"); }
  long before = ReceiveBufferErrors();
  ConsoleRun send =
      RunMeasured(OMBREL_SEND_PATH, {"-t", std::to_string(plan.timeoutMs), "*", "RXR"}, dir);
  long between = ReceiveBufferErrors();
  MinimalRun minimal = RunMinimal(fleet, plan.timeoutMs);
  long after = ReceiveBufferErrors();
  ConsoleRun console = plan.sample > 0 ? RunConsoleSample(plan.sample, dir) : ConsoleRun{};
  for (const Simulator& sim : fleet.simulators) StopSimulator(sim);

  std::size_t lost = fleet.live - std::min(fleet.live, send.replies);
  double mib = static_cast<double>(send.peakKiB) / 1024;
  PrintHeader(plan, fleet, ownNetwork);
  std::printf("  ombrel-send:      %.2f s wall, %zu of %zu answered, %zu lost, peak RSS %.1f MiB,"
              " %.2f s CPU, UDP RcvbufErrors %s\n",
              send.seconds, send.replies, fleet.live, lost, mib, send.cpuSeconds,
              Counted(before, between).c_str());
  std::printf("  minimal client:   %.2f s wall, %zu of %zu answered, %zu lost, %zu unsent,"
              " UDP RcvbufErrors %s\n",
              minimal.seconds, minimal.replies, fleet.live,
              fleet.live - std::min(fleet.live, minimal.replies), minimal.unsent,
              Counted(between, after).c_str());
  if (plan.sample > 0) {
    int sample = std::min(plan.sample, plan.devices);
    std::printf("  console:          %.2f s wall for the first %d devices one after another,"
                " %.0f s scaled to all\n",
                console.seconds, sample, console.seconds * plan.devices / sample);
  }
  if (plan.targetSeconds > 0) {
    bool met = send.seconds <= plan.targetSeconds && (plan.targetMiB <= 0 || mib <= plan.targetMiB);
    std::printf("  target:           within %.1f s", plan.targetSeconds);
    if (plan.targetMiB > 0) std::printf(", at most %.0f MiB", plan.targetMiB);
    std::printf(", 0 lost: %s\n", met && lost == 0 ? "met" : "MISSED");
  }
  // In a namespace of its own the counter counts this run alone: any drop
  // during ombrel-send's run is a datagram of its exchanges lost.
  bool dropped = ownNetwork && before >= 0 && between > before;
  return lost == 0 && !dropped;
}
