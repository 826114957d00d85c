#include "tray/core/DaemonControl.h"

#include "base/log/Sentry.h"
#include "base/os/ProcessLaunch.h"
#include "base/os/RuntimeDir.h"
#include "base/os/SharedFlag.h"
#include "core/identity/NamedObjects.h"

#include <cerrno>
#include <spdlog/spdlog.h>
#include <system_error>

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

bool spawnDaemonDetached(const std::filesystem::path& program, int probeMs) {
    os::reapChildren();
    std::error_code ec;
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
        os::reapLater(launched.pid); // still running: collected by a later pass once it ends
        return true;
    }
    if (ended->code == 0 && !ended->signaled) {
        SPDLOG_INFO(
            "IPCWorker: spawned daemon exited 0 — another instance already owns the singleton; waiting "
            "for its pipe instead");
        sentry::captureFunnelEvent("funnel.daemon.spawn_raced", {{"reason", "already_running"}});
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
