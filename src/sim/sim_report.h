// ombrel-sim's lines on standard error: each begins "ombrel-sim: ", and a
// failure ends the program with its exit status.
#pragma once

#include "printf_format.h"

/// Writes "ombrel-sim: ", `format` filled in, and a line feed to standard
/// error, in one write.
void SimReport(const char* format, ...) OMBREL_PRINTF(1, 2);

/// SimReport, then exits with `status`.
[[noreturn]] void SimFail(int status, const char* format, ...) OMBREL_PRINTF(2, 3);

/// SimReport, then the line that points to --help, then exits with status 2:
/// the command line is wrong.
[[noreturn]] void SimUsageFail(const char* format, ...) OMBREL_PRINTF(1, 2);
