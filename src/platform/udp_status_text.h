// The texts of the UDP layer's own statuses, the same on every system.
#pragma once

#include "udp_channel.h"

/// The text of one of the layer's own statuses (kUDPTimeout and the rest),
/// or null for a system error code.
inline const char* UDPLayerStatusText(int status) {
  switch (status) {
    case kUDPTimeout:
      return "timed out";
    case kUDPBadPort:
      return "port out of range 1-65535";
    case kUDPBadAddress:
      return "not a dotted-decimal IPv4 address";
    case kUDPBadChannel:
      return "no such channel";
    case kUDPInterrupted:
      return "interrupted";
    case kUDPNoStamps:
      return "the system stamps no arrivals";
    default:
      return nullptr;
  }
}
