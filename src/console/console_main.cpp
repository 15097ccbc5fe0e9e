// ombrel-console: talks to one Ombrel device at a time over UDP.
#include <cstdio>

#include "console.h"
#include "terminal.h"

int main(int, char**) {
  SetBinaryStdio();
  int status = RunConsole();
  // A failure to write the last lines is still a failure.
  if (std::fflush(stdout) != 0) return 1;
  return status;
}
