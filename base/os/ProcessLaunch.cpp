/*
 * Starts child processes with a clean signal and descriptor state, and collects their exit status.
 * A launch resolves the program, describes the child's setup through spawn attributes and file
 * actions, and returns a pid or an error number. The caller then either waits for that pid with a
 * time limit or puts it on a mutex-protected list, which a later reapChildren() call works through
 * without blocking. Two small helpers name the calling thread and lower its priority.
 */
#include "base/os/ProcessLaunch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrelux::os {

std::optional<std::filesystem::path> findProgram(const std::string& name, const EnvLookup& env) {
    if (name.empty()) {
        return std::nullopt;
    }
    // A name with a slash is returned unchecked. If nothing can be run there, the spawn reports
    // the error.
    if (name.find('/') != std::string::npos) {
        return std::filesystem::path(name);
    }
    const auto path = env("PATH");
    if (!path) {
        return std::nullopt;
    }
    size_t start = 0;
    // For "/usr/bin:/bin" (13 characters) the first pass takes 0 to 8 and sets start to 9. The
    // second takes 9 to 13 and sets start to 14, which ends the loop.
    while (start <= path->size()) {
        size_t end = path->find(':', start);
        if (end == std::string::npos)
            end = path->size();
        const std::string dir = path->substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') {
            continue; // a relative entry would search the current folder
        }
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st {};
        // The regular-file test is needed because directories usually pass the X_OK test too.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

LaunchResult launchProcess(const std::vector<std::string>& argv, const LaunchOptions& options,
                           const EnvLookup& env) {
    LaunchResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    const auto program = findProgram(argv[0], env);
    if (!program) {
        result.error = ENOENT;
        return result;
    }

    // These pointers borrow the strings in argv, which must stay unchanged until the spawn
    // returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
        result.error = rc;
        return result;
    }
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        ::posix_spawnattr_destroy(&attr);
        result.error = rc;
        return result;
    }

    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive exec, so without these flags the child would
    // inherit whatever this process ignores or the calling thread blocks.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.detached) {
        // A new session detaches the child from our terminal, but it remains our child and still
        // has to be collected.
        flags |= POSIX_SPAWN_SETSID;
    }
    int rc = ::posix_spawnattr_setflags(&attr, flags);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0 && options.nullStdio) {
        rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order added, so this comes after 0 to 2 are set up. It keeps the
    // child from inheriting any other descriptor, even one opened without close-on-exec.
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    if (rc == 0) {
        pid_t pid = -1;
        // The env lookup served only to find the program; the child receives this process's real
        // environment. Spawn functions return their error number directly, so rc is used and not
        // errno.
        rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ);
        if (rc == 0) {
            result.pid = pid;
        }
    }
    result.error = rc;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    return result;
}

namespace {

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) {
        // Follows the shell convention: a child killed by SIGKILL (9) gives 137, with the flag set
        // to tell it from a plain exit code of 137.
        return {128 + WTERMSIG(status), true};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 0, false};
}

// waitpid without waiting; nullopt while it runs. *gone is set when it is not (or no longer) ours.
std::optional<ExitStatus> tryCollect(int pid, bool* gone) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return decode(status);
        if (r == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        if (gone)
            *gone = true;
        return std::nullopt;
    }
}

// Function-local statics are built on first use, so the list and its mutex work even when called
// during static initialization.
std::mutex& reaperMutex() {
    static std::mutex m;
    return m;
}
std::vector<int>& reaperList() {
    static std::vector<int> pids;
    return pids;
}

} // namespace

// An empty result means either that time ran out or that the pid is not a child we can collect. A
// time-out of 0 or less still checks once, because the status is tried before the deadline.
std::optional<ExitStatus> waitForExit(int pid, int timeoutMs) {
    if (pid <= 0) {
        return std::nullopt;
    }
    // A pidfd turns the wait into one poll; without one (old kernels) the wait polls in short steps.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        bool gone = false;
        if (auto st = tryCollect(pid, &gone)) {
            if (pidfd >= 0)
                ::close(pidfd);
            return st;
        }
        if (gone)
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            break;
        if (pidfd >= 0) {
            // The wait is capped at one second per round, after which the loop tries to collect
            // again.
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return std::nullopt;
}

void reapLater(int pid) {
    if (pid <= 0)
        return;
    std::lock_guard lock(reaperMutex());
    reaperList().push_back(pid);
}

// A pid that is no longer ours is dropped without being counted. The lock is held throughout,
// which is brief because no check waits for a child.
int reapChildren() {
    std::lock_guard lock(reaperMutex());
    auto& pids = reaperList();
    int collected = 0;
    for (auto it = pids.begin(); it != pids.end();) {
        bool gone = false;
        const bool ended = tryCollect(*it, &gone).has_value();
        if (ended || gone) {
            collected += ended ? 1 : 0;
            it = pids.erase(it);
        } else {
            ++it;
        }
    }
    return collected;
}

size_t pendingChildren() {
    std::lock_guard lock(reaperMutex());
    return reaperList().size();
}

// Linux allows 15 bytes plus the terminating zero and rejects longer names outright, so the name
// is cut: "capture-thread-main" becomes "capture-thread-".
void setThisThreadName(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void lowerThisThreadPriority() {
    // Linux keeps a nice value per thread; a failure only leaves the thread at normal priority.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a valid nice value, so only errno, cleared beforehand, shows a
    // failure. A thread already at 10 or above is left as it is.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current < 10) {
        ::setpriority(PRIO_PROCESS, tid, 10);
    }
}

} // namespace kestrelux::os
