/*
 * Runs a program through pkexec and reports how it ended, without blocking the caller. A
 * successful start leaves one waiter thread polling the process; it turns the exit status into an
 * outcome and calls the finished callback on that same thread. The mutex serialises starting and
 * stopping, while the running and stop flags carry state between the callers and the waiter.
 * Stopping ends only the waiting, not the process, and the callback is then skipped.
 */
#include "tray/ui/settings/ElevatedLauncher.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <spdlog/spdlog.h>

namespace kestrelux::tray {

namespace {

// pkexec's own exit codes: the authentication dialog was dismissed; not authorised (or no agent to
// ask for the password at all).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
// Bounds how long the waiter goes without looking at stop_, and so how long a join normally lasts.
constexpr int kWaitSliceMs = 200;

} // namespace

ElevatedLauncher::~ElevatedLauncher() {
    stopWaiting();
}

std::vector<std::string> ElevatedLauncher::commandLine(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"pkexec", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

ElevatedOutcome ElevatedLauncher::outcomeOf(const os::ExitStatus& status) {
    ElevatedOutcome out;
    out.exitCode = status.code;
    // A signal is tested first, so the exit code decides only for a process that exited by itself.
    if (status.signaled) {
        out.kind = ElevatedOutcome::Kind::Failed;
    } else if (status.code == 0) {
        out.kind = ElevatedOutcome::Kind::Completed;
    } else if (status.code == kPkexecDismissed) {
        out.kind = ElevatedOutcome::Kind::Declined;
    } else if (status.code == kPkexecNotAuthorized) {
        out.kind = ElevatedOutcome::Kind::Refused;
    } else {
        out.kind = ElevatedOutcome::Kind::Failed;
    }
    return out;
}

// Must not be called from the finished callback: that runs on waiter_, which would then be joining
// itself.
void ElevatedLauncher::stopWaiting() {
    std::lock_guard lock(mutex_);
    stop_.store(true);
    if (waiter_.joinable()) {
        waiter_.join();
    }
}

ElevatedLauncher::Start ElevatedLauncher::start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                Finished finished) {
    if (program.empty()) {
        return Start::NotStarted;
    }
    std::lock_guard lock(mutex_);
    if (running_.load()) {
        SPDLOG_WARN("Uninstall: the uninstaller started before is still running");
        return Start::NotStarted;
    }
    if (waiter_.joinable()) {
        // A finished thread stays joinable, and assigning a new one over it would terminate the
        // application. If its callback is still running, this waits for it.
        waiter_.join(); // it has ended: running_ is clear
    }
    os::LaunchOptions options;
    options.detached = true;
    const auto result = os::launchProcess(commandLine(program, arguments), options);
    if (!result.ok()) {
        SPDLOG_WARN("Uninstall: could not start pkexec: {}", std::strerror(result.error));
        return Start::NoPkexec;
    }
    // Cleared before the thread exists; a flag left set by an earlier stopWaiting would end the
    // new wait at once.
    stop_.store(false);
    running_.store(true);
    const int pid = result.pid;
    waiter_ = std::thread([this, pid, done = std::move(finished)] {
        os::setThisThreadName("Elevated run");
        while (!stop_.load()) {
            std::optional<ElevatedOutcome> outcome;
            if (const auto status = os::waitForExit(pid, kWaitSliceMs)) {
                outcome = outcomeOf(*status);
            } else if (::kill(pid, 0) != 0 && errno == ESRCH) {
                outcome = ElevatedOutcome{}; // collected by someone else: how it ended is unknown
            }
            if (outcome) {
                // Cleared before the callback, so code reacting to the outcome no longer finds a
                // run in progress.
                running_.store(false);
                if (done) {
                    done(*outcome);
                }
                return;
            }
        }
        // The owner is going away: whatever pkexec answers, it is collected when it ends.
        os::reapLater(pid);
        running_.store(false);
    });
    return Start::Started;
}

} // namespace kestrelux::tray
