#pragma once
// Starting and stopping the daemon from the tray: where its program is, the detached start with its
// verdict, the plug-ins' start request marker, the quit flag, and the user text for a daemon that
// cannot be reached.

#include "base/os/Env.h"

#include <filesystem>
#include <string>

namespace kestrelux::tray {

// The running program (the tray): /proc/self/exe resolved; empty when it cannot be read.
std::filesystem::path currentProgram();
// The daemon's program: "KestreluxDaemon" beside `trayProgram`.
std::filesystem::path daemonProgramBeside(const std::filesystem::path& trayProgram);
// The marker a plug-in leaves when its user asks for the daemon: "start-daemon-request" in the
// runtime folder (never the shared /tmp, where another user could plant or remove it).
std::filesystem::path startDaemonMarkerPath(const os::EnvLookup& env = os::processEnv());

// Starts `program` detached (own session, /dev/null stdio, no descriptor of ours) and waits up to
// `probeMs` for it to end. True when it still runs then (it is collected on a later reap), or ended
// with 0 (another daemon already runs: a raced start); false when it is missing, could not be
// started or ended with another code. Failures are logged and sent as usage events.
bool spawnDaemonDetached(const std::filesystem::path& program, int probeMs = 600);

// Ends the daemon this process started last (spawnDaemonDetached) with SIGTERM, when it still runs:
// one that never made its quit flag. The start is remembered by a pidfd, which names that process
// only (never another that got its pid after it ended). False when there is none to end. Any
// thread.
bool endStartedDaemon();

// Asks the running daemon to quit by setting its quit flag. False when there is no flag (no
// daemon, or it never started) or it could not be set.
bool signalDaemonQuit(const os::EnvLookup& env = os::processEnv());

struct DaemonErrorText {
    std::string errorClass; // "eacces", "enoent", "econnrefused", "other"
    std::string userText;
};
// The class and user text for the errno of a failed connection to the daemon.
DaemonErrorText describeDaemonError(int errorNumber);

} // namespace kestrelux::tray
