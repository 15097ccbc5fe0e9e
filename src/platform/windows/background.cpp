// The Windows side of going into the background: Windows has no fork(2),
// and a process started afresh would have to bind its sockets again, so
// there is none; `start /b` is the console's way.
#include "background.h"

#include <cerrno>

long GoIntoBackground() { return -ENOSYS; }

int StopBackground(long) { return -ENOSYS; }
