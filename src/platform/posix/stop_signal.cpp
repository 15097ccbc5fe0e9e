#include "stop_signal.h"

#include <signal.h>

#include <cerrno>

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

int HoldStopSignals() {
  sigset_t signals = StopSignals();
  // Threads inherit the mask, so a signal stays pending for sigwait
  // whichever thread the kernel would have delivered it to.
  int status = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return status == 0 ? 0 : -status;
}

int WaitForStopSignal() {
  sigset_t signals = StopSignals();
  int taken = 0;
  int status = sigwait(&signals, &taken);
  return status == 0 ? taken : -status;
}
