/* Sends one command to a device of a device list and prints the reply.
 *   cc -std=c99 query.c $(pkg-config --cflags --libs ombrel) -o query
 *   ./query devlist.txt pump-3 RXR 4000
 */
#include <ombrel.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  ombrel_device *device = NULL;
  char payload[OMBREL_PAYLOAD_SIZE];
  ombrel_reply reply;
  int status;
  int timeout_ms = argc > 4 ? atoi(argv[4]) : 4000;

  if (argc < 4) {
    fprintf(stderr, "usage: query DEVLIST NAME COMMAND [TIMEOUT_MS]\n");
    return 2;
  }
  status = ombrel_open_listed(argv[1], argv[2], &device);
  if (status != OMBREL_OK) {
    fprintf(stderr, "query: %s: %s\n", ombrel_strerror(status), ombrel_last_error());
    return 1;
  }
  status = ombrel_query(device, argv[3], timeout_ms, payload, sizeof payload, &reply);
  if (status != OMBREL_OK) {
    fprintf(stderr, "query: %s: %s (%d)\n", ombrel_strerror(status), ombrel_last_error(),
            status);
    ombrel_close(device);
    return 1;
  }
  printf("%s\n", payload);
  printf("letter %s, checksum %s, %d ms\n", reply.letter_ok ? "ok" : "wrong",
         reply.checksum_ok ? "ok" : "wrong", (int)reply.elapsed_ms);
  ombrel_close(device);
  return 0;
}
