// The HTTP server's watch over its connections: how many are open in all
// and from each address, the ones that send no request in time cut, an idle
// one cut to make room when all places are taken, and the clients that hang
// up while their request waits told to whoever waits for them. A thread of
// its own sleeps until the next connection is due to be cut, or a client
// hangs up; it never polls. Connections are named by the server's own
// pointer; all but the hang-up callbacks are called on the server's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "connection_rules.h"

/// The connections counted since the start, and those open now.
struct ConnectionFigures {
  std::uint64_t open = 0;
  std::uint64_t refusedTotal = 0;    ///< refused: every place taken, none idle
  std::uint64_t refusedAddress = 0;  ///< refused: their address had its share
  std::uint64_t cutSilent = 0;       ///< no request line in time
  std::uint64_t cutSlow = 0;         ///< a request not whole in time, or idle too long
  std::uint64_t evicted = 0;         ///< idle, cut to make room for a new one
  std::uint64_t hungUp = 0;          ///< their client went while a request waited
};

/// Starts the guard's thread under `limits`. Returns 0, or -1 with the
/// reason in `error`.
int StartConnectionGuard(const ConnectionLimits& limits, std::string* error);

/// Stops the guard's thread; the counts stay.
void StopConnectionGuard();

/// Whether a connection from `address` comes in; when every place is taken
/// an idle one is cut to make room.
bool AdmitConnection(const std::string& address);

/// Connection `connection`, on descriptor `fd`, from `address`, is open.
void ConnectionOpened(const void* connection, int fd, const std::string& address);

/// Connection `connection` is closing; its descriptor is still open.
void ConnectionClosed(const void* connection);

/// Its request line came: it is no longer silent.
void RequestLineCame(const void* connection);

/// A whole request of it is being served (true), or was answered (false).
void RequestServed(const void* connection, bool served);

/// Calls `gone` once, on the guard's thread, when the client of
/// `connection` hangs up before the request being served is answered; a
/// later call replaces it. A call after the answer does no harm.
void WatchHangUp(const void* connection, std::function<void()> gone);

/// The figures so far.
ConnectionFigures ConnectionCounts();
