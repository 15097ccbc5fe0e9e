// What the C functions of libombrel share: the calling thread's last
// error, the statuses of the engine's outcomes, checks of the arguments,
// copies into the caller's buffers, and a guard that keeps C++ exceptions
// from crossing the C interface.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

#include "exchange_engine.h"
#include "ombrel.h"
#include "target_devices.h"

/// `text` cut to at most `most` bytes (at least 4), at a character's start,
/// "..." at its end when cut.
std::string CutText(const std::string& text, std::size_t most);

/// Keeps `text`, cut to OMBREL_ERROR_SIZE - 1 bytes, as the calling
/// thread's last error and returns `status`.
int Failure(int status, const std::string& text);

/// Empties the calling thread's last error.
void ClearLastError();

/// The calling thread's last error, "" when none.
const char* LastErrorText();

/// The status of an exchange that ended so.
int StatusOfEnd(ExchangeEnd end);

/// The status of `outcome`: as its end says, but OMBREL_LETTER_MISMATCH
/// for a reply under another letter.
int StatusOfOutcome(const ExchangeOutcome& outcome);

/// OMBREL_OK when `command` can go out in a frame, else OMBREL_ERR_ARGUMENT
/// with the reason kept.
int CheckCommand(const char* command);

/// OMBREL_OK when `timeoutMs` is 1 to 3600000, else OMBREL_ERR_ARGUMENT.
int CheckTimeout(int timeoutMs);

/// OMBREL_OK unless `buffer` is null with a size above 0; then
/// OMBREL_ERR_ARGUMENT, "no WHAT buffer (null) of a size above 0".
int CheckBuffer(const char* buffer, std::size_t size, const char* what);

/// OMBREL_OK when `port` is 1 to 65535, else OMBREL_ERR_ARGUMENT naming
/// `what` with the reason kept.
int CheckPort(const char* what, int port);

/// OMBREL_OK when `pick` found devices, else OMBREL_ERR_NOT_FOUND (no
/// device is so named) or OMBREL_ERR_DEVLIST (any other fault) with its
/// line kept.
int PickStatus(const TargetPick& pick);

/// Copies `text` into `buffer` of `size` bytes, cut to size - 1 and
/// NUL-terminated; nothing when `size` is 0.
void CopyOut(const std::string& text, char* buffer, std::size_t size);

/// The reply fields of an outcome: length and checks 0 when not answered.
ombrel_reply ReplyOf(const ExchangeOutcome& outcome);

/// The status of `outcome`, its reason kept as the last error when it is
/// a failure.
int OutcomeStatus(const ExchangeOutcome& outcome);

/// Runs `body`, which returns a status; a C++ exception becomes
/// OMBREL_ERR_MEMORY or OMBREL_ERR_INTERNAL, so that none crosses the C
/// interface.
template <typename Body>
int Guarded(Body body) noexcept {
  try {
    ClearLastError();
    return body();
  } catch (const std::bad_alloc&) {
    return Failure(OMBREL_ERR_MEMORY, "out of memory");
  } catch (const std::exception& error) {
    return Failure(OMBREL_ERR_INTERNAL, error.what());
  } catch (...) {
    return Failure(OMBREL_ERR_INTERNAL, "unknown fault");
  }
}
