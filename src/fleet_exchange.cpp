#include "fleet_exchange.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "frame_protocol.h"
#include "link_text.h"
#include "printf_format.h"
#include "reply_judge.h"
#include "steady_clock.h"
#include "udp_channel.h"

namespace {

// Asked of each receiving socket, so that a fleet's burst of replies fits.
constexpr int kReceiveBufferBytes = 4 << 20;
// What one queued reply takes of a receive queue, as the system counts it:
// a short reply costs Linux about 832 bytes on loopback; twice that leaves
// room for longer payloads.
constexpr int kQueuedReplyBytes = 2048;
// Datagrams read from one socket before the others get their turn.
constexpr int kReadsPerTurn = 4096;
// Frames sent before the receiving sockets are read again.
constexpr int kSendsBetweenReads = 64;
// How long a frame counts as one whose reply can still arrive at once with
// the others. A reply that comes later (a slow device or network) comes no
// faster than its frame left, and frames leave no faster than the queues'
// room per window, so it fits beside the others; a silent device stops
// holding room after one window instead of for its whole timeout.
constexpr long long kReplyWindowMs = 100;

// The channel of each local port, and which ports replies come to.
std::map<int, unsigned> Channels;
std::vector<int> ReceivePorts;
std::vector<int> ReceiveRoom;  // replies each of them can queue, in the same order
unsigned ReceiveSet = 0;       // waits on them all; tags are their indexes

// Where one device stands.
struct DeviceState {
  std::size_t next = 0;  // index of the command now or next in flight
  bool inFlight = false;
  bool resendDue = false;    // timed out, its retry waiting for room or rate
  int receiver = 0;          // index of its port in ReceivePorts
  unsigned sendChannel = 0;  // the channel of its RPORT
  int recentFrames = 0;      // sent within the reply window, not yet answered
  int releasedEarly = 0;     // of those, released by a reply before their window ended
  unsigned serial = 0;       // tells a flight's deadline from a later one's
  int retriesLeft = 0;
  long long firstSentMs = 0;
  char letter = 0;
  int framesOut = 0;  // frames of this command that went out
  ReplyWait wait;     // the reply held and the replies dropped, for this command's lines
  std::string held;   // a reply with another letter, kept while the wait goes on
};

struct Flight {
  int device;
  long long deadlineMs;
  unsigned serial;
};

// A frame whose reply can still arrive with the others, until `untilMs`.
struct RecentFrame {
  int device;
  long long untilMs;
};

class Fleet {
 public:
  Fleet(std::vector<FleetDevice>* devices, const std::vector<std::string>& commands,
        const FleetSettings& settings, const FleetNotice& notice, const FleetCommandDone& done)
      : devices_(*devices),
        commands_(commands),
        settings_(settings),
        notice_(notice),
        done_(done),
        states_(devices->size()),
        outcomes_(commands.size(), std::vector<ExchangeOutcome>(devices->size())),
        doneCount_(commands.size(), 0) {
    std::map<int, int> receiverOf;
    for (int port : ReceivePorts) {
      receiverOf[port] = static_cast<int>(receiveChannels_.size());
      receiveChannels_.push_back(Channels[port]);
    }
    readyTags_.resize(std::max<std::size_t>(1, receiveChannels_.size()));
    recentAt_.assign(receiveChannels_.size(), 0);
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      states_[d].receiver = receiverOf[devices_[d].wport];
      states_[d].sendChannel = Channels[devices_[d].rport];
      if (devices_[d].addressKnown) byIp_.emplace(devices_[d].ip, static_cast<int>(d));
      if (!commands_.empty()) ready_.push_back(static_cast<int>(d));
    }
  }

  void Run() {
    for (;;) {
      SendWhatMayGo();
      if (inFlight_ == 0 && ready_.empty()) break;
      WaitAndRead(WaitLimitMs());
      Expire();
    }
    // Replies that came after a device's last command ended.
    for (std::size_t d = 0; d < devices_.size(); ++d) ReportDrops(static_cast<int>(d));
  }

 private:
  void Notice(int device, const std::string& text) { notice_(device, text); }

  // Sends retries, then first frames, while their replies have room and the
  // rate allows, reading the replies that come meanwhile.
  void SendWhatMayGo() {
    for (int sent = 0;; ++sent) {
      if (sent == kSendsBetweenReads) {
        WaitAndRead(0);
        sent = 0;
      }
      long long now = NowMs();
      ForgetOldFrames(now);
      int device = NextToGo();
      if (device < 0 || !MayGo(device, now)) return;
      if (!resend_.empty()) {
        resend_.pop_front();
        states_[device].resendDue = false;
        Launch(device, now);
      } else {
        ready_.pop_front();
        Start(device, now);
      }
    }
  }

  bool MayGo(int device, long long now) const {
    int receiver = states_[device].receiver;
    if (recentAt_[receiver] >= ReceiveRoom[receiver]) return false;
    return settings_.rate <= 0 || static_cast<double>(now) >= nextSendMs_;
  }

  // How long the wait for replies may last: until the next deadline, and
  // while a frame waits to go, until room or the rate lets it.
  int WaitLimitMs() {
    while (!flights_.empty() && !Current(flights_.front())) flights_.pop_front();
    long long now = NowMs();
    long long until = flights_.empty() ? now + 3600000 : flights_.front().deadlineMs;
    int next = NextToGo();
    if (next >= 0) {
      int receiver = states_[next].receiver;
      if (recentAt_[receiver] >= ReceiveRoom[receiver] && !recent_.empty())
        until = std::min(until, recent_.front().untilMs);
      else if (settings_.rate > 0)
        until = std::min(until, static_cast<long long>(std::ceil(nextSendMs_)));
    }
    return until > now ? static_cast<int>(until - now) : 0;
  }

  // The device whose frame goes next, -1 when none waits: retries first.
  int NextToGo() {
    while (!resend_.empty() && !states_[resend_.front()].resendDue) resend_.pop_front();
    if (!resend_.empty()) return resend_.front();
    return ready_.empty() ? -1 : ready_.front();
  }

  // Sends the frame for the device's next command, or ends the exchange
  // at once when it cannot be sent.
  void Start(int device, long long now) {
    DeviceState& state = states_[device];
    FleetDevice& target = devices_[device];
    const std::string& command = commands_[state.next];
    state.letter = LetterFor(target.ledger, command);
    state.firstSentMs = now;
    state.retriesLeft = settings_.retries;
    state.framesOut = 0;
    BeginReplyWait(&state.wait, state.letter);
    state.inFlight = true;
    ++inFlight_;
    Launch(device, now);
  }

  // Sends the device's frame, first time or again, and starts its wait.
  void Launch(int device, long long nowMs) {
    DeviceState& state = states_[device];
    if (settings_.rate > 0)
      nextSendMs_ = std::max(nextSendMs_, static_cast<double>(nowMs)) + 1000.0 / settings_.rate;
    if (!Send(device)) return;
    ++state.framesOut;
    RecordSent(&devices_[device].ledger, state.letter, commands_[state.next]);
    flights_.push_back({device, nowMs + settings_.timeoutMs, ++state.serial});
    ++state.recentFrames;
    ++recentAt_[state.receiver];
    recent_.push_back({device, nowMs + kReplyWindowMs});
  }

  // Frames whose window is over no longer hold room for a reply.
  void ForgetOldFrames(long long now) {
    while (!recent_.empty() && recent_.front().untilMs <= now) {
      DeviceState& state = states_[recent_.front().device];
      recent_.pop_front();
      if (state.releasedEarly > 0) {
        --state.releasedEarly;
        continue;
      }
      --state.recentFrames;
      --recentAt_[state.receiver];
    }
  }

  // A datagram from the device came: the room its oldest recent frame held is free.
  void Arrived(int device) {
    DeviceState& state = states_[device];
    if (state.recentFrames == 0) return;
    --state.recentFrames;
    --recentAt_[state.receiver];
    ++state.releasedEarly;
  }

  // Sends the device's frame; on failure says why and ends its exchange.
  bool Send(int device) {
    DeviceState& state = states_[device];
    const FleetDevice& target = devices_[device];
    // Built afresh for each try: the same letter and command give the same frame.
    char frame[kFrameBufferSize];
    int size = BuildFrame(state.letter, commands_[state.next], frame);
    // An address that is not dotted decimal fails in UDPWrite with its reason.
    int sent = target.addressKnown ? UDPWriteTo(state.sendChannel, target.rport, target.ip, frame,
                                                static_cast<std::size_t>(size))
                                   : UDPWrite(state.sendChannel, target.rport, nullptr, frame,
                                              static_cast<std::size_t>(size));
    if (sent >= 0) return true;
    EndFlight(device);
    ExchangeOutcome outcome;
    outcome.error = UDPStatusText(sent);
    EndReplyWait(&state.wait, false);
    ReportDrops(device);
    Notice(device, link_text::kCannotSendTo + target.address +
                       FormatText(link_text::kCannotSendRest, target.rport, UDPStatusText(sent)));
    Notice(device, link_text::kReplyTimeout);
    Complete(device, outcome);
    return false;
  }

  void WaitAndRead(int limitMs) {
    int got = UDPWaitSetWait(ReceiveSet, readyTags_.data(), readyTags_.size(), limitMs);
    if (got < 0) {
      Notice(-1, FormatText(link_text::kCannotWait, UDPStatusText(got)));
      return;
    }
    for (int i = 0; i < got; ++i) {
      std::size_t receiver = readyTags_[static_cast<std::size_t>(i)];
      ReadAll(receiveChannels_[receiver], ReceivePorts[receiver]);
    }
  }

  // Takes every datagram queued on the channel, up to a turn's worth.
  void ReadAll(unsigned channel, int port) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      std::uint32_t sender = 0;
      unsigned senderPort = 0;
      int size = TakeDatagram(channel, buffer_, 0, &sender, &senderPort);
      if (size == kUDPTimeout) return;
      if (size < 0) {
        Notice(-1, FormatText(link_text::kCannotRead, port, UDPStatusText(size)));
        return;
      }
      Take(size, sender, senderPort, port);
    }
  }

  void Take(int size, std::uint32_t sender, unsigned senderPort, int port) {
    auto found = byIp_.find(sender);
    if (found == byIp_.end() || devices_[found->second].wport != port) {
      ReportStranger(sender, senderPort);
      return;
    }
    int device = found->second;
    Arrived(device);
    DeviceState& state = states_[device];
    FleetDevice& target = devices_[device];
    std::string_view text(buffer_, std::strlen(buffer_));
    if (!state.inFlight) {
      JudgeQueued(&target.ledger, &state.wait, text, size);
      return;
    }
    switch (JudgeArrival(&target.ledger, &state.wait, true, text, size)) {
      case Arrival::kHeld:
        state.held.assign(text.data(), text.size());
        break;
      case Arrival::kAnswer:
        EndReplyWait(&state.wait, false);
        Answer(device, text);
        break;
      default:
        break;  // dropped, or empty: no reply, and the deadline decides
    }
  }

  // One line for each kind of reply the device's command dropped.
  void ReportDrops(int device) {
    NoticeLine line;
    for (DropKind kind : kDropKinds) {
      std::size_t length = TakeDropNotice(&states_[device].wait, kind, line);
      if (length > 0) Notice(device, std::string(line, length));
    }
  }

  void Answer(int device, std::string_view text) {
    DeviceState& state = states_[device];
    ReportDrops(device);
    ReplyCheck check = CheckReplyText(state.letter, text);
    if (!check.letterMatches)
      Notice(device, FormatText(link_text::kSequence, static_cast<unsigned char>(state.letter),
                                check.replyLetter));
    if (!check.checksumMatches)
      Notice(device, FormatText(link_text::kChecksum, check.carried, check.expected));
    ExchangeOutcome outcome;
    outcome.answered = true;
    outcome.letterOk = check.letterMatches;
    outcome.checksumOk = check.checksumMatches;
    outcome.payload = std::string(check.payload);
    RecordAnswered(&devices_[device].ledger);
    EndFlight(device);
    Complete(device, outcome);
  }

  void Expire() {
    long long now = NowMs();
    while (!flights_.empty() && flights_.front().deadlineMs <= now) {
      Flight flight = flights_.front();
      flights_.pop_front();
      if (!Current(flight)) continue;
      DeviceState& state = states_[flight.device];
      FleetDevice& target = devices_[flight.device];
      if (state.retriesLeft > 0) {
        // A retry: the same frame, the same letter, once room and rate
        // let it go; a reply that comes before it still answers, and a
        // held reply stays held.
        --state.retriesLeft;
        state.resendDue = true;
        resend_.push_back(flight.device);
        continue;
      }
      if (EndReplyWait(&state.wait, true)) {
        // The awaited letter never came: the held reply is the answer.
        std::string held = std::move(state.held);
        Answer(flight.device, held);
        continue;
      }
      EndFlight(flight.device);
      RecordNoReply(&target.ledger);
      ReportDrops(flight.device);
      ExchangeOutcome outcome;
      outcome.error = "no reply";
      Notice(flight.device, link_text::kReplyTimeout);
      Complete(flight.device, outcome);
    }
  }

  bool Current(const Flight& flight) const {
    const DeviceState& state = states_[flight.device];
    return state.inFlight && !state.resendDue && state.serial == flight.serial;
  }

  void EndFlight(int device) {
    if (!states_[device].inFlight) return;
    states_[device].inFlight = false;
    states_[device].resendDue = false;
    --inFlight_;
  }

  // Records the outcome of the device's command and moves it on; hands on
  // every command that is now done at all devices.
  void Complete(int device, ExchangeOutcome outcome) {
    DeviceState& state = states_[device];
    outcome.letter = state.framesOut > 0 ? state.letter : 0;
    outcome.elapsedMs = NowMs() - state.firstSentMs;
    outcome.endedUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    outcomes_[state.next][device] = std::move(outcome);
    ++doneCount_[state.next];
    if (++state.next < commands_.size()) ready_.push_back(device);
    while (emitted_ < commands_.size() && doneCount_[emitted_] == devices_.size()) {
      done_(emitted_, outcomes_[emitted_]);
      outcomes_[emitted_].clear();
      ++emitted_;
    }
  }

  void ReportStranger(std::uint32_t address, unsigned port) {
    if (strangerReported_) return;
    strangerReported_ = true;
    NoticeLine line;
    std::size_t length = StrangerNotice(address, port, line);
    Notice(-1, std::string(line, length));
  }

  std::vector<FleetDevice>& devices_;
  const std::vector<std::string>& commands_;
  const FleetSettings& settings_;
  const FleetNotice& notice_;
  const FleetCommandDone& done_;
  std::vector<DeviceState> states_;
  std::vector<std::vector<ExchangeOutcome>> outcomes_;
  std::vector<std::size_t> doneCount_;
  std::size_t emitted_ = 0;
  std::unordered_map<std::uint32_t, int> byIp_;
  std::deque<int> ready_;   // devices whose next command may start
  std::deque<int> resend_;  // devices whose retry is due
  std::deque<RecentFrame> recent_;
  std::vector<int> recentAt_;              // recent frames per receiving port
  double nextSendMs_ = 0;                  // when the rate lets the next frame go
  std::vector<unsigned> receiveChannels_;  // of ReceivePorts, in that order
  std::vector<std::size_t> readyTags_;     // of those a wait found ready
  std::deque<Flight> flights_;
  int inFlight_ = 0;
  bool strangerReported_ = false;
  static char buffer_[kDatagramBufferSize];
};

char Fleet::buffer_[kDatagramBufferSize];

}  // namespace

FleetDevice MakeFleetDevice(const std::string& name, const std::string& address, int rport,
                            int wport) {
  FleetDevice device;
  device.name = name;
  device.address = address;
  device.rport = rport;
  device.wport = wport;
  device.addressKnown = UDPParseAddress(address, &device.ip);
  return device;
}

namespace {

// Closes what OpenFleetChannels opened, so that a failure leaves no file
// taken (at the limit, the exit path may need one).
int CloseFleetChannels(int status) {
  DisposeUDPWaitSet(ReceiveSet);
  for (const auto& [port, channel] : Channels) DisposeUDPChannel(channel);
  Channels.clear();
  ReceivePorts.clear();
  ReceiveRoom.clear();
  return status;
}

}  // namespace

int OpenFleetChannels(const std::vector<FleetDevice>& devices, int* failedPort) {
  std::map<int, bool> ports;  // port -> replies come to it
  for (const FleetDevice& device : devices) {
    ports[device.rport] |= false;
    ports[device.wport] = true;
  }
  // One file for each port: as many as the system lets this process hold.
  UDPRaiseChannelLimit();
  if (int status = CreateUDPWaitSet(&ReceiveSet)) {
    *failedPort = 0;
    return status;
  }
  for (const auto& [port, receives] : ports) {
    unsigned channel = 0;
    // Exclusive where replies come, so that no other program can take them.
    int status = receives ? CreateUDPChannelConfig(port, nullptr, 1, nullptr, nullptr, &channel)
                          : CreateUDPChannel(port, &channel);
    if (status < 0) {
      *failedPort = port;
      return CloseFleetChannels(status);
    }
    Channels[port] = channel;
    if (!receives) continue;
    if (int added = UDPWaitSetAdd(ReceiveSet, channel, ReceivePorts.size())) {
      *failedPort = port;
      return CloseFleetChannels(added);
    }
    ReceivePorts.push_back(port);
    UDPSetReceiveBuffer(channel, kReceiveBufferBytes);  // best effort: the system caps it
    int bytes = 0;
    if (UDPReceiveBufferSize(channel, &bytes) < 0) bytes = 0;
    ReceiveRoom.push_back(std::max(1, bytes / kQueuedReplyBytes));
  }
  return 0;
}

void RunFleet(std::vector<FleetDevice>* devices, const std::vector<std::string>& commands,
              const FleetSettings& settings, const FleetNotice& notice,
              const FleetCommandDone& done) {
  Fleet fleet(devices, commands, settings, notice, done);
  fleet.Run();
}
