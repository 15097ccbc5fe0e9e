// The exchange engine's network on the UDP layer: one channel for each
// local port the devices use, the ports replies come to exclusive and in
// one wait set, with a wake-up that another thread can ring.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "exchange_engine.h"
#include "datagram_take.h"
#include "reply_judge.h"

/// Told of a warning line, once, without line end.
using TransportNotice = std::function<void(const std::string& text)>;

class UdpTransport : public ExchangeTransport {
 public:
  /// `notice` is told when the system caps the receive queues below what
  /// the devices on a port need.
  explicit UdpTransport(TransportNotice notice = nullptr);
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  /// Opens the wait set and its wake-up. Returns 0, or a negative status.
  int Open();
  int OpenPorts(const TargetDevice& device, std::string* why) override;
  int ReceiveRoom(int wport) override;
  int Send(const TargetDevice& device, const char* frame, std::size_t size) override;
  int Wait(long long untilMs) override;
  int Take(Datagram* datagram) override;
  void Wake() override;

 private:
  struct Port {
    unsigned channel = 0;
    bool receives = false;
    int room = 1;     // replies its queue holds
    int devices = 0;  // devices whose replies come to it
    int grantedBytes = 0;  // the receive queue the system granted
  };
  int OpenPort(int port, bool receives);
  int AddReceiving(int port, Port* entry);
  void NoteCapped(int port, const Port& entry);
  void DrainWake();

  TransportNotice notice_;
  bool cappedTold_ = false;
  unsigned waitSet_ = 0;
  bool waitSetOpen_ = false;
  unsigned wakeChannel_ = 0;
  std::uint32_t wakeAddress_ = 0;
  int wakePort_ = 0;
  std::map<int, Port> ports_;
  std::unordered_set<std::uint64_t> counted_;  // devices whose reply port counts them
  std::vector<int> receivePorts_;  // by wait-set tag
  std::vector<std::size_t> ready_;  // tags the last wait found ready
  std::size_t readyCount_ = 0;
  std::size_t readyAt_ = 0;    // the tag now being read
  int readsThisTurn_ = 0;
  char buffer_[kDatagramBufferSize];
};
