/*
 * Builds paths only, taking the first usable environment variable in order of precedence and
 * falling back to the home directory; nothing is cached here, so each call looks the variables up
 * again.
 */
#include "core/identity/DataFolder.h"

namespace kestrelux::identity {

std::filesystem::path appDataDirectory(const os::EnvLookup& env) {
    if (auto local = os::absolutePathFromEnv(env, "LOCALAPPDATA")) {
        return *local / "Kestrelux";
    }
    if (auto xdg = os::absolutePathFromEnv(env, "XDG_DATA_HOME")) {
        return *xdg / "Kestrelux";
    }
    return os::homeDirectory(env) / ".local" / "share" / "Kestrelux";
}

// LOCALAPPDATA is not consulted here: with it set to /x, data goes to /x/Kestrelux, while this
// folder still follows XDG_CONFIG_HOME or the home directory.
std::filesystem::path configDirectory(const os::EnvLookup& env) {
    if (auto xdg = os::absolutePathFromEnv(env, "XDG_CONFIG_HOME")) {
        return *xdg / "Kestrelux";
    }
    return os::homeDirectory(env) / ".config" / "Kestrelux";
}

std::filesystem::path logDirectory(const os::EnvLookup& env) {
    // $LOCALAPPDATA moves every per-user file of the product; otherwise logs are state (XDG).
    if (auto local = os::absolutePathFromEnv(env, "LOCALAPPDATA")) {
        return *local / "Kestrelux" / "Logs";
    }
    if (auto state = os::absolutePathFromEnv(env, "XDG_STATE_HOME")) {
        return *state / "Kestrelux" / "Logs";
    }
    return os::homeDirectory(env) / ".local" / "state" / "Kestrelux" / "Logs";
}

} // namespace kestrelux::identity
