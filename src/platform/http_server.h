// A small HTTP server for the exporter: requests handed to one handler,
// answered at once or later from any thread, with bounded connections,
// request size and idle time. The HTTP library stays behind this header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_security.h"

/// One request, copied out of the server: query arguments and headers as
/// they came, decoded, in order (names of headers as the client wrote them).
struct HttpRequest {
  std::string method;
  std::string path;
  std::string client;  ///< the client's address, numeric (an IPv4 client as IPv4)
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// Looks up header `name` (case-insensitive); null when absent.
const std::string* FindHeader(const HttpRequest& request, const std::string& name);

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  ///< besides Content-Type
};

/// Where a request's response goes; its first Send counts, from any
/// thread, and a Send after the client has gone is dropped.
class HttpReply {
 public:
  virtual ~HttpReply() = default;
  virtual void Send(HttpResponse response) = 0;
  /// Calls `gone` once, from any thread, if the client hangs up before a
  /// Send; the reply is then done with.
  virtual void WhenGone(std::function<void()> gone) { (void)gone; }
};

/// Called on the server's thread for every request; must not block, and
/// must see that `reply` gets one Send, now or later.
using HttpHandler =
    std::function<void(const HttpRequest& request, const std::shared_ptr<HttpReply>& reply)>;

struct HttpServerSettings {
  std::string listenAddress;  ///< "HOST:PORT"; an empty HOST is every address, PORT 0 a free one
  unsigned maxConnections = 4096;    ///< open at once, waiting probes included
  unsigned maxPerAddress = 1536;     ///< open at once from one client address
  unsigned firstRequestSeconds = 3;  ///< for a new connection's first request line
  unsigned idleTimeoutSeconds = 10;  ///< a connection that sends nothing this long is closed
  std::size_t requestBytes = 8192;   ///< room for a request's line and headers
  unsigned requestSeconds = 10;      ///< for each request's line and headers, however slow
  HttpSecurity security;             ///< TLS and the requests' gate; empty: neither
};

/// Starts serving on the server's own thread. Returns 0, or -1 with the
/// reason in `error` (the address could not be parsed or bound).
int StartHttpServer(const HttpServerSettings& settings, HttpHandler handler, std::string* error);

/// The address actually bound, "HOST:PORT" ("[HOST]:PORT" for IPv6).
std::string HttpServerAddress();

/// Stops taking connections, gives the requests already answered up to two
/// seconds to go out, then closes every connection; every reply handed out
/// must have been sent first.
void StopHttpServer();
