// A program the launch tests start. KX_PROBE_OUT names a file that receives what the program found
// about itself (open descriptors, session, ids, where its standard input comes from);
// KX_PROBE_MODE says what it does then: "exit:N" ends with N, "sleep" waits until it is killed.

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string>
#include <unistd.h>

int main() {
    std::string report;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        std::string fds;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
                continue;
            fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
        }
        ::closedir(d);
        report += "fds=" + fds + "\n";
    }
    report += "session_leader=" + std::to_string(::getsid(0) == ::getpid() ? 1 : 0) + "\n";
    report += "uid=" + std::to_string(::getuid()) + "\neuid=" + std::to_string(::geteuid()) + "\n";
    report += "gid=" + std::to_string(::getgid()) + "\negid=" + std::to_string(::getegid()) + "\n";
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    std::string g;
    for (int i = 0; i < n; ++i)
        g += (i ? "," : "") + std::to_string(groups[i]);
    report += "groups=" + g + "\n";
    char target[256] = {};
    if (::readlink("/proc/self/fd/0", target, sizeof(target) - 1) < 0)
        std::strcpy(target, "?");
    report += std::string("stdin=") + target + "\n";
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    report += "sigterm_blocked=" + std::to_string(sigismember(&mask, SIGTERM)) + "\n";
    struct sigaction sa {};
    ::sigaction(SIGTERM, nullptr, &sa);
    report += "sigterm_default=" + std::to_string(sa.sa_handler == SIG_DFL ? 1 : 0) + "\n";
    const char* home = std::getenv("HOME");
    report += std::string("home=") + (home ? home : "") + "\n";

    if (const char* out = std::getenv("KX_PROBE_OUT")) {
        const std::string tmp = std::string(out) + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = ::write(fd, report.data(), report.size());
            (void)w;
            ::close(fd);
            ::rename(tmp.c_str(), out);
        }
    }
    const char* mode = std::getenv("KX_PROBE_MODE");
    if (mode && std::strncmp(mode, "exit:", 5) == 0)
        return std::atoi(mode + 5);
    for (int i = 0; i < 600; ++i)
        ::usleep(100000); // "sleep": at most a minute
    return 0;
}
