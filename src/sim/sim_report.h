// ombrel-sim's lines on standard error: each begins "ombrel-sim: ", and a
// failure ends the program with its exit status.
#pragma once

#include "command_line.h"
#include "printf_format.h"

/// The simulator, as its command line and its lines name it.
extern const Program kSimulator;

/// Writes "ombrel-sim: ", `format` filled in, and a line feed to standard
/// error, in one write.
void SimReport(const char* format, ...) OMBREL_PRINTF(1, 2);

/// SimReport, then exits with `status`.
[[noreturn]] void SimFail(int status, const char* format, ...) OMBREL_PRINTF(2, 3);

/// SimReport, then the line that points to --help, then exits with status 2:
/// the command line is wrong.
[[noreturn]] void SimUsageFail(const char* format, ...) OMBREL_PRINTF(1, 2);
