// What secures the exporter's HTTP server: TLS with a certificate and its
// key, and a gate that checks each request before the handler sees it
// (the credentials of basic auth, say). The HTTP library stays behind it.
#pragma once

#include <functional>
#include <memory>
#include <string>

struct HttpRequest;
struct HttpResponse;

/// What a gate makes of a request.
enum class GateVerdict {
  kPass,    ///< the handler gets it
  kRefuse,  ///< the gate's refusal is the answer
  kLater,   ///< the check goes on elsewhere; the gate is asked again after its wake
};

/// Checks each request before its handler.
class HttpGate {
 public:
  virtual ~HttpGate() = default;
  /// On the server's thread, without blocking: kPass, kRefuse with the
  /// answer in `*refusal`, or kLater, in which case `wake` is called once,
  /// from any thread, when the check is done, and Check is asked again for
  /// the same request.
  virtual GateVerdict Check(const HttpRequest& request, HttpResponse* refusal,
                            std::function<void()> wake) = 0;
  /// Wakes every request whose check is still going on; from then on a
  /// check that would take time refuses instead. Returns at once, without
  /// waiting for a check under way, however costly.
  virtual void Stop() = 0;
};

/// TLS and the gate of a server; all empty: plain HTTP, every request passes.
struct HttpSecurity {
  std::string certificatePem;  ///< with keyPem: HTTPS only
  std::string keyPem;
  std::string tlsPriorities;  ///< GnuTLS priorities (versions allowed); empty: the library's
  std::shared_ptr<HttpGate> gate;
};

/// Why this system's HTTP library cannot serve `security`, or "" when it can.
std::string HttpSecurityUnsupported(const HttpSecurity& security);
