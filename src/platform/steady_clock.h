// The one clock that waits and deadlines are measured on.
#pragma once

/// Milliseconds on a clock that never steps back (not the time of day):
/// only differences between two readings mean anything.
long long NowMs();

/// Microseconds on the same clock as NowMs, for measuring how long things take.
long long NowUs();

/// Milliseconds since 1970 UTC, on the time of day.
long long UnixTimeMs();
