// Test helpers: a temporary directory, the real console binary run as a
// child with pipes, and a fake device on a loopback address.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#endif
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device_side.h"

/// A directory under the system's temp folder, removed with what it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  /// Writes `contents` to `name` inside the directory.
  void Write(const std::string& name, std::string_view contents) const;

 private:
  std::string path_;
};

/// A UDP channel (the programs' own layer) bound to `address`:`port` (0:
/// any free port), with address reuse if asked, else alone on the port;
/// the bound port goes to `boundPort`. Returns the channel, or -1 with
/// errno set when the bind fails.
int BoundUdpSocket(const char* address, int port, bool reuse = false, int* boundPort = nullptr);

/// Closes a channel from BoundUdpSocket.
void CloseUdpSocket(int socket);

/// True when the tests run under Wine, whose loopback differs from Windows'.
bool UnderWine();

/// The loopback address the tests' devices use: 127.0.0.2, or 127.0.0.1
/// under Wine, which binds any other loopback address as the any address
/// (so that a device there could not share its port with a console).
const char* DeviceAddress();

/// Skips the test, saying why, under Wine when it stops a child with a
/// console control event (RequestStop), which Wine does not deliver.
#define SKIP_UNDER_WINE_FOR_CONTROL_EVENTS() \
  if (UnderWine()) GTEST_SKIP() << "Wine delivers no Ctrl-Break to another process"

/// Skips the test, saying why, under Wine when it needs devices on several
/// loopback addresses or datagrams sent from an address other than 127.0.0.1.
#define SKIP_UNDER_WINE_FOR_LOOPBACK()                                                  \
  if (UnderWine())                                                                      \
  GTEST_SKIP() << "Wine binds loopback addresses other than 127.0.0.1 as the any address"

/// Milliseconds from now until `deadline`, 0 once it has passed.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

/// A path no program may read as a device list, and the reason it must give.
struct UnusableList {
  std::string path;
  std::string reason;
};

/// The contents of the file `path`, byte for byte; empty when it cannot be read.
std::string FileText(const std::string& path);

/// Such paths, made in `dir`: a directory, a file one byte past the bound,
/// and where the system has them a FIFO that nobody writes and /dev/zero.
std::vector<UnusableList> UnusableDeviceLists(const TempDir& dir);

/// A UDP port that nothing is bound to on `address`, held for this test
/// alone until it ends: no other test, in this process or another, gets it,
/// and the system never hands it out for port 0.
int FreeUdpPort(const char* address = "0.0.0.0");

/// A TCP port on loopback that nothing listens on right now, for a server
/// the test starts (Prometheus); not held, so another may take it first.
int FreeTcpPort();

/// Takes the lock that keeps loopback `port` for this process (a TCP
/// socket bound alone there, not inherited by children); returns the lock,
/// or -1 when another process holds it or the port is taken.
std::intptr_t HoldPortLock(int port);
/// Gives back a lock from HoldPortLock.
void DropPortLock(std::intptr_t lock);

/// The exit of a child: its status, or -signal when a signal ended it.
struct ExitResult {
  bool exited = false;  ///< false: still running when the wait gave up
  int status = 0;
};

/// How a child's standard streams are connected.
enum class ChildIo {
  kPipes,     ///< stdin and stdout on pipes, stderr the test's own
  kTerminal,  ///< stdin, stdout and stderr on one pseudo-terminal, 100 columns wide
};

/// A program run in `dir` with its stdin and stdout on pipes or on a
/// pseudo-terminal; killed, if still running, when the object goes. On a
/// terminal, Write types keys and the output is all the terminal received.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::string& dir,
               const std::vector<std::string>& args = {}, ChildIo io = ChildIo::kPipes);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Writes all of `text` to the child's stdin; false when the pipe broke.
  bool Write(std::string_view text);
  void CloseInput();
  /// Closes the reading end of the child's stdout.
  void CloseOutput();
  /// Closes the reading end of the child's stderr.
  void CloseErrors();
  /// Reads stdout until it holds `needle` after the current read position
  /// or the time is up; true when it was found. The position moves past it.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit);
  /// On a terminal, waits until the child reads keys one by one (its line
  /// editor has turned the terminal's own line editing off); false when the
  /// time is up first. A key typed before then is the terminal's: Ctrl-D on
  /// an empty line becomes an end of file that the editor later reads as NUL.
  bool WaitUntilKeyByKey(std::chrono::milliseconds limit);
  /// Reads stdout until the child closes it, or the time is up.
  void ReadToEnd(std::chrono::milliseconds limit);
  /// Everything read from stdout so far.
  const std::string& output() const { return output_; }
  /// Everything read from stderr so far (pipes only; on a terminal it is in output).
  const std::string& errors() const { return errors_; }
  ExitResult Wait(std::chrono::milliseconds limit);
  /// Ends the child at once (SIGKILL; TerminateProcess on Windows).
  void Kill();
  /// Asks the child to stop as an operator would: with `signal` (SIGINT,
  /// SIGTERM), or on Windows Ctrl-Break sent to the child's own process group.
  void RequestStop(int signal = SIGTERM);
  pid_t pid() const { return pid_; }

 private:
  bool ReadSome(int timeoutMs);
  /// Reads what stderr still holds once stdout has closed, until it closes
  /// too or `deadline` passes.
  void ReadLeftErrors(std::chrono::steady_clock::time_point deadline);
  void StartOnPipes(const std::string& program, const std::string& dir,
                    const std::vector<std::string>& args);
  void StartOnTerminal(const std::string& program, const std::string& dir,
                       const std::vector<std::string>& args);
  pid_t pid_ = -1;
#ifdef _WIN32
  // Handles: the process and the test's ends of its pipes.
  void* process_ = nullptr;
  void* stdin_ = nullptr;
  void* stdout_ = nullptr;
  void* stderr_ = nullptr;
#else
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
#endif
  std::string output_;
  std::string errors_;
  std::size_t position_ = 0;
  bool reaped_ = false;
  ExitResult result_;
};

/// Runs `program` in `dir` with `input` on stdin, reading its stdout while
/// writing, until it exits or `limit` passes.
struct RunResult {
  std::string output;
  std::string errors;
  ExitResult exit;
};
RunResult RunProgram(const std::string& program, const std::string& dir, std::string_view input,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
/// The same, with command-line arguments.
RunResult RunWithArgs(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, std::string_view input = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

/// How long a program under test may take to start serving: generous, as
/// on a loaded host, or one holding many sockets, the simulator's look at
/// the system's table of sockets alone can take seconds.
inline constexpr std::chrono::seconds kStartLimit{30};

/// Paths of the console and simulator binaries under test.
std::string ConsolePath();
std::string SimulatorPath();
std::string SendPath();
/// The emulator the programs under test run in when they are built for
/// another machine (qemu), or "" when they run natively.
std::string ProgramLauncher();
/// Why programs cannot be run on a pseudo-terminal on this system, or ""
/// when they can; a test that needs one skips with this reason.
std::string NoTerminalReason();

/// The real ombrel-sim as `count` devices on consecutive addresses from
/// DeviceAddress(), on ports of the tests' own, with `faults` (its options,
/// "--silent-every", "2"), its device list written to devlist.txt in
/// `dir`; stopped when the object goes.
class SimulatedFleet {
 public:
  SimulatedFleet(const TempDir& dir, int count, std::vector<std::string> faults = {});
  /// The devices' names, in the order of their addresses ("sim" for one).
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> names_;
};

/// A device on a loopback address that answers frames with a handler of
/// the test's, from its own thread.
class FakeDevice {
 public:
  /// Gets the received datagram and its index from 0; answers through Send.
  using Handler = std::function<void(FakeDevice&, std::string_view datagram, int index)>;

  /// Binds `address`:`rport` (0: a port from FreeUdpPort) with address reuse, as a
  /// device beside a console on one host must; replies go to `wport`.
  FakeDevice(Handler handler, int wport, const char* address = DeviceAddress(), int rport = 0);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  int rport() const { return rport_; }
  int wport() const { return wport_; }
  /// Sends `datagram` from the device's socket to the last sender's address, port wport.
  void Send(std::string_view datagram);
  /// The datagrams received so far.
  std::vector<std::string> frames() const;
  /// Waits until the handler has returned for `count` datagrams; false
  /// when that takes longer than `limit`.
  bool WaitHandled(int count, std::chrono::milliseconds limit) const;

  /// A handler that answers every good frame with `payload` and a right reply.
  static Handler Answering(std::string payload);

 private:
  void Serve();
  Handler handler_;
  unsigned channel_ = 0;
  int rport_ = 0;
  int wport_ = 0;
  std::atomic<std::uint32_t> peerAddress_{0};
  std::vector<char> buffer_ = std::vector<char>(65536);
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

/// Replies that a device holds back until the test lets each go, so that a
/// test sees the console wait for as long as it needs, not for a set time.
class HeldReplies {
 public:
  HeldReplies();
  /// Lets every reply go, so that a device never waits on a test that ended.
  ~HeldReplies();
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

  /// Lets the next held reply go.
  void Release();
  /// A handler that answers every good frame with `payload` and a right
  /// reply, each once a Release lets it go.
  FakeDevice::Handler Answering(std::string payload) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The commands of the frames `device` received, each checked as a good frame.
std::vector<std::string> ReceivedCommands(const FakeDevice& device);

/// Sends one datagram from `fromAddress` (any port) to `toAddress`:`port`;
/// returns the port it was sent from.
int SendDatagram(const char* fromAddress, const char* toAddress, int port,
                 std::string_view datagram);

/// Waits until a socket bound to local UDP `port` has a datagram queued
/// that nobody has read yet (from Linux's /proc/net/udp, which Wine
/// programs read too); false after `limit`.
bool WaitReceiveQueued(int port, std::chrono::milliseconds limit);

/// Keeps the calling thread on the CPU it runs on while the object lives,
/// so that what it sends on loopback is delivered in the order sent.
class OneCpu {
 public:
  OneCpu();
  ~OneCpu();
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
#ifdef _WIN32
  std::uintptr_t before_ = 0;  // the thread's affinity mask
#else
  cpu_set_t before_;
#endif
};

/// The frame the console sends for `letter` and `command`, NUL included.
std::string FrameFor(char letter, std::string_view command);

/// Reply faults with the one named fault on: Fault(&ReplyFaults::noNul).
ReplyFaults Fault(bool ReplyFaults::*fault);

/// The console's fixed texts, for whole-transcript comparisons.
namespace console_text {
extern const char kSelectionHelp[];
extern const char kSelectPrompt[];
extern const char kSeparator[];
extern const char kBanner[];
extern const char kPrompt[];
extern const char kListHeader[];
extern const char kTimeout[];
/// The link announcement for `address`, `rport` and `wport`.
std::string Announce(const std::string& address, int rport, int wport);
/// Selection help, and the separator and banner that choosing a device prints.
std::string Chosen(const std::string& address, int rport, int wport);
/// All the console prints up to its first command prompt when the device
/// at `address`, `rport` and `wport` is chosen at the first selection prompt.
std::string Started(const std::string& address, int rport, int wport);
}  // namespace console_text

/// A test with a temp directory and a fake device on 127.0.0.2 named "dev".
class ConsoleDeviceTest : public ::testing::Test {
 protected:
  static inline const char* const kDevice = DeviceAddress();
  /// Starts the fake device and writes a device list naming it "dev".
  void StartDevice(FakeDevice::Handler handler, int wport = FreeUdpPort());
  /// The device list record for `device` under `name`.
  static std::string DeviceRecord(const std::string& name, const FakeDevice& device);
  /// Runs the console in the temp directory with `input`.
  RunResult Run(std::string_view input);
  /// What the console prints up to its first command prompt when "dev" is typed at once.
  std::string UpToPrompt() const;

  TempDir dir_;
  std::unique_ptr<FakeDevice> device_;
};
