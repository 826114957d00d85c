#pragma once
// Per-user folders of the product.
//
//   data folder    $LOCALAPPDATA/Kestrelux, else $XDG_DATA_HOME/Kestrelux, else ~/.local/share/Kestrelux
//   config folder  $XDG_CONFIG_HOME/Kestrelux, else ~/.config/Kestrelux
//   log folder     $LOCALAPPDATA/Kestrelux/Logs, else $XDG_STATE_HOME/Kestrelux/Logs, else
//                  ~/.local/state/Kestrelux/Logs (logs are state, not data)
//
// Only absolute variables count; an empty or relative value is ignored. Locating a folder never
// creates it: writers create it (with its parents) before their first write.

#include "base/os/Env.h"

#include <filesystem>

namespace kestrelux::identity {

std::filesystem::path appDataDirectory(const os::EnvLookup& env = os::processEnv());
std::filesystem::path configDirectory(const os::EnvLookup& env = os::processEnv());
// The Logs folder: inside the data folder only when $LOCALAPPDATA places it, else the state folder's.
std::filesystem::path logDirectory(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::identity
