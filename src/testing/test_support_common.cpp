// Test helpers that are the same on every system; the sockets are the
// programs' own UDP layer.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "device_list.h"
#include "frame_protocol.h"
#include "test_support.h"
#include "udp_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void FailWith(const char* what, int status) {
  throw std::runtime_error(std::string(what) + ": " + UDPStatusText(status));
}

}  // namespace

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<UnusableList> UnusableDeviceLists(const TempDir& dir) {
  const std::string base = dir.path() + "/";
  std::filesystem::create_directory(base + "folder");
  { std::ofstream(base + "big.txt"); }
  // Sparse: it takes no room on the disk.
  std::filesystem::resize_file(base + "big.txt", kMaxDeviceListBytes + 1);
  std::vector<UnusableList> lists = {
      {base + "folder", "Is a directory"},
      {base + "big.txt", std::to_string(kMaxDeviceListBytes + 1) + " bytes, more than the " +
                             std::to_string(kMaxDeviceListBytes) + " a device list may hold"},
  };
#ifndef _WIN32
  if (mkfifo((base + "fifo").c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
  lists.push_back({base + "fifo", "a FIFO, not a regular file"});
  lists.push_back({"/dev/zero", "a character device, not a regular file"});
#endif
  return lists;
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool ChildProcess::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    std::size_t found = output_.find(needle, position_);
    if (found != std::string::npos) {
      position_ = found + needle.size();
      return true;
    }
    int left = MillisecondsLeft(deadline);
    if (left == 0 || !ReadSome(left)) return false;
  }
}

void ChildProcess::ReadToEnd(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int left = MillisecondsLeft(deadline);
    if (left == 0 || !ReadSome(left)) break;
  }
  ReadLeftErrors(deadline);
}

namespace {

// The programs a test starts, and the engines it runs in process, keep
// their letter ledgers in a folder of the test's own, removed at its end:
// never in the user's, and never one test's letters in another's.
class OwnRuntimeFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
#ifdef _WIN32
    _putenv_s("LOCALAPPDATA", folder_->path().c_str());
#else
    setenv("XDG_RUNTIME_DIR", folder_->path().c_str(), 1);
#endif
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

::testing::Environment* const kOwnRuntimeFolder =
    ::testing::AddGlobalTestEnvironment(new OwnRuntimeFolder);

}  // namespace

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have made things unreadable; removal is best effort.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, std::string_view contents) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

int BoundUdpSocket(const char* address, int port, bool reuse, int* boundPort) {
  unsigned channel = 0;
  int status = CreateUDPChannelBound(address, port, reuse ? 0 : 1, &channel, boundPort);
  if (status == kUDPBadAddress || status == kUDPBadPort) FailWith(address, status);
  if (status < 0) {
    errno = -status;
    return -1;
  }
  return static_cast<int>(channel);
}

void CloseUdpSocket(int socket) { DisposeUDPChannel(static_cast<unsigned>(socket)); }

// Linux's range of ports for port 0 ("low high"), which Wine programs see on drive Z:.
#ifdef _WIN32
constexpr char kPortZeroRange[] = "Z:\\proc\\sys\\net\\ipv4\\ip_local_port_range";
#else
constexpr char kPortZeroRange[] = "/proc/sys/net/ipv4/ip_local_port_range";
#endif

namespace {

// Test ports come from below the range the system picks from for port 0,
// so no socket bound to port 0 (the programs', other tests') lands on one;
// between themselves, test processes keep them apart with port locks. A
// port picked by binding port 0 and closing again is not held: another
// test could bind it, or have it handed out, before the first one binds it.
constexpr int kFirstTestPort = 10000;

int LastTestPort() {
  std::ifstream range(kPortZeroRange);
  int low = 0;
  // Windows' own range starts at 49152; so does Linux's table when absent.
  if (!(range >> low) || low <= 0) low = 49152;
  if (low - kFirstTestPort < 1000)
    throw std::runtime_error("the ports for port 0 start at " + std::to_string(low) +
                             ", leaving too few below them for the tests");
  return low - 1;
}

struct HeldPorts {
  std::mutex mutex;
  std::vector<std::intptr_t> locks;  // the current test's
  long next = -1;                    // offset of the next port to try
};

HeldPorts& Held() {
  static HeldPorts held;
  return held;
}

// Test processes start at different places so that they seldom try the same ports.
long FirstOffset(long size) {
  std::random_device device;
  auto mixed = device() ^ static_cast<unsigned long>(Clock::now().time_since_epoch().count());
  return static_cast<long>(mixed % static_cast<unsigned long>(size));
}

void ReleaseHeldPorts() {
  HeldPorts& held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  for (std::intptr_t portLock : held.locks) DropPortLock(portLock);
  held.locks.clear();
}

// A test's ports are given back when it has ended, its children and sockets gone.
class PortsBackAtTestEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { ReleaseHeldPorts(); }
};

const bool kPortsBackAtTestEnd = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PortsBackAtTestEnd);
  return true;
}();

}  // namespace

int FreeUdpPort(const char* address) {
  static const int last = LastTestPort();
  const long size = last - kFirstTestPort + 1;
  HeldPorts& held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (held.next < 0) held.next = FirstOffset(size);
  for (long tried = 0; tried < size; ++tried) {
    int port = kFirstTestPort + static_cast<int>(held.next++ % size);
    std::intptr_t portLock = HoldPortLock(port);
    if (portLock < 0) continue;
    // Something outside the tests may have the port bound.
    int socket = BoundUdpSocket(address, port, false);
    if (socket < 0) {
      DropPortLock(portLock);
      continue;
    }
    CloseUdpSocket(socket);
    held.locks.push_back(portLock);
    return port;
  }
  throw std::runtime_error("no free UDP port from " + std::to_string(kFirstTestPort) + " to " +
                           std::to_string(last));
}

SimulatedFleet::SimulatedFleet(const TempDir& dir, int count, std::vector<std::string> faults) {
  std::vector<std::string> args{"--address", DeviceAddress(),
                                "--rport",   std::to_string(FreeUdpPort()),
                                "--wport",   std::to_string(FreeUdpPort()),
                                "--devices", std::to_string(count),
                                "--devlist", dir.path() + "/devlist.txt",
                                "--quiet"};
  args.insert(args.end(), faults.begin(), faults.end());
  process_ = std::make_unique<ChildProcess>(SimulatorPath(), dir.path(), args);
  if (!process_->ReadUntil("\n", kStartLimit)) throw std::runtime_error("ombrel-sim silent");
  std::ifstream list(dir.path() + "/devlist.txt");
  std::string line;
  while (std::getline(list, line)) names_.push_back(line.substr(0, line.find(' ')));
}

const char* DeviceAddress() { return UnderWine() ? "127.0.0.1" : "127.0.0.2"; }

RunResult RunProgram(const std::string& program, const std::string& dir, std::string_view input,
                     std::chrono::milliseconds limit) {
  return RunWithArgs(program, dir, {}, input, limit);
}

RunResult RunWithArgs(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, std::string_view input,
                      std::chrono::milliseconds limit) {
  ChildProcess child(program, dir, args);
  Clock::time_point deadline = Clock::now() + limit;
  // Feed and drain together: a long input must not deadlock on full pipes.
  std::thread feeder([&child, input] {
    child.Write(input);
    child.CloseInput();
  });
  child.ReadToEnd(std::chrono::milliseconds(MillisecondsLeft(deadline)));
  RunResult result;
  result.exit = child.Wait(std::chrono::milliseconds(MillisecondsLeft(deadline) + 100));
  if (!result.exit.exited) child.Kill();  // unblocks the feeder
  feeder.join();
  result.output = child.output();
  result.errors = child.errors();
  return result;
}

FakeDevice::FakeDevice(Handler handler, int wport, const char* address, int rport)
    : handler_(std::move(handler)), wport_(wport) {
  // A port of the tests' own, not port 0: sockets that share ports, as
  // devices do, can be handed one port 0 that another such socket has.
  if (rport == 0) rport = FreeUdpPort();
  int socket = BoundUdpSocket(address, rport, true, &rport_);
  if (socket < 0) FailWith("bind the fake device", -errno);
  channel_ = static_cast<unsigned>(socket);
  thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
  stop_ = true;
  thread_.join();
  DisposeUDPChannel(channel_);
}

void FakeDevice::Serve() {
  char* datagram = buffer_.data();
  int index = 0;
  while (!stop_) {
    std::uint32_t sender = 0;
    int n = UDPRead(channel_, datagram, buffer_.size(), 20, nullptr, &sender);
    if (n < 0) continue;
    peerAddress_ = sender;
    std::string_view received(datagram, static_cast<std::size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.emplace_back(received);
    }
    handler_(*this, received, index++);
    ++handled_;
  }
}

void FakeDevice::Send(std::string_view datagram) {
  UDPWriteTo(channel_, wport_, peerAddress_, datagram.data(), datagram.size());
}

bool FakeDevice::WaitHandled(int count, std::chrono::milliseconds limit) const {
  Clock::time_point deadline = Clock::now() + limit;
  while (handled_ < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::vector<std::string> FakeDevice::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

FakeDevice::Handler FakeDevice::Answering(std::string payload) {
  return [payload](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) == FrameStatus::kGood)
      device.Send(BuildReply(frame.letter, payload));
  };
}

// Shared with the handlers, which the device may still run after the test
// let go of its HeldReplies.
struct HeldReplies::State {
  std::mutex mutex;
  std::condition_variable released;
  int releases = 0;  // Release calls so far
  int sent = 0;      // replies that went out
  bool open = false;
};

HeldReplies::HeldReplies() : state_(std::make_shared<State>()) {}

HeldReplies::~HeldReplies() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->open = true;
  state_->released.notify_all();
}

void HeldReplies::Release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->releases;
  state_->released.notify_all();
}

FakeDevice::Handler HeldReplies::Answering(std::string payload) const {
  return [state = state_, payload](FakeDevice& device, std::string_view datagram, int) {
    FrameView frame;
    if (ParseFrame(datagram, &frame) != FrameStatus::kGood) return;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->released.wait(lock, [&state] { return state->open || state->sent < state->releases; });
    ++state->sent;
    lock.unlock();
    device.Send(BuildReply(frame.letter, payload));
  };
}

std::vector<std::string> ReceivedCommands(const FakeDevice& device) {
  std::vector<std::string> commands;
  for (const std::string& datagram : device.frames()) {
    FrameView frame;
    EXPECT_EQ(ParseFrame(datagram, &frame), FrameStatus::kGood) << datagram;
    commands.emplace_back(frame.command);
  }
  return commands;
}

int SendDatagram(const char* fromAddress, const char* toAddress, int port,
                 std::string_view datagram) {
  int fromPort = 0;
  int socket = BoundUdpSocket(fromAddress, 0, false, &fromPort);
  if (socket < 0) FailWith("bind the sender", -errno);
  UDPWrite(static_cast<unsigned>(socket), port, toAddress, datagram.data(), datagram.size());
  CloseUdpSocket(socket);
  return fromPort;
}

std::string FrameFor(char letter, std::string_view command) {
  // Worked out here, not with the frame code under test: the complement of
  // the 8-bit sum of the letter and the command, in upper-case hex.
  unsigned sum = static_cast<unsigned char>(letter);
  for (char c : command) sum += static_cast<unsigned char>(c);
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", 255 - sum % 256);
  return "$" + std::string(1, letter) + std::string(command) + "#" + digits + "\r" +
         std::string(1, '\0');
}

ReplyFaults Fault(bool ReplyFaults::*fault) {
  ReplyFaults faults;
  faults.*fault = true;
  return faults;
}

namespace console_text {
const char kSelectionHelp[] =
    "[ device selection ]\r\n\n"
    "exit - Exits the application\r\n"
    "list - Lists device names and their configuration\r\n"
    "<DEVICE NAME> - selects that device and exits the select shell\r\n\n";
const char kSelectPrompt[] = "select > ";
const char kSeparator[] =
    "--------------------------------------------------------------------------------\r\n";
const char kBanner[] =
    "Ombrel UDP command console\r\n\n"
    "[short command list]\r\n"
    "exit - Exits the application\r\n"
    "select - go back to device selection\r\n"
    "RXR - Gets the software version number\r\n"
    "SYR - Reboots the Ombrel\r\n\n";
const char kPrompt[] = "OMBL UDP Console > ";
const char kListHeader[] = "[NAME]\t[IP ADDRESS]\t[RPORT]\t[WPORT]\r\n";
const char kTimeout[] = "ERROR: UDP reply timeout reached\r\n";

std::string Announce(const std::string& address, int rport, int wport) {
  return "\r\n[ Sending to: " + address + ":" + std::to_string(rport) +
         " ]\t[ Listening to: *:" + std::to_string(wport) + " ]\r\n\n";
}

std::string Chosen(const std::string& address, int rport, int wport) {
  return std::string(kSeparator) + kBanner + Announce(address, rport, wport);
}

std::string Started(const std::string& address, int rport, int wport) {
  return kSelectionHelp + std::string(kSelectPrompt) + Chosen(address, rport, wport) + kPrompt;
}
}  // namespace console_text

void ConsoleDeviceTest::StartDevice(FakeDevice::Handler handler, int wport) {
  device_ = std::make_unique<FakeDevice>(std::move(handler), wport, kDevice);
  dir_.Write("devlist.txt", DeviceRecord("dev", *device_));
}

std::string ConsoleDeviceTest::DeviceRecord(const std::string& name, const FakeDevice& device) {
  return name + " " + kDevice + " " + std::to_string(device.rport()) + " " +
         std::to_string(device.wport()) + "\n";
}

RunResult ConsoleDeviceTest::Run(std::string_view input) {
  return RunProgram(ConsolePath(), dir_.path(), input);
}

std::string ConsoleDeviceTest::UpToPrompt() const {
  return console_text::Started(kDevice, device_->rport(), device_->wport());
}

// Linux's table of UDP sockets, which Wine programs see on drive Z:.
#ifdef _WIN32
constexpr char kUdpTable[] = "Z:\\proc\\net\\udp";
#else
constexpr char kUdpTable[] = "/proc/net/udp";
#endif

bool WaitReceiveQueued(int port, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  do {
    // "sl local_address rem_address st tx_queue:rx_queue ...", in hex.
    std::ifstream table(kUdpTable);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
      std::size_t colon = queues.find(':');
      if (colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) > 0)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (Clock::now() < deadline);
  return false;
}
