#pragma once
// Starting the tray and the daemon at login, and recording where the tray lives so that a plug-in
// can start it. Each program is one autostart entry (os::AutostartStore) that runs it from the
// tray's folder; where the installed package owns a system entry of that name that starts this very
// program, the user's choice is an override of it instead (none: on; Hidden=true: off), so nothing
// in the home folder names a program the package's removal takes away; the tray's path also goes into the
// value "TrayExe" of "Software\Kestrelux" in the user's registry stand-in, which the plug-in reads. Log texts
// speak of "LaunchAgent" and of "Run-key" entries, the names the rest of the product uses for these entries.

#include "base/os/Env.h"
#include "core/install/TrayPath.h"

#include <filesystem>

namespace kestrelux::launch_agent {

struct Context {
    std::filesystem::path trayProgram; // the tray's own program file
    os::EnvLookup env = os::processEnv();
};
// The running program and the process environment.
Context currentContext();

inline constexpr const char* kTrayExeKey = install::kTrayExeKey;
inline constexpr const char* kTrayExeValue = install::kTrayExeValue;

// Records the tray's path, then registers both programs for login ("always" mode) or removes both
// entries ("on-demand" mode). True when every entry was handled; a failed entry does not stop the
// next one. A program that is not there is never registered.
bool install(bool onDemand, const Context& context = currentContext());
// Writes "TrayExe"; a failure is logged and otherwise ignored.
void recordTrayExePath(const Context& context);
// 0: both entries exist and name existing files; 1: at least one entry names a program but that
// does not hold; 2: neither entry is there.
int status(const Context& context = currentContext());

// Facts with fixed answers here, reported with an unreachable daemon.
inline bool isDisabled() {
    return false;
}
inline int lastKickstartExit() {
    return -1;
}
inline int lastBootstrapExit() {
    return -1;
}
inline bool homeOnExternalVolume() {
    return false;
}

} // namespace kestrelux::launch_agent
