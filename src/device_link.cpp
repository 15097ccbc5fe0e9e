#include "device_link.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "link_text.h"
#include "terminal_text.h"
#include "udp_channel.h"

LinkSettingsRecord LinkSettings;
LetterLedger Ledger;
char& SequenceLetter = Ledger.letter;
char ReplyBuffer[kReplyBufferSize];
bool ChannelsCurrent = false;
void (*ReplyWaitObserver)(long long waitedMs) = nullptr;

namespace {

// How often an observed wait wakes to report.
constexpr long long kObserverSliceMs = 100;

unsigned SendChannel = 0;
unsigned ReceiveChannel = 0;
bool PairOpen = false;
bool SharedChannel = false;  // RPORT == WPORT: one socket is both channels

// Where datagrams dropped before a send are read to.
char WorkingCopy[kReplyBufferSize];

// Set once an exchange has reported a datagram from a stranger.
bool StrangerReported = false;

// The address replies must come from, parsed when the device is set.
// Unknown when LinkSettings holds no dotted-decimal IPv4 address.
bool DeviceAddressKnown = false;
std::uint32_t DeviceIp = 0;

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whoever shows the wait takes its display down before a line is printed.
void EndWaitDisplay() {
  if (ReplyWaitObserver != nullptr) ReplyWaitObserver(-1);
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

void ParseDeviceAddress() {
  DeviceIp = 0;
  DeviceAddressKnown = UDPParseAddress(LinkSettings.ipAddress, &DeviceIp);
}

void ReportStranger(std::uint32_t address, unsigned port) {
  if (StrangerReported) return;
  StrangerReported = true;
  UDPAddressBuffer text;
  UDPAddressText(address, text);
  EndWaitDisplay();
  PrintConsoleLine(link_text::kStranger, text, port);
}

void ReportSendFailure(int status) {
  std::fputs(link_text::kCannotSendTo, stdout);
  WriteDeviceText(stdout, LinkSettings.ipAddress);
  PrintConsoleLine(link_text::kCannotSendRest, LinkSettings.rport, UDPStatusText(status));
}

void ReportNoReply(int status) {
  if (status == kWaitCancelled) {
    PrintConsoleLine("%s", link_text::kCancelled);
  } else if (status != kNoReply) {
    PrintConsoleLine(link_text::kCannotRead, LinkSettings.wport, UDPStatusText(status));
  }
}

// Takes one datagram off the receiving queue into `buffer`, NUL-terminated,
// in one read: the buffer holds any datagram whole. Returns its size, or a
// negative status when none came before `deadlineMs`.
int TakeDatagram(char* buffer, long long deadlineMs, std::uint32_t* sender, unsigned* port) {
  long long left = deadlineMs - NowMs();
  int got = UDPRead(ReceiveChannel, buffer, kMaxDatagramSize, left > 0 ? static_cast<int>(left) : 0,
                    port, sender);
  if (got < 0) return got;
  if (got > static_cast<int>(kMaxDatagramSize)) got = static_cast<int>(kMaxDatagramSize);
  buffer[got] = '\0';
  return got;
}

// Drops what is queued before a frame goes out: replies to earlier frames,
// which would otherwise be taken for this frame's reply.
void DropQueuedDatagrams() {
  // Bounded so that a sender flooding the port cannot hold the console here.
  constexpr int kMaxDrops = 4096;
  int stale = 0;
  for (int i = 0; i < kMaxDrops; ++i) {
    std::uint32_t sender = 0;
    unsigned port = 0;
    int size = TakeDatagram(WorkingCopy, 0, &sender, &port);
    if (size < 0) break;
    if (sender == DeviceIp) {
      if (size > 0) CountReply(&Ledger, static_cast<unsigned char>(WorkingCopy[0]));
      ++stale;
    } else {
      ReportStranger(sender, port);
    }
  }
  if (stale == 0) return;
  PrintConsoleLine(link_text::kStale, stale, stale == 1 ? "y" : "ies");
}

}  // namespace

void PrintConsoleLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputs("\r\n", stdout);
}

void SetLinkDevice(const std::string& address, int rport, int wport) {
  LinkSettings.ipAddress = address;
  LinkSettings.rport = rport;
  LinkSettings.wport = wport;
  ParseDeviceAddress();
  ChannelsCurrent = false;
}

int OpenChannels() {
  ClosePair();
  ChannelsCurrent = false;
  int status = CreateUDPChannel(LinkSettings.rport, &SendChannel);
  if (status < 0) {
    PrintConsoleLine(link_text::kCannotOpenSending, LinkSettings.rport, UDPStatusText(status));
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
      PrintConsoleLine(link_text::kCannotOpenReceiving, LinkSettings.wport, UDPStatusText(status));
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
  buffer[0] = '\0';
  if (!DeviceAddressKnown) return kNoReply;
  long long start = NowMs();
  long long deadline = start + LinkSettings.replyTimeoutMs;
  for (;;) {
    // An observer is told of the wait every slice; without one, one wait.
    long long until = deadline;
    if (ReplyWaitObserver != nullptr && NowMs() + kObserverSliceMs < deadline)
      until = NowMs() + kObserverSliceMs;
    std::uint32_t sender = 0;
    unsigned port = 0;
    int size = TakeDatagram(buffer, until, &sender, &port);
    if (size == kUDPTimeout && until < deadline) {
      ReplyWaitObserver(NowMs() - start);
      continue;
    }
    if (size < 0) {
      buffer[0] = '\0';
      if (size == kUDPTimeout) return kNoReply;
      return size == kUDPInterrupted ? kWaitCancelled : size;
    }
    if (sender != DeviceIp) {
      ReportStranger(sender, port);
      continue;
    }
    if (size == 0) return kNoReply;
    unsigned char letter = static_cast<unsigned char>(buffer[0]);
    if (!CountReplyIsLate(&Ledger, SequenceLetter, letter)) return size;
    EndWaitDisplay();
    PrintConsoleLine(link_text::kLateReply, letter);
  }
}

ReplyVerdict CheckReply() {
  std::size_t textLength = std::strlen(ReplyBuffer);
  ReplyCheck check = CheckReplyText(SequenceLetter, {ReplyBuffer, textLength});
  if (!check.letterMatches) {
    PrintConsoleLine(link_text::kSequence, static_cast<unsigned char>(SequenceLetter),
                     check.replyLetter);
  }
  if (!check.checksumMatches) {
    PrintConsoleLine(link_text::kChecksum, check.carried, check.expected);
  }
  ExtractPayload(ReplyBuffer);
  return {check.letterMatches, check.checksumMatches};
}

int ExchangeCommand(const char* command) {
  std::string_view text(command);
  char letter = LetterFor(Ledger, text);
  char frame[kFrameBufferSize];
  if (BuildFrame(letter, text, frame) < 0) return -EMSGSIZE;
  if (!ChannelsCurrent) {
    int opened = OpenChannels();
    if (opened < 0) return opened;
  }

  StrangerReported = false;
  if (DeviceAddressKnown) DropQueuedDatagrams();

  int sent = SendFrame(frame);
  if (sent < 0) {
    // Nothing went out: the ledger is as it was.
    ReportSendFailure(sent);
    return sent;
  }
  RecordSent(&Ledger, letter, text);

  int size = ReceiveReply(ReplyBuffer);
  EndWaitDisplay();
  if (size < 0) {
    ReplyBuffer[0] = '\0';
    ReportNoReply(size);
    RecordNoReply(&Ledger);
    return size;
  }

  CheckReply();
  RecordAnswered(&Ledger);
  return size;
}
