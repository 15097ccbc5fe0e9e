// ombrel-send's command line: its options, its DEVICE and COMMANDs, and
// the checks made before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "exchange_engine.h"

/// The program, for its help, its version and its one-line failures.
extern const Program kSend;

/// What the command line asks for.
struct SendOptions {
  std::string devlist = "devlist.txt";
  EngineSettings engine;
  bool json = false;
  bool list = false;
  std::string pattern;
  /// Each payload line begins with its device's name and a tab: DEVICE is
  /// written as a pattern, however many devices it matches.
  bool namedLines = false;
  std::vector<std::string> commands;
  bool commandsFromInput = false;
  int count = 0;            ///< -c: exchanges of each command with each device; 0: once, no summary
  long long periodMs = -1;  ///< -p: from one exchange's start to the next; -1: not given
  bool alive = false;        ///< -a: at the end, the names of the devices that answered
  bool unreachable = false;  ///< -u: at the end, the names of those that never did
  bool quiet = false;        ///< -q: no payload lines and no per-exchange notices
  bool stats = false;        ///< -s: at the end, the run's counts and times on standard error
  bool printFrame = false;   ///< --print-frame: print the frame of `commands`' one, send nothing

  /// Each exchange's payload line is printed: none of -a, -u and -q.
  bool PayloadLines() const { return !alive && !unreachable && !quiet; }
};

/// The period between a series' exchanges without -p.
constexpr long long kDefaultPeriodMs = 1000;

/// Reads the command line; a bad one ends the program with its usage line.
SendOptions ParseOptions(int argc, char** argv);

/// Why `command` cannot go out, or empty when it can.
std::string CommandFault(std::string_view command);

/// Checks every command of the arguments before any goes out; a bad one
/// ends the program, naming it by its place.
void CheckArguments(const SendOptions& options);
