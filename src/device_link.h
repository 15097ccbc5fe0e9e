// The console's link to one device: the current device's settings, the pair
// of UDP channels, and the exchange of one command frame for one reply.
#pragma once

#include <cstddef>
#include <string>

#include "frame_protocol.h"

/// The device now chosen and the reply timeout; written by the console,
/// read by the link.
struct LinkSettingsRecord {
  std::string ipAddress;  ///< as written in the device list, never altered
  int rport = 0;          ///< port the device reads commands on
  int wport = 0;          ///< port the device writes replies to
  int replyTimeoutMs = 0;
};

extern LinkSettingsRecord LinkSettings;

/// Letter of the next frame, "a" to "z"; advances once per reply received.
extern char SequenceLetter;

/// Room for any datagram whole, plus the NUL that ends its text.
constexpr std::size_t kReplyBufferSize = kMaxDatagramSize + 1;

/// After a successful exchange, the reply's payload as NUL-terminated text.
extern char ReplyBuffer[kReplyBufferSize];

/// Set while the open channel pair belongs to the device in LinkSettings.
extern bool ChannelsCurrent;

/// Sends `command` (at most kMaxCommandLength characters) to the device and
/// waits for its reply. Returns the reply's byte count with its payload in
/// ReplyBuffer, a negative send status, or -1 when no reply was read.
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
/// and returns a negative status with ChannelsCurrent clear.
int OpenChannels();

/// Sends the NUL-terminated `frame`, NUL included, as one datagram to the
/// device. Returns the send status, negative on failure.
int SendFrame(const char* frame);

/// Waits up to the reply timeout for the next datagram from the device the
/// channels were opened for, dropping any from other addresses, and reads it
/// whole into `buffer` (kReplyBufferSize bytes), NUL-terminated. Returns its
/// byte count, or -1 when none came or it was empty.
int ReceiveReply(char* buffer);
