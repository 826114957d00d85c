#pragma once
// Starting other programs: posix_spawn with a full argument list (never a shell), default signal
// dispositions and an empty signal mask, standard input and output on /dev/null, and no descriptor
// of ours above 2 (an inherited lock or socket would otherwise outlive us in the child). A detached
// child also leads a session of its own, so the terminal or session of the starter does not take it
// down. Children are still ours to collect: a bounded exit wait, and a reaper for the ones we stop
// waiting for.

#include "base/os/Env.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::os {

struct LaunchOptions {
    bool detached = false; // leads a new session (setsid)
    bool nullStdio = true; // 0, 1 and 2 on /dev/null; false keeps ours
};

struct LaunchResult {
    int pid = -1;  // > 0 on success
    int error = 0; // errno when the program could not be started
    bool ok() const { return pid > 0; }
};

// The program a command name stands for: a name with a '/' as it is; otherwise the first
// executable regular file of that name along PATH of `env` (only absolute PATH entries count).
std::optional<std::filesystem::path> findProgram(const std::string& name,
                                                 const EnvLookup& env = processEnv());

// Starts `argv` (argv[0] is the program, looked up with findProgram) with this process's
// environment. ENOENT when the program cannot be found; the errno of posix_spawn otherwise.
LaunchResult launchProcess(const std::vector<std::string>& argv, const LaunchOptions& options = {},
                           const EnvLookup& env = processEnv());

// How a child ended: its exit code, or 128 + the signal that ended it.
struct ExitStatus {
    int code = 0;
    bool signaled = false;
};

// Waits at most `timeoutMs` for our child `pid` to end and collects it. nullopt when it is still
// running (it stays uncollected) or is not our child.
std::optional<ExitStatus> waitForExit(int pid, int timeoutMs);

// Children we started and no longer wait for: collected when they end, so none stays a zombie.
// Process-wide and thread-safe.
void reapLater(int pid);
// Collects those of them that have ended; returns how many.
int reapChildren();
// How many are still waited for (tests).
size_t pendingChildren();

// The calling thread's name (at most 15 bytes are kept) and a lower scheduling priority for it.
void setThisThreadName(const std::string& name);
void lowerThisThreadPriority();

} // namespace kestrelux::os
