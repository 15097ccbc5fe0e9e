#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "frame_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_in Address(const char* text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, text, &address.sin_addr) != 1) throw std::runtime_error(text);
  return address;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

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
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  int on = 1;
  if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) Fail("setsockopt");
  sockaddr_in local = Address(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  socklen_t size = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  return fd;
}

int FreeUdpPort(const char* address) {
  int port = 0;
  int fd = BoundUdpSocket(address, 0, false, &port);
  if (fd < 0) Fail("bind");
  close(fd);
  return port;
}

namespace {

// The command line of `program`; the programs under test run under the
// emulator when they are built for another machine, since without a binfmt
// handler the kernel cannot start them by itself. Built before fork: the
// child of a process with threads must not allocate.
std::vector<std::string> CommandLine(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> command;
  bool underTest = program == ConsolePath() || program == SendPath() || program == SimulatorPath();
  if (underTest && !ProgramLauncher().empty()) command.push_back(ProgramLauncher());
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<char*> ArgumentVector(std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

[[noreturn]] void Exec(const std::vector<char*>& argv, const std::string& dir) {
  signal(SIGPIPE, SIG_DFL);
  if (chdir(dir.c_str()) != 0) _exit(126);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::string& dir,
                           const std::vector<std::string>& args, ChildIo io) {
  // A child that has gone must show up as a failed write, not kill the tests.
  signal(SIGPIPE, SIG_IGN);
  if (io == ChildIo::kTerminal) {
    StartOnTerminal(program, dir, args);
  } else {
    StartOnPipes(program, dir, args);
  }
}

void ChildProcess::StartOnPipes(const std::string& program, const std::string& dir,
                                const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    Fail("pipe");
  std::vector<std::string> command = CommandLine(program, args);
  std::vector<char*> argv = ArgumentVector(command);
  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    Exec(argv, dir);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
}

void ChildProcess::StartOnTerminal(const std::string& program, const std::string& dir,
                                   const std::vector<std::string>& args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Fail("posix_openpt");
  std::string slave = ptsname(master);
  std::vector<std::string> command = CommandLine(program, args);
  std::vector<char*> argv = ArgumentVector(command);
  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    // A session of its own, so that the terminal becomes the child's
    // controlling terminal and Ctrl-C typed on it reaches the child.
    setsid();
    int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0) _exit(125);
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    ioctl(fd, TIOCSWINSZ, &size);
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, stream);
    if (fd > STDERR_FILENO) close(fd);
    // As a terminal emulator sets it, whatever the test runner had.
    setenv("TERM", "xterm", 1);
    Exec(argv, dir);
  }
  stdin_ = master;
  stdout_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (stdout_ < 0) Fail("dup");
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  CloseOutput();
  CloseErrors();
}

bool ChildProcess::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(stdin_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void ChildProcess::CloseOutput() {
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

void ChildProcess::CloseErrors() {
  if (stderr_ >= 0) close(stderr_);
  stderr_ = -1;
}

// Reads what stdout or stderr holds, waiting at most `timeoutMs`; both are
// read together, so that a child writing much to one never blocks on it.
// False once stdout is closed.
bool ChildProcess::ReadSome(int timeoutMs) {
  if (stdout_ < 0) return false;
  pollfd entries[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
  if (poll(entries, stderr_ >= 0 ? 2 : 1, timeoutMs) <= 0) return true;
  char chunk[65536];
  if (stderr_ >= 0 && entries[1].revents != 0) {
    ssize_t n = read(stderr_, chunk, sizeof chunk);
    if (n > 0) errors_.append(chunk, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) CloseErrors();
  }
  if (entries[0].revents == 0) return true;
  ssize_t n = read(stdout_, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  // A terminal's master reads EIO, not 0, once the child has gone.
  if (n <= 0) {
    CloseOutput();
    return false;
  }
  output_.append(chunk, static_cast<std::size_t>(n));
  return true;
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

bool ChildProcess::WaitUntilKeyByKey(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // The master side reports the terminal's modes as the child set them.
    termios modes{};
    if (tcgetattr(stdin_, &modes) != 0) return false;
    if ((modes.c_lflag & ICANON) == 0) return true;
    if (MillisecondsLeft(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::ReadToEnd(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (stdout_ >= 0) {
    int left = MillisecondsLeft(deadline);
    if (left == 0 || !ReadSome(left)) break;
  }
  // What stderr still holds once stdout has closed.
  while (stderr_ >= 0 && MillisecondsLeft(deadline) > 0) {
    pollfd entry{stderr_, POLLIN, 0};
    if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) break;
    char chunk[65536];
    ssize_t n = read(stderr_, chunk, sizeof chunk);
    if (n > 0) errors_.append(chunk, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) CloseErrors();
  }
}

ExitResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      result_.exited = true;
      result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (MillisecondsLeft(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return result_;
}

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
  if (!result.exit.exited) kill(child.pid(), SIGKILL);  // unblocks the feeder
  feeder.join();
  result.output = child.output();
  result.errors = child.errors();
  return result;
}

std::string ConsolePath() { return OMBREL_CONSOLE_PATH; }
std::string SimulatorPath() { return OMBREL_SIM_PATH; }
std::string SendPath() { return OMBREL_SEND_PATH; }
std::string ProgramLauncher() { return OMBREL_TEST_LAUNCHER; }

FakeDevice::FakeDevice(Handler handler, int wport, const char* address, int rport)
    : handler_(std::move(handler)), wport_(wport) {
  fd_ = BoundUdpSocket(address, rport, true, &rport_);
  if (fd_ < 0) Fail("bind");
  thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

void FakeDevice::Serve() {
  char* datagram = buffer_.data();
  int index = 0;
  while (!stop_) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, 20) <= 0) continue;
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    ssize_t n =
        recvfrom(fd_, datagram, buffer_.size(), 0, reinterpret_cast<sockaddr*>(&sender), &size);
    if (n < 0) continue;
    peerAddress_ = sender.sin_addr.s_addr;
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
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(wport_));
  peer.sin_addr.s_addr = peerAddress_;
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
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

int SendDatagram(const char* fromAddress, const char* toAddress, int port,
                 std::string_view datagram) {
  int fromPort = 0;
  int fd = BoundUdpSocket(fromAddress, 0, false, &fromPort);
  if (fd < 0) Fail("bind");
  sockaddr_in peer = Address(toAddress, port);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  close(fd);
  return fromPort;
}

bool WaitReceiveQueued(int port, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  do {
    // "sl local_address rem_address st tx_queue:rx_queue ...", in hex.
    std::ifstream table("/proc/net/udp");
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

OneCpu::OneCpu() {
  CPU_ZERO(&before_);
  if (sched_getaffinity(0, sizeof before_, &before_) != 0) Fail("sched_getaffinity");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) Fail("sched_setaffinity");
}

OneCpu::~OneCpu() { sched_setaffinity(0, sizeof before_, &before_); }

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
