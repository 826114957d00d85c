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

std::filesystem::path configDirectory(const os::EnvLookup& env) {
    if (auto xdg = os::absolutePathFromEnv(env, "XDG_CONFIG_HOME")) {
        return *xdg / "Kestrelux";
    }
    return os::homeDirectory(env) / ".config" / "Kestrelux";
}

std::filesystem::path logDirectory(const os::EnvLookup& env) {
    return appDataDirectory(env) / "Logs";
}

} // namespace kestrelux::identity
