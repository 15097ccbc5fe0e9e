/* Linked as MSVC links, with no C runtime: its entry calls into ombrel.dll
 * through ombrel.lib, the MSVC import library, and exits 42 when the
 * library gave a version. */
#include "ombrel.h"

int probe_entry(void);

/* The program's entry: its return value is the process's exit status. */
int probe_entry(void) {
  const char *version = ombrel_version();
  return version != 0 && version[0] >= '0' && version[0] <= '9' ? 42 : 1;
}
