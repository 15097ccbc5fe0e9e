// Opening the local ports of the devices to send to, through the
// transport, and the one text for each way it fails. The texts are bare
// reasons: a program that stops on one says it as its error, and one that
// goes on adds the warning word where it prints the line.
#pragma once

#include <string>
#include <vector>

#include "exchange_engine.h"
#include "target_devices.h"

class UdpTransport;

/// Which of a device's local ports.
enum class PortRole {
  kSending,  ///< RPORT, which its frames leave from
  kReply,    ///< WPORT, which its replies come to, held alone
};

/// Why a port of `device` cannot be had: "cannot open reply port N (WPORT
/// of 'NAME'): REASON" (or "sending port N (RPORT of ..."), REASON being
/// what the UDP layer says of `status`; when `holder` names the program
/// that holds the port, "reply port N (WPORT of 'NAME') is held by HOLDER".
std::string PortFaultText(const TargetDevice& device, PortRole role, int status,
                          const std::string& holder);

/// "cannot wait for replies: REASON", for a `status` of the UDP layer.
std::string CannotWaitText(int status);

/// Opens the transport's wait for replies. Returns 0, or a negative status
/// with CannotWaitText in `why`.
int OpenReplyWait(UdpTransport* transport, std::string* why);

/// Opens the ports of each device in order (ReservePorts), up to the first
/// that fails. Returns 0, or that device's negative status with its reason in `why`.
int OpenTargetPorts(ExchangeTransport* transport, const std::vector<TargetDevice>& devices,
                    std::string* why);
