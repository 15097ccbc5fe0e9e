// Exchanges per second through the console against ombrel-sim, beside a
// bare client that does only sendto/poll/recvfrom for the same frames;
// also the console's peak memory and the CPU it uses while replies are slow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device_side.h"
#include "frame_protocol.h"
#include "simulated_device.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ombrel-bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Simulator {
  pid_t pid = -1;
  int rport = 0;
  int wport = 0;
};

Simulator StartSimulator(const std::vector<std::string>& extra, const char* address = "127.0.0.1") {
  int out[2];
  if (pipe(out) != 0) Die("pipe");
  Simulator sim;
  sim.pid = fork();
  if (sim.pid < 0) Die("fork");
  if (sim.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    std::vector<std::string> args{OMBREL_SIM_PATH, "--address", address,  "--rport", "0",
                                  "--wport",       "0",         "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char line[256] = {};
  std::size_t used = 0;
  while (used < sizeof line - 1 && std::memchr(line, '\n', used) == nullptr) {
    ssize_t n = read(out[0], line + used, sizeof line - 1 - used);
    if (n <= 0) Die("ombrel-sim did not start");
    used += static_cast<std::size_t>(n);
  }
  close(out[0]);
  // "listening on ADDRESS:RPORT, replying to port WPORT"
  const char* colon = std::strchr(line, ':');
  if (colon == nullptr ||
      std::sscanf(colon, ":%d, replying to port %d", &sim.rport, &sim.wport) != 2)
    Die("unexpected ombrel-sim greeting");
  return sim;
}

void StopSimulator(const Simulator& sim) {
  kill(sim.pid, SIGTERM);
  waitpid(sim.pid, nullptr, 0);
}

struct ConsoleRun {
  double seconds = 0;
  long peakKiB = 0;
  double cpuSeconds = 0;
  std::size_t replies = 0;
};

// Runs `program` with `args` in `dir`, stdin from input.txt and stdout to
// output.txt there; counts the lines of output that hold the version.
ConsoleRun RunMeasured(const char* program, const std::vector<std::string>& args,
                       const std::string& dir) {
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
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait4");
  ConsoleRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakKiB = usage.ru_maxrss;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream output(dir + "/output.txt");
  std::string line;
  while (std::getline(output, line))
    if (line.find(kSimulatorVersion) != std::string::npos) ++run.replies;
  return run;
}

// Runs the console on `count` RXR commands read from a file, its output to
// a file, and counts the replies it printed.
ConsoleRun RunConsole(const Simulator& sim, int count, const std::string& dir) {
  {
    std::ofstream list(dir + "/devlist.txt");
    list << "sim 127.0.0.1 " << sim.rport << " " << sim.wport << "\n";
    std::ofstream input(dir + "/input.txt");
    input << "sim\n";
    for (int i = 0; i < count; ++i) input << "RXR\n";
    input << "exit\n";
  }
  return RunMeasured(OMBREL_CONSOLE_PATH, {}, dir);
}

struct FleetRun {
  int devices = 0;
  int silent = 0;
  ConsoleRun send;     // ombrel-send over the whole fleet
  ConsoleRun console;  // the console over the first `sample` devices, one after another
  int sample = 0;
};

// A fleet of simulated devices, one in ten silent: ombrel-send '*' RXR over
// all of it, and the console over a sample of it, device after device.
FleetRun RunFleet(int devices, int sample, const std::string& dir) {
  FleetRun run;
  run.devices = devices;
  run.silent = devices / 10;
  run.sample = std::min(sample, devices);
  std::string list = dir + "/devlist.txt";
  Simulator sim = StartSimulator(
      {"--devices", std::to_string(devices), "--silent-every", "10", "--devlist", list},
      "127.0.1.1");
  { std::ofstream input(dir + "/input.txt"); }
  run.send = RunMeasured(OMBREL_SEND_PATH, {"*", "RXR"}, dir);
  {
    std::ifstream names(list);
    std::ofstream input(dir + "/input.txt");
    std::string name, rest;
    for (int i = 0; i < run.sample && names >> name && std::getline(names, rest); ++i)
      input << name << "\nRXR\nselect\n";
  }
  run.console = RunMeasured(OMBREL_CONSOLE_PATH, {}, dir);
  StopSimulator(sim);
  return run;
}

void PrintFleet(const FleetRun& fleet) {
  double scale = static_cast<double>(fleet.devices) / fleet.sample;
  std::printf("fleet:              %d devices, %d silent, ombrel-send '*' RXR\n", fleet.devices,
              fleet.silent);
  std::printf("  ombrel-send:      %.2f s wall, %zu answered, peak RSS %ld KiB\n",
              fleet.send.seconds, fleet.send.replies, fleet.send.peakKiB);
  std::printf(
      "  console:          %.1f s wall for the first %d devices one after another,"
      " %.0f s scaled to all\n",
      fleet.console.seconds, fleet.sample, fleet.console.seconds * scale);
}

// The bare client: one socket on WPORT, the same frames, nothing else.
// With `output`, it also writes each payload there and flushes it, as an
// interactive console must before it prompts again.
double RunBaseline(const Simulator& sim, int count, std::FILE* output) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(sim.wport));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    Die("baseline bind");
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_port = htons(static_cast<uint16_t>(sim.rport));
  device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static char reply[kMaxDatagramSize + 1];
  char frame[kFrameBufferSize];
  char letter = 'a';
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int size = BuildFrame(letter, "RXR", frame);
    if (sendto(fd, frame, static_cast<std::size_t>(size), 0, reinterpret_cast<sockaddr*>(&device),
               sizeof device) != size)
      Die("baseline sendto");
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 4000) != 1) Die("baseline: no reply");
    if (recvfrom(fd, reply, sizeof reply, 0, nullptr, nullptr) < 1 || reply[0] != letter)
      Die("baseline: wrong reply");
    if (output != nullptr &&
        (std::fprintf(output, "%s\r\n", reply + 1) < 0 || std::fflush(output) != 0))
      Die("baseline output");
    letter = NextSequenceLetter(letter);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  int rounds = 5;
  int fleetSize = 1000;
  int sample = 20;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--fleet" && i + 1 < argc) {
      fleetSize = std::atoi(argv[++i]);
    } else if (arg == "--sample" && i + 1 < argc) {
      sample = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: ombrel-bench [--count N] [--rounds N] [--fleet N] [--sample N]\n");
      return 2;
    }
  }
  if (count < 1 || rounds < 1 || fleetSize < 1 || sample < 1) {
    std::fprintf(stderr,
                 "ombrel-bench: --count, --rounds, --fleet and --sample must be at least 1\n");
    return 2;
  }
  char dir[] = "/tmp/ombrel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Die("mkdtemp");

  Simulator sim = StartSimulator({});
  std::string flushedPath = std::string(dir) + "/baseline.txt";
  std::FILE* flushed = std::fopen(flushedPath.c_str(), "w");
  if (flushed == nullptr) Die("baseline output");
  std::vector<double> console, baseline, flushing;
  long peakKiB = 0;
  double cpu = 0;
  for (int round = 0; round < rounds; ++round) {
    baseline.push_back(RunBaseline(sim, count, nullptr));
    flushing.push_back(RunBaseline(sim, count, flushed));
    ConsoleRun run = RunConsole(sim, count, dir);
    if (run.replies != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "ombrel-bench: console printed %zu replies of %d\n", run.replies, count);
      return 1;
    }
    console.push_back(run.seconds);
    peakKiB = std::max(peakKiB, run.peakKiB);
    cpu = run.cpuSeconds;
  }
  StopSimulator(sim);
  std::fclose(flushed);

  // While replies take 20 ms to come, the console should use next to no CPU.
  constexpr int kSlowCount = 100;
  Simulator slow = StartSimulator({"--delay", "20"});
  ConsoleRun waiting = RunConsole(slow, kSlowCount, dir);
  StopSimulator(slow);

  double c = Median(console), b = Median(baseline), f = Median(flushing);
  std::printf("exchanges:          %d per run, median of %d runs\n", count, rounds);
  std::printf("console:            %.0f exchanges/s (%.1f us each, process start included)\n",
              count / c, 1e6 * c / count);
  std::printf("bare client:        %.0f exchanges/s (%.1f us each)\n", count / b, 1e6 * b / count);
  std::printf("flushing client:    %.0f exchanges/s (%.1f us each)\n", count / f, 1e6 * f / count);
  std::printf("console / bare:     %.3f (per-exchange cost ratio)\n", c / b);
  std::printf("console / flushing: %.3f (per-exchange cost ratio)\n", c / f);
  // Piped, the line editor is never loaded: its libraries cost nothing.
  std::printf("console peak RSS:   %ld KiB (piped; aim: at most 2048 KiB)\n", peakKiB);
  std::printf("console CPU:        %.1f us per exchange\n", 1e6 * cpu / count);
  std::printf("waiting on replies: %d exchanges at 20 ms, %.1f%% CPU of %.2f s wall\n", kSlowCount,
              100.0 * waiting.cpuSeconds / waiting.seconds, waiting.seconds);
  PrintFleet(RunFleet(fleetSize, sample, dir));
  std::string cleanup = std::string("rm -rf ") + dir;
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
