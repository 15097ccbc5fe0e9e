// The HTTP server on libmicrohttpd: one internal polling thread (epoll),
// and connections suspended while their probe waits, so that a thousand
// waiting probes cost a thousand small connection records, not threads.
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

MHD_Daemon* Daemon = nullptr;
HttpHandler Handler;
std::string BoundAddress;

// Requests between their first call and their completion, so that a stop
// lets the responses already sent leave before the connections close.
std::mutex OpenMutex;
std::condition_variable OpenChanged;
int OpenRequests = 0;

// How long a stop waits for those responses to go out.
constexpr std::chrono::seconds kStopWait{2};

// The reply of one request. The server's thread queues the response when
// it is ready at once; otherwise it suspends the connection, and Send from
// another thread resumes it, after which the server's thread queues it.
class PendingReply : public HttpReply {
 public:
  explicit PendingReply(MHD_Connection* connection) : connection_(connection) {}

  void Send(HttpResponse response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_ || gone_) return;
    response_ = std::move(response);
    ready_ = true;
    if (suspended_) {
      suspended_ = false;
      MHD_resume_connection(connection_);
    }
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
  }

  // On the server's thread, at a later call for the same request.
  void QueueIfReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) Queue();
  }

  // The connection is done with; a late Send must not touch it.
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
  }

 private:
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
};

// What the server keeps per request between its calls.
struct RequestState {
  std::shared_ptr<PendingReply> reply;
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
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, CollectValue, &request.query);
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, CollectValue, &request.headers);
  return request;
}

// A request that announces a body: the exporter takes none.
bool HasBody(MHD_Connection* connection) {
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const char* chunked =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  return chunked != nullptr || (length != nullptr && std::strcmp(length, "0") != 0);
}

MHD_Result OnRequest(void*, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, std::size_t* uploadSize, void** context) {
  auto* state = static_cast<RequestState*>(*context);
  if (state != nullptr) {
    *uploadSize = 0;  // a body is never read; the response went out or is on its way
    state->reply->QueueIfReady();
    return MHD_YES;
  }
  state = new RequestState{std::make_shared<PendingReply>(connection)};
  *context = state;
  {
    std::lock_guard<std::mutex> lock(OpenMutex);
    ++OpenRequests;
  }
  if (HasBody(connection)) {
    HttpResponse refused;
    refused.status = 413;
    refused.body = "requests with a body are not accepted\n";
    refused.headers.emplace_back("Connection", "close");
    state->reply->Send(std::move(refused));
  } else {
    Handler(CopyRequest(connection, url, method), state->reply);
  }
  state->reply->QueueOrSuspend();
  return MHD_YES;
}

void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  auto* state = static_cast<RequestState*>(*context);
  if (state == nullptr) return;
  state->reply->Forget();
  delete state;
  *context = nullptr;
  std::lock_guard<std::mutex> lock(OpenMutex);
  --OpenRequests;
  OpenChanged.notify_all();
}

void LogServerError(void*, const char* format, va_list args) {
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

// Every connection holds a descriptor; a soft limit of 1024 would refuse
// connections long before the configured bound.
void RaiseOpenFileLimit(unsigned connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(connections) + 256;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::fprintf(stderr, "ombrel-exporter: cannot raise the open-file limit: %s\n",
                 std::strerror(errno));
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
  // The logger first, so that what the library says about later options comes through it.
  return MHD_start_daemon(flags, 0, nullptr, nullptr, OnRequest, nullptr,
                          MHD_OPTION_EXTERNAL_LOGGER, LogServerError, nullptr, MHD_OPTION_SOCK_ADDR,
                          &address, MHD_OPTION_CONNECTION_LIMIT, settings.maxConnections,
                          MHD_OPTION_CONNECTION_TIMEOUT, settings.idleTimeoutSeconds,
                          MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.requestBytes,
                          MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, nullptr, MHD_OPTION_END);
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
  RaiseOpenFileLimit(settings.maxConnections);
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
    *error = "cannot listen on '" + settings.listenAddress + "'";
    return -1;
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(Daemon, MHD_DAEMON_INFO_BIND_PORT);
  BoundAddress = AddressText(address, bound != nullptr ? bound->port : 0);
  return 0;
}

std::string HttpServerAddress() { return BoundAddress; }

void StopHttpServer() {
  if (Daemon == nullptr) return;
  {
    // A response sent from another thread just now is still to be queued
    // and written by the server's thread; stopping the daemon at once
    // would close its connection with nothing written.
    std::unique_lock<std::mutex> lock(OpenMutex);
    OpenChanged.wait_for(lock, kStopWait, [] { return OpenRequests == 0; });
  }
  MHD_stop_daemon(Daemon);
  Daemon = nullptr;
}
