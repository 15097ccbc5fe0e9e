/* Sends one command to several devices of a device list at once and
 * prints each reply as it comes, from one event loop: each handle's
 * descriptor is watched with poll (WaitForMultipleObjects on Windows),
 * as libuv, asyncio or Qt would watch it.
 *   cc -std=c99 event_loop.c $(pkg-config --cflags --libs ombrel) -o event_loop
 *   ./event_loop devlist.txt RXR pump-1 pump-2 pump-3
 */
#ifdef _WIN32
#include <windows.h>
#else
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#endif
#include <ombrel.h>
#include <stdio.h>

#define MOST 64
#define TIMEOUT_MS 2000

/* Waits until a descriptor is ready; its index, or -1 when none is ready in time. */
static int wait_ready(const intptr_t *descriptors, int count) {
#ifdef _WIN32
  HANDLE handles[MOST];
  int i;
  DWORD got;
  for (i = 0; i < count; ++i) handles[i] = (HANDLE)descriptors[i];
  got = WaitForMultipleObjects((DWORD)count, handles, FALSE, TIMEOUT_MS * 2);
  return got < WAIT_OBJECT_0 + (DWORD)count ? (int)(got - WAIT_OBJECT_0) : -1;
#else
  struct pollfd entries[MOST];
  int i;
  for (i = 0; i < count; ++i) {
    entries[i].fd = (int)descriptors[i];
    entries[i].events = POLLIN;
  }
  if (poll(entries, (nfds_t)count, TIMEOUT_MS * 2) <= 0) return -1;
  for (i = 0; i < count; ++i)
    if (entries[i].revents & POLLIN) return i;
  return -1;
#endif
}

int main(int argc, char **argv) {
  ombrel_device *devices[MOST];
  intptr_t descriptors[MOST];
  ombrel_ticket ticket;
  ombrel_result result;
  char payload[OMBREL_PAYLOAD_SIZE];
  int count = argc - 3, open = 0, left, failed = 0, i, status = OMBREL_OK;

  if (argc < 4 || count > MOST) {
    fprintf(stderr, "usage: event_loop DEVLIST COMMAND NAME... (at most %d)\n", MOST);
    return 2;
  }
  /* Open each device and submit the command: no call here waits for a reply. */
  for (; open < count && status == OMBREL_OK; ++open) {
    status = ombrel_open_listed(argv[1], argv[3 + open], &devices[open]);
    if (status != OMBREL_OK) break;
    status = ombrel_submit(devices[open], argv[2], TIMEOUT_MS, &ticket);
    if (status == OMBREL_OK) status = ombrel_descriptor(devices[open], &descriptors[open]);
  }
  if (status != OMBREL_OK) {
    fprintf(stderr, "event_loop: %s: %s\n", ombrel_strerror(status), ombrel_last_error());
    failed = 1;
  }
  /* The loop: take what each ready descriptor says has ended. */
  for (left = failed ? 0 : count; left > 0;) {
    int ready = wait_ready(descriptors, count);
    if (ready < 0) break;
    while (ombrel_take(devices[ready], &result, payload, sizeof payload) == OMBREL_OK) {
      --left;
      if (result.status == OMBREL_OK) {
        printf("%s: %s\n", argv[3 + ready], payload);
      } else {
        printf("%s: %s: %s\n", argv[3 + ready], ombrel_strerror(result.status),
               ombrel_last_error());
        failed = 1;
      }
    }
  }
  for (i = 0; i < open; ++i) ombrel_close(devices[i]);
  return failed || left > 0 ? 1 : 0;
}
