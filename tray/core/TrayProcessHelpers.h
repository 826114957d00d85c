#pragma once
// Small helpers of the tray program: leaving root at start-up, the folder tray recordings go to, the
// installer's pending-replacement check, the "--record-test" option and the logs folder.

#include "base/os/Env.h"
#include "base/os/ProcessPrivileges.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrelux::tray {

// A tray running as root (started through sudo or pkexec) starts a copy of itself, without
// arguments, as the user who elevated it, so that the daemon it spawns runs as that user. True when
// the copy runs and this instance must quit at once; false when not elevated, when no user other
// than root can be told, or when the start failed (logged; the tray then goes on as root).
bool relaunchDeElevatedIfElevated(os::ProcessPrivileges& privileges = os::ProcessPrivileges::system(),
                                  const os::EnvLookup& env = os::processEnv(),
                                  const std::filesystem::path& self = "/proc/self/exe");

struct RecordingFolderChoice {
    std::filesystem::path folder;    // empty when no candidate could be used
    std::string kind = "configured"; // "configured", "music", "documents" or "appdata"
    std::string failedFolder;        // the first candidate that could not be used
    std::string failureReason;       // why: the creation's error, or "folder is not writable"
};
// The first usable folder of: the configured one (when set), Music/Kestrelux,
// Documents/Kestrelux, and "Recordings" in the config folder. Each is created when missing.
RecordingFolderChoice resolveRecordingFolder(const std::filesystem::path& configured,
                                             const os::EnvLookup& env = os::processEnv());

// The user's special folder named by `xdgKey` ("XDG_MUSIC_DIR", "XDG_DOCUMENTS_DIR") in
// user-dirs.dirs of the config home, else `fallback` in the home folder.
std::filesystem::path userSpecialFolder(const std::string& xdgKey, const std::string& fallback,
                                        const os::EnvLookup& env = os::processEnv());

// Whether the installer queued the plug-in file for replacement at the next restart: the text value
// "PendingFileRenameOperations" (one path a line) of "SYSTEM\CurrentControlSet\Control\Session
// Manager" in the machine registry names "Kestrelux Capture.vst3" in any letter case. A registry
// that cannot be read, or a value of another type, answers true; a missing value answers false.
bool isVst3PendingReplacement(const os::EnvLookup& env = os::processEnv());

inline constexpr int32_t kMaxRecordTestSeconds = 24 * 60 * 60;
// "--record-test[=SECONDS[,PATH]]" as one argument of `commandLine` (arguments split at white
// space, double quotes grouping, as JUCE quotes an argument with a blank). True when present; the
// seconds are at least 1 and at most 24 h (default 3); the path is the rest of the argument, blanks
// and commas included; the file defaults to kx-record-test.wav in Documents.
bool parseRecordTestArgs(const std::string& commandLine, int32_t& seconds, std::filesystem::path& file,
                         const os::EnvLookup& env = os::processEnv());

// The Logs folder of the data folder.
std::filesystem::path logsDirectory(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::tray
