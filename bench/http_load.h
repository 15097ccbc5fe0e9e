// A load of HTTP requests such as Prometheus makes: many clients at once
// on loopback, each on a connection it keeps open, asking one request after
// another; the same load for any server, so that two can be compared.
#pragma once

#include <functional>
#include <string>

/// What a load did.
struct LoadResult {
  int answered = 0;   ///< responses read whole
  int succeeded = 0;  ///< of those, the ones whose body holds the marker
  double seconds = 0;
};

/// Sends `total` GET requests to 127.0.0.1:`port` from `clients`
/// connections at once, the i-th for `path(i)`, each with a 5 s scrape
/// timeout header; a response succeeds when its body holds `marker`.
/// Stops after `limitSeconds` whatever is left.
LoadResult RunHttpLoad(int port, int clients, int total, const std::function<std::string(int)>& path,
                       const std::string& marker, double limitSeconds = 120);

/// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

/// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPortNow();
