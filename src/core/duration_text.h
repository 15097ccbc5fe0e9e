// Times on the programs' command lines: a bare number in the program's own
// unit, as ever ("-t 500"), or a number with its unit ("-t 500ms",
// "-t 2s", "-t 1.5s", "-t 1m"), read by one parser for every program.
#pragma once

#include <string>

#include "command_line.h"

/// What a program's time option takes: all in microseconds.
struct DurationRules {
  long long bareUs;  ///< the unit of a bare number: 1000 for milliseconds, 1000000 for seconds
  long long stepUs;  ///< the finest time it keeps; a value must be a whole number of these
  long long minUs;
  long long maxUs;
};

/// Reads `text` as a time: decimal digits, an optional fraction after a
/// point, and an optional unit, "ms", "s", "m" or "h" (none: `bareUs`).
/// No sign or space. False, `*us` untouched, when it is none, is finer than
/// a microsecond, or is more than 10^15 microseconds.
bool ParseDuration(const char* text, long long bareUs, long long* us);

/// The value of `option` read as ParseDuration does, within `rules`, in
/// microseconds; a value that is none ends the program as UsageFail does,
/// saying "OPTION: 'VALUE' is not a time from MIN to MAX ms (a number of
/// milliseconds, or with a unit: 500ms, 2s, 1m)", or, for one finer than
/// the rules' step, "... is not a whole number of milliseconds".
long long DurationOption(const Program& program, const char* option, const char* value,
                         const DurationRules& rules);

/// Milliseconds, as a program of a millisecond unit takes them.
constexpr DurationRules MillisecondRules(long long minMs, long long maxMs) {
  return {1000, 1000, minMs * 1000, maxMs * 1000};
}
