// Exchanges per second through the console against ombrel-sim, beside a
// bare client that does only sendto/poll/recvfrom for the same frames;
// also the console's peak memory and the CPU it uses while replies are slow,
// ombrel-send over fleets of simulated devices, and libombrel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "device_side.h"
#include "fleet_bench.h"
#include "library_bench.h"
#include "packed_ledger_bench.h"
#include "wide_fleet.h"
#ifdef OMBREL_EXPORTER_PATH
#include "auth_bench.h"
#include "exporter_bench.h"
#endif
#include "frame_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the console on `count` RXR commands read from a file, its output to
// a file, and counts the replies it printed; through `wrapper` (a program
// and its arguments, the console's path added) where one is given.
ConsoleRun RunConsole(const Simulator& sim, int count, const std::string& dir,
                      std::vector<std::string> wrapper = {}) {
  {
    std::ofstream list(dir + "/devlist.txt");
    list << "sim 127.0.0.1 " << sim.rport << " " << sim.wport << "\n";
    std::ofstream input(dir + "/input.txt");
    input << "sim\n";
    for (int i = 0; i < count; ++i) input << "RXR\n";
    input << "exit\n";
  }
  if (wrapper.empty()) return RunMeasured(OMBREL_CONSOLE_PATH, {}, dir);
  std::string program = wrapper.front();
  wrapper.erase(wrapper.begin());
  wrapper.push_back(OMBREL_CONSOLE_PATH);
  return RunMeasured(program.c_str(), wrapper, dir);
}

// The system calls of one piped exchange, counted by strace over two runs
// of different lengths so that starting and ending cancel out; -1 when
// strace is not installed or counted nothing.
double ConsoleCallsPerExchange(const Simulator& sim, const std::string& dir) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) return -1;
  std::string summary = dir + "/calls.txt";
  auto calls = [&](int count) {
    ConsoleRun run = RunConsole(sim, count, dir, {strace, "-f", "-c", "-o", summary});
    return run.replies == static_cast<std::size_t>(count) ? CountedCalls(summary) : -1;
  };
  constexpr int kShort = 500, kLong = 2500;
  long few = calls(kShort), many = calls(kLong);
  if (few < 0 || many < 0) return -1;
  return static_cast<double>(many - few) / (kLong - kShort);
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

struct BenchOptions {
  int count = 20000;
  int rounds = 5;
  int fleet = 1000;
  int sample = 20;
  bool bigFleet = false;
  bool packed = false;  // --packed: only the packed letters' figures
  int wide = 0;         // --wide: only this wide fleet, beside fping
  int silentEvery = 0;  // of the --wide fleet
  int probes = 1000;  // the exporter's probes at once, where it is built
  int rates = 20000;  // the exporter's probes in each run of its rates
};

BenchOptions ParseOptions(int argc, char** argv) {
  BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc) {
      options.count = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::atoi(argv[++i]);
    } else if (arg == "--fleet" && i + 1 < argc) {
      options.fleet = std::atoi(argv[++i]);
    } else if (arg == "--sample" && i + 1 < argc) {
      options.sample = std::atoi(argv[++i]);
    } else if (arg == "--probes" && i + 1 < argc) {
      options.probes = std::atoi(argv[++i]);
    } else if (arg == "--rates" && i + 1 < argc) {
      options.rates = std::atoi(argv[++i]);
    } else if (arg == "--big-fleet") {
      options.bigFleet = true;
    } else if (arg == "--packed") {
      options.packed = true;
    } else if (arg == "--wide" && i + 1 < argc) {
      options.wide = std::atoi(argv[++i]);
    } else if (arg == "--silent-every" && i + 1 < argc) {
      options.silentEvery = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: ombrel-bench [--count N] [--rounds N] [--fleet N] [--sample N]"
                   " [--big-fleet] [--probes N] [--rates N] [--wide N [--silent-every N]]"
                   " [--packed]\n");
      std::exit(2);
    }
  }
  if (options.count < 1 || options.rounds < 1 || options.fleet < 1 || options.sample < 1 ||
      options.probes < 1 || options.rates < 1) {
    std::fprintf(stderr,
                 "ombrel-bench: --count, --rounds, --fleet, --sample, --probes and --rates must be "
                 "at least 1\n");
    std::exit(2);
  }
  return options;
}

// The console's exchange rate beside the bare and flushing clients', its
// memory, and its CPU while replies are slow. False when it lost a reply.
bool ConsoleFigures(int count, int rounds, const std::string& dir) {
  Simulator sim = StartSimulator({});
  std::string flushedPath = dir + "/baseline.txt";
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
      return false;
    }
    console.push_back(run.seconds);
    peakKiB = std::max(peakKiB, run.peakKiB);
    cpu = run.cpuSeconds;
  }
  double calls = ConsoleCallsPerExchange(sim, dir);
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
  if (calls >= 0) {
    std::printf("console calls:      %.2f system calls per exchange, piped (strace -c; the flushing"
                " client makes 4: sendto, poll, recvfrom, write)\n",
                calls);
  } else {
    std::printf("console calls:      not counted (no /usr/bin/strace)\n");
  }
  // Piped, the line editor is never loaded: its libraries cost nothing.
  std::printf("console peak RSS:   %ld KiB (piped; aim: at most 2048 KiB)\n", peakKiB);
  std::printf("console CPU:        %.1f us per exchange\n", 1e6 * cpu / count);
  std::printf("waiting on replies: %d exchanges at 20 ms, %.1f%% CPU of %.2f s wall\n", kSlowCount,
              100.0 * waiting.cpuSeconds / waiting.seconds, waiting.seconds);
  return true;
}

// The fleets: the given one, and with --big-fleet the 60,000-device ones
// and their targets, then the wide fleets beside fping: 60,000 devices
// none silent and one in ten silent (with large receive queues and capped
// as an ordinary user's), 200,000 and 1,000,000 none silent.
bool FleetFigures(const BenchOptions& options, const std::string& dir, bool ownNetwork) {
  FleetPlan plan;
  plan.devices = options.fleet;
  plan.sample = options.sample;
  bool ok = RunFleetFigures(plan, dir, ownNetwork);
  if (!options.bigFleet) return ok;
  FleetPlan someSilent{60000, 10, 4000, 0, 5.0, 64};
  FleetPlan noneSilent{60000, 0, 4000, 0, 1.5, 0};
  ok = RunFleetFigures(someSilent, dir, ownNetwork) && ok;
  ok = RunFleetFigures(noneSilent, dir, ownNetwork) && ok;
  if (!ownNetwork) {
    std::printf("wide fleets:        skipped: they need a network namespace of their own (root)\n");
    return ok;
  }
  const WidePlan wide[] = {{60000, 0, 4000, true},
                           {60000, 10, 4000, true},
                           {200000, 0, 4000, false},
                           {1000000, 0, 4000, false}};
  for (const WidePlan& fleet : wide) ok = RunWideFleet(fleet, dir, OMBREL_CAPPED_PATH) && ok;
  return ok;
}

}  // namespace

namespace {

// One wide fleet alone, as ombrel-send's work on a fleet is measured.
bool WideFleetAlone(const BenchOptions& options, bool ownNetwork, const std::string& dir) {
  if (!ownNetwork) {
    std::fprintf(stderr, "ombrel-bench: --wide needs a network namespace of its own (root)\n");
    return false;
  }
  WidePlan plan{options.wide, options.silentEvery, 4000, true};
  return RunWideFleet(plan, dir, OMBREL_CAPPED_PATH);
}

bool AllFigures(const BenchOptions& options, bool ownNetwork, const std::string& dir) {
  RunPackedLedgerFigures();
  bool ok = ConsoleFigures(options.count, options.rounds, dir);
  ok = ok && FleetFigures(options, dir, ownNetwork);
  // One simulator, one open file a device: a fleet of 1,000 at most.
  ok = ok && RunLibraryFigures(options.count, std::min(options.fleet, 1000), dir);
#ifdef OMBREL_EXPORTER_PATH
  ExporterPlan exporter;
  exporter.probes = options.probes;
  ok = ok && RunExporterFigures(exporter, OMBREL_EXPORTER_PATH, dir);
  // As many clients as a few Prometheus servers keep connected, and as
  // many as the devices.
  for (int clients : {200, 1000}) {
    RatePlan rates;
    rates.clients = clients;
    rates.probes = options.rates;
    ok = ok && RunProbeRates(rates, OMBREL_EXPORTER_PATH, dir);
  }
  ok = ok && RunAuthFigures(OMBREL_EXPORTER_PATH, dir);
#endif
  return ok;
}

}  // namespace

// A child the benchmark counts the system calls of: COUNT exchanges with
// the simulator at RPORT and WPORT, as the bare client ("bare") or through
// ombrel_query ("library"). Returns its exit status.
int RunCallsChild(char** argv) {
  Simulator sim;
  sim.rport = std::atoi(argv[3]);
  sim.wport = std::atoi(argv[4]);
  int count = std::atoi(argv[5]);
  if (std::strcmp(argv[2], "bare") != 0) return RunLibraryQueries(sim, count) ? 0 : 1;
  RunBaseline(sim, count, nullptr);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], kCallsChild) == 0) return RunCallsChild(argv);
  BenchOptions options = ParseOptions(argc, argv);
  if (options.packed) {
    RunPackedLedgerFigures();
    return 0;
  }
  char dir[] = "/tmp/ombrel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Die("mkdtemp");
  // The letters the programs share on the host are kept in the run's own
  // folder: no run goes on from another's, and none is left behind. In
  // memory where the system has a tmpfs for it, as a session's runtime
  // folder is (/run/user/UID): on a disk each page of a fleet's file costs
  // a block written.
  char shared[] = "/dev/shm/ombrel-bench-XXXXXX";
  bool inMemory = mkdtemp(shared) != nullptr;
  std::string runtime = inMemory ? std::string(shared) : std::string(dir) + "/runtime";
  if (!inMemory && mkdir(runtime.c_str(), 0700) != 0) Die("mkdir");
  if (setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) != 0) Die("setenv");
  // Where the system lets it, the benchmark's datagrams are alone on their
  // loopback, and the receive-queue counters are its own.
  bool ownNetwork = EnterOwnNetwork();
  bool ok = options.wide > 0 ? WideFleetAlone(options, ownNetwork, dir)
                             : AllFigures(options, ownNetwork, dir);
  std::string cleanup = std::string("rm -rf ") + dir + (inMemory ? " " + runtime : "");
  if (std::system(cleanup.c_str()) != 0) return 1;
  return ok ? 0 : 1;
}
