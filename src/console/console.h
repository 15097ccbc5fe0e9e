// The operator's side of the program: the device selection shell and the
// command prompt.
#pragma once

#include <string_view>

#include "input_line.h"  // the console's line reading, for programs that read lines as it does

/// Prints the device list at `path`, one tab-separated row per record.
void ListDevices(const char* path);

/// Looks `name` up in the device list at `path`; on a match with a whole
/// record, makes it the current device in LinkSettings and returns true.
bool ChooseDevice(const char* path, std::string_view name);

/// Runs the selection shell on the device list at `path` until a device is
/// chosen (true: LinkSettings holds it, ChannelsCurrent is clear) or the
/// operator ends the program with "exit" or the end of input (false).
bool SelectDevice(const char* path);

/// The whole program: device selection, then the command prompt. Returns
/// the exit status.
int RunConsole();
