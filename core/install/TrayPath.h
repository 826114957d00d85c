#pragma once
// Where the tray program lives, recorded for the plug-in: the value "TrayExe" of "Software\Kestrelux"
// in the user's registry stand-in. The plug-in starts the tray from it when its user asks for the
// daemon. The tray writes it at every start; the driver host, which starts at every login, writes it
// only while it is missing or names no program, so a user who never opened the tray can still start
// the daemon from a plug-in. (The daemon does not: only the tray or its login entries start it.)

#include "platform/os/Env.h"

#include <cstddef>
#include <filesystem>

namespace kestrelux::install {

inline constexpr const char* kTrayExeKey = "Software\\Kestrelux";
inline constexpr const char* kTrayExeValue = "TrayExe";
inline constexpr const char* kTrayProgramName = "Kestrelux";
// A longer "TrayExe" is not read (the plug-in's buffer for it holds 520 UTF-16 units).
inline constexpr std::size_t kTrayExeMaxBytes = 1040;

// Writes `trayProgram` as "TrayExe". False (nothing written) when the registry cannot be written.
bool recordTrayProgram(const std::filesystem::path& trayProgram, const os::EnvLookup& env = os::processEnv());

enum class TrayPathResult {
    AlreadyRecorded, // "TrayExe" names an existing program; left as it is
    Recorded,        // written: the tray beside the caller
    NoTrayBeside,    // nothing recorded and no tray program in `programFolder`
    WriteFailed,
};
// Records the tray program "Kestrelux" in `programFolder` (the caller's own folder) unless "TrayExe"
// already names an existing regular file.
TrayPathResult recordTrayBesideIfMissing(const std::filesystem::path& programFolder,
                                         const os::EnvLookup& env = os::processEnv());

// Where a plug-in finds the tray to start when its user asks for the daemon: the recorded "TrayExe"
// when it names an existing file (an absolute path, not a folder); else the tray of the installation
// the plug-in belongs to (for a bundle binary in <prefix>/lib/vst3/<Name>.vst3/Contents/<arch>,
// `pluginFolder`, that is <prefix>/bin/Kestrelux); else the first "Kestrelux" on $PATH (absolute
// folders only). The last two must be executable files. Empty when there is none.
std::filesystem::path findTrayProgram(const std::filesystem::path& pluginFolder,
                                      const os::EnvLookup& env = os::processEnv());

// The folder of the running program (/proc/self/exe); empty when unknown.
std::filesystem::path runningProgramFolder();

} // namespace kestrelux::install
