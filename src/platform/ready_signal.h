// A signal that an event loop can watch: a descriptor that is readable
// (an event HANDLE that is signalled on Windows) while it is raised.
// Raised and lowered from any thread; the loop only watches it.
#pragma once

#include <cstdint>
#include <string>

class ReadySignal {
 public:
  ReadySignal() = default;
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  /// Makes the signal, lowered. Returns 0, or a negative status with the
  /// system's reason in `why`.
  int Open(std::string* why);
  /// What a loop watches: a file descriptor, or a HANDLE on Windows; -1 before Open.
  std::intptr_t Descriptor() const;
  /// Raises it; raising a raised signal changes nothing.
  void Raise();
  /// Lowers it; lowering a lowered signal changes nothing.
  void Lower();

 private:
  std::intptr_t watched_ = -1;  // the read end, or the event
  std::intptr_t written_ = -1;  // the write end (POSIX)
  bool raised_ = false;
};
