// Many devices at once: one socket per local port the devices use, replies
// told apart by their source address, no more frames out at once than the
// receive queues have room for the replies they can bring, one deadline per
// exchange, and each device's commands in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "letter_ledger.h"
#include "reply_judge.h"

/// One device of the fleet, as the device list gives it.
struct FleetDevice {
  std::string name;
  std::string address;  ///< as written in the device list
  int rport = 0;
  int wport = 0;
  bool addressKnown = false;  ///< `address` is dotted-decimal IPv4
  std::uint32_t ip = 0;       ///< network byte order, when known
  LetterLedger ledger;        ///< starts at "a" for every device
};

/// Fills `device` from a device-list record's address and port tokens.
FleetDevice MakeFleetDevice(const std::string& name, const std::string& address, int rport,
                            int wport);

/// The outcome of one command at one device.
struct ExchangeOutcome {
  bool answered = false;
  char letter = 0;          ///< of the frames sent, 0 when none went out
  bool letterOk = false;    ///< the reply carried the frame's letter
  bool checksumOk = false;  ///< the reply carried its payload's checksum
  std::string payload;      ///< the reply's payload, when answered
  long long elapsedMs = 0;  ///< from the first frame to the reply or the last timeout
  long long endedUnixMs = 0;  ///< when the exchange ended, ms since 1970 UTC
  std::string error;        ///< why there is no reply, when not answered
};

struct FleetSettings {
  int timeoutMs = kDefaultReplyTimeoutMs;  ///< per frame sent
  int retries = 0;  ///< frames resent with the same letter after a timeout
  int rate = 0;     ///< frames a second at most, retries included; 0: no limit
};

/// Told of a warning or error line, without line end; `device` is -1 when
/// the line concerns no device of the fleet.
using FleetNotice = std::function<void(int device, const std::string& text)>;

/// Told when command `command` is done at every device, in command order;
/// `outcomes` are in device order.
using FleetCommandDone =
    std::function<void(std::size_t command, const std::vector<ExchangeOutcome>& outcomes)>;

/// Raises the open-file limit as far as the system lets it, then opens one
/// channel for every local port the devices send from or receive on; a port
/// that replies come to is exclusive. Returns 0, or a negative status with
/// the port that failed in `failedPort` (0: the wait on the ports failed),
/// and nothing left open.
int OpenFleetChannels(const std::vector<FleetDevice>& devices, int* failedPort);

/// Sends every command to every device, each device's in order and one at a
/// time, all devices at once.
void RunFleet(std::vector<FleetDevice>* devices, const std::vector<std::string>& commands,
              const FleetSettings& settings, const FleetNotice& notice,
              const FleetCommandDone& done);
