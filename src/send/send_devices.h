// The devices ombrel-send is to reach: picked from the device list by
// DEVICE, listed by --list, and the ports they use opened before anything
// is sent. A list that cannot be used ends the program with one line.
#pragma once

#include <memory>
#include <vector>

#include "exchange_engine.h"
#include "send_options.h"
#include "udp_transport.h"

/// --list: the matched records, one tab-separated row each, each bad one
/// named on standard error instead. Returns the exit status: 1 when some
/// record was bad.
int ListMatches(const SendOptions& options);

/// The devices the pattern names, each record whole and at an address and
/// reply port of its own; each bad record it names is reported on standard
/// error and counted in `badRecords`. Exits 2 when every record is bad.
std::vector<TargetDevice> ChooseDevices(const SendOptions& options, std::size_t* badRecords);

/// Opens every port the devices use before anything is sent; on failure
/// closes what it opened (at the file limit, the exit path may need one)
/// and ends the program.
std::unique_ptr<UdpTransport> OpenTransportOrFail(const std::vector<TargetDevice>& devices,
                                                  TransportNotice notice);
