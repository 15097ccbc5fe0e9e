#include "sim_server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "device_list.h"
#include "frame_protocol.h"
#include "sim_report.h"
#include "steady_clock.h"
#include "terminal_text.h"
#include "udp_channel.h"

namespace {

// Files a run keeps open besides the devices' sockets: the standard
// streams, the wait set, the reply table and device list while read.
constexpr unsigned long kOtherFiles = 64;

// Devices whose frames one wake takes in; the others' wait for the next.
constexpr std::size_t kReadyPerWake = 256;

// How much of a frame or reply a log line shows, in characters.
constexpr std::size_t kLoggedLength = 120;

// The replies to one frame, held back by --delay until they fall due.
struct DelayedReply {
  long long dueUs;                   // when they go out, on NowUs (whole ms would be early)
  std::size_t device;                // which device answers
  std::uint32_t to;                  // the sender's address; the replies go to its port WPORT
  std::vector<std::string> replies;  // the datagrams, none when the frame is not answered
  std::string log;                   // the frame's log line, told once they are sent
};

[[noreturn]] void Die(const std::string& what, const char* reason) {
  SimFail(1, "%s: %s", what.c_str(), reason);
}

// A free port on any address, for replies: found by binding port 0.
int FreeWritePort() {
  unsigned channel = 0;
  int port = 0;
  int status = CreateUDPChannelBound(nullptr, 0, kUDPShared, &channel, &port);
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
  int status = CreateUDPChannelBound(device->address.c_str(), port, kUDPExclusive, &probe, &bound);
  if (status == 0) {
    DisposeUDPChannel(probe);
    port = bound;
  } else if (port == 0) {
    Die("bind " + device->address + ":0", UDPStatusText(status));
  } else {
    *overlapped = true;
  }
  status = CreateUDPChannelBound(device->address.c_str(), port, kUDPShared, &device->channel, &bound);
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
  SimFail(1, "--devices %lu needs %lu open files; the limit is %d", devices, needed, limit);
}

// Address reuse, which lets a console's channel on any address share RPORT,
// lets two simulators share an address and port too, the later one taking
// the frames: a second socket on an address of ours means another program
// serves it, and the simulator does not start. Looked for only when a
// binding found the port held: the system's table of sockets is slow to
// read when it is long.
void RefuseServedAddresses(const SimConfig& config, const std::vector<SimDevice>& devices) {
  std::vector<std::uint32_t> addresses;
  addresses.reserve(devices.size());
  for (const SimDevice& device : devices) addresses.push_back(device.ipv4);
  std::size_t shared = 0;
  if (UDPFindSharedAddress(addresses.data(), addresses.size(), config.rport, &shared) == 0) return;
  SimFail(1,
          "%s:%d is served already, by another simulator or program; "
          "choose another --address or --rport",
          devices[shared].address.c_str(), config.rport);
}

// One line a frame: what came in, and what went back (SendReplies adds it).
std::string LogLine(const SimDevice& device, bool several, std::uint32_t from, unsigned fromPort,
                    std::string_view received) {
  UDPAddressBuffer text;
  UDPAddressText(from, text);
  std::string line;
  if (several) line += "[" + device.address + "] ";
  return line + text + ":" + std::to_string(fromPort) + " sent \"" +
         VisibleText(received, VisibleForm::kAscii, kLoggedLength) + "\"";
}

void SendReplies(const SimConfig& config, const SimDevice& device, DelayedReply* pending) {
  std::size_t sent = 0;
  for (const std::string& reply : pending->replies) {
    int status = UDPWriteTo(device.channel, config.wport, pending->to, reply.data(), reply.size());
    if (status < 0) {
      SimReport("cannot send to port %d: %s", config.wport, UDPStatusText(status));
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
    line += VisibleText(pending->replies.front(), VisibleForm::kAscii, kLoggedLength) +
            "\" to port " + std::to_string(config.wport);
  }
  SimReport("%s", line.c_str());
}

// Takes the frames queued at one device and answers them, now or after the delay.
void ServeDevice(const SimConfig& config, std::vector<SimDevice>& devices, std::size_t index,
                 std::deque<DelayedReply>* pending) {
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
    DelayedReply reply{
        NowUs() + 1000LL * config.sim.delayMs,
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

}  // namespace

std::vector<SimDevice> OpenDevices(SimConfig* config) {
  RaiseFileLimit(config->devices);
  std::vector<SimDevice> devices(config->devices);
  bool overlapped = false;
  for (unsigned long i = 0; i < config->devices; ++i) {
    // ParseOptions has checked that the last address exists.
    UDPAddressAfter(config->firstAddress, static_cast<std::uint32_t>(i), &devices[i].ipv4);
    UDPAddressBuffer text;
    UDPAddressText(devices[i].ipv4, text);
    devices[i].address = text;
    devices[i].silent = config->silentEvery != 0 && (i + 1) % config->silentEvery == 0;
    // The first binding picks a free port if asked; the others take the same.
    config->rport = BindDevice(&devices[i], config->rport, &overlapped);
  }
  if (overlapped) RefuseServedAddresses(*config, devices);
  if (config->wport == 0) config->wport = FreeWritePort();
  return devices;
}

void WriteSimulatorList(const SimConfig& config, const std::vector<SimDevice>& devices) {
  if (config.devlistPath.empty()) return;
  std::vector<std::string> addresses;
  for (const SimDevice& device : devices) addresses.push_back(device.address);
  int error = WriteDeviceList(config.devlistPath.c_str(),
                              SimulatorDeviceList(addresses, config.rport, config.wport));
  if (error != 0) Die("--devlist " + config.devlistPath, std::strerror(error));
}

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

void Announce(const SimConfig& config, const std::vector<SimDevice>& devices) {
  const SimulatorOptions& sim = config.sim;
  if (devices.size() > 1)
    SimReport("%zu devices, %s to %s", devices.size(), devices.front().address.c_str(),
              devices.back().address.c_str());
  if (config.silentEvery)
    SimReport("fault on: one device in every %lu never answers", config.silentEvery);
  if (sim.replies)
    SimReport("answering from %s (%zu commands)", config.repliesPath.c_str(), sim.replies->size());
  if (sim.delayMs) SimReport("fault on: every reply delayed by %u ms", sim.delayMs);
  if (sim.dropEvery) SimReport("fault on: one frame in every %lu dropped", sim.dropEvery);
  if (sim.faults.wrongLetter) SimReport("fault on: wrong sequence letter");
  if (sim.faults.badChecksum) SimReport("fault on: bad checksum");
  if (sim.faults.lowerCaseDigits) SimReport("fault on: lower-case checksum digits");
  if (sim.faults.noNul) SimReport("fault on: no NUL at the end of replies");
  if (sim.payloadSize >= 0) SimReport("fault on: %ld-byte payloads", sim.payloadSize);
  if (sim.twice) SimReport("fault on: every reply sent twice");
  std::printf("listening on %s:%d, replying to port %d\n", config.address.c_str(), config.rport,
              config.wport);
  if (std::fflush(stdout) != 0) Die("standard output", std::strerror(errno));
}

void Serve(const SimConfig& config, std::vector<SimDevice>& devices, unsigned waitSet) {
  // The delay is the same for every reply, so they fall due in arrival order.
  std::deque<DelayedReply> pending;
  std::size_t ready[kReadyPerWake];
  for (;;) {
    int timeoutMs = -1;
    if (!pending.empty()) {
      long long leftUs = pending.front().dueUs - NowUs();
      timeoutMs = leftUs > 0 ? static_cast<int>((leftUs + 999) / 1000) : 0;
    }
    int got = UDPWaitSetWait(waitSet, ready, kReadyPerWake, timeoutMs);
    if (got == kUDPInterrupted) return;
    if (got < 0) Die("wait for frames", UDPStatusText(got));
    for (int i = 0; i < got; ++i) ServeDevice(config, devices, ready[i], &pending);
    while (!pending.empty() && pending.front().dueUs <= NowUs()) {
      SendReplies(config, devices[pending.front().device], &pending.front());
      pending.pop_front();
    }
  }
}

void CloseDevices(const std::vector<SimDevice>& devices, unsigned waitSet) {
  DisposeUDPWaitSet(waitSet);
  for (const SimDevice& device : devices) DisposeUDPChannel(device.channel);
}
