// Finding an address another program serves beside this one. Only Linux
// lists its sockets, in /proc/net/udp, read here with standard C alone so
// that every system builds it; elsewhere the file is not there and nothing
// is found.
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "udp_channel.h"

int UDPFindSharedAddress(const std::uint32_t* addresses, std::size_t count, int port,
                         std::size_t* shared) {
  // The kernel prints the table while other programs change it: a socket
  // moved in its hash table meanwhile can be listed twice, or not at all.
  // Sockets are told apart by inode, not counted by line, and the table is
  // read twice, a socket missed once being seen the other time.
  std::unordered_map<std::uint32_t, unsigned long> first;  // a socket's inode, by address
  std::unordered_set<std::uint32_t> twice;                 // addresses with a second socket
  for (int reading = 0; reading < 2; ++reading) {
    std::FILE* table = std::fopen("/proc/net/udp", "r");
    if (table == nullptr) return 0;  // not Linux, or no /proc: nothing to tell by
    // The kernel takes up the listing afresh, where it counts it had got
    // to, at each read: a buffer that holds a usual table whole reads it
    // in one go, and a long one in few.
    std::vector<char> buffer(1 << 20);
    std::setvbuf(table, buffer.data(), _IOFBF, buffer.size());
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
      // "  12: 0200007F:1388 00000000:0000 07 00000000:00000000 00:00000000
      // 00000000 1000 0 81234 ...": the address as the kernel holds it, in
      // hex; the inode is the tenth field.
      unsigned address = 0, localPort = 0;
      unsigned long inode = 0;
      if (std::sscanf(line, " %*u: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                      &address, &localPort, &inode) != 3 ||
          static_cast<int>(localPort) != port)
        continue;
      auto [known, added] = first.emplace(address, inode);
      if (!added && known->second != inode) twice.insert(address);
    }
    std::fclose(table);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (twice.count(addresses[i]) == 0) continue;
    *shared = i;
    return 1;
  }
  return 0;
}
