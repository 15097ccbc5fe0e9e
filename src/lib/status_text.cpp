// The texts of the statuses, the last error and the version.
#include "api_support.h"

#include <string_view>

// The header's version macros are the library's version, as the build gives it.
#define OMBREL_TEXT(x) #x
#define OMBREL_NUMBER_TEXT(x) OMBREL_TEXT(x)
static_assert(std::string_view(OMBREL_VERSION) ==
                  OMBREL_NUMBER_TEXT(OMBREL_VERSION_MAJOR) "." OMBREL_NUMBER_TEXT(
                      OMBREL_VERSION_MINOR) "." OMBREL_NUMBER_TEXT(OMBREL_VERSION_PATCH),
              "OMBREL_VERSION_MAJOR, _MINOR and _PATCH in ombrel.h match the project's version");

extern "C" {

const char* OMBREL_CALL ombrel_strerror(int status) {
  switch (status) {
    case OMBREL_OK:
      return "success";
    case OMBREL_LETTER_MISMATCH:
      return "the reply carried another letter";
    case OMBREL_ERR_TIMEOUT:
      return "no reply in time";
    case OMBREL_ERR_ARGUMENT:
      return "invalid argument";
    case OMBREL_ERR_DEVLIST:
      return "device list unreadable or incomplete";
    case OMBREL_ERR_NOT_FOUND:
      return "no such device in the device list";
    case OMBREL_ERR_PORT:
      return "cannot open the device's ports";
    case OMBREL_ERR_SEND:
      return "no frame could be sent";
    case OMBREL_ERR_MEMORY:
      return "out of memory";
    case OMBREL_ERR_DONE:
      return "every outcome taken";
    case OMBREL_ERR_PENDING:
      return "no outcome yet";
    case OMBREL_ERR_STOPPED:
      return "stopped before done";
    case OMBREL_ERR_INTERNAL:
      return "internal fault";
    default:
      return "unknown status";
  }
}

const char* OMBREL_CALL ombrel_last_error(void) { return LastErrorText(); }

const char* OMBREL_CALL ombrel_version(void) { return OMBREL_VERSION; }

}  // extern "C"
