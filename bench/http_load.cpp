#include "http_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench_process.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int FreePort(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    Die("a free port");
  close(fd);
  return ntohs(address.sin_port);
}

struct Connection {
  int fd = -1;
  std::string out;
  std::size_t sent = 0;
  std::string in;
  bool busy = false;  // a request is out, its response not yet whole
};

class Load {
 public:
  Load(int port, int total, const std::function<std::string(int)>& path, const std::string& marker)
      : port_(port), total_(total), path_(path), marker_(marker) {}

  void Open(Connection* c) {
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) Die("socket");
    sockaddr_in address = Loopback(port_);
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS)
      Die("connect");
    c->in.clear();
    Next(c);
  }

  // The next request, if any is left.
  void Next(Connection* c) {
    c->busy = false;
    if (next_ >= total_) return;
    c->out = "GET " + path_(next_++) +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Prometheus-Scrape-Timeout-Seconds: 5\r\n\r\n";
    c->sent = 0;
    c->busy = true;
  }

  // Takes whole responses off the connection's input.
  void Read(Connection* c) {
    for (;;) {
      std::size_t end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::size_t length = 0;
      for (std::size_t at = c->in.find("\r\n"); at < end; at = c->in.find("\r\n", at + 2))
        if (strncasecmp(c->in.c_str() + at + 2, "Content-Length:", 15) == 0)
          length = std::strtoul(c->in.c_str() + at + 17, nullptr, 10);
      if (c->in.size() < end + 4 + length) return;
      ++result.answered;
      if (c->in.find(marker_, end + 4) < end + 4 + length) ++result.succeeded;
      c->in.erase(0, end + 4 + length);
      Next(c);
    }
  }

  // Moves one connection on as its socket allows.
  void Step(Connection* c, short events) {
    if ((events & POLLOUT) && c->sent < c->out.size()) {
      ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
      if (n > 0) c->sent += static_cast<std::size_t>(n);
    }
    if (!(events & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[16384];
    ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      c->in.append(buffer, static_cast<std::size_t>(n));
      return Read(c);
    }
    if (n < 0 && errno == EAGAIN) return;
    // Closed by the server: open again for what is left.
    close(c->fd);
    c->fd = -1;
    if (c->busy || next_ < total_) Open(c);
  }

  bool Done() const { return result.answered >= total_; }

  LoadResult result;

 private:
  int port_;
  int total_;
  int next_ = 0;
  const std::function<std::string(int)>& path_;
  const std::string& marker_;
};

}  // namespace

int FreeTcpPort() { return FreePort(SOCK_STREAM); }

int FreeUdpPortNow() { return FreePort(SOCK_DGRAM); }

LoadResult RunHttpLoad(int port, int clients, int total, const std::function<std::string(int)>& path,
                       const std::string& marker, double limitSeconds) {
  Load load(port, total, path, marker);
  std::vector<Connection> connections(static_cast<std::size_t>(clients));
  Clock::time_point start = Clock::now();
  for (Connection& c : connections) load.Open(&c);
  std::vector<pollfd> waits;
  while (!load.Done() &&
         std::chrono::duration<double>(Clock::now() - start).count() < limitSeconds) {
    waits.clear();
    for (Connection& c : connections)
      waits.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)), 0});
    if (poll(waits.data(), waits.size(), 100) < 0 && errno != EINTR) Die("poll");
    for (std::size_t i = 0; i < connections.size(); ++i)
      if (waits[i].revents != 0) load.Step(&connections[i], waits[i].revents);
  }
  load.result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (Connection& c : connections)
    if (c.fd >= 0) close(c.fd);
  return load.result;
}
