// Going on in the background: a program that has set itself up in the
// foreground (bound its sockets, written its files) returns to its caller
// and leaves a copy of itself serving.
#pragma once

/// Splits the program in two. In the parent returns the child's process id
/// (above 0); in the child returns 0, the child having left the caller's
/// session (no hang-up or Ctrl-C from its terminal) with its standard
/// streams on the null device. Returns the system's error number negated
/// when it cannot, -ENOSYS where the system has no such split (Windows).
long GoIntoBackground();

/// Asks process `pid`, a child GoIntoBackground split off, to stop as
/// SIGTERM asks. Returns 0, or the system's error number negated.
int StopBackground(long pid);
