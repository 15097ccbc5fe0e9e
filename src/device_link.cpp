#include "device_link.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "udp_channel.h"

LinkSettingsRecord LinkSettings;
char SequenceLetter = 'a';
char ReplyBuffer[kReplyBufferSize];
bool ChannelsCurrent = false;

namespace {

unsigned SendChannel = 0;
unsigned ReceiveChannel = 0;
bool PairOpen = false;
bool SharedChannel = false;  // RPORT == WPORT: one socket is both channels

// The working copy on which a reply is checked.
char WorkingCopy[kReplyBufferSize];

// Set once an exchange has reported a datagram from a stranger.
bool StrangerReported = false;

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void ClosePair() {
  if (!PairOpen) return;
  DisposeUDPChannel(SendChannel);
  if (!SharedChannel) DisposeUDPChannel(ReceiveChannel);
  PairOpen = false;
}

// The address text to send to, or null when it holds a NUL byte: cut
// there, it could name another, valid address.
const char* DeviceAddressText() {
  const std::string& text = LinkSettings.ipAddress;
  return text.find('\0') == std::string::npos ? text.c_str() : nullptr;
}

// The address replies must come from, parsed when the channels are opened
// for the device: LinkSettings changes only at a selection, which reopens
// them. Unknown when LinkSettings holds no IPv4 address.
bool DeviceAddressKnown = false;
std::uint32_t DeviceIp = 0;

void ParseDeviceAddress() {
  in_addr parsed{};
  const char* text = DeviceAddressText();
  DeviceAddressKnown = text != nullptr && inet_pton(AF_INET, text, &parsed) == 1;
  DeviceIp = DeviceAddressKnown ? parsed.s_addr : 0;
}

void ReportStranger(std::uint32_t address, unsigned port) {
  if (StrangerReported) return;
  StrangerReported = true;
  char text[INET_ADDRSTRLEN] = "?";
  in_addr from{};
  from.s_addr = address;
  inet_ntop(AF_INET, &from, text, sizeof text);
  std::printf("WARNING: dropped a datagram from %s:%u, not from the device\r\n", text, port);
}

// Takes one datagram off the receiving queue into `buffer`, NUL-terminated.
// Returns its size, or a negative status when none came before `deadlineMs`.
int TakeDatagram(char* buffer, long long deadlineMs, std::uint32_t* sender, unsigned* port) {
  long long left = deadlineMs - NowMs();
  int size =
      UDPRead(ReceiveChannel, nullptr, 0, left > 0 ? static_cast<int>(left) : 0, nullptr, nullptr);
  if (size < 0) return size;
  // The peeked size is what is read: any datagram fits the buffer.
  int got = UDPRead(ReceiveChannel, buffer, kMaxDatagramSize, 0, port, sender);
  if (got < 0) return got;
  buffer[got] = '\0';
  return got;
}

// Drops what is queued before a frame goes out: replies to earlier,
// timed-out frames, which would otherwise be taken for this frame's reply.
void DropQueuedDatagrams() {
  // Bounded so that a sender flooding the port cannot hold the console here.
  constexpr int kMaxDrops = 4096;
  int stale = 0;
  for (int i = 0; i < kMaxDrops; ++i) {
    std::uint32_t sender = 0;
    unsigned port = 0;
    if (TakeDatagram(WorkingCopy, 0, &sender, &port) < 0) break;
    if (sender == DeviceIp) {
      ++stale;
    } else {
      ReportStranger(sender, port);
    }
  }
  if (stale > 0)
    std::printf("WARNING: dropped %d stale repl%s queued before sending\r\n", stale,
                stale == 1 ? "y" : "ies");
}

}  // namespace

int OpenChannels() {
  ClosePair();
  ChannelsCurrent = false;
  ParseDeviceAddress();
  int status = CreateUDPChannel(LinkSettings.rport, &SendChannel);
  if (status < 0) {
    std::printf("WARNING: cannot open the sending channel on port %d: %s\r\n", LinkSettings.rport,
                UDPStatusText(status));
    return status;
  }
  SharedChannel = LinkSettings.rport == LinkSettings.wport;
  if (SharedChannel) {
    ReceiveChannel = SendChannel;
  } else {
    // Exclusive, so that no other program can bind the port and take replies.
    status =
        CreateUDPChannelConfig(LinkSettings.wport, nullptr, 1, nullptr, nullptr, &ReceiveChannel);
    if (status < 0) {
      std::printf("WARNING: cannot open the receiving channel on port %d: %s\r\n",
                  LinkSettings.wport, UDPStatusText(status));
      DisposeUDPChannel(SendChannel);
      return status;
    }
  }
  PairOpen = true;
  ChannelsCurrent = true;
  return 0;
}

int SendFrame(const char* frame) {
  return UDPWrite(SendChannel, LinkSettings.rport, DeviceAddressText(), frame,
                  std::strlen(frame) + 1);
}

int ReceiveReply(char* buffer) {
  if (!DeviceAddressKnown) return -1;
  long long deadline = NowMs() + LinkSettings.replyTimeoutMs;
  for (;;) {
    std::uint32_t sender = 0;
    unsigned port = 0;
    int size = TakeDatagram(buffer, deadline, &sender, &port);
    if (size < 0) {
      buffer[0] = '\0';
      return -1;
    }
    if (sender == DeviceIp) return size > 0 ? size : -1;
    ReportStranger(sender, port);
  }
}

ReplyVerdict CheckReply() {
  ReplyVerdict verdict;
  unsigned char replyLetter = static_cast<unsigned char>(ReplyBuffer[0]);
  verdict.letterMatches = replyLetter == static_cast<unsigned char>(SequenceLetter);
  if (!verdict.letterMatches)
    std::printf(
        "WARNING: packet sequence numbers do not match! Sent seqnum: 0x%02X Reply seqnum: "
        "0x%02X\r\n",
        static_cast<unsigned char>(SequenceLetter), replyLetter);

  // The expected checksum uses the letter sent, never the one the reply
  // carries; the carried one is read from the reply as received.
  std::size_t textLength = std::strlen(ReplyBuffer);
  std::memcpy(WorkingCopy, ReplyBuffer, textLength + 1);
  ExtractPayload(WorkingCopy);
  unsigned expected = FrameChecksum(SequenceLetter, WorkingCopy);
  unsigned carried = ReplyChecksum({ReplyBuffer, textLength});
  verdict.checksumMatches = carried == expected;
  if (!verdict.checksumMatches)
    std::printf("WARNING: bad packet checksum! 0x%02X 0x%02X\r\n", carried, expected);

  ExtractPayload(ReplyBuffer);
  return verdict;
}

int ExchangeCommand(const char* command) {
  std::size_t length = std::strlen(command);
  char frame[kFrameBufferSize];
  if (BuildFrame(SequenceLetter, {command, length}, frame) < 0) return -1;
  if (!ChannelsCurrent && OpenChannels() < 0) return -1;

  StrangerReported = false;
  if (DeviceAddressKnown) DropQueuedDatagrams();

  int sent = SendFrame(frame);
  if (sent < 0) return sent;

  ReplyBuffer[0] = '\0';
  int size = ReceiveReply(ReplyBuffer);
  if (size < 0) {
    ReplyBuffer[0] = '\0';
    return -1;
  }

  CheckReply();
  SequenceLetter = NextSequenceLetter(SequenceLetter);
  return size;
}
