// The exchange engine's network on the UDP layer: one channel for each
// local port the devices use, the ports replies come to exclusive and in
// one wait set, with a wake-up that another thread can ring.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange_engine.h"
#include "datagram_take.h"
#include "reply_judge.h"
#include "shared_ledger.h"

/// Told of a warning line, once, without line end.
using TransportNotice = std::function<void(const std::string& text)>;

class UdpTransport : public ExchangeTransport {
 public:
  /// `notice` is told when the system caps the receive queues below what
  /// the devices on a port need, and once when the letters of a reply port
  /// cannot be shared with the host's other processes (or a damaged ledger
  /// file was replaced).
  explicit UdpTransport(TransportNotice notice = nullptr);
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  /// Opens the wait set and its wake-up. Returns 0, or a negative status.
  int Open();
  /// Opens the device's ports and counts it as using them, however many
  /// devices there are, at no cost for each: all it keeps is kept a port.
  int OpenPorts(const TargetDevice& device, std::string* why) override;
  int ReservePorts(const TargetDevice& device, std::string* why) override;
  int ReceiveRoom(int wport) override;
  int Send(const TargetDevice& device, const char* frame, std::size_t size) override;
  int Wait(long long untilMs) override;
  int Take(Datagram* datagram) override;
  void Wake() override;
  /// The letters of the device's lane, from its reply port's ledger file
  /// ($XDG_RUNTIME_DIR/ombrel/ledger-<port> or the like), taken and held
  /// from the first call on.
  void LoadLetters(const TargetDevice& device, LetterLedger* ledger) override;
  void SaveLetters(const TargetDevice& device, const LetterLedger& ledger) override;
  /// Closes the device's ports that no other open device uses, its reply
  /// port's ledger file let go with it.
  void ClosePorts(const TargetDevice& device) override;

 private:
  struct Port {
    unsigned channel = 0;
    bool receives = false;
    int room = 1;     // replies its queue holds
    int devices = 0;  // open devices whose replies come to it
    int reserved = 0;  // devices whose replies come to it, reserved before their opening
    int grantedBytes = 0;  // the receive queue the system granted
    int users = 0;         // open devices that send from it or receive on it
    std::unique_ptr<SharedLedger> ledger;  // of a reply port, once taken
    bool ledgerFailed = false;  // none could be had: this process's rules alone
  };
  int OpenPortsOf(const TargetDevice& device, std::string* why);
  int OpenPort(int port, bool receives);
  int AddReceiving(int port, Port* entry);
  void NoteCapped(int port, const Port& entry);
  void DrainWake();
  int TakeBatch(int port, Datagram* datagram);
  SharedLedger* LedgerOf(const TargetDevice& device);
  void NoteLedger(const std::string& line);
  void LetPortGo(int port);
  int RebuildWaitSet(int leaving);

  TransportNotice notice_;
  bool cappedTold_ = false;
  bool ledgerTold_ = false;
  unsigned waitSet_ = 0;
  bool waitSetOpen_ = false;
  unsigned wakeChannel_ = 0;
  std::uint32_t wakeAddress_ = 0;
  int wakePort_ = 0;
  std::map<int, Port> ports_;
  std::string folder_;  // of the ledger files, once known
  std::vector<int> receivePorts_;  // by wait-set tag
  std::vector<std::size_t> ready_;  // tags the last wait found ready
  std::size_t readyCount_ = 0;
  std::size_t readyAt_ = 0;    // the tag now being read
  int readsThisTurn_ = 0;
  DatagramBatch batch_;  // read from one port, handed out a datagram at a time
  int batchPort_ = 0;    // the port of the batch's datagrams
  int drainedPort_ = 0;  // a port whose queue this turn found empty; 0: none
  char buffer_[kDatagramBufferSize];
};
