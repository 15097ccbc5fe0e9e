#pragma once
// The devices to send to, made from device-list records: the one home of
// the faults a record or a set of them can have once the list is read.

#include <cstddef>
#include <string>
#include <vector>

#include "device_list.h"
#include "exchange_engine.h"

/// The device a whole record names. False, with "the record of 'NAME' in
/// 'PATH' lacks IP ADDRESS, RPORT or WPORT" in `why`, for a short last record.
bool ListedTarget(const DeviceEntry& entry, const std::string& path, TargetDevice* device,
                  std::string* why);

/// "the record of 'NAME' in 'PATH' lacks IP ADDRESS, RPORT or WPORT".
std::string ShortRecordText(const std::string& name, const std::string& path);

/// "devices 'A' and 'B' are both at IP with replies to port N", of two
/// devices FindReplyClash found.
std::string ReplyClashText(const std::vector<TargetDevice>& devices, std::size_t first,
                           std::size_t second);
