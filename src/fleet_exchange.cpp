#include "fleet_exchange.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "frame_protocol.h"
#include "link_text.h"
#include "printf_format.h"
#include "udp_channel.h"

namespace {

// Asked of each receiving socket, so that a fleet's burst of replies fits.
constexpr int kReceiveBufferBytes = 4 << 20;
// Datagrams read from one socket before the others get their turn.
constexpr int kReadsPerTurn = 4096;

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string Format(const char* format, ...) OMBREL_PRINTF(1, 2);
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The channel of each local port, and which ports replies come to.
std::map<int, unsigned> Channels;
std::vector<int> ReceivePorts;

// Where one device stands.
struct DeviceState {
  std::size_t next = 0;  // index of the command now or next in flight
  bool inFlight = false;
  unsigned serial = 0;  // tells a flight's deadline from a later one's
  int retriesLeft = 0;
  long long firstSentMs = 0;
  char frame[kFrameBufferSize] = {};
  char letter = 0;
};

struct Flight {
  int device;
  long long deadlineMs;
  unsigned serial;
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
    for (int port : ReceivePorts) receiveChannels_.push_back(Channels[port]);
    readyFlags_.reset(new bool[receiveChannels_.size()]());
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      if (devices_[d].addressKnown) byIp_.emplace(devices_[d].ip, static_cast<int>(d));
      if (!commands_.empty()) ready_.push_back(static_cast<int>(d));
    }
  }

  void Run() {
    for (;;) {
      StartWaiting();
      if (inFlight_ == 0 && ready_.empty()) return;
      WaitAndRead();
      Expire();
    }
  }

 private:
  void Notice(int device, const std::string& text) { notice_(device, text); }

  void StartWaiting() {
    while (inFlight_ < settings_.maxInFlight && !ready_.empty()) {
      int device = ready_.front();
      ready_.pop_front();
      Start(device);
    }
  }

  // Sends the frame for the device's next command, or ends the exchange
  // at once when it cannot be sent.
  void Start(int device) {
    DeviceState& state = states_[device];
    FleetDevice& target = devices_[device];
    const std::string& command = commands_[state.next];
    state.letter = LetterFor(target.ledger, command);
    BuildFrame(state.letter, command, state.frame);
    state.firstSentMs = NowMs();
    state.retriesLeft = settings_.retries;
    Launch(device, state.firstSentMs);
  }

  // Sends the device's frame, first time or again, and starts its wait.
  void Launch(int device, long long nowMs) {
    DeviceState& state = states_[device];
    if (!Send(device)) return;
    RecordSent(&devices_[device].ledger, state.letter, commands_[state.next]);
    state.inFlight = true;
    ++inFlight_;
    flights_.push_back({device, nowMs + settings_.timeoutMs, ++state.serial});
  }

  // Sends the device's frame; on failure says why and ends its exchange.
  bool Send(int device) {
    DeviceState& state = states_[device];
    const FleetDevice& target = devices_[device];
    unsigned channel = Channels[target.rport];
    int sent =
        UDPWrite(channel, target.rport, target.addressKnown ? target.address.c_str() : nullptr,
                 state.frame, std::strlen(state.frame) + 1);
    if (sent >= 0) return true;
    ExchangeOutcome outcome;
    outcome.error = UDPStatusText(sent);
    Notice(device, link_text::kCannotSendTo + target.address +
                       Format(link_text::kCannotSendRest, target.rport, UDPStatusText(sent)));
    Notice(device, link_text::kNoReply);
    Complete(device, outcome);
    return false;
  }

  void WaitAndRead() {
    while (!flights_.empty() && !Current(flights_.front())) flights_.pop_front();
    long long left = flights_.empty() ? 0 : flights_.front().deadlineMs - NowMs();
    const std::vector<unsigned>& channels = receiveChannels_;
    bool* ready = readyFlags_.get();
    int got =
        UDPWaitAny(channels.data(), ready, channels.size(), left > 0 ? static_cast<int>(left) : 0);
    if (got < 0) {
      Notice(-1, Format("WARNING: cannot wait for replies: %s", UDPStatusText(got)));
      return;
    }
    for (std::size_t i = 0; i < channels.size(); ++i)
      if (ready[i]) ReadAll(channels[i], ReceivePorts[i]);
  }

  // Takes every datagram queued on the channel, up to a turn's worth.
  void ReadAll(unsigned channel, int port) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      std::uint32_t sender = 0;
      unsigned senderPort = 0;
      int size = UDPRead(channel, buffer_, kMaxDatagramSize, 0, &senderPort, &sender);
      if (size == kUDPTimeout) return;
      if (size < 0) {
        Notice(-1, Format(link_text::kCannotRead, port, UDPStatusText(size)));
        return;
      }
      if (size > static_cast<int>(kMaxDatagramSize)) size = static_cast<int>(kMaxDatagramSize);
      buffer_[size] = '\0';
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
    DeviceState& state = states_[device];
    FleetDevice& target = devices_[device];
    unsigned char letter = static_cast<unsigned char>(buffer_[0]);
    if (!state.inFlight) {
      if (size > 0) CountReply(&target.ledger, letter);
      Notice(device, Format(link_text::kStale, 1, "y"));
      return;
    }
    if (size == 0) return;  // no reply; the deadline decides
    if (CountReplyIsLate(&target.ledger, state.letter, letter)) {
      Notice(device, Format(link_text::kLateReply, letter));
      return;
    }
    Answer(device, std::string_view(buffer_, std::strlen(buffer_)));
  }

  void Answer(int device, std::string_view text) {
    DeviceState& state = states_[device];
    ReplyCheck check = CheckReplyText(state.letter, text);
    if (!check.letterMatches)
      Notice(device, Format(link_text::kSequence, static_cast<unsigned char>(state.letter),
                            check.replyLetter));
    if (!check.checksumMatches)
      Notice(device, Format(link_text::kChecksum, check.carried, check.expected));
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
      EndFlight(flight.device);
      if (state.retriesLeft > 0) {
        // A retry: the same frame, the same letter.
        --state.retriesLeft;
        Launch(flight.device, now);
        continue;
      }
      RecordNoReply(&target.ledger);
      ExchangeOutcome outcome;
      outcome.error = "no reply";
      Notice(flight.device, link_text::kNoReply);
      Complete(flight.device, outcome);
    }
  }

  bool Current(const Flight& flight) const {
    const DeviceState& state = states_[flight.device];
    return state.inFlight && state.serial == flight.serial;
  }

  void EndFlight(int device) {
    if (!states_[device].inFlight) return;
    states_[device].inFlight = false;
    --inFlight_;
  }

  // Records the outcome of the device's command and moves it on; hands on
  // every command that is now done at all devices.
  void Complete(int device, ExchangeOutcome outcome) {
    DeviceState& state = states_[device];
    outcome.letter = state.letter;
    outcome.elapsedMs = NowMs() - state.firstSentMs;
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
    UDPAddressBuffer text;
    UDPAddressText(address, text);
    Notice(-1, Format(link_text::kStranger, text, port));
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
  std::deque<int> ready_;
  std::vector<unsigned> receiveChannels_;  // of ReceivePorts, in that order
  std::unique_ptr<bool[]> readyFlags_;     // which of them a wait found ready
  std::deque<Flight> flights_;
  int inFlight_ = 0;
  bool strangerReported_ = false;
  static char buffer_[kMaxDatagramSize + 1];
};

char Fleet::buffer_[kMaxDatagramSize + 1];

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

int OpenFleetChannels(const std::vector<FleetDevice>& devices, int* failedPort) {
  std::map<int, bool> ports;  // port -> replies come to it
  for (const FleetDevice& device : devices) {
    ports[device.rport] |= false;
    ports[device.wport] = true;
  }
  constexpr std::size_t kMaxReceivePorts = 1024;  // what one wait can watch
  for (const auto& [port, receives] : ports) {
    if (receives && ReceivePorts.size() == kMaxReceivePorts) {
      *failedPort = port;
      return -EMFILE;
    }
    unsigned channel = 0;
    // Exclusive where replies come, so that no other program can take them.
    int status = receives ? CreateUDPChannelConfig(port, nullptr, 1, nullptr, nullptr, &channel)
                          : CreateUDPChannel(port, &channel);
    if (status < 0) {
      *failedPort = port;
      return status;
    }
    Channels[port] = channel;
    if (!receives) continue;
    ReceivePorts.push_back(port);
    UDPSetReceiveBuffer(channel, kReceiveBufferBytes);  // best effort: the system caps it
  }
  return 0;
}

void RunFleet(std::vector<FleetDevice>* devices, const std::vector<std::string>& commands,
              const FleetSettings& settings, const FleetNotice& notice,
              const FleetCommandDone& done) {
  Fleet fleet(devices, commands, settings, notice, done);
  fleet.Run();
}
