#include "device_link.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "link_text.h"
#include "steady_clock.h"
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

// The command of the last frame sent: the same command after it got no
// reply is its retry.
std::string LastCommand;

// Where datagrams queued before a send are read to, to be dropped.
char DrainBuffer[kReplyBufferSize];

// A reply with another letter, kept while the wait goes on for the awaited one.
char HeldReply[kReplyBufferSize];
int HeldSize = 0;

// The wait of the exchange now running: what is held, what was dropped.
ReplyWait Wait;

// Datagrams from strangers during the exchange now running.
StrangerTally Strangers;

// Whether the receive channel stamps arrivals, and whether a datagram has
// come with a stamp since it was opened: until then the system may not have
// started, and what came meanwhile carries none to tell.
bool ArrivalsStamped = false;
bool StampsSeen = false;

// While the datagrams queued before the frame went out are still to be read
// from the front of the queue: the moment the queue would have been read
// before it, on the stamps' clock; else 0.
long long QueueMarkNs = 0;

// The address replies must come from, parsed when the device is set.
// Unknown when LinkSettings holds no dotted-decimal IPv4 address.
bool DeviceAddressKnown = false;
std::uint32_t DeviceIp = 0;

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

void ReportStrangers() {
  NoticeLine line;
  if (TakeStrangerNotice(&Strangers, line) > 0) PrintConsoleLine("%s", line);
}

// The line for the replies of `kind` the exchange dropped, if any; their
// text is device bytes, escaped at a terminal as payloads are.
void ReportDrop(DropKind kind) {
  NoticeLine line;
  std::size_t length = TakeDropNotice(&Wait, kind, line);
  if (length == 0) return;
  WriteDeviceText(stdout, {line, length});
  std::fputs("\r\n", stdout);
}

void ReportDrops() {
  ReportStrangers();
  for (DropKind kind : kDropKinds) ReportDrop(kind);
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

int TakeUntil(char* buffer, long long deadlineMs, std::uint32_t* sender, unsigned* port,
              long long* arrivedNs = nullptr) {
  long long left = deadlineMs - NowMs();
  return TakeDatagram(ReceiveChannel, buffer, left > 0 ? static_cast<int>(left) : 0, sender, port,
                      arrivedNs);
}

// Judges a datagram that came while no frame waited, against `ledger`: the
// device's, or a stranger's.
void JudgeBetweenFrames(LetterLedger* ledger, const char* text, int size, std::uint32_t sender,
                        unsigned port) {
  if (sender == DeviceIp) {
    JudgeQueued(ledger, &Wait, text, size, NowMs());
  } else {
    TallyStranger(&Strangers, sender, port);
  }
}

// Drops what is queued before a frame goes out: replies to earlier frames,
// which would otherwise be taken for this frame's reply.
void DropQueuedDatagrams() {
  // Bounded so that a sender flooding the port cannot hold the console here.
  constexpr int kMaxDrops = 4096;
  for (int i = 0; i < kMaxDrops; ++i) {
    std::uint32_t sender = 0;
    unsigned port = 0;
    int size = TakeUntil(DrainBuffer, 0, &sender, &port);
    if (size < 0) break;
    JudgeBetweenFrames(&Ledger, DrainBuffer, size, sender, port);
  }
}

// Every letter is owed a reply (waits given up one after another): waits
// within the reply timeout for the first to come free, judging what comes
// meanwhile, since a late reply frees its letter too. Returns the letter,
// or kWaitCancelled, kNoLetterFree or the negative status of a read.
int WaitForFreeLetter(bool retry) {
  long long deadline = NowMs() + LinkSettings.replyTimeoutMs;
  for (;;) {
    long long now = NowMs();
    if (char letter = LetterFor(Ledger, retry, now)) return letter;
    // A letter kept back only for the path's copies is sure to come free.
    long long copyFree = FirstCopyFreeAtMs(Ledger, now);
    if (copyFree > deadline) deadline = copyFree;
    if (now >= deadline) return kNoLetterFree;
    long long until = FirstFreeAtMs(Ledger, now);
    if (until == 0 || until > deadline) until = deadline;
    std::uint32_t sender = 0;
    unsigned port = 0;
    int size = TakeUntil(DrainBuffer, until, &sender, &port);
    if (size == kUDPInterrupted) return kWaitCancelled;
    if (size < 0 && size != kUDPTimeout) return size;
    if (size >= 0) JudgeBetweenFrames(&Ledger, DrainBuffer, size, sender, port);
  }
}

// Whether the datagrams queued before this frame can be read after it went
// out, told apart by their arrival stamps, instead of by a read before it
// that most of the time finds the queue empty: when the channel stamps
// arrivals and judging them first could change nothing, that is when no
// letter is owed (a reply then answers none, and the letter is chosen alike).
// Sets QueueMarkNs to now when so, else to 0.
bool JudgeQueuedAfterSend() {
  QueueMarkNs = 0;
  if (DeviceAddressKnown && ArrivalsStamped && StampsSeen && FirstFreeAtMs(Ledger, NowMs()) == 0)
    QueueMarkNs = UDPStampNow();
  return QueueMarkNs != 0;
}

// While the datagrams queued before the frame went out are read: judges the
// one just read as the read before the send would have, and returns true; at
// the first that came after the mark, or none, tells of the stale ones, as
// the line before the send would have, and returns false.
bool JudgedAsQueued(const char* buffer, int size, std::uint32_t sender, unsigned port,
                    long long arrivedNs) {
  if (size >= 0 && arrivedNs != 0 && arrivedNs < QueueMarkNs) {
    // No letter was owed before the frame: against a ledger that owes none
    // the judgement is the same, and the frame's own letter stays owed.
    LetterLedger owesNone;
    JudgeBetweenFrames(&owesNone, buffer, size, sender, port);
    return true;
  }
  QueueMarkNs = 0;
  ReportDrop(DropKind::kStale);
  return false;
}

// The held reply answers: the wait ended without the awaited letter.
int AnswerWithHeld(char* buffer) {
  EndReplyWait(&Wait, true);
  std::memcpy(buffer, HeldReply, static_cast<std::size_t>(HeldSize) + 1);
  return HeldSize;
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
        CreateUDPChannelConfig(LinkSettings.wport, nullptr, kUDPExclusive, nullptr, nullptr,
                               &ReceiveChannel);
    if (status < 0) {
      PrintConsoleLine(link_text::kCannotOpenReceiving, LinkSettings.wport, UDPStatusText(status));
      DisposeUDPChannel(SendChannel);
      return status == -EADDRINUSE ? kReplyPortHeld : status;
    }
  }
  // Without stamps (Windows, or a refusal) every exchange reads the queue
  // before its frame goes out: slower by a call, the same otherwise.
  ArrivalsStamped = UDPStampArrivals(ReceiveChannel) == 0;
  StampsSeen = false;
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
  BeginReplyWait(&Wait, SequenceLetter);
  long long start = NowMs();
  long long deadline = start + LinkSettings.replyTimeoutMs;
  for (;;) {
    // An observer is told of the wait every slice; without one, one wait.
    long long until = deadline;
    if (ReplyWaitObserver != nullptr && NowMs() + kObserverSliceMs < deadline)
      until = NowMs() + kObserverSliceMs;
    std::uint32_t sender = 0;
    unsigned port = 0;
    long long arrivedNs = 0;
    int size = TakeUntil(buffer, until, &sender, &port, &arrivedNs);
    if (arrivedNs != 0) StampsSeen = true;
    if (QueueMarkNs != 0 && JudgedAsQueued(buffer, size, sender, port, arrivedNs)) continue;
    if (size == kUDPTimeout && until < deadline) {
      ReplyWaitObserver(NowMs() - start);
      continue;
    }
    if (size < 0) {
      buffer[0] = '\0';
      if (size == kUDPTimeout && Wait.holding) return AnswerWithHeld(buffer);
      EndReplyWait(&Wait, false);
      if (size == kUDPTimeout) return kNoReply;
      return size == kUDPInterrupted ? kWaitCancelled : size;
    }
    switch (JudgeArrival(&Ledger, &Wait, sender == DeviceIp, buffer, size, NowMs())) {
      case Arrival::kStranger:
        TallyStranger(&Strangers, sender, port);
        break;
      case Arrival::kEmpty:
        // No reply: the wait is over, as at the deadline.
        if (Wait.holding) return AnswerWithHeld(buffer);
        return kNoReply;
      case Arrival::kHeld:
        std::memcpy(HeldReply, buffer, static_cast<std::size_t>(size) + 1);
        HeldSize = size;
        break;
      case Arrival::kAnswer:
        EndReplyWait(&Wait, false);
        return size;
      default:
        break;
    }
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

// The letter the command's frame takes, once one is free; or a negative
// status, after its line. The same command again after its frame got no
// reply is its retry, under the same letter.
int TakeLetter(bool retry) {
  if (char letter = LetterFor(Ledger, retry, NowMs())) return letter;
  int letter = WaitForFreeLetter(retry);
  if (letter > 0) return letter;
  ReportDrops();
  if (letter == kNoLetterFree) {
    PrintConsoleLine("ERROR: %s, not sent", link_text::kNoLetterFree);
  } else {
    ReportNoReply(letter);
  }
  return letter;
}

int ExchangeCommand(const char* command) {
  std::string_view text(command);
  if (text.size() > kMaxCommandLength) return -EMSGSIZE;
  if (!ChannelsCurrent) {
    int opened = OpenChannels();
    if (opened < 0) return opened;
  }

  bool queuedAfter = JudgeQueuedAfterSend();
  if (DeviceAddressKnown && !queuedAfter) DropQueuedDatagrams();
  bool retry = Ledger.anySent && text == LastCommand;
  int taken = TakeLetter(retry);
  if (taken < 0) return taken;
  char letter = static_cast<char>(taken);
  char frame[kFrameBufferSize];
  BuildFrame(letter, text, frame);
  // Told before the frame goes out, as they were found.
  ReportDrop(DropKind::kStale);

  int sent = SendFrame(frame);
  if (sent < 0) {
    // Nothing went out: the ledger is as it was, and what was queued is
    // read and told of before the failure, as it would have been.
    if (queuedAfter) {
      QueueMarkNs = 0;
      DropQueuedDatagrams();
      ReportDrop(DropKind::kStale);
    }
    ReportSendFailure(sent);
    return sent;
  }
  bool resend = retry && letter == Ledger.letter;
  RecordSent(&Ledger, letter, NowMs(), LinkSettings.replyTimeoutMs, resend);
  LastCommand.assign(text.data(), text.size());

  int size = ReceiveReply(ReplyBuffer);
  EndWaitDisplay();
  ReportDrops();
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
