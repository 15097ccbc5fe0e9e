/* libombrel: the exchange with Ombrel devices over UDP, as a plain C
 * library. Each command goes out as a checksummed, sequence-lettered frame
 * and each reply is judged by the same rules as ombrel-console and
 * ombrel-send use.
 *
 * The interface is C99 and C++ alike: opaque handles, buffers the caller
 * provides, fixed-size integers, no callbacks, and no C++ type or exception
 * crosses it. Every function that can fail returns OMBREL_OK (0) or one of
 * the negative OMBREL_ERR_ statuses; ombrel_strerror names each, and
 * ombrel_last_error gives the detail of the last failure on the calling
 * thread.
 *
 * Threads: one handle (a device or a fleet) is used by one thread at a
 * time; different handles may be used from different threads at once.
 * ombrel_strerror, ombrel_version and ombrel_last_error may be called from
 * any thread at any time.
 */
#ifndef OMBREL_H
#define OMBREL_H

#include <stddef.h>
#include <stdint.h>

/* OMBREL_API marks what the library exports: from ombrel.dll on Windows
 * (define OMBREL_STATIC to link a static build instead), and the only
 * symbols libombrel.so makes visible elsewhere. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(OMBREL_BUILDING)
#define OMBREL_API __declspec(dllexport)
#elif defined(OMBREL_STATIC)
#define OMBREL_API
#else
#define OMBREL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define OMBREL_API __attribute__((visibility("default")))
#else
#define OMBREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses: 0 on success, negative on failure, positive for a reply
 * that came but may answer another exchange. */
#define OMBREL_OK 0
#define OMBREL_LETTER_MISMATCH 1  /* a reply came under another letter: its payload is given, but it
                                     may be another exchange's reply */
#define OMBREL_ERR_TIMEOUT (-1)   /* frames went out, no reply came in time */
#define OMBREL_ERR_ARGUMENT (-2)  /* a null pointer, a port or timeout out of range, a bad command */
#define OMBREL_ERR_DEVLIST (-3)   /* the device list cannot be read, or its record is incomplete */
#define OMBREL_ERR_NOT_FOUND (-4) /* no device in the list has that name or matches the pattern */
#define OMBREL_ERR_PORT (-5)      /* the device's local ports cannot be opened */
#define OMBREL_ERR_SEND (-6)      /* no frame went out: the send failed, or no letter or time was left */
#define OMBREL_ERR_MEMORY (-7)    /* out of memory */
#define OMBREL_ERR_DONE (-8)      /* a fleet: every outcome has been taken */
#define OMBREL_ERR_PENDING (-9)   /* a fleet: no outcome came within the wait */
#define OMBREL_ERR_STOPPED (-10)  /* a fleet: closed before the exchange was done */
#define OMBREL_ERR_INTERNAL (-11) /* a fault inside the library */

/* The longest command a frame carries, in bytes. */
#define OMBREL_MAX_COMMAND 73
/* A payload buffer of this size holds any reply's payload and its NUL. */
#define OMBREL_PAYLOAD_SIZE 65536

/* One device: its ports, its sequence letters and the replies it owes. */
typedef struct ombrel_device ombrel_device;

/* What came back from one exchange. */
typedef struct ombrel_reply {
  size_t length;       /* the payload's whole length, even where the buffer was smaller */
  int32_t letter_ok;   /* 1: the reply carried the frame's letter */
  int32_t checksum_ok; /* 1: the reply carried its payload's checksum */
  int32_t elapsed_ms;  /* from the first frame to the reply (or to the end) */
} ombrel_reply;

/* Opens the device at dotted-decimal IPv4 `ip` that reads frames on
 * `rport` and writes replies to `wport` (1 to 65535): frames leave from
 * local port `rport`, replies come to local port `wport`, which this handle
 * then holds alone. Stores the handle in `*device` (null on failure).
 * Returns OMBREL_OK, OMBREL_ERR_ARGUMENT, OMBREL_ERR_PORT or
 * OMBREL_ERR_MEMORY. */
OMBREL_API int ombrel_open(const char *ip, int32_t rport, int32_t wport, ombrel_device **device);

/* Opens the first device named `name` in the device list at
 * `devlist_path` (records of NAME, IP ADDRESS, RPORT and WPORT), as
 * ombrel_open does. Returns what ombrel_open returns, or
 * OMBREL_ERR_DEVLIST or OMBREL_ERR_NOT_FOUND. */
OMBREL_API int ombrel_open_listed(const char *devlist_path, const char *name,
                                  ombrel_device **device);

/* Sends `command` (NUL-terminated, at most OMBREL_MAX_COMMAND bytes) to the
 * device and waits up to `timeout_ms` (1 to 3600000) for its reply. The
 * payload goes to `payload`, NUL-terminated, cut to `payload_size` - 1
 * bytes (`payload` may be null when `payload_size` is 0); `reply` (may be
 * null) gets its whole length and checks. A reply under another letter
 * (which came when none under the frame's letter did) is
 * OMBREL_LETTER_MISMATCH; one with a bad checksum alone is still
 * OMBREL_OK: see letter_ok and checksum_ok. Returns OMBREL_OK,
 * OMBREL_LETTER_MISMATCH, OMBREL_ERR_TIMEOUT, OMBREL_ERR_SEND, OMBREL_ERR_ARGUMENT,
 * OMBREL_ERR_MEMORY or OMBREL_ERR_INTERNAL. */
OMBREL_API int ombrel_query(ombrel_device *device, const char *command, int32_t timeout_ms,
                            char *payload, size_t payload_size, ombrel_reply *reply);

/* Closes the device's ports and frees the handle. A null handle is ignored. */
OMBREL_API void ombrel_close(ombrel_device *device);

/* Many devices at once: one command to every device a pattern names, all
 * sent together through one exchange engine on a thread of the library.
 * Start it, take its outcomes one by one, close it. */
typedef struct ombrel_fleet ombrel_fleet;

/* The outcome of the command at one device of a fleet. */
typedef struct ombrel_outcome {
  int32_t status;     /* OMBREL_OK: answered; else OMBREL_ERR_TIMEOUT, _SEND, _PORT or _STOPPED */
  int32_t device;     /* the device's index, 0 to ombrel_fleet_size - 1 */
  ombrel_reply reply; /* length 0 and checks 0 when not answered */
} ombrel_outcome;

/* Sends `command` to every device of the list at `devlist_path` whose name
 * matches the shell pattern `pattern` ("lab-*", "*"; a name always matches
 * itself), the first record of each name only, waiting up to `timeout_ms`
 * for each reply. Stores the handle in `*fleet` (null on failure). Returns
 * OMBREL_OK, OMBREL_ERR_ARGUMENT, OMBREL_ERR_DEVLIST, OMBREL_ERR_NOT_FOUND,
 * OMBREL_ERR_MEMORY or OMBREL_ERR_INTERNAL. */
OMBREL_API int ombrel_fleet_start(const char *devlist_path, const char *pattern,
                                  const char *command, int32_t timeout_ms, ombrel_fleet **fleet);

/* How many devices the fleet's pattern matched; 0 for a null handle. */
OMBREL_API int32_t ombrel_fleet_size(const ombrel_fleet *fleet);

/* Copies the name of device `index` into `name`, NUL-terminated and cut to
 * `name_size` - 1 bytes. Returns OMBREL_OK or OMBREL_ERR_ARGUMENT. */
OMBREL_API int ombrel_fleet_device_name(const ombrel_fleet *fleet, int32_t index, char *name,
                                        size_t name_size);

/* Takes the next outcome, in the order the exchanges ended, waiting up to
 * `wait_ms` for one (0: not at all; negative: until one comes, which is
 * within the fleet's timeout). Its payload goes to `payload` and, when the
 * device did not answer, the reason to `error`, each as ombrel_query puts
 * a payload (either may be null with size 0). Returns OMBREL_OK with an
 * outcome in `*outcome`, OMBREL_ERR_PENDING when none came within the wait,
 * OMBREL_ERR_DONE once every outcome has been taken, or
 * OMBREL_ERR_ARGUMENT. */
OMBREL_API int ombrel_fleet_next(ombrel_fleet *fleet, int32_t wait_ms, ombrel_outcome *outcome,
                                 char *payload, size_t payload_size, char *error,
                                 size_t error_size);

/* Stops the exchanges not yet done, frees the handle and its ports. A null
 * handle is ignored. */
OMBREL_API void ombrel_fleet_close(ombrel_fleet *fleet);

/* The text of a status ("no reply in time"); a text for unknown ones too. */
OMBREL_API const char *ombrel_strerror(int status);

/* What the last failure on the calling thread was, in one line (which
 * port, which file, why); "" when none. Valid until the thread's next call. */
OMBREL_API const char *ombrel_last_error(void);

/* The library's version, as "1.0.0". */
OMBREL_API const char *ombrel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_H */
