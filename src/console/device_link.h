// The console's link to one device: the current device's settings, the pair
// of UDP channels, and the exchange of one command frame for one reply.
#pragma once

#include <cstddef>
#include <string>

#include "frame_protocol.h"
#include "letter_ledger.h"
#include "printf_format.h"
#include "reply_judge.h"

/// The device now chosen and the reply timeout; the device is written only
/// through SetLinkDevice, the timeout once at start.
struct LinkSettingsRecord {
  std::string ipAddress;  ///< as written in the device list, never altered
  int rport = 0;          ///< port the device reads commands on
  int wport = 0;          ///< port the device writes replies to
  int replyTimeoutMs = 0;
};

extern LinkSettingsRecord LinkSettings;

/// The letter rules of the run: one ledger, never reset, not even by a selection.
extern LetterLedger Ledger;

/// The ledger's current letter, "a" to "z": of the frame in flight during
/// an exchange, else of the last frame sent ("a" before the first);
/// LetterFor says which letter the next frame takes.
extern char& SequenceLetter;

/// Room for any datagram whole, plus the NUL that ends its text.
constexpr std::size_t kReplyBufferSize = kDatagramBufferSize;

/// After a successful exchange, the reply's payload as NUL-terminated text.
extern char ReplyBuffer[kReplyBufferSize];

/// Set while the open channel pair belongs to the device in LinkSettings.
extern bool ChannelsCurrent;

/// Status of an exchange whose frame went out and got no reply in time;
/// beyond every errno value and every status of the UDP layer.
constexpr int kNoReply = -5000;
/// Status of an exchange whose wait was given up (Ctrl-C).
constexpr int kWaitCancelled = -5001;
/// Status of an exchange whose frame found every letter owed a reply
/// until its reply timeout passed: nothing went out.
constexpr int kNoLetterFree = -5002;
/// Status of an exchange whose receiving port another program holds:
/// nothing went out.
constexpr int kReplyPortHeld = -5003;

/// Called while a reply is awaited, a few times a second, with the
/// milliseconds waited; and with -1 before the link prints anything during
/// or after the wait. Null: the wait is not sliced and nobody is told.
extern void (*ReplyWaitObserver)(long long waitedMs);

/// Prints one console line on standard output: the formatted text, then "\r\n".
void PrintConsoleLine(const char* format, ...) OMBREL_PRINTF(1, 2);

/// Makes the device at `address`, `rport` and `wport` the current one in
/// LinkSettings and clears ChannelsCurrent, so the next exchange reopens.
void SetLinkDevice(const std::string& address, int rport, int wport);

/// Sends `command` (at most kMaxCommandLength characters) to the device and
/// waits for its reply. Returns the reply's byte count with its payload in
/// ReplyBuffer; kNoReply or kWaitCancelled; or the negative status of a
/// send, a read or an open that failed, after a warning that says why.
int ExchangeCommand(const char* command);

/// What the checks of a reply found.
struct ReplyVerdict {
  bool letterMatches = false;    ///< its first character is SequenceLetter
  bool checksumMatches = false;  ///< it carries the checksum of its payload
};

/// Checks the reply text in ReplyBuffer against SequenceLetter, prints a
/// warning for each mismatch, and cuts ReplyBuffer down to the payload.
ReplyVerdict CheckReply();

/// Closes any older pair and opens the channels for the device in
/// LinkSettings. Returns 0 and sets ChannelsCurrent, or prints one warning
/// and returns a negative status (kReplyPortHeld for a receiving port in
/// use) with ChannelsCurrent clear.
int OpenChannels();

/// Sends the NUL-terminated `frame`, NUL included, as one datagram to the
/// device. Returns the send status, negative on failure.
int SendFrame(const char* frame);

/// Waits up to the reply timeout for the reply to the frame under
/// SequenceLetter from the device the channels were opened for, dropping
/// datagrams from other addresses and late replies to earlier commands and
/// holding the first reply with another letter, and reads the reply whole
/// into `buffer` (kReplyBufferSize bytes), NUL-terminated: the one with
/// the awaited letter, else the held one once the wait is over.
/// Returns its byte count; kNoReply when none came or it was empty;
/// kWaitCancelled; or the negative status of a failed read.
int ReceiveReply(char* buffer);
