// The ready signal on Windows: a manual-reset event, signalled while raised,
// which WaitForMultipleObjects, MsgWaitForMultipleObjects and
// QWinEventNotifier watch. Its HANDLE is no socket: select and WSAPoll
// cannot watch it.
#include "ready_signal.h"

#include <windows.h>

ReadySignal::~ReadySignal() {
  if (watched_ != -1) CloseHandle(reinterpret_cast<HANDLE>(watched_));
}

int ReadySignal::Open(std::string* why) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    DWORD code = GetLastError();
    *why = "cannot make the ready signal: CreateEvent: error " + std::to_string(code);
    return -static_cast<int>(code == 0 ? 1 : code & 0x7fffffff);
  }
  watched_ = reinterpret_cast<std::intptr_t>(event);
  return 0;
}

std::intptr_t ReadySignal::Descriptor() const { return watched_; }

// SetEvent and ResetEvent fail only for a handle that is not an event,
// which this one always is.
void ReadySignal::Raise() {
  if (raised_ || watched_ == -1) return;
  raised_ = SetEvent(reinterpret_cast<HANDLE>(watched_)) != 0;
}

void ReadySignal::Lower() {
  if (!raised_) return;
  raised_ = ResetEvent(reinterpret_cast<HANDLE>(watched_)) == 0;
}
