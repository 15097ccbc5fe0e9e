#include "bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "simulated_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the child's first line from `fd`.
std::string FirstLine(int fd) {
  char line[256] = {};
  std::size_t used = 0;
  while (used < sizeof line - 1 && std::memchr(line, '\n', used) == nullptr) {
    ssize_t n = read(fd, line + used, sizeof line - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("a child did not start");
    used += static_cast<std::size_t>(n);
  }
  return line;
}

// In a forked child: becomes the program args[0] with `args`.
[[noreturn]] void Exec(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

void Die(const char* what) {
  std::fprintf(stderr, "ombrel-bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

pid_t StartGreeting(const std::vector<std::string>& args, std::string* greeting) {
  int out[2];
  if (pipe(out) != 0) Die("pipe");
  std::fflush(stdout);  // its lines before what the child says on stderr
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    Exec(args);
  }
  close(out[1]);
  *greeting = FirstLine(out[0]);
  close(out[0]);
  return pid;
}

pid_t StartQuiet(const std::vector<std::string>& args) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet < 0) _exit(126);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    Exec(args);
  }
  return pid;
}

Simulator StartSimulator(const std::vector<std::string>& extra, const char* address) {
  std::vector<std::string> args{OMBREL_SIM_PATH, "--address", address,  "--rport", "0",
                                "--wport",       "0",         "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  Simulator sim;
  std::string line;
  sim.pid = StartGreeting(args, &line);
  // "listening on ADDRESS:RPORT, replying to port WPORT"
  std::size_t colon = line.find(':');
  if (colon == std::string::npos ||
      std::sscanf(line.c_str() + colon, ":%d, replying to port %d", &sim.rport, &sim.wport) != 2)
    Die("unexpected ombrel-sim greeting");
  return sim;
}

void StopSimulator(const Simulator& sim) {
  kill(sim.pid, SIGTERM);
  waitpid(sim.pid, nullptr, 0);
}

ConsoleRun RunMeasured(const char* program, const std::vector<std::string>& args,
                       const std::string& dir, double limitSeconds, const char* counted) {
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int in = open("input.txt", O_RDONLY);
    int out = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Polled, so that a program that hangs is stopped rather than waited for.
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) Die("wait4");
    if (std::chrono::duration<double>(Clock::now() - start).count() > limitSeconds) {
      std::fprintf(stderr, "ombrel-bench: %s ran past %.0f s; stopped\n", program, limitSeconds);
      kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ConsoleRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakKiB = usage.ru_maxrss;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream output(dir + "/output.txt");
  std::string line;
  while (std::getline(output, line))
    if (line.find(counted != nullptr ? counted : kSimulatorVersion) != std::string::npos)
      ++run.replies;
  return run;
}

long CountedCalls(const std::string& path) {
  std::ifstream summary(path);
  std::string line;
  long calls = -1;
  while (std::getline(summary, line)) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
      std::size_t end = line.find(' ', at);
      fields.push_back(line.substr(at, end - at));
      at = end;
    }
    // "% time, seconds, usecs/call, calls, errors, total": errors may be blank.
    if (fields.size() >= 5 && fields.back() == "total") calls = std::atol(fields[3].c_str());
  }
  return calls;
}
