/*
 * Finds the daemon's program next to the tray's own, starts it as a detached child and ends it
 * again. A start launches the program and watches it for a short probe: a child that outlives the
 * probe is kept as a pidfd in one process-wide slot, which the later SIGTERM goes through. The
 * slot has its own lock, so starting and ending may happen on different threads. The quit flag is
 * a separate way to stop a daemon and needs no start from this process.
 */
#include "tray/core/DaemonControl.h"

#include "base/log/Sentry.h"
#include "base/os/ProcessLaunch.h"
#include "base/os/RuntimeDir.h"
#include "base/os/SharedFlag.h"
#include "core/identity/NamedObjects.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace kestrelux::tray {

std::filesystem::path currentProgram() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::filesystem::path daemonProgramBeside(const std::filesystem::path& trayProgram) {
    return trayProgram.parent_path() / "KestreluxDaemon";
}

std::filesystem::path startDaemonMarkerPath(const os::EnvLookup& env) {
    return identity::namedObjectPath(os::runtimeDirectoryPath(env), identity::kStartDaemonRequestName);
}

namespace {

// The daemon this process started last, as a pidfd (-1: none, or a kernel without pidfds).
struct StartedDaemon {
    std::mutex lock;
    int pidfd = -1;
};

// A function-local static is initialised once even when two threads arrive together, so there is
// one slot for the whole process.
StartedDaemon& startedDaemon() {
    static StartedDaemon started;
    return started;
}

// Called while the child is not yet collected, so its pid still names it.
void rememberStartedDaemon(int pid) {
    // On failure the call gives -1, which is stored like any result and makes endStartedDaemon()
    // return false.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto& started = startedDaemon();
    std::lock_guard guard(started.lock);
    // The slot holds one daemon: a newer start closes the older descriptor, and the older daemon
    // can then no longer be ended through it.
    if (started.pidfd >= 0)
        ::close(started.pidfd);
    started.pidfd = pidfd;
}

} // namespace

bool endStartedDaemon() {
    auto& started = startedDaemon();
    std::lock_guard guard(started.lock);
    if (started.pidfd < 0)
        return false;
    // Fails when the process has already ended and been collected. The descriptor is given up
    // either way, so a second call returns false.
    const bool sent = ::syscall(SYS_pidfd_send_signal, started.pidfd, SIGTERM, nullptr, 0) == 0;
    ::close(started.pidfd);
    started.pidfd = -1;
    return sent;
}

bool spawnDaemonDetached(const std::filesystem::path& program, int probeMs) {
    os::reapChildren();
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; it counts as a missing
    // program.
    if (program.empty() || !std::filesystem::is_regular_file(program, ec)) {
        return false;
    }
    const auto launched = os::launchProcess({program.string()}, os::LaunchOptions{.detached = true});
    if (!launched.ok()) {
        // The error is errno here; the line keeps the wording log readers search for.
        SPDLOG_ERROR("IPCWorker: CreateProcessW failed for {} (GetLastError={})", program.string(),
                     launched.error);
        sentry::captureFunnelEvent("funnel.daemon.spawn_failed",
                                   {{"reason", "create_process_failed"},
                                    {"win_error", std::to_string(static_cast<unsigned>(launched.error))}});
        return false;
    }
    const auto ended = os::waitForExit(launched.pid, probeMs);
    if (!ended) {
        // This comes before the pid is handed to the reaper: once the child is collected, the
        // kernel may give its number to another process and the pidfd would name the wrong one.
        rememberStartedDaemon(launched.pid);
        os::reapLater(launched.pid); // still running: collected by a later pass once it ends
        return true;
    }
    // A child killed by a signal is not taken for a raced start, even if its code reads 0.
    if (ended->code == 0 && !ended->signaled) {
        SPDLOG_INFO(
            "IPCWorker: spawned daemon exited 0 — another instance already owns the singleton; waiting "
            "for its pipe instead");
        sentry::captureFunnelEvent("funnel.daemon.spawn_raced", {{"reason", "already_running"}});
        // Nothing is remembered here, since the daemon now running is not this child;
        // endStartedDaemon() therefore cannot reach it through this start.
        return true;
    }
    SPDLOG_ERROR(
        "IPCWorker: daemon {} started but exited immediately (exit code {}) — usually a DLL missing next to "
        "the exe",
        program.string(), ended->code);
    sentry::captureFunnelEvent("funnel.daemon.spawn_failed",
                               {{"reason", "exited_immediately"},
                                {"exit_code", std::to_string(static_cast<unsigned>(ended->code))}});
    return false;
}

bool signalDaemonQuit(const os::EnvLookup& env) {
    const auto path = identity::namedObjectPath(os::runtimeDirectoryPath(env), identity::kDaemonQuitName);
    auto flag = os::SharedFlag::open(path);
    if (!flag) {
        return false;
    }
    flag->set();
    // Reads the flag back, so true means the request is really visible in it.
    return flag->isSet();
}

DaemonErrorText describeDaemonError(int errorNumber) {
    switch (errorNumber) {
    case EPERM:
    case EACCES:
        return {"eacces", "Blocked from reaching the background process"};
    case ENOENT:
        return {"enoent", "Background process is not running"};
    case ECONNREFUSED:
        return {"econnrefused", "Background process started but stopped responding"};
    default:
        return {"other", "Cannot reach the background process"};
    }
}

} // namespace kestrelux::tray
