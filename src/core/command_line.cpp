#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool IsLongOption(const char* argument) { return std::strncmp(argument, "--", 2) == 0; }

std::string LongOptionName(const char* argument) {
  return std::string(argument, std::strcspn(argument, "="));
}

}  // namespace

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

std::string RejectedOption(int code, const char* argument) {
  if (argument != nullptr && IsLongOption(argument)) return LongOptionName(argument);
  return std::string("-") + static_cast<char>(code);
}
