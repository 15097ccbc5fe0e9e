// Finding an address another program serves beside this one. Only Linux
// lists its sockets, in /proc/net/udp, read here with standard C alone so
// that every system builds it; elsewhere the file is not there and nothing
// is found.
#include <cstdio>
#include <unordered_map>

#include "udp_channel.h"

int UDPFindSharedAddress(const std::uint32_t* addresses, std::size_t count, int port,
                         std::size_t* shared) {
  std::FILE* table = std::fopen("/proc/net/udp", "r");
  if (table == nullptr) return 0;  // not Linux, or no /proc: nothing to tell by
  std::unordered_map<std::uint32_t, int> bound;  // sockets on `port`, by address
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    // "  12: 0200007F:1388 ...": the address as the kernel holds it, in hex.
    unsigned address = 0, localPort = 0;
    if (std::sscanf(line, " %*u: %8X:%4X", &address, &localPort) == 2 &&
        static_cast<int>(localPort) == port)
      ++bound[address];
  }
  std::fclose(table);
  for (std::size_t i = 0; i < count; ++i) {
    if (bound[addresses[i]] < 2) continue;
    *shared = i;
    return 1;
  }
  return 0;
}
