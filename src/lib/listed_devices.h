// The devices of a device list that a name or a pattern picks, for the
// library's functions: the one place where it reads device lists.
#pragma once

#include <string>
#include <vector>

#include "exchange_engine.h"

/// How a device list's names are picked.
enum class NamePick {
  kExact,    ///< the name itself
  kPattern,  ///< a shell pattern; a name always matches itself
};

/// Fills `devices` with the records of the list at `path` whose name
/// `pick` takes from `key`, the first record of each name only, in the
/// list's order. Returns OMBREL_OK, or OMBREL_ERR_DEVLIST (the list cannot
/// be read, a record lacks fields, two devices' replies could not be told
/// apart) or OMBREL_ERR_NOT_FOUND, with the reason kept as the last error.
int ListedDevices(const char* path, const std::string& key, NamePick pick,
                  std::vector<TargetDevice>* devices);

/// OMBREL_OK when `port` is 1 to 65535, else OMBREL_ERR_ARGUMENT naming
/// `what` with the reason kept.
int CheckPort(const char* what, int port);
