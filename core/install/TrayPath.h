#pragma once
// Where the tray program lives, recorded for the plug-in: the value "TrayExe" of "Software\Kestrelux"
// in the user's registry stand-in. The plug-in starts the tray from it when its user asks for the
// daemon. The tray writes it at every start; the driver host, which starts at every login, writes it
// only while it is missing or names no program, so a user who never opened the tray can still start
// the daemon from a plug-in. (The daemon does not: only the tray or its login entries start it.)

#include "base/os/Env.h"

#include <filesystem>

namespace kestrelux::install {

inline constexpr const char* kTrayExeKey = "Software\\Kestrelux";
inline constexpr const char* kTrayExeValue = "TrayExe";
inline constexpr const char* kTrayProgramName = "Kestrelux";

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

// The folder of the running program (/proc/self/exe); empty when unknown.
std::filesystem::path runningProgramFolder();

} // namespace kestrelux::install
