#pragma once
// Names of the objects the programs share, all inside the per-user runtime folder.

#include <filesystem>

namespace kestrelux::identity {

inline constexpr const char* kControlSocketName = "com.kestrelux.ctl";
inline constexpr const char* kDaemonSingletonName = "com.kestrelux.daemon.singleton";
inline constexpr const char* kTraySingletonName = "com.kestrelux.tray.singleton";
inline constexpr const char* kDaemonQuitName = "com.kestrelux.daemon.quit";
inline constexpr const char* kPluginRingName = "com.kestrelux.audio";
inline constexpr const char* kDeviceRingName = "com.kestrelux.mic";
inline constexpr const char* kInputStatusName = "com.kestrelux.inputstatus";
inline constexpr const char* kStartDaemonRequestName = "start-daemon-request";

// "<runtime>/<name>"
inline std::filesystem::path namedObjectPath(const std::filesystem::path& runtimeDir, const char* name) {
    return runtimeDir / name;
}
// Single-instance locks live beside the objects as "<name>.lock".
inline std::filesystem::path lockFilePath(const std::filesystem::path& runtimeDir, const char* name) {
    return runtimeDir / (std::string(name) + ".lock");
}

} // namespace kestrelux::identity
