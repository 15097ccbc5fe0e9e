// The benchmark's children: simulators started on free ports, and the
// programs under measure run to their end with their time and memory taken.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

/// Says what failed, with the system's reason, and ends the benchmark.
[[noreturn]] void Die(const char* what);

/// Starts the program args[0] with `args`, its stdout on a pipe, and reads
/// the first line it prints into `greeting`. Returns its process id.
pid_t StartGreeting(const std::vector<std::string>& args, std::string* greeting);

/// Starts the program args[0] with `args`, its output and errors to
/// /dev/null. Returns its process id.
pid_t StartQuiet(const std::vector<std::string>& args);

/// A running ombrel-sim and the ports it chose.
struct Simulator {
  pid_t pid = -1;
  int rport = 0;
  int wport = 0;
};

/// Starts ombrel-sim on `address` with free ports, quiet, with `extra`
/// options, and waits for its greeting.
Simulator StartSimulator(const std::vector<std::string>& extra, const char* address = "127.0.0.1");

/// Stops the simulator and reaps it.
void StopSimulator(const Simulator& sim);

/// What one run of a program under measure took.
struct ConsoleRun {
  double seconds = 0;
  long peakKiB = 0;
  double cpuSeconds = 0;
  std::size_t replies = 0;  ///< lines of output that hold the text counted
};

/// Runs `program` with `args` in `dir`, stdin from input.txt and stdout to
/// output.txt there, stderr to /dev/null; kills it after `limitSeconds`.
/// Its replies are the lines of output that hold `counted` (none: the
/// simulator's version).
ConsoleRun RunMeasured(const char* program, const std::vector<std::string>& args,
                       const std::string& dir, double limitSeconds = 600,
                       const char* counted = nullptr);

/// The calls strace counted in the summary it wrote to `path`: the number
/// before "total" on its last line, -1 when there is none.
long CountedCalls(const std::string& path);
