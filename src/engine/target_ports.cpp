#include "target_ports.h"

#include "terminal_text.h"
#include "udp_channel.h"
#include "udp_transport.h"

std::string PortFaultText(const TargetDevice& device, PortRole role, int status,
                          const std::string& holder) {
  bool reply = role == PortRole::kReply;
  std::string port = std::string(reply ? "reply" : "sending") + " port " +
                     std::to_string(reply ? device.wport : device.rport) + " (" +
                     (reply ? "WPORT" : "RPORT") + " of '" + VisibleText(device.name) + "')";
  if (!holder.empty()) return port + " is held by " + VisibleText(holder);
  return "cannot open " + port + ": " + UDPStatusText(status);
}

std::string CannotWaitText(int status) {
  return std::string("cannot wait for replies: ") + UDPStatusText(status);
}

int OpenReplyWait(UdpTransport* transport, std::string* why) {
  int status = transport->Open();
  if (status < 0) *why = CannotWaitText(status);
  return status;
}

int OpenTargetPorts(ExchangeTransport* transport, const std::vector<TargetDevice>& devices,
                    std::string* why) {
  for (const TargetDevice& device : devices)
    if (int status = transport->ReservePorts(device, why); status < 0) return status;
  return 0;
}
