#include "sim_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// `format` filled in from `args`, whatever its length.
std::string ReportLine(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) + 1 : 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  text.pop_back();  // the NUL
  return text;
}

void WriteReport(const char* format, va_list args) { Report(kSimulator, ReportLine(format, args)); }

}  // namespace

void SimReport(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteReport(format, args);
  va_end(args);
}

void SimFail(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = ReportLine(format, args);
  va_end(args);
  Fail(kSimulator, line, status);
}

void SimUsageFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = ReportLine(format, args);
  va_end(args);
  UsageFail(kSimulator, line);
}
