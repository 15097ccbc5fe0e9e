/* A C program built against the Windows packages' library, as a user
 * builds one: ombrel.h from include, an import library from lib, ombrel.dll
 * beside it. It asks one device for its version, then waits on a silent
 * one and prints the status it gets.
 *   windows_library_client DEVLIST DEVICE SILENT_DEVICE
 * Exits 0 when the device answered and the silent one timed out. */
#include <stdio.h>
#include <string.h>

#include "ombrel.h"

/* Sends RXR to the device named `name`; returns its status. */
static int query_listed(const char *devlist, const char *name, int32_t timeout_ms, char *payload,
                        size_t payload_size) {
  ombrel_device *device = NULL;
  int status = ombrel_open_listed(devlist, name, &device);
  if (status != OMBREL_OK) {
    printf("%s: cannot open: %s (%s)\n", name, ombrel_strerror(status), ombrel_last_error());
    return status;
  }
  ombrel_reply reply;
  status = ombrel_query(device, "RXR", timeout_ms, payload, payload_size, &reply);
  ombrel_close(device);
  return status;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: windows_library_client DEVLIST DEVICE SILENT_DEVICE\n");
    return 2;
  }
  char payload[OMBREL_PAYLOAD_SIZE];
  printf("library %s\n", ombrel_version());
  int status = query_listed(argv[1], argv[2], 4000, payload, sizeof payload);
  if (status != OMBREL_OK) {
    printf("%s: %s\n", argv[2], ombrel_strerror(status));
    return 1;
  }
  printf("%s: %s\n", argv[2], payload);
  status = query_listed(argv[1], argv[3], 300, payload, sizeof payload);
  printf("%s: status %d, %s\n", argv[3], status, ombrel_strerror(status));
  return status == OMBREL_ERR_TIMEOUT ? 0 : 1;
}
