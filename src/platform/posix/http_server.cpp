// The HTTP server on libmicrohttpd: one internal polling thread (epoll),
// and connections suspended while their probe waits, so that a thousand
// waiting probes cost a thousand small connection records, not threads.
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "connection_guard.h"
#include "http_tls.h"
#include "steady_clock.h"

namespace {

MHD_Daemon* Daemon = nullptr;
HttpHandler Handler;
std::string BoundAddress;
// Kept while the daemon runs: its TLS options point into it.
HttpSecurity Security;
// Requests begun and not yet completed, answered or not.
std::atomic<int> RequestsOpen{0};
// When stopping, how long the answers already given have to go out.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Places beyond the limit, for the connections being cut to make room
// until the server has closed them.
constexpr unsigned kEvictionRoom = 64;

// The client's address as limits count it: an IPv4 client of a dual-stack
// socket comes as an IPv4-mapped IPv6 address, and is named as IPv4.
std::string ClientAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family != AF_INET6) return text;
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    inet_ntop(AF_INET, &ip.s6_addr[12], text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, &ip, text, sizeof text);
  return text;
}

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return ClientAddress(info != nullptr ? info->client_addr : nullptr);
}

MHD_Result OnAccept(void*, const sockaddr* address, socklen_t) {
  return AdmitConnection(ClientAddress(address)) ? MHD_YES : MHD_NO;
}

// On the server's thread. A closed connection leaves the guard before the
// library closes its socket, so the guard never cuts a reused descriptor.
void OnConnection(void*, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  if (code != MHD_CONNECTION_NOTIFY_STARTED) return ConnectionClosed(connection);
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  ConnectionOpened(connection, info != nullptr ? info->connect_fd : -1,
                   ClientAddress(connection));
}

// Told of each request line as it comes; what it returns would be the
// request's first context, which stays empty.
void* OnRequestLine(void*, const char*, MHD_Connection* connection) {
  RequestLineCame(connection);
  return nullptr;
}

// The reply of one request. The server's thread queues the response when
// it is ready at once; otherwise it suspends the connection, and Send from
// another thread resumes it, after which the server's thread queues it.
class SuspendedReply : public HttpReply, public std::enable_shared_from_this<SuspendedReply> {
 public:
  explicit SuspendedReply(MHD_Connection* connection) : connection_(connection) {}

  void Send(HttpResponse response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_ || gone_) return;
    gone_call_ = nullptr;
    response_ = std::move(response);
    ready_ = true;
    Resume();
  }

  // On the server's thread, after the handler: queues the response if it
  // is ready, or suspends the connection until it is.
  void QueueOrSuspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) {
      Queue();
      return;
    }
    suspended_ = true;
    MHD_suspend_connection(connection_);
    std::weak_ptr<SuspendedReply> self = shared_from_this();
    WatchHangUp(connection_, [self] {
      if (auto reply = self.lock()) reply->ClientGone();
    });
  }

  void WhenGone(std::function<void()> gone) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) gone_call_ = std::move(gone);
  }

  // On the guard's thread: the client hung up while its request waited.
  // The connection is resumed with an answer no one reads, so that the
  // server sees the end and frees it, and whoever waits is told.
  void ClientGone() {
    std::function<void()> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_ || gone_) return;
      response_.status = 503;
      response_.body = "the client closed the connection\n";
      ready_ = true;
      gone.swap(gone_call_);
      Resume();
    }
    if (gone) gone();
  }

  // On the server's thread, at a later call for the same request.
  void QueueIfReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) Queue();
  }

  // After the gate's check: the connection goes on, resumed if it waited.
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return;
    woken_ = true;
    Resume();
  }

  // On the server's thread, while the gate checks: suspends the connection
  // until Wake, or returns false when the wake has come already.
  bool SuspendUnlessWoken() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (woken_) {
      woken_ = false;
      return false;
    }
    suspended_ = true;
    MHD_suspend_connection(connection_);
    return true;
  }

  // The connection is done with; a late Send must not touch it.
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
  }

 private:
  // With the lock held.
  void Resume() {
    if (!suspended_) return;
    suspended_ = false;
    MHD_resume_connection(connection_);
  }

  void Queue() {
    if (queued_) return;
    queued_ = true;
    MHD_Response* response = MHD_create_response_from_buffer(
        response_.body.size(), const_cast<char*>(response_.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return;  // out of memory: the server closes the connection
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, response_.contentType.c_str());
    for (const auto& [name, value] : response_.headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_queue_response(connection_, static_cast<unsigned>(response_.status), response);
    MHD_destroy_response(response);
  }

  std::mutex mutex_;
  MHD_Connection* connection_;
  HttpResponse response_;
  bool ready_ = false;
  bool suspended_ = false;
  bool queued_ = false;
  bool gone_ = false;
  bool woken_ = false;
  std::function<void()> gone_call_;
};

// What the server keeps per request between its calls.
struct RequestState {
  std::shared_ptr<SuspendedReply> reply;
  bool handled = false;  // handed to the handler, or refused
};

MHD_Result CollectValue(void* cls, MHD_ValueKind, const char* key, std::size_t keySize,
                        const char* value, std::size_t valueSize) {
  auto* into = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  into->emplace_back(std::string(key, keySize),
                     value == nullptr ? std::string() : std::string(value, valueSize));
  return MHD_YES;
}

HttpRequest CopyRequest(MHD_Connection* connection, const char* url, const char* method) {
  HttpRequest request;
  request.method = method;
  request.path = url;
  request.client = ClientAddress(connection);
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, CollectValue, &request.query);
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, CollectValue, &request.headers);
  return request;
}

MHD_Result CountContentLength(void* cls, MHD_ValueKind, const char* key, std::size_t,
                              const char*, std::size_t) {
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++*static_cast<int*>(cls);
  return MHD_YES;
}

// Trap: the library reads the first Content-Length alone and checks only
// its value, so "Content-Length: 0" then "Content-Length: 5" would pass
// as a request without a body, its 5 bytes then read as the next request
// (smuggling, behind a proxy that believed the other one).
bool HasTwoLengths(MHD_Connection* connection) {
  int lengths = 0;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, CountContentLength, &lengths);
  return lengths > 1;
}

// A request that announces a body: the exporter takes none. The library
// has refused a length that is not digits already.
bool HasBody(MHD_Connection* connection) {
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const char* chunked =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  return chunked != nullptr ||
         (length != nullptr && length[std::strspn(length, "0")] != '\0');
}

// The answer to a request refused before its body, if it has one: the
// connection closes after it, as no one can tell where the next request begins.
bool RefusedAtItsHeaders(MHD_Connection* connection, HttpResponse* refusal) {
  if (HasTwoLengths(connection)) {
    refusal->status = 400;
    refusal->body = "a request has at most one Content-Length\n";
  } else if (HasBody(connection)) {
    refusal->status = 413;
    refusal->body = "requests with a body are not accepted\n";
  } else {
    return false;
  }
  refusal->headers.emplace_back("Connection", "close");
  return true;
}

// Answers a request that never reaches the handler.
void Answer(RequestState* state, HttpResponse response) {
  state->handled = true;
  state->reply->Send(std::move(response));
  state->reply->QueueOrSuspend();
}

// The gate's word on a whole request: true when the handler may have it;
// false when it is refused (and answered) or suspended until its check is
// done, after which the request comes here again.
bool PassesGate(const HttpRequest& request, RequestState* state) {
  if (!Security.gate) return true;
  HttpResponse refusal;
  std::shared_ptr<SuspendedReply> reply = state->reply;
  for (;;) {
    GateVerdict verdict = Security.gate->Check(request, &refusal, [reply] { reply->Wake(); });
    if (verdict == GateVerdict::kPass) return true;
    if (verdict == GateVerdict::kRefuse) break;
    if (reply->SuspendUnlessWoken()) return false;
  }
  Answer(state, std::move(refusal));
  return false;
}

// Called first with the headers, then again once the request is whole
// (at once when it has no body), and again after each resume.
MHD_Result OnRequest(void*, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, std::size_t* uploadSize, void** context) {
  auto* state = static_cast<RequestState*>(*context);
  if (state == nullptr) {
    state = new RequestState{std::make_shared<SuspendedReply>(connection)};
    *context = state;
    ++RequestsOpen;
    RequestServed(connection, true);
    HttpResponse refused;
    if (RefusedAtItsHeaders(connection, &refused)) Answer(state, std::move(refused));
    return MHD_YES;
  }
  *uploadSize = 0;  // a body is never read
  if (state->handled) {
    state->reply->QueueIfReady();
    return MHD_YES;
  }
  HttpRequest request = CopyRequest(connection, url, method);
  if (!PassesGate(request, state)) return MHD_YES;
  // Answered only now that the request is whole, a response lets the
  // connection stay open for the next request; queued at the first call,
  // the library would close it.
  state->handled = true;
  Handler(std::move(request), state->reply);
  state->reply->QueueOrSuspend();
  return MHD_YES;
}

void OnCompleted(void*, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
  auto* state = static_cast<RequestState*>(*context);
  if (state == nullptr) return;
  state->reply->Forget();
  delete state;
  *context = nullptr;
  --RequestsOpen;
  RequestServed(connection, false);
}

// The library's lines, at most kLogLines in each kLogWindowMs: any client
// can make it complain once per connection (plain HTTP sent to the HTTPS
// port, a handshake broken off), and must not fill the log. The count of
// those left out is told with the next line after the window.
constexpr int kLogLines = 10;
constexpr long long kLogWindowMs = 10000;
std::mutex LogMutex;
long long LogWindowStartMs = -kLogWindowMs;
int LogLinesInWindow = 0;
long long LogLinesLeftOut = 0;

// Why the library could not listen, in its own words, for the error that
// names the address: its line names the port it was handed, 0, as the
// address goes in whole.
std::string ListenFailure;

// Keeps the reason of the library's line when the line says why it cannot
// listen; true when it did.
bool TookListenFailure(const char* format, va_list args) {
  static const struct {
    const char* format;
    bool port;  // the reason follows a port number
  } kListenLines[] = {{"Failed to create socket for listening: %s\n", false},
                      {"Failed to bind to port %u: %s\n", true},
                      {"Failed to listen for connections: %s\n", false}};
  for (const auto& line : kListenLines) {
    if (std::strcmp(format, line.format) != 0) continue;
    va_list copy;
    va_copy(copy, args);
    if (line.port) (void)va_arg(copy, unsigned);
    const char* why = va_arg(copy, const char*);
    va_end(copy);
    ListenFailure = why != nullptr ? why : "";
    return true;
  }
  return false;
}

void LogServerError(void*, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(LogMutex);
  if (TookListenFailure(format, args)) return;
  long long now = NowMs();
  if (now - LogWindowStartMs >= kLogWindowMs) {
    if (LogLinesLeftOut > 0)
      std::fprintf(stderr, "ombrel-exporter: http: %lld more lines left out\n", LogLinesLeftOut);
    LogWindowStartMs = now;
    LogLinesInWindow = 0;
    LogLinesLeftOut = 0;
  }
  if (++LogLinesInWindow > kLogLines) {
    ++LogLinesLeftOut;
    return;
  }
  std::fputs("ombrel-exporter: http: ", stderr);
  std::vfprintf(stderr, format, args);
}

// HOST:PORT into an address, HOST numeric ("[::1]" for IPv6); an empty
// HOST gives the IPv6 wildcard, which a dual-stack socket turns into every
// address.
int ParseListenAddress(const std::string& text, sockaddr_storage* address, socklen_t* size,
                       std::string* error) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = "'" + text + "' is not HOST:PORT";
    return -1;
  }
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // As the Prometheus exporters take it, without asking a resolver.
  if (strcasecmp(host.c_str(), "localhost") == 0) host = "127.0.0.1";
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stol(port) > 65535) {
    *error = "'" + port + "' is not a port number (0-65535)";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: a name lookup could wait on a resolver at every start.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.empty() ? "::" : host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    *error = "cannot listen on '" + text + "': " + gai_strerror(status);
    return -1;
  }
  std::memcpy(address, found->ai_addr, found->ai_addrlen);
  *size = found->ai_addrlen;
  freeaddrinfo(found);
  return 0;
}

std::string AddressText(const sockaddr_storage& address, unsigned port) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, host,
              sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(port);
}

MHD_Daemon* StartDaemon(const HttpServerSettings& settings, const sockaddr_storage& address,
                        bool dualStack) {
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG;
  if (address.ss_family == AF_INET6) flags |= dualStack ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
  flags |= HttpTlsFlags(Security);
  // The logger first, so that what the library says about later options comes through it.
  return MHD_start_daemon(
      flags, 0, OnAccept, nullptr, OnRequest, nullptr, MHD_OPTION_EXTERNAL_LOGGER, LogServerError,
      nullptr, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT,
      settings.maxConnections + kEvictionRoom, MHD_OPTION_URI_LOG_CALLBACK, OnRequestLine, nullptr,
      MHD_OPTION_CONNECTION_TIMEOUT, settings.idleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.requestBytes, MHD_OPTION_NOTIFY_COMPLETED,
      OnCompleted, nullptr, MHD_OPTION_NOTIFY_CONNECTION, OnConnection, nullptr,
      MHD_OPTION_ARRAY, HttpTlsOptions(Security), MHD_OPTION_END);
}

ConnectionLimits GuardLimits(const HttpServerSettings& settings) {
  ConnectionLimits limits;
  limits.total = settings.maxConnections;
  limits.perAddress = settings.maxPerAddress;
  limits.firstRequestMs = static_cast<long long>(settings.firstRequestSeconds) * 1000;
  limits.requestMs = static_cast<long long>(settings.requestSeconds) * 1000;
  return limits;
}

}  // namespace

const std::string* FindHeader(const HttpRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
  return nullptr;
}

int StartHttpServer(const HttpServerSettings& settings, HttpHandler handler, std::string* error) {
  sockaddr_storage address{};
  socklen_t size = 0;
  if (ParseListenAddress(settings.listenAddress, &address, &size, error) < 0) return -1;
  *error = HttpSecurityUnsupported(settings.security);
  if (!error->empty()) return -1;
  Security = settings.security;
  if (StartConnectionGuard(GuardLimits(settings), error) < 0) return -1;
  Handler = std::move(handler);
  bool wildcard = settings.listenAddress.rfind(':') == 0;
  Daemon = StartDaemon(settings, address, wildcard);
  if (Daemon == nullptr && wildcard) {
    // No IPv6 on this host: every IPv4 address instead.
    address = {};
    auto& any = reinterpret_cast<sockaddr_in&>(address);
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(std::stoi(settings.listenAddress.substr(1))));
    Daemon = StartDaemon(settings, address, false);
  }
  if (Daemon == nullptr) {
    StopConnectionGuard();
    std::lock_guard<std::mutex> lock(LogMutex);
    *error = "cannot listen on '" + settings.listenAddress + "'" +
             (ListenFailure.empty() ? "" : ": " + ListenFailure);
    return -1;
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(Daemon, MHD_DAEMON_INFO_BIND_PORT);
  BoundAddress = AddressText(address, bound != nullptr ? bound->port : 0);
  return 0;
}

std::string HttpServerAddress() { return BoundAddress; }

void StopHttpServer() {
  if (Daemon == nullptr) return;
  // No new connections; the answers already sent, resumed connections'
  // among them, go out before the rest are closed.
  MHD_socket listening = MHD_quiesce_daemon(Daemon);
  // Requests whose credentials are still being checked are refused now.
  if (Security.gate) Security.gate->Stop();
  auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  while (RequestsOpen > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  StopConnectionGuard();
  MHD_stop_daemon(Daemon);
  Daemon = nullptr;
  Security = HttpSecurity();
  // Quiesced, the listening socket is ours to close, after the server stopped.
  if (listening != MHD_INVALID_SOCKET) close(listening);
}
