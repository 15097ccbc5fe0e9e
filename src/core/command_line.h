// What the programs' command lines share: one runner over the option table
// (--help, --version, options anywhere, a rejected option named as it was
// written), reading an option's number, and one way to report and exit.
#pragma once

// getopt_long, for options anywhere as GNU tools take them: glibc has it,
// and so do MinGW's runtime and the BSDs, so the entries parse alike on
// every system.
#include <getopt.h>

#include <functional>
#include <string>

/// A program, as its command line and its lines on standard error name it.
struct Program {
  const char* name;   ///< "ombrel-send": every line on standard error begins "NAME: "
  const char* usage;  ///< what --help prints
  /// For a monitoring plugin, whose verdict is the first line of standard
  /// output: the start of the line UsageFail writes there instead of on
  /// standard error ("OMBREL UNKNOWN - "); null for the other programs.
  const char* usageLine = nullptr;
  int usageStatus = 2;  ///< UsageFail's exit status
  int infoStatus = 0;   ///< the exit status of --help and --version
};

/// The codes of --help and --version in an option table; no program's own.
constexpr int kHelpOption = 0x1000;
constexpr int kVersionOption = 0x1001;

/// Told of each option the runner reads: `choice` its code, `value` its
/// value (null for a switch). False when the program knows no such option.
using ApplyOption = std::function<bool(int choice, const char* value)>;

/// Reads the options of `argv` anywhere among the operands (getopt_long
/// moves the operands behind them, and "--" ends them), the short ones
/// from `shorts` (without a leading ':'), the long ones from `longs` (ended
/// by a zero entry). --help prints the usage and --version "NAME VERSION"
/// on standard output and exit (with infoStatus); an unknown option or one without its
/// value ends the program as UsageFail does. Returns the index of the first
/// operand.
int RunOptions(const Program& program, int argc, char** argv, const char* shorts,
               const option* longs, const ApplyOption& apply);

/// Prints the usage on standard output and exits with the program's
/// infoStatus (0 but for a monitoring plugin), as --help does.
[[noreturn]] void ShowHelp(const Program& program);

/// Prints "NAME VERSION" on standard output and exits with the program's
/// infoStatus, as --version does.
[[noreturn]] void ShowVersion(const Program& program);

/// Reads `text` as a decimal number from `min` to `max`: digits only, no
/// sign, space or other character. False, `*number` untouched, when it is not one.
bool ParseNumberOption(const char* text, long long min, long long max, long long* number);

/// The value of `option` read as ParseNumberOption does; a value that is
/// not one ends the program as UsageFail does, saying "OPTION: 'VALUE' is
/// not EXPECTED" (null `expected`: "a number from MIN to MAX").
long long NumberOption(const Program& program, const char* option, const char* value,
                       long long min, long long max, const char* expected = nullptr);

/// The option getopt_long just turned down, unknown or lacking its value,
/// as the user wrote it: "-x" for a short one, "--name" for a long one,
/// without any "=value". `code` is optopt; `argument` is argv[optind - 1]
/// when the call moved optind on, null when it stopped inside a cluster of
/// short options ("-qz"), where argv[optind - 1] is an earlier argument.
std::string RejectedOption(int code, const char* argument);

/// Writes "NAME: ", `message` and a line feed to standard error, in one write.
void Report(const Program& program, const std::string& message);

/// Report, then exits with `status`.
[[noreturn]] void Fail(const Program& program, const std::string& message, int status = 2);

/// Report, then "Try 'NAME --help'." on a line of its own, and exits with
/// status 2: the command line is wrong. With the program's `usageLine`,
/// the same on standard output after that start, with its `usageStatus`.
[[noreturn]] void UsageFail(const Program& program, const std::string& message);
