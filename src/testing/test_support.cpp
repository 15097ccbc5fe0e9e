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
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

namespace {

// Whether `word` names one of the programs this build made: a file in the
// folder the console was built in.
bool BuiltHere(const std::string& word) {
  std::string folder = ConsolePath().substr(0, ConsolePath().rfind('/') + 1);
  return word.size() > folder.size() && word.compare(0, folder.size(), folder) == 0 &&
         word.find('/', folder.size()) == std::string::npos;
}

// The command line of `program`; the programs this build made run under
// the emulator when they are built for another machine, since without a
// binfmt handler the kernel cannot start them by itself. That holds too
// for one started by a program of the host's (prlimit ombrel-send ...):
// the emulator goes before the first of them on the line. Built before
// fork: the child of a process with threads must not allocate.
std::vector<std::string> CommandLine(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  if (ProgramLauncher().empty()) return command;
  for (auto word = command.begin(); word != command.end(); ++word) {
    if (BuiltHere(*word)) {
      command.insert(word, ProgramLauncher());
      break;
    }
  }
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

void ChildProcess::ReadLeftErrors(Clock::time_point deadline) {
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

void ChildProcess::Kill() { kill(pid_, SIGKILL); }

void ChildProcess::RequestStop(int signal) { kill(pid_, signal); }

std::string ConsolePath() { return OMBREL_CONSOLE_PATH; }
std::string SimulatorPath() { return OMBREL_SIM_PATH; }
std::string SendPath() { return OMBREL_SEND_PATH; }
std::string ProgramLauncher() { return OMBREL_TEST_LAUNCHER; }
std::string NoTerminalReason() { return ""; }

bool UnderWine() { return false; }

std::intptr_t HoldPortLock(int port) {
  int lock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lock < 0) Fail("socket for a port lock");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No SO_REUSEADDR: Linux lets reusing TCP sockets share a port they only bind.
  if (bind(lock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return lock;
  int reason = errno;
  close(lock);
  errno = reason;
  if (reason != EADDRINUSE && reason != EACCES) Fail(("lock port " + std::to_string(port)).c_str());
  return -1;
}

void DropPortLock(std::intptr_t lock) { close(static_cast<int>(lock)); }

int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket for a free TCP port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    Fail("bind a free TCP port");
  close(fd);
  return ntohs(address.sin_port);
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

