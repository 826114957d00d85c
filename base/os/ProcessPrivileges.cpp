/*
 * Looks up user accounts, works out which user stands behind an elevated process, and starts a
 * program as that user from a root process. The pieces fit in this order: isElevated(), then
 * elevatingUser() for the uid, account() to turn it into a UserAccount, and launchAs() with that
 * account. launchAs() prepares every string and list before the fork, drops the privileges in the
 * child, and learns through a pipe whether the exec worked. The two free functions reach the
 * system only through the ProcessPrivileges and EnvLookup they are given, so a derived class can
 * stand in for it.
 */
#include "base/os/ProcessPrivileges.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrelux::os {

unsigned ProcessPrivileges::effectiveUid() const {
    return ::geteuid();
}

std::optional<unsigned> ProcessPrivileges::ownerOf(const std::filesystem::path& path) const {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_uid;
}

std::optional<UserAccount> ProcessPrivileges::account(unsigned uid) const {
    // The strings in pw point into this buffer, so they are copied into the result before it goes.
    // An entry that does not fit is an error of getpwuid_r and ends as nullopt, like an unknown
    // uid.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    UserAccount user;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.name = pw.pw_name ? pw.pw_name : "";
    user.home = pw.pw_dir ? pw.pw_dir : "";
    int count = 32;
    std::vector<gid_t> groups(count);
    // When the list is too short, getgrouplist returns -1 and puts the needed size in count: for
    // 40 groups count goes from 32 to 40 and the second call succeeds. A count that did not grow
    // would repeat the same call for ever, so it ends the search.
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536) {
            count = 0; // no answer: the primary group alone
            break;
        }
        groups.resize(count);
    }
    groups.resize(count);
    user.groups.assign(groups.begin(), groups.end());
    if (user.groups.empty()) {
        user.groups.push_back(user.gid);
    }
    return user;
}

LaunchResult ProcessPrivileges::launchAs(const UserAccount& user, const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
    LaunchResult result;
    // A default UserAccount has uid 0, so one that was not filled in is refused here instead of
    // running as root.
    if (user.uid == 0 || program.empty()) {
        result.error = EINVAL;
        return result;
    }
    // Everything the child needs is prepared here: between fork and exec only async-signal-safe
    // calls are allowed.
    std::vector<std::string> argStore{program.string()};
    // argStore must be complete before the loop takes pointers into it, because a growing vector
    // moves its strings and would leave argv dangling. envStore and envp below follow the same
    // rule.
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string runUser = "/run/user/" + std::to_string(user.uid);
    bool haveRuntime = false;
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto key = entry.substr(0, entry.find('='));
        // Dropped because the user's values are appended after the loop; with both present, getenv
        // would find the inherited entry first.
        if (key == "HOME" || key == "USER" || key == "LOGNAME")
            continue;
        if (key == "XDG_RUNTIME_DIR")
            haveRuntime = true;
        envStore.push_back(entry);
    }
    envStore.push_back("HOME=" + user.home.string());
    envStore.push_back("USER=" + user.name);
    envStore.push_back("LOGNAME=" + user.name);
    // An inherited XDG_RUNTIME_DIR stays as it is. Otherwise, for uid 1000, /run/user/1000 is
    // added if uid 1000 owns it; a missing folder gives nullopt, which equals no uid.
    if (!haveRuntime && ownerOf(runUser) == user.uid) {
        envStore.push_back("XDG_RUNTIME_DIR=" + runUser);
    }
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
    // Caps the fallback loop in the child, which makes one system call per descriptor.
    const long maxFd = std::min(::sysconf(_SC_OPEN_MAX), 65536L);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return result;
    }
    if (pid == 0) {
        int err = 0;
        // Nothing of ours but the standard descriptors reaches the program.
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            for (long fd = 3; fd < maxFd; ++fd) {
                ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC); // kernels before 5.11
            }
        }
        // The groups have to go first: after setuid the process no longer has the right to change
        // them.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0) {
            err = errno ? errno : EPERM;
        } else if (::setuid(0) == 0 || ::geteuid() != user.uid || ::getuid() != user.uid ||
                   ::getegid() != user.gid) {
            err = EPERM; // root could be regained: refuse to run the program
        } else {
            ::execve(argv[0], argv.data(), envp.data());
            err = errno;
        }
        // Reached only when the program was not started. _exit skips the exit handlers and stdio
        // buffers copied from the parent, which would otherwise run or be written twice.
        ssize_t ignored = ::write(report[1], &err, sizeof(err));
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end is closed first, or the read below would not see the end of the pipe.
    // Zero bytes mean that the exec closed the child's end; a full int is the child's errno.
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childError, sizeof(childError));
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof(childError))) {
        int status = 0;
        // The child is on its way to _exit(127), so this wait is short and leaves no zombie. After
        // a successful start the child is not waited for here; collecting it is up to the caller.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.error = childError ? childError : EPERM;
        return result;
    }
    result.pid = pid; // the pipe closed on exec: the program runs
    return result;
}

ProcessPrivileges& ProcessPrivileges::system() {
    static ProcessPrivileges instance;
    return instance;
}

bool isElevated(const ProcessPrivileges& privileges) {
    return privileges.effectiveUid() == 0;
}

namespace {
std::optional<unsigned> parseUid(const std::optional<std::string>& text) {
    // "1000" gives 1000; "1000x", "-1" and "4294967296" give nullopt, since from_chars must use up
    // the whole text without overflow.
    if (!text || text->empty())
        return std::nullopt;
    unsigned value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}
} // namespace

// Does not check that the process is elevated; that is isElevated()'s question. A variable that is
// malformed or 0 does not end the search, so SUDO_UID=0 with PKEXEC_UID=1000 gives 1000.
std::optional<unsigned> elevatingUser(const ProcessPrivileges& privileges, const EnvLookup& env) {
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
        if (auto uid = parseUid(env(name)); uid && *uid != 0) {
            return uid;
        }
    }
    if (auto dir = absolutePathFromEnv(env, "XDG_RUNTIME_DIR")) {
        if (auto owner = privileges.ownerOf(*dir); owner && *owner != 0) {
            return owner;
        }
    }
    return std::nullopt;
}

} // namespace kestrelux::os
