/* The structs of ombrel.h, as a C program sees them: one size and the same
 * offsets on every platform, 32-bit and 64-bit alike, for callers that
 * declare them by hand (a LabVIEW cluster, a ctypes Structure). The
 * numbers are written out, not computed. */
#include <stddef.h>
#include <stdio.h>

#include "ombrel.h"

struct field {
  const char *name;
  size_t actual;
  size_t expected;
};

#define FIELD(type, member, at) {#type "." #member, offsetof(type, member), at}
#define SIZE(type, size) {"sizeof " #type, sizeof(type), size}

int main(void) {
  static const struct field fields[] = {
      SIZE(ombrel_reply, 24),
      FIELD(ombrel_reply, length, 0),
      FIELD(ombrel_reply, letter_ok, 8),
      FIELD(ombrel_reply, checksum_ok, 12),
      FIELD(ombrel_reply, elapsed_ms, 16),
      FIELD(ombrel_reply, elapsed_us, 20),
      SIZE(ombrel_outcome, 32),
      FIELD(ombrel_outcome, status, 0),
      FIELD(ombrel_outcome, device, 4),
      FIELD(ombrel_outcome, reply, 8),
      SIZE(ombrel_result, 40),
      FIELD(ombrel_result, ticket, 0),
      FIELD(ombrel_result, status, 8),
      FIELD(ombrel_result, reserved, 12),
      FIELD(ombrel_result, reply, 16),
      SIZE(ombrel_ticket, 8),
  };
  size_t i, wrong = 0;
  for (i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    if (fields[i].actual == fields[i].expected) continue;
    printf("%s is %u, not %u\n", fields[i].name, (unsigned)fields[i].actual,
           (unsigned)fields[i].expected);
    ++wrong;
  }
  printf("%u of %u layout checks failed (%u-bit build)\n", (unsigned)wrong,
         (unsigned)(sizeof fields / sizeof fields[0]), (unsigned)(sizeof(void *) * 8));
  return wrong == 0 ? 0 : 1;
}
