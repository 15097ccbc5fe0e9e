// The device list: whitespace-separated tokens, four to a record, NAME,
// IP ADDRESS, RPORT and WPORT, with no header, comments or quoting. Read by
// the programs that talk to devices; written by the simulator for its own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

/// One record of the device list, each token exactly as it stands in the file.
struct DeviceEntry {
  std::string name;
  std::string ipAddress;
  std::string rport;
  std::string wport;
};

/// Reads the next record: up to four tokens, each after any whitespace, then
/// the whitespace after the last. Fields not reached are left empty. Returns
/// the number of tokens read, 0 to 4; the end of the file or a read error
/// shows in feof() or ferror() of `file`.
int ReadDeviceRecord(std::FILE* file, DeviceEntry* entry);

/// Decimal conversion of a port token: optional leading whitespace and sign,
/// then the leading digits; no digits give 0. Values beyond the range of int
/// are clamped to it, never wrapped.
int PortNumber(const std::string& token);

/// Reads every record of the device list at `path` into `entries`, short
/// last record included. Returns 0, or an errno value when the file cannot
/// be opened or read.
int ReadDeviceList(const char* path, std::vector<DeviceEntry>* entries);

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
/// "NAME IP RPORT WPORT" line each. Returns 0, or an errno value when the
/// file cannot be written.
int WriteDeviceList(const char* path, const std::vector<DeviceEntry>& entries);
