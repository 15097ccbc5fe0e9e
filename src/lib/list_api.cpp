// The devices of a device list, named without sending anything:
// ombrel_list_name, which picks as ombrel_fleet_start does.
#include <string>

#include "api_support.h"
#include "fleet_members.h"

extern "C" {

int OMBREL_CALL ombrel_list_name(const char* devlist_path, const char* pattern,
                                 std::int32_t index, char* name, size_t name_size) {
  return Guarded([&] {
    CopyOut("", name, name_size);
    if (devlist_path == nullptr || pattern == nullptr)
      return Failure(OMBREL_ERR_ARGUMENT, "no device list or pattern given (null)");
    if (name == nullptr && name_size != 0)
      return Failure(OMBREL_ERR_ARGUMENT, "no buffer for the name (null) of size " +
                                              std::to_string(name_size));
    if (index < 0) return Failure(OMBREL_ERR_ARGUMENT, "index " + std::to_string(index) +
                                                           " is below 0");
    // Names alone: a short or clashing record is still listed, and a bad one.
    FleetPick pick;
    if (int status = PickFleet(devlist_path, pattern, false, &pick); status < 0) return status;
    if (static_cast<std::size_t>(index) >= pick.members.size()) return OMBREL_ERR_DONE;
    CopyOut(pick.members[static_cast<std::size_t>(index)].name, name, name_size);
    return OMBREL_OK;
  });
}

}  // extern "C"
