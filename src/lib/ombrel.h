/* libombrel: the exchange with Ombrel devices over UDP, as a plain C
 * library. Each command goes out as a checksummed, sequence-lettered frame
 * and each reply is judged by the same rules as ombrel-console and
 * ombrel-send use.
 *
 * The interface is C99 and C++ alike: opaque handles, buffers the caller
 * provides, fixed-width integers, no callbacks, and no C++ type or
 * exception crosses it. Every function that can fail returns OMBREL_OK (0)
 * or one of the negative OMBREL_ERR_ statuses; ombrel_strerror names each.
 * The detail of a failure is kept twice: for the calling thread
 * (ombrel_last_error) and for the handle it concerned (ombrel_error_text),
 * and a call that succeeds clears both (but ombrel_take, which keeps the
 * reason of the failed exchange it hands out).
 *
 * Threads: every function may be called from any thread. Handles of one
 * process share the library's engine: devices of one device list, which
 * share their ports, can all be open at once, from one thread or several.
 * One handle may be used from several threads too; its exchanges go to the
 * device one after another. A handle must not be closed while another
 * thread still uses it (ombrel_fleet_close is the exception, see there).
 *
 * Layout: the structs hold fixed-width fields only, padded by hand, so that
 * they have one size and the same offsets in 32-bit and 64-bit programs
 * (a LabVIEW cluster or a ctypes Structure is the same for both).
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

/* OMBREL_CALL is the calling convention of every function: __cdecl on
 * 32-bit Windows, the one C compilers, LabWindows/CVI and LabVIEW's Call
 * Library Function Node ("C") take by default, that ctypes.CDLL calls, and
 * that exports names undecorated; on 64-bit Windows and elsewhere there is
 * one convention only, and the macro is empty, as it has always been. */
#if defined(_WIN32) && !defined(_WIN64)
#define OMBREL_CALL __cdecl
#else
#define OMBREL_CALL
#endif

/* The version of the library this header declares; ombrel_version gives
 * the running library's, as "MAJOR.MINOR.PATCH". */
#define OMBREL_VERSION_MAJOR 1
#define OMBREL_VERSION_MINOR 0
#define OMBREL_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses: 0 on success, negative on failure, positive for a reply
 * that came but may answer another exchange. */
#define OMBREL_OK 0
#define OMBREL_LETTER_MISMATCH 1  /* a reply came under another letter and none under the frame's:
                                     its payload is given, but it may be another exchange's reply */
#define OMBREL_ERR_TIMEOUT (-1)   /* frames went out, no reply came in time */
#define OMBREL_ERR_ARGUMENT (-2)  /* a null pointer, a port or timeout out of range, a bad command */
#define OMBREL_ERR_DEVLIST (-3)   /* the device list cannot be read, or its record is incomplete */
#define OMBREL_ERR_NOT_FOUND (-4) /* no device in the list has that name or matches the pattern */
#define OMBREL_ERR_PORT (-5)      /* the device's local ports cannot be opened, or clash with an
                                     open device's */
#define OMBREL_ERR_SEND (-6)      /* no frame went out: the send failed, or no letter or time was
                                     left (every letter still owed the device a reply) */
#define OMBREL_ERR_MEMORY (-7)    /* out of memory */
#define OMBREL_ERR_DONE (-8)      /* a fleet: every outcome has been taken */
#define OMBREL_ERR_PENDING (-9)   /* no outcome is ready (a fleet: none came within the wait) */
#define OMBREL_ERR_STOPPED (-10)  /* closed, or cancelled, before the exchange was done */
#define OMBREL_ERR_INTERNAL (-11) /* a fault inside the library */

/* The longest command a frame carries, in bytes. */
#define OMBREL_MAX_COMMAND 73
/* A payload buffer of this size holds any reply's payload and its NUL. */
#define OMBREL_PAYLOAD_SIZE 65536
/* The longest error text, NUL included: an error buffer of this size is never cut. */
#define OMBREL_ERROR_SIZE 512

/* One device: its ports, its sequence letters and the replies it owes. */
typedef struct ombrel_device ombrel_device;

/* What came back from one exchange. 24 bytes on every platform: length at
 * 0, letter_ok at 8, checksum_ok at 12, elapsed_ms at 16, elapsed_us at 20. */
typedef struct ombrel_reply {
  uint64_t length;     /* the payload's whole length, even where the buffer was smaller */
  int32_t letter_ok;   /* 1: the reply carried the frame's letter */
  int32_t checksum_ok; /* 1: the reply carried its payload's checksum */
  int32_t elapsed_ms;  /* from the first frame to the reply (or to the end), in ms */
  int32_t elapsed_us;  /* the same span in microseconds; 2147483647 past 35 minutes */
} ombrel_reply;

/* Opens the device at dotted-decimal IPv4 `ip` that reads frames on
 * `rport` and writes replies to `wport` (1 to 65535): frames leave from
 * local port `rport`, replies come to local port `wport`. Devices that
 * share ports, as those of one device list do, may all be open at once;
 * one whose ports clash with an open device's (the same reply port for
 * another address and RPORT, say) is refused with OMBREL_ERR_PORT, and so
 * is a reply port that another program holds. Stores the handle in
 * `*device` (null on failure). Returns OMBREL_OK, OMBREL_ERR_ARGUMENT,
 * OMBREL_ERR_PORT or OMBREL_ERR_MEMORY. */
OMBREL_API int OMBREL_CALL ombrel_open(const char *ip, int32_t rport, int32_t wport,
                                       ombrel_device **device);

/* Opens the first device named `name` in the device list at
 * `devlist_path` (records of NAME, IP ADDRESS, RPORT and WPORT), as
 * ombrel_open does. Returns what ombrel_open returns, or
 * OMBREL_ERR_DEVLIST or OMBREL_ERR_NOT_FOUND. */
OMBREL_API int OMBREL_CALL ombrel_open_listed(const char *devlist_path, const char *name,
                                              ombrel_device **device);

/* Sends `command` (NUL-terminated, at most OMBREL_MAX_COMMAND bytes) to the
 * device and waits up to `timeout_ms` (1 to 3600000) for its reply, the
 * wait behind the device's exchanges already submitted included (one
 * whose time runs out before its frame goes returns OMBREL_ERR_SEND, "no
 * time left before the deadline"). The
 * payload goes to `payload`, NUL-terminated, cut to `payload_size` - 1
 * bytes (`payload` may be null only when `payload_size` is 0); `reply`
 * (may be null) gets its whole length and checks.
 *
 * A reply under another letter (which came when none under the frame's
 * letter did) returns OMBREL_LETTER_MISMATCH with its payload, letter_ok
 * 0: it may be a late reply to an earlier exchange. One with a bad
 * checksum alone is still OMBREL_OK: see letter_ok and checksum_ok. When
 * every sequence letter is still owed a reply (replies lost at a fast
 * pace), no frame can go out until one comes free within the timeout:
 * OMBREL_ERR_SEND, the last error "every sequence letter is still owed a
 * reply".
 *
 * Returns OMBREL_OK, OMBREL_LETTER_MISMATCH, OMBREL_ERR_TIMEOUT,
 * OMBREL_ERR_SEND, OMBREL_ERR_PORT, OMBREL_ERR_ARGUMENT, OMBREL_ERR_MEMORY
 * or OMBREL_ERR_INTERNAL. */
OMBREL_API int OMBREL_CALL ombrel_query(ombrel_device *device, const char *command,
                                        int32_t timeout_ms, char *payload, size_t payload_size,
                                        ombrel_reply *reply);

/* Closes the handle: its submitted exchanges not yet done end at once,
 * their outcomes dropped. Local ports are let go, for the host's other
 * programs, once no exchange has used them for 2 seconds, and at once when
 * the last handle closes. A null handle is ignored. */
OMBREL_API void OMBREL_CALL ombrel_close(ombrel_device *device);

/* Copies the detail of the handle's last failure (one line, as
 * ombrel_last_error gives it) into `text`, NUL-terminated and cut to
 * `text_size` - 1 bytes; "" when its last call succeeded. For callers
 * whose calls may run on different threads (LabVIEW's "any thread"
 * nodes). Returns OMBREL_OK or OMBREL_ERR_ARGUMENT. */
OMBREL_API int OMBREL_CALL ombrel_error_text(const ombrel_device *device, char *text,
                                             size_t text_size);

/* The event-loop face: exchanges submitted without blocking, their
 * outcomes taken when the handle's descriptor says one is ready.
 *
 *   ombrel_submit(dev, "RXR", 1000, &ticket);  // returns at once
 *   ombrel_descriptor(dev, &fd);               // watch fd for reading
 *   ...fd readable...
 *   while (ombrel_take(dev, &done, buf, sizeof buf) == OMBREL_OK) use(&done);
 *
 * The descriptor stays readable while an outcome waits to be taken, and
 * stops being readable once every finished outcome has been taken; never
 * read from it or close it. */
typedef uint64_t ombrel_ticket;

/* A finished exchange. 40 bytes on every platform: ticket at 0, status at
 * 8, reserved at 12, reply at 16. */
typedef struct ombrel_result {
  ombrel_ticket ticket; /* as ombrel_submit gave it */
  int32_t status;       /* what ombrel_query would have returned */
  int32_t reserved;     /* 0: padding, for the same layout everywhere */
  ombrel_reply reply;   /* length 0 and checks 0 when not answered */
} ombrel_result;

/* Submits `command` to the device, as ombrel_query sends it, and returns
 * at once; `timeout_ms` (1 to 3600000) bounds the whole exchange from now,
 * the wait behind the device's earlier exchanges included. The device's
 * exchanges go in the order submitted, one at a time. Stores the ticket
 * (never 0) in `*ticket`. Returns OMBREL_OK, OMBREL_ERR_ARGUMENT or
 * OMBREL_ERR_MEMORY. */
OMBREL_API int OMBREL_CALL ombrel_submit(ombrel_device *device, const char *command,
                                         int32_t timeout_ms, ombrel_ticket *ticket);

/* Stores in `*descriptor` what an event loop watches for the handle's
 * outcomes: a file descriptor on POSIX systems (poll, epoll, libuv's
 * uv_poll_t, asyncio's add_reader, QSocketNotifier), readable while an
 * outcome is ready; on Windows an event HANDLE, signalled while one is
 * ready (WaitForMultipleObjects, QWinEventNotifier). The same for the
 * handle's whole life; the library closes it in ombrel_close. Returns
 * OMBREL_OK or OMBREL_ERR_ARGUMENT. */
OMBREL_API int OMBREL_CALL ombrel_descriptor(const ombrel_device *device, intptr_t *descriptor);

/* Takes one finished exchange of the device, in the order they ended,
 * without waiting: its outcome in `*result` and its payload in `payload`,
 * as ombrel_query puts it; the reason of a failure in the handle's error
 * text. Returns OMBREL_OK with an outcome, OMBREL_ERR_PENDING when none
 * is finished, or OMBREL_ERR_ARGUMENT. */
OMBREL_API int OMBREL_CALL ombrel_take(ombrel_device *device, ombrel_result *result,
                                       char *payload, size_t payload_size);

/* Cancels the submitted exchange `ticket`: it ends at once, its outcome is
 * never taken, and the device is free at once for its next exchange (a
 * late reply to the cancelled frame is known by its letter and dropped).
 * Returns OMBREL_OK, or OMBREL_ERR_ARGUMENT when the ticket is no
 * unfinished or untaken exchange of the device. */
OMBREL_API int OMBREL_CALL ombrel_cancel(ombrel_device *device, ombrel_ticket ticket);

/* Many devices at once: one command to every device a pattern names, all
 * sent together through the process's engine, which a thread of the
 * library runs; device handles of the same devices may be open meanwhile.
 * Start it, take its outcomes one by one, close it. */
typedef struct ombrel_fleet ombrel_fleet;

/* The outcome of the command at one device of a fleet. 32 bytes on every
 * platform: status at 0, device at 4, reply at 8. */
typedef struct ombrel_outcome {
  int32_t status;     /* OMBREL_OK or OMBREL_LETTER_MISMATCH: answered; else OMBREL_ERR_TIMEOUT,
                         _SEND, _PORT or _STOPPED */
  int32_t device;     /* the device's index, 0 to ombrel_fleet_size - 1 */
  ombrel_reply reply; /* length 0 and checks 0 when not answered */
} ombrel_outcome;

/* Sends `command` to every device of the list at `devlist_path` whose name
 * matches the shell pattern `pattern` ("lab-*", "*"; a name always matches
 * itself), the first record of each name only, waiting up to `timeout_ms`
 * for each reply. Stores the handle in `*fleet` (null on failure). Returns
 * OMBREL_OK, OMBREL_ERR_ARGUMENT, OMBREL_ERR_DEVLIST, OMBREL_ERR_NOT_FOUND,
 * OMBREL_ERR_PORT, OMBREL_ERR_MEMORY or OMBREL_ERR_INTERNAL. */
OMBREL_API int OMBREL_CALL ombrel_fleet_start(const char *devlist_path, const char *pattern,
                                              const char *command, int32_t timeout_ms,
                                              ombrel_fleet **fleet);

/* How many devices the fleet's pattern matched; 0 for a null handle. */
OMBREL_API int32_t OMBREL_CALL ombrel_fleet_size(const ombrel_fleet *fleet);

/* Copies the name of device `index` into `name`, NUL-terminated and cut to
 * `name_size` - 1 bytes (`name` may be null only when `name_size` is 0).
 * Returns OMBREL_OK or OMBREL_ERR_ARGUMENT. */
OMBREL_API int OMBREL_CALL ombrel_fleet_device_name(const ombrel_fleet *fleet, int32_t index,
                                                    char *name, size_t name_size);

/* Takes the next outcome, in the order the exchanges ended, waiting up to
 * `wait_ms` for one (0: not at all; negative: until one comes, which is
 * within the fleet's timeout). Its payload goes to `payload` and, when the
 * device did not answer, the reason to `error`, each as ombrel_query puts
 * a payload (either may be null only with size 0). Returns OMBREL_OK with
 * an outcome in `*outcome`, OMBREL_ERR_PENDING when none came within the
 * wait, OMBREL_ERR_DONE once every outcome has been taken,
 * OMBREL_ERR_STOPPED when ombrel_fleet_close was called meanwhile, or
 * OMBREL_ERR_ARGUMENT. */
OMBREL_API int OMBREL_CALL ombrel_fleet_next(ombrel_fleet *fleet, int32_t wait_ms,
                                             ombrel_outcome *outcome, char *payload,
                                             size_t payload_size, char *error, size_t error_size);

/* Stops the exchanges not yet done, frees the handle and its ports. Safe
 * while other threads wait in ombrel_fleet_next on it: they return
 * OMBREL_ERR_STOPPED first, and the handle is freed once the last of them
 * has returned; no call on it may start after this one. A null handle is
 * ignored. */
OMBREL_API void OMBREL_CALL ombrel_fleet_close(ombrel_fleet *fleet);

/* Copies the name of device `index` (from 0) of those that
 * ombrel_fleet_start would pick from the list at `devlist_path` with
 * `pattern` (the first record of each name matching it, in the list's
 * order) into `name`, NUL-terminated and cut to `name_size` - 1 bytes
 * (`name` may be null only when `name_size` is 0). Reads the list afresh
 * and sends nothing. Returns OMBREL_OK, OMBREL_ERR_DONE when `index` is
 * past the last device, OMBREL_ERR_ARGUMENT, OMBREL_ERR_DEVLIST,
 * OMBREL_ERR_NOT_FOUND (no name matches), OMBREL_ERR_MEMORY or
 * OMBREL_ERR_INTERNAL. */
OMBREL_API int OMBREL_CALL ombrel_list_name(const char *devlist_path, const char *pattern,
                                            int32_t index, char *name, size_t name_size);

/* The text of a status ("no reply in time"); a text for unknown ones too. */
OMBREL_API const char *OMBREL_CALL ombrel_strerror(int status);

/* What the last failure on the calling thread was, in one line (which
 * port, which file, why; at most OMBREL_ERROR_SIZE - 1 bytes, a long name
 * cut with "..."); "" when the thread's last call succeeded. Valid until
 * the thread's next call. */
OMBREL_API const char *OMBREL_CALL ombrel_last_error(void);

/* The library's version, as "1.0.0". */
OMBREL_API const char *OMBREL_CALL ombrel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* OMBREL_H */
