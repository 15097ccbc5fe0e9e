#include "udp_transport.h"

#include <algorithm>
#include <cerrno>

#include "printf_format.h"
#include "shared_file.h"
#include "steady_clock.h"
#include "target_ports.h"
#include "udp_channel.h"

namespace {

// Asked of each receiving socket, so that a fleet's burst of replies fits.
constexpr int kReceiveBufferBytes = 4 << 20;
// What one queued reply takes of a receive queue, as the system counts it:
// a short reply costs Linux about 832 bytes on loopback; twice that leaves
// room for longer payloads.
constexpr int kQueuedReplyBytes = 2048;
// Datagrams read from one port before the others get their turn.
constexpr int kReadsPerTurn = 4096;
// Datagrams read from a port at once: a system call where queues are long.
constexpr std::size_t kBatchRoom = 32;
// The wait set's tag of the wake-up channel; the reply ports' are their indexes.
constexpr std::size_t kWakeTag = static_cast<std::size_t>(-1);
// Tags taken from one wait.
constexpr std::size_t kReadyCapacity = 1024;
// Said once when a reply port's letters stay in this process.
constexpr char kNotShared[] =
    "WARNING: the letters of reply port %d are kept in this process only: %s";

}  // namespace

UdpTransport::UdpTransport(TransportNotice notice)
    : notice_(std::move(notice)), ready_(kReadyCapacity), batch_(kBatchRoom) {}

UdpTransport::~UdpTransport() {
  // Each ledger file goes before its port, so that the next process to
  // take the port finds the file's lock free.
  for (auto& [port, entry] : ports_)
    if (entry.ledger) entry.ledger->Close();
  if (waitSetOpen_) {
    DisposeUDPWaitSet(waitSet_);
    DisposeUDPChannel(wakeChannel_);
  }
  for (const auto& [port, entry] : ports_) DisposeUDPChannel(entry.channel);
}

int UdpTransport::Open() {
  // One file for each port: as many as the system lets this process hold.
  UDPRaiseChannelLimit();
  if (int status = CreateUDPWaitSet(&waitSet_)) return status;
  // A loopback channel of its own, which a datagram to itself wakes.
  int status = CreateUDPChannelBound("127.0.0.1", 0, kUDPExclusive, &wakeChannel_, &wakePort_);
  if (status < 0) {
    DisposeUDPWaitSet(waitSet_);
    return status;
  }
  if (int added = UDPWaitSetAdd(waitSet_, wakeChannel_, kWakeTag)) {
    DisposeUDPWaitSet(waitSet_);
    DisposeUDPChannel(wakeChannel_);
    return added;
  }
  UDPParseAddress("127.0.0.1", &wakeAddress_);
  waitSetOpen_ = true;
  return 0;
}

int UdpTransport::OpenPorts(const TargetDevice& device, std::string* why) {
  if (int status = OpenPortsOf(device, why)) return status;
  ++ports_[device.wport].users;
  if (device.rport != device.wport) ++ports_[device.rport].users;
  Port& entry = ports_[device.wport];
  if (std::max(++entry.devices, entry.reserved) > entry.room) NoteCapped(device.wport, entry);
  return 0;
}

int UdpTransport::ReservePorts(const TargetDevice& device, std::string* why) {
  if (int status = OpenPortsOf(device, why)) return status;
  Port& entry = ports_[device.wport];
  if (std::max(entry.devices, ++entry.reserved) > entry.room) NoteCapped(device.wport, entry);
  return 0;
}

// Opens the device's reply port, then its sending port. Returns 0, or the
// negative status with PortFaultText in `why`.
int UdpTransport::OpenPortsOf(const TargetDevice& device, std::string* why) {
  if (int status = OpenPort(device.wport, true)) {
    std::string holder = status == -EADDRINUSE ? ReplyPortHolder(device.wport) : std::string();
    *why = PortFaultText(device, PortRole::kReply, status, holder);
    return status;
  }
  if (int status = OpenPort(device.rport, false)) {
    *why = PortFaultText(device, PortRole::kSending, status, std::string());
    return status;
  }
  return 0;
}

int UdpTransport::OpenPort(int port, bool receives) {
  auto found = ports_.find(port);
  if (found != ports_.end() && (found->second.receives || !receives)) return 0;
  unsigned channel = 0;
  int status = 0;
  if (found == ports_.end()) {
    status = receives ? CreateUDPChannelConfig(port, nullptr, kUDPExclusive, nullptr, nullptr, &channel)
                      : CreateUDPChannel(port, &channel);
  } else {
    // A port that so far only sent is opened again, exclusive, for replies.
    // Should that fail, the sending channel is opened again as it was, so
    // that the devices sending from it keep one; failing that too, the port
    // is forgotten, and their sends fail with a reason until it reopens.
    DisposeUDPChannel(found->second.channel);
    status = CreateUDPChannelConfig(port, nullptr, kUDPExclusive, nullptr, nullptr, &channel);
    if (status < 0 && CreateUDPChannel(port, &found->second.channel) < 0) ports_.erase(found);
  }
  if (status < 0) return status;
  Port& entry = ports_[port];
  entry.channel = channel;
  return receives ? AddReceiving(port, &entry) : 0;
}

// Puts the port's channel into the wait set and sizes its queue.
int UdpTransport::AddReceiving(int port, Port* entry) {
  int status = UDPWaitSetAdd(waitSet_, entry->channel, receivePorts_.size());
  if (status < 0) {
    DisposeUDPChannel(entry->channel);
    ports_.erase(port);
    return status;
  }
  entry->receives = true;
  receivePorts_.push_back(port);
  UDPSetReceiveBuffer(entry->channel, kReceiveBufferBytes);  // best effort: the system caps it
  int bytes = 0;
  if (UDPReceiveBufferSize(entry->channel, &bytes) < 0) bytes = 0;
  entry->room = std::max(1, bytes / kQueuedReplyBytes);
  entry->grantedBytes = bytes;
  return 0;
}

void UdpTransport::NoteCapped(int port, const Port& entry) {
  if (cappedTold_ || !notice_ || entry.grantedBytes >= kReceiveBufferBytes) return;
  int bytes = entry.grantedBytes;
  cappedTold_ = true;
  notice_(FormatText("WARNING: the system caps the receive queue of port %d at %d bytes, room "
                     "for %d replies at once: the devices on it are served a queue at a time; "
                     "raise net.core.rmem_max to %d to serve them at once",
                     port, bytes, entry.room, kReceiveBufferBytes));
}

int UdpTransport::ReceiveRoom(int wport) {
  auto found = ports_.find(wport);
  return found == ports_.end() ? 1 : found->second.room;
}

int UdpTransport::Send(const TargetDevice& device, const char* frame, std::size_t size) {
  auto found = ports_.find(device.rport);
  if (found == ports_.end()) return kUDPBadChannel;
  // An address that is not dotted decimal fails in UDPWrite with its reason.
  if (!device.addressKnown)
    return UDPWrite(found->second.channel, device.rport, nullptr, frame, size);
  return UDPWriteTo(found->second.channel, device.rport, device.ip, frame, size);
}

int UdpTransport::Wait(long long untilMs) {
  int timeoutMs = -1;
  if (batch_.Left()) {
    timeoutMs = 0;  // datagrams read already wait to be taken
  } else if (untilMs >= 0) {
    long long left = untilMs - NowMs();
    timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  int got = UDPWaitSetWait(waitSet_, ready_.data(), ready_.size(), timeoutMs);
  readyAt_ = 0;
  readsThisTurn_ = 0;
  drainedPort_ = 0;
  readyCount_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  return got < 0 ? got : 0;
}

int UdpTransport::Take(Datagram* datagram) {
  for (;;) {
    if (batch_.Next(&datagram->text, &datagram->size, &datagram->sender, &datagram->senderPort)) {
      datagram->port = batchPort_;
      ++readsThisTurn_;
      return 1;
    }
    if (readyAt_ >= readyCount_) return 0;
    std::size_t tag = ready_[readyAt_];
    if (tag == kWakeTag) {
      DrainWake();
      ++readyAt_;
      continue;
    }
    if (int got = TakeBatch(receivePorts_[tag], datagram); got <= 0) return got;
  }
}

// Reads the next batch of the ready port `port` unless its turn is over
// (the next wait reports it again) or its queue was found empty. Returns
// 1 when the loop goes on, or the negative status of the read.
int UdpTransport::TakeBatch(int port, Datagram* datagram) {
  if (readsThisTurn_ >= kReadsPerTurn || drainedPort_ == port) {
    ++readyAt_;
    readsThisTurn_ = 0;
    return 1;
  }
  batchPort_ = port;
  int got = batch_.TakeFrom(ports_[port].channel,
                            static_cast<std::size_t>(kReadsPerTurn - readsThisTurn_));
  if (got < 0) {
    ++readyAt_;
    datagram->port = port;
    return got;
  }
  if (batch_.Drained()) drainedPort_ = port;  // moved on from once what was read is taken
  return 1;
}

void UdpTransport::DrainWake() {
  std::uint32_t sender = 0;
  unsigned port = 0;
  for (int i = 0; i < 64 && TakeDatagram(wakeChannel_, buffer_, 0, &sender, &port) >= 0; ++i) {
  }
}

// Handles are descriptors (sockets on Windows), so that writing to one
// from another thread needs no lock.
void UdpTransport::Wake() {
  static const char kByte = 0;
  UDPWriteTo(wakeChannel_, wakePort_, wakeAddress_, &kByte, 1);
}

void UdpTransport::LoadLetters(const TargetDevice& device, LetterLedger* ledger) {
  if (SharedLedger* shared = LedgerOf(device)) shared->Load(device.ip, ledger);
}

void UdpTransport::SaveLetters(const TargetDevice& device, const LetterLedger& ledger) {
  if (!device.addressKnown) return;
  auto found = ports_.find(device.wport);
  if (found == ports_.end() || !found->second.ledger) return;
  std::string why;
  if (found->second.ledger->Save(device.ip, ledger, NowMs(), &why)) return;
  NoteLedger(FormatText(kNotShared, device.wport, why.c_str()));
  found->second.ledger.reset();
  found->second.ledgerFailed = true;
}

// The ledger of the device's reply port, taken at the first call; null
// when the device has no lane of its own there, or no ledger can be had.
SharedLedger* UdpTransport::LedgerOf(const TargetDevice& device) {
  if (!device.addressKnown) return nullptr;
  auto found = ports_.find(device.wport);
  if (found == ports_.end() || !found->second.receives || found->second.ledgerFailed)
    return nullptr;
  Port& entry = found->second;
  if (entry.ledger) return entry.ledger.get();
  std::string why;
  if (folder_.empty() && SharedFileFolder(&folder_, &why) != 0) {
    folder_.clear();
    entry.ledgerFailed = true;
    NoteLedger(FormatText(kNotShared, device.wport, why.c_str()));
    return nullptr;
  }
  auto ledger = std::make_unique<SharedLedger>();
  int devices = std::max({1, entry.devices, entry.reserved});
  bool held = ledger->Open(folder_, device.wport, static_cast<std::size_t>(devices), NowMs(), &why);
  if (!held) {
    entry.ledgerFailed = true;
    NoteLedger(FormatText(kNotShared, device.wport, why.c_str()));
    return nullptr;
  }
  if (!why.empty()) NoteLedger("WARNING: " + why);
  entry.ledger = std::move(ledger);
  return entry.ledger.get();
}

void UdpTransport::NoteLedger(const std::string& line) {
  if (ledgerTold_ || !notice_) return;
  ledgerTold_ = true;
  notice_(line);
}

void UdpTransport::ClosePorts(const TargetDevice& device) {
  // The engine closes a device once for each opening; a close with no
  // device open on the reply port changes nothing.
  auto reply = ports_.find(device.wport);
  if (reply == ports_.end() || reply->second.devices == 0) return;
  --reply->second.devices;
  // A device whose RPORT is its WPORT counts once on it.
  int ports[] = {device.wport, device.rport};
  int count = device.rport == device.wport ? 1 : 2;
  for (int i = 0; i < count; ++i) {
    auto found = ports_.find(ports[i]);
    if (found != ports_.end() && found->second.users > 0 && --found->second.users == 0)
      LetPortGo(ports[i]);
  }
}

// Closes `port`, no device using it any more; a reply port leaves the
// wait set first, and stays open should that fail.
void UdpTransport::LetPortGo(int port) {
  Port& entry = ports_[port];
  if (entry.receives && RebuildWaitSet(port) < 0) return;
  if (entry.ledger) entry.ledger->Close();  // before the port: see the destructor
  DisposeUDPChannel(entry.channel);
  ports_.erase(port);
}

// A wait set of the reply ports but `leaving` (a channel leaves a set only
// with the whole set), made before the old one goes, so that a failure
// leaves the old one as it was. Returns 0, or a negative status.
int UdpTransport::RebuildWaitSet(int leaving) {
  unsigned fresh = 0;
  if (int status = CreateUDPWaitSet(&fresh)) return status;
  std::vector<int> staying;
  int status = UDPWaitSetAdd(fresh, wakeChannel_, kWakeTag);
  for (int port : receivePorts_) {
    if (status != 0 || port == leaving) continue;
    status = UDPWaitSetAdd(fresh, ports_[port].channel, staying.size());
    staying.push_back(port);
  }
  if (status != 0) {
    DisposeUDPWaitSet(fresh);
    return status;
  }
  DisposeUDPWaitSet(waitSet_);
  waitSet_ = fresh;
  receivePorts_.swap(staying);
  // What the last wait found ready is told again by the next one, but the port gone.
  readyCount_ = 0;
  readyAt_ = 0;
  if (batchPort_ == leaving) batch_.Clear();
  return 0;
}
