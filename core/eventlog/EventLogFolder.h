#pragma once
// The folder of event records that the kernel-crash reporter reads (one XML file per event):
// $KESTRELUX_EVENT_LOG_DIR when it is an absolute path, else the folder "Events" of the user's data
// folder. Per user, so every user's tray reports the crashes of that user's driver host.

#include "base/os/Env.h"

#include <filesystem>

namespace kestrelux::eventlog {

inline constexpr const char* kEventLogDirVariable = "KESTRELUX_EVENT_LOG_DIR";
inline constexpr const char* kEventsFolderName = "Events";

std::filesystem::path eventLogDirectory(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::eventlog
