#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsLongOption(const char* argument) { return std::strncmp(argument, "--", 2) == 0; }

std::string LongOptionName(const char* argument) {
  return std::string(argument, std::strcspn(argument, "="));
}

void WriteError(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

int RunOptions(const Program& program, int argc, char** argv, const char* shorts,
               const option* longs, const ApplyOption& apply) {
  // A leading ':' makes getopt_long tell a missing value from an unknown
  // option, and opterr = 0 keeps its own messages out: the runner's are the
  // programs' own.
  const std::string optstring = std::string(":") + shorts;
  opterr = 0;
  for (;;) {
    int before = optind;
    int choice = getopt_long(argc, argv, optstring.c_str(), longs, nullptr);
    if (choice == -1) return optind;
    if (choice == kHelpOption) ShowHelp(program);
    if (choice == kVersionOption) ShowVersion(program);
    if (choice != ':' && choice != '?' && apply(choice, optarg)) continue;
    std::string rejected = RejectedOption(optopt, optind > before ? argv[optind - 1] : nullptr);
    if (choice == ':') UsageFail(program, "option '" + rejected + "' needs a value");
    UsageFail(program, "unknown option '" + rejected + "'");
  }
}

void ShowHelp(const Program& program) {
  std::fputs(program.usage, stdout);
  std::exit(program.infoStatus);
}

void ShowVersion(const Program& program) {
  std::printf("%s %s\n", program.name, OMBREL_VERSION);
  std::exit(program.infoStatus);
}

bool ParseNumberOption(const char* text, long long min, long long max, long long* number) {
  // strtoll alone would take a sign and leading space; only digits are a number here.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < min || value > max) return false;
  *number = value;
  return true;
}

long long NumberOption(const Program& program, const char* option, const char* value,
                       long long min, long long max, const char* expected) {
  long long number = 0;
  if (ParseNumberOption(value, min, max, &number)) return number;
  std::string what = expected != nullptr ? expected
                                         : "a number from " + std::to_string(min) + " to " +
                                               std::to_string(max);
  UsageFail(program, std::string(option) + ": '" + value + "' is not " + what);
}

std::string RejectedOption(int code, const char* argument) {
  if (argument != nullptr && IsLongOption(argument)) return LongOptionName(argument);
  return std::string("-") + static_cast<char>(code);
}

void Report(const Program& program, const std::string& message) {
  WriteError(std::string(program.name) + ": " + message + "\n");
}

void Fail(const Program& program, const std::string& message, int status) {
  Report(program, message);
  std::exit(status);
}

void UsageFail(const Program& program, const std::string& message) {
  std::string text = std::string(program.name) + ": " + message + "\nTry '" + program.name +
                     " --help'.\n";
  if (program.usageLine == nullptr) {
    WriteError(text);
    std::exit(2);
  }
  text.insert(0, program.usageLine);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::exit(program.usageStatus);
}
