// The stop signals of a long-running program: SIGINT and SIGTERM taken by
// one waiting thread instead of interrupting whichever thread they hit.
#pragma once

/// Blocks the stop signals in the calling thread and every thread it starts
/// afterwards. Returns 0 or a negative errno value.
int HoldStopSignals();

/// Waits until a stop signal comes; returns its number, or a negative errno value.
int WaitForStopSignal();
