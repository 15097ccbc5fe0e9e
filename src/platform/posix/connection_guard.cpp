// The connection guard on Linux: an epoll set that holds the suspended
// connections' sockets for their hang-ups (EPOLLRDHUP) and an eventfd that
// wakes the guard when a connection is due to be cut sooner than planned.
#include "connection_guard.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "steady_clock.h"

namespace {

struct Watched {
  std::uint64_t serial = 0;  // its name in the epoll set, never reused
  int fd = -1;
  std::string address;
  ConnectionPhase phase = ConnectionPhase::kSilent;
  long long sinceMs = 0;
  bool cut = false;
  bool armed = false;  // in the epoll set
  std::function<void()> gone;
};

constexpr std::uint64_t kWakeSerial = 0;

std::mutex Mutex;
std::unordered_map<const void*, Watched> Connections;
std::unordered_map<std::uint64_t, const void*> BySerial;
std::unordered_map<std::string, std::size_t> PerAddress;
std::size_t BeingCut = 0;  // cut, and not yet closed by the server
std::uint64_t NextSerial = kWakeSerial + 1;
ConnectionLimits Limits;
ConnectionFigures Figures;
long long PlannedWakeMs = -1;  // the guard's next look at the clocks; -1: none
int EpollFd = -1;
int WakeFd = -1;
bool Stopping = false;
std::thread Guard;

void Report(const std::string& what, int error) {
  std::fprintf(stderr, "ombrel-exporter: http: %s: %s\n", what.c_str(), std::strerror(error));
}

void Wake() {
  std::uint64_t one = 1;
  if (WakeFd >= 0 && write(WakeFd, &one, sizeof one) < 0 && errno != EAGAIN)
    Report("cannot wake the connection guard", errno);
}

// Under the lock: the guard looks again by `atMs` at the latest.
void LookBy(long long atMs) {
  if (atMs < 0 || (PlannedWakeMs >= 0 && PlannedWakeMs <= atMs)) return;
  PlannedWakeMs = atMs;
  Wake();
}

// Under the lock: shuts the socket down; the server sees the end of the
// stream and closes the connection on its own thread.
void Cut(Watched* watched, std::uint64_t* reason) {
  watched->cut = true;
  ++BeingCut;
  ++*reason;
  // ENOTCONN: the client has gone already, and the server will see it.
  if (shutdown(watched->fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
    Report("cannot cut connection " + std::to_string(watched->fd), errno);
}

// Under the lock: cuts the connections that are due, and plans the next look.
void CutDue(long long now) {
  long long next = -1;
  for (auto& [connection, watched] : Connections) {
    if (watched.cut) continue;
    long long at = CutAtMs(watched.phase, watched.sinceMs, Limits);
    if (at < 0) continue;
    if (at <= now) {
      Cut(&watched, watched.phase == ConnectionPhase::kSilent ? &Figures.cutSilent
                                                              : &Figures.cutSlow);
    } else if (next < 0 || at < next) {
      next = at;
    }
  }
  PlannedWakeMs = next;
}

// Under the lock: the callbacks of the connections whose clients hung up.
void TakeHangUps(const epoll_event* events, int count, std::vector<std::function<void()>>* gone) {
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 == kWakeSerial) {
      std::uint64_t rings = 0;
      if (read(WakeFd, &rings, sizeof rings) < 0 && errno != EAGAIN)
        Report("cannot read the connection guard's wake-ups", errno);
      continue;
    }
    auto serial = BySerial.find(events[i].data.u64);
    if (serial == BySerial.end()) continue;
    Watched& watched = Connections[serial->second];
    if (watched.phase != ConnectionPhase::kInRequest || !watched.gone) continue;
    ++Figures.hungUp;
    gone->push_back(std::move(watched.gone));
    watched.gone = nullptr;
  }
}

int TimeoutMs(long long now) {
  if (PlannedWakeMs < 0) return -1;
  // A millisecond more, so that the clock has passed the cut time.
  return static_cast<int>(std::max(0LL, PlannedWakeMs - now + 1));
}

void Serve() {
  epoll_event events[64];
  std::unique_lock<std::mutex> lock(Mutex);
  while (!Stopping) {
    int timeout = TimeoutMs(NowMs());
    lock.unlock();
    int count = epoll_wait(EpollFd, events, 64, timeout);
    int error = errno;
    std::vector<std::function<void()>> gone;
    lock.lock();
    if (count < 0 && error != EINTR) {
      Report("cannot wait for connections (epoll " + std::to_string(EpollFd) + ")", error);
      return;
    }
    TakeHangUps(events, count, &gone);
    CutDue(NowMs());
    lock.unlock();
    for (auto& call : gone) call();
    lock.lock();
  }
}

// Under the lock: the one to cut to make room; null when none may go.
Watched* Victim() {
  Watched* best = nullptr;
  for (auto& [connection, watched] : Connections) {
    if (watched.cut || !Evictable(watched.phase)) continue;
    if (best == nullptr || EvictsBefore({watched.phase, watched.sinceMs, watched.serial},
                                        {best->phase, best->sinceMs, best->serial}))
      best = &watched;
  }
  return best;
}

Watched* Find(const void* connection) {
  auto found = Connections.find(connection);
  return found == Connections.end() ? nullptr : &found->second;
}

// Under the lock: connection `connection` is gone from the tables.
void Forget(const void* connection) {
  Watched* watched = Find(connection);
  if (watched == nullptr) return;
  // Taken out of the set while the descriptor is still open: a closed one
  // leaves the set by itself, but this one may be shared by no one else.
  if (watched->armed && EpollFd >= 0 && epoll_ctl(EpollFd, EPOLL_CTL_DEL, watched->fd, nullptr) != 0)
    Report("cannot stop watching connection " + std::to_string(watched->fd), errno);
  if (watched->cut) --BeingCut;
  auto from = PerAddress.find(watched->address);
  if (from != PerAddress.end() && --from->second == 0) PerAddress.erase(from);
  BySerial.erase(watched->serial);
  Connections.erase(connection);
}

}  // namespace

int StartConnectionGuard(const ConnectionLimits& limits, std::string* error) {
  std::lock_guard<std::mutex> lock(Mutex);
  Limits = limits;
  Stopping = false;
  PlannedWakeMs = -1;
  EpollFd = epoll_create1(EPOLL_CLOEXEC);
  if (EpollFd < 0) {
    *error = std::string("cannot make the connections' wait set: ") + std::strerror(errno);
    return -1;
  }
  WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeSerial;
  if (WakeFd < 0 || epoll_ctl(EpollFd, EPOLL_CTL_ADD, WakeFd, &wake) != 0) {
    *error = std::string("cannot make the connection guard's wake-up: ") + std::strerror(errno);
    if (WakeFd >= 0) close(WakeFd);
    close(EpollFd);
    WakeFd = EpollFd = -1;
    return -1;
  }
  Guard = std::thread(Serve);
  return 0;
}

void StopConnectionGuard() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    if (EpollFd < 0) return;
    Stopping = true;
    Wake();
  }
  Guard.join();
  std::lock_guard<std::mutex> lock(Mutex);
  close(WakeFd);
  close(EpollFd);
  WakeFd = EpollFd = -1;
}

bool AdmitConnection(const std::string& address) {
  std::lock_guard<std::mutex> lock(Mutex);
  auto from = PerAddress.find(address);
  std::size_t open = Connections.size() - BeingCut;
  // Looked for only when every place is taken: a look at every connection.
  Watched* victim = open >= Limits.total ? Victim() : nullptr;
  switch (Admit(open, from == PerAddress.end() ? 0 : from->second, victim != nullptr, Limits)) {
    case Admission::kAccept:
      return true;
    case Admission::kEvict:
      Cut(victim, &Figures.evicted);
      return true;
    case Admission::kRefuseTotal:
      ++Figures.refusedTotal;
      return false;
    case Admission::kRefuseAddress:
      break;
  }
  ++Figures.refusedAddress;
  return false;
}

void ConnectionOpened(const void* connection, int fd, const std::string& address) {
  std::lock_guard<std::mutex> lock(Mutex);
  Forget(connection);  // a record left by one whose close was never told
  Watched& watched = Connections[connection];
  watched.serial = NextSerial++;
  watched.fd = fd;
  watched.address = address;
  watched.sinceMs = NowMs();
  BySerial[watched.serial] = connection;
  ++PerAddress[address];
  LookBy(CutAtMs(watched.phase, watched.sinceMs, Limits));
}

void ConnectionClosed(const void* connection) {
  std::lock_guard<std::mutex> lock(Mutex);
  Forget(connection);
}

void RequestLineCame(const void* connection) {
  std::lock_guard<std::mutex> lock(Mutex);
  Watched* watched = Find(connection);
  if (watched != nullptr && watched->phase == ConnectionPhase::kSilent)
    watched->phase = ConnectionPhase::kIdle;  // its clock runs on: the request time counts from the opening
}

void RequestServed(const void* connection, bool served) {
  std::lock_guard<std::mutex> lock(Mutex);
  Watched* watched = Find(connection);
  if (watched == nullptr) return;
  watched->phase = served ? ConnectionPhase::kInRequest : ConnectionPhase::kIdle;
  if (served) return;
  watched->gone = nullptr;
  watched->sinceMs = NowMs();
  LookBy(CutAtMs(watched->phase, watched->sinceMs, Limits));
}

void WatchHangUp(const void* connection, std::function<void()> gone) {
  std::lock_guard<std::mutex> lock(Mutex);
  Watched* watched = Find(connection);
  if (watched == nullptr || EpollFd < 0) return;
  watched->gone = std::move(gone);
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;  // once: a hung-up socket would be told again and again
  event.data.u64 = watched->serial;
  if (epoll_ctl(EpollFd, watched->armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, watched->fd, &event) != 0) {
    Report("cannot watch connection " + std::to_string(watched->fd) + " for its client's hang-up",
           errno);
    return;
  }
  watched->armed = true;
}

ConnectionFigures ConnectionCounts() {
  std::lock_guard<std::mutex> lock(Mutex);
  ConnectionFigures figures = Figures;
  figures.open = Connections.size();
  return figures;
}
