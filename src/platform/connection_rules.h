// The HTTP server's rules for its connections: whether a new one comes in,
// which idle one makes room for it, and when an open one is cut. Pure
// functions of counts and clocks, so that each rule is tested by a table.
#pragma once

#include <cstddef>
#include <cstdint>

/// The bounds on the server's connections.
struct ConnectionLimits {
  std::size_t total = 4096;         ///< open at once, in all
  std::size_t perAddress = 1536;    ///< open at once from one client address
  long long firstRequestMs = 3000;  ///< for a new connection to send its first request line
  long long requestMs = 10000;      ///< for each request's line and headers, and idle between requests
};

/// What a connection is doing, as the rules see it.
enum class ConnectionPhase {
  kSilent,     ///< open, and no request line has come yet
  kIdle,       ///< between requests, or a request's line come and its headers not yet whole
  kInRequest,  ///< a whole request is being served (its probe may wait)
};

/// How a new connection is met.
enum class Admission {
  kAccept,         ///< room for it
  kEvict,          ///< no room: an idle connection is cut to make some
  kRefuseTotal,    ///< no room, and nothing idle to cut
  kRefuseAddress,  ///< its address has as many open as it may
};

/// Whether a connection from an address that has `fromAddress` open comes
/// in, with `open` open in all (those being cut left out) and `canEvict`
/// when one of them is silent or idle.
Admission Admit(std::size_t open, std::size_t fromAddress, bool canEvict,
                const ConnectionLimits& limits);

/// When a connection in `phase` since `sinceMs` (its opening, or the end
/// of its last request) is to be cut; -1: never, while it is served.
long long CutAtMs(ConnectionPhase phase, long long sinceMs, const ConnectionLimits& limits);

/// A connection as the choice of one to cut for room sees it.
struct ConnectionAge {
  ConnectionPhase phase = ConnectionPhase::kSilent;
  long long sinceMs = 0;   ///< its opening, or the end of its last request
  std::uint64_t order = 0;  ///< its place in the order of opening, for the same millisecond
};

/// True when connection `a` is cut to make room before `b`: silent ones
/// first, then idle ones, the oldest first; one being served never.
bool EvictsBefore(const ConnectionAge& a, const ConnectionAge& b);

/// True when a connection in `phase` may be cut to make room.
bool Evictable(ConnectionPhase phase);
