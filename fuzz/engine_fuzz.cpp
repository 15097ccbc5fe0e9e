// Fuzzes the exchange engine's rules: the input bytes make a schedule
// (devices, commands, timeouts, retries, deadlines, times to begin at, new
// letters as in a series, and for each frame the device's replies: delays
// that reorder them, copies, empty datagrams, strangers, silence), run on
// the fake network and the virtual clock. Every
// reply names its command, so no outcome may carry another command's
// payload under its own letter, and every request must be done exactly once.
//
// The schedule keeps within what the letters can tell apart: every
// datagram comes within 7500 ms of its frame (a letter stays owed 8000 ms
// at least), copies of a reply within 20 ms of it, each reply 1 ms after
// its frame at least; and a copy still to come when its letter goes out
// again, after the reply it copies came, never comes: that copy would
// carry the new frame's letter, and nothing could tell it from the answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_side.h"
#include "exchange_engine.h"
#include "fake_network.h"

namespace {

constexpr long long kStart = 100'000;
constexpr long long kLatestMs = 7500;  // after its frame, for any datagram
constexpr long long kCopySpreadMs = 20;

// What the run sent and received, told when an invariant breaks.
const FakeTransport* shown = nullptr;

std::string Visible(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    if (c == '\r')
      text += "\\r";
    else if (c == '\0')
      text += "\\0";
    else
      text += c;
  }
  return text;
}

void Show(const FakeTransport& transport) {
  for (const SentFrame& sent : transport.Sent())
    std::fprintf(stderr, "%7lld sent to %s: %s\n", sent.atMs - kStart, sent.device.name.c_str(),
                 Visible(sent.bytes).c_str());
  for (const FakeDatagram& datagram : transport.Queued())
    std::fprintf(stderr, "%7lld came from %08x to %d: %s\n", datagram.atMs - kStart,
                 datagram.sender, datagram.port, Visible(datagram.bytes).c_str());
}

void Check(bool ok, const char* what, const std::string& detail) {
  if (!ok) {
    if (shown != nullptr) Show(*shown);
    std::fprintf(stderr, "invariant broken: %s: %s\n", what, detail.c_str());
    std::abort();
  }
}

/// The input, read as choices; past its end every choice is 0.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  /// A number from 0 to `count` - 1.
  unsigned Below(unsigned count) {
    unsigned value = at_ < size_ ? data_[at_++] : 0;
    if (count > 256) value = value * 256 + (at_ < size_ ? data_[at_++] : 0);
    return value % count;
  }
  /// A number from `low` to `high`.
  long long Between(long long low, long long high) {
    return low + Below(static_cast<unsigned>(high - low + 1));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string AnswerTo(const std::string& command) { return "ANS-" + command; }

/// The device's replies to one frame, as the input chooses them.
std::vector<FakeReply> Answer(Choices* choices, const SentFrame& sent,
                              const std::vector<std::string>& commands) {
  FrameView frame;
  if (ParseFrame(sent.bytes, &frame) != FrameStatus::kGood) Check(false, "frame", sent.bytes);
  std::string reply = BuildReply(frame.letter, AnswerTo(std::string(frame.command)));
  std::vector<FakeReply> replies;
  long long delay = choices->Below(2) == 0 ? choices->Between(1, 60)
                                           : choices->Between(1, kLatestMs - kCopySpreadMs);
  switch (choices->Below(6)) {
    case 0:  // silence
      break;
    case 1:
      replies.push_back({delay, "", 0, 0});
      break;
    default:
      replies.push_back({delay, reply, 0, 0});
      for (unsigned copies = choices->Below(4); copies > 0; --copies)
        replies.push_back({delay + choices->Between(0, kCopySpreadMs), reply, 0, 0});
      break;
  }
  if (choices->Below(4) == 0) {
    // Another command's answer under this frame's letter, from elsewhere.
    const std::string& other = commands[choices->Below(static_cast<unsigned>(commands.size()))];
    replies.push_back({choices->Between(1, kLatestMs), BuildReply(frame.letter, AnswerTo(other)),
                       Ipv4("127.0.0.99"), 0});
  }
  return replies;
}

/// Takes back the copies of replies under `sent`'s letter from its device
/// whose first came already: the letter is free again, and they would
/// pass for the answer to `sent`.
void ForgetCopies(FakeTransport* transport, const SentFrame& sent) {
  const TargetDevice& device = sent.device;
  char letter = sent.bytes.size() > 1 ? sent.bytes[1] : 0;
  auto fromDevice = [&device](const FakeDatagram& datagram) {
    return datagram.sender == device.ip && datagram.port == device.wport;
  };
  transport->Unschedule([&](const FakeDatagram& coming) {
    if (!fromDevice(coming) || coming.bytes.empty() || coming.bytes[0] != letter) return false;
    for (const FakeDatagram& came : transport->Queued())
      if (fromDevice(came) && came.bytes == coming.bytes) return true;
    return false;
  });
}

EngineSettings ChooseSettings(Choices* choices) {
  EngineSettings settings;
  settings.timeoutMs = static_cast<int>(choices->Between(5, 2000));
  settings.retries = static_cast<int>(choices->Below(3));
  settings.rate = choices->Below(4) == 0 ? static_cast<int>(choices->Between(20, 1000)) : 0;
  return settings;
}

std::vector<TargetDevice> ChooseDevices(Choices* choices) {
  // Few addresses and ports, so that devices share them: one address with
  // two WPORTs, or two records that share one address and WPORT.
  std::vector<TargetDevice> devices(1 + choices->Below(4));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    std::string address = "127.0.0." + std::to_string(2 + choices->Below(3));
    devices[i] = MakeTargetDevice("D" + std::to_string(i), address,
                                  5000 + static_cast<int>(choices->Below(2)),
                                  6000 + static_cast<int>(choices->Below(2)));
  }
  return devices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Choices choices(data, size);
  EngineSettings settings = ChooseSettings(&choices);
  std::vector<TargetDevice> devices = ChooseDevices(&choices);
  std::vector<std::string> commands(1 + choices.Below(40));
  for (std::size_t i = 0; i < commands.size(); ++i) commands[i] = "C" + std::to_string(i);

  VirtualClock clock(kStart);
  FakeTransport* network = nullptr;
  FakeTransport transport(&clock, [&](const SentFrame& sent) {
    ForgetCopies(network, sent);
    return Answer(&choices, sent, commands);
  });
  network = &transport;
  ExchangeEngine engine(&transport, &clock, settings, [](int, const std::string&) {});
  std::vector<std::size_t> ids;
  for (const TargetDevice& device : devices) ids.push_back(engine.AddDevice(device));
  std::vector<int> calls(commands.size());
  std::vector<ExchangeOutcome> outcomes(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    long long deadline = choices.Below(4) == 0 ? kStart + choices.Between(1, 5000) : 0;
    ExchangeRequest request{ids[choices.Below(static_cast<unsigned>(ids.size()))], commands[i],
                            deadline, [&calls, &outcomes, i](const ExchangeOutcome& outcome) {
                              ++calls[i];
                              outcomes[i] = outcome;
                            }};
    // Some wait for a time to begin at.
    if (choices.Below(4) == 0) request.notBeforeMs = kStart + choices.Between(0, 3000);
    engine.Submit(std::move(request));
  }
  engine.Run();
  shown = &transport;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Check(calls[i] == 1, "done exactly once", commands[i] + ": " + std::to_string(calls[i]));
    // A reply under another letter may answer when none under the frame's
    // came, but it says so: only one that carried the letter is trusted.
    if (outcomes[i].answered && outcomes[i].letterOk)
      Check(outcomes[i].payload == AnswerTo(commands[i]), "its own answer",
            commands[i] + " got " + outcomes[i].payload);
  }
  Check(engine.Waiting() == 0, "nothing left waiting", "");
  shown = nullptr;
  return 0;
}
