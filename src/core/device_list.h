// The device list: whitespace-separated tokens, four to a record, NAME,
// IP ADDRESS, RPORT and WPORT, with no header or quoting; a line whose
// first token begins with '#' is a comment. UTF-8 (with or without its
// byte order mark) or UTF-16 with its mark. A bad record costs only
// itself. Read by every program that talks to devices, through one reader
// with one bound; written by the simulator for its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "regular_file.h"

/// One record of the device list, each token exactly as it stands in the file.
struct DeviceEntry {
  std::string name;
  std::string ipAddress;
  std::string rport;
  std::string wport;
  /// Empty for a good record; for a bad one, one line
  /// "PATH:LINE: device 'NAME': ..." that says why it cannot be used.
  std::string fault = {};
};

/// The most bytes a device list may hold: a million records of the usual
/// length, and room to spare.
constexpr std::uint64_t kMaxDeviceListBytes = std::uint64_t{64} << 20;

/// Why a device list cannot be used.
enum class DeviceListFault {
  kNone,
  kCannotOpen,  ///< nothing is there, or it may not be read
  kUnreadable,  ///< not a regular file, larger than the bound, or reading failed or was stopped
  kBadEncoding,  ///< text in an encoding that it breaks, or in one a list is never read in
};

/// What a look at a device list's path found: what tells whether the
/// file has changed since.
struct DeviceListStamp {
  int lookError = 0;  ///< the system's error number when nothing could be looked at, else 0
  FileStamp file;     ///< what was there, when lookError is 0
  /// Last written well before the look. File times tick coarsely: a file
  /// written within the tick of a look may be written again unseen.
  bool settled = true;
};

/// A device list as read from its file.
struct DeviceList {
  /// Every record, bad ones and a short last one included; none on a fault.
  std::vector<DeviceEntry> entries;
  DeviceListFault fault = DeviceListFault::kNone;
  std::string error;  ///< with a fault, one line that names the file and the reason
};

/// How long before a look a file must have been written for the look to be settled.
constexpr long long kDeviceListSettleMs = 1000;

/// Looks at `path` now, without opening it.
DeviceListStamp LookAtDeviceList(const std::string& path);

/// True when a list read just after look `read` is still the list at look
/// `now`: the same file unchanged, or nothing there still for the same
/// reason. A list read while unsettled is the list until `now` is settled,
/// then read once more: at most a settling time late for a second write in
/// the tick of the first.
bool SameDeviceList(const DeviceListStamp& read, const DeviceListStamp& now);

/// The port a token names, 1 to 65535 written in decimal digits alone
/// (leading zeros allowed); 0 when it names none.
int PortValue(std::string_view token);

/// Splits device-list text (UTF-8) into records, four whitespace-separated
/// tokens each, a short last record kept, skipping comment lines, and
/// checks every RPORT and WPORT there is. A record with a bad port is kept
/// with its `fault` ("PATH:LINE: device 'NAME': ...", the port's line);
/// when the bad token begins a later line than its record's NAME, the
/// record is taken to end short before it, and the token begins the next.
/// Returns empty; once `stop` is set it ends early, returning "stopped
/// before the end".
std::string ParseDeviceList(std::string_view text, const std::string& path,
                            std::vector<DeviceEntry>* entries,
                            const std::atomic<bool>* stop = nullptr);

/// Takes one record as it is read; it may move the record's strings away.
using DeviceRecordSink = std::function<void(DeviceEntry* entry)>;

/// ParseDeviceList, each record handed to `take` as it is read rather
/// than kept: a large list costs its text and what `take` keeps of it.
std::string ParseDeviceRecords(std::string_view text, const std::string& path,
                               const DeviceRecordSink& take,
                               const std::atomic<bool>* stop = nullptr);

/// ReadDeviceList, each record handed to `take` as it is read, none kept
/// in the list returned; with a fault, the records taken before it are
/// to be dropped.
DeviceList ReadDeviceRecords(const std::string& path, const DeviceRecordSink& take,
                             const std::atomic<bool>* stop = nullptr);

/// Reads the device list at `path`, within kMaxDeviceListBytes, decodes it
/// as DecodeListText does and checks it as ParseDeviceList does. Never blocks on what the path names; stops
/// early, with kUnreadable, once `stop` is set.
DeviceList ReadDeviceList(const std::string& path, const std::atomic<bool>* stop = nullptr);

/// The list the simulator writes for its devices at `addresses`, all on
/// `rport` and `wport`: one device is "sim"; several are "sim-1" on,
/// numbered to one width ("sim-01" to "sim-12").
std::vector<DeviceEntry> SimulatorDeviceList(const std::vector<std::string>& addresses, int rport,
                                             int wport);

/// True when every record is one that SimulatorDeviceList makes: a name
/// "sim" or "sim-" and digits, a dotted-decimal IPv4 address and two ports
/// of digits. No records at all is such a list too.
bool IsSimulatorDeviceList(const std::vector<DeviceEntry>& entries);

/// Writes `entries` to `path` in place of what it held, one
/// "NAME IP RPORT WPORT" line each, never through a symbolic link. Returns 0,
/// or an errno value when the file cannot be written (ELOOP for a link).
int WriteDeviceList(const char* path, const std::vector<DeviceEntry>& entries);
