// The warning and error texts of the programs that talk to devices, shared
// so that the console, ombrel-send and the exporter say the same thing the
// same way.
// printf formats, without the line end each program adds.
#pragma once

namespace link_text {

constexpr char kReplyTimeout[] = "ERROR: UDP reply timeout reached";
constexpr char kSequence[] =
    "WARNING: packet sequence numbers do not match! Sent seqnum: 0x%02X Reply seqnum: 0x%02X";
constexpr char kChecksum[] = "WARNING: bad packet checksum! 0x%02X 0x%02X";
/// The same warning saying which is which: the checksum that came, then the
/// one expected, each given twice. The console's lines stay as they were.
constexpr char kChecksumExplained[] =
    "WARNING: bad packet checksum! 0x%02X 0x%02X (came 0x%02X, expected 0x%02X)";
constexpr char kStranger[] = "WARNING: dropped a datagram from %s:%u, not from the device";
constexpr char kStrangerMany[] =
    "WARNING: dropped %llu datagrams not from the device, the first from %s:%u";
/// Dropped replies, one line per kind: the one, or how many and the first,
/// followed by its text in double quotes (and "..." when it was cut).
constexpr char kStaleOne[] = "WARNING: dropped a stale reply queued before sending: ";
constexpr char kStaleMany[] =
    "WARNING: dropped %d stale replies queued before sending, the first: ";
constexpr char kLateOne[] = "WARNING: dropped a late reply to an earlier command: ";
constexpr char kLateMany[] = "WARNING: dropped %d late replies to earlier commands, the first: ";
constexpr char kDuplicateOne[] = "WARNING: dropped a copy of a reply that answered already: ";
constexpr char kDuplicateMany[] =
    "WARNING: dropped %d copies of replies that answered already, the first: ";
constexpr char kOtherLetterOne[] = "WARNING: dropped a reply that carried another letter: ";
constexpr char kOtherLetterMany[] =
    "WARNING: dropped %d replies that carried another letter, the first: ";
/// Address, port, reason; the address is printed by the caller when it must be escaped.
constexpr char kCannotSendTo[] = "WARNING: cannot send to ";
constexpr char kCannotSendRest[] = ":%d: %s";
constexpr char kCannotRead[] = "WARNING: cannot read a reply on port %d: %s";
constexpr char kCannotWait[] = "WARNING: cannot wait for replies: %s";
constexpr char kCannotOpenSending[] = "WARNING: cannot open the sending channel on port %d: %s";
constexpr char kCannotOpenReceiving[] = "WARNING: cannot open the receiving channel on port %d: %s";
constexpr char kCancelled[] = "WARNING: wait for the reply cancelled";
/// The console's line for a frame not sent because another program holds its reply port.
constexpr char kReplyPortHeld[] = "ERROR: reply port %d is held by another program, not sent";
/// Why a frame did not go out: every letter was owed a reply until its time was up.
constexpr char kNoLetterFree[] = "every sequence letter is still owed a reply";
/// Why an exchange did not go out: its deadline came before its turn.
constexpr char kNoTimeLeft[] = "no time left before the deadline";
constexpr char kCommandTooLongReason[] = "command longer than %zu characters";
constexpr char kCommandTooLong[] = "ERROR: command longer than %zu characters, not sent";

}  // namespace link_text
