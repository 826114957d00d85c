// kx-pkexec-double: pkexec as the package's end-to-end test needs it. Installed setuid root as
// /usr/bin/pkexec in a copy of the machine (never on the machine itself), it runs PROGRAM ARGS as
// root the way pkexec does once the administrator's password was given: a clean environment with
// PKEXEC_UID naming the caller, the program's exit code as its own. Instead of a password prompt it
// follows /etc/kx-pkexec-double: while that file holds "decline N" with N > 0, a call is refused as
// a dismissed prompt is (exit 126); while it holds "noagent N", as pkexec refuses one when no
// authentication agent can ask for the password (exit 127 at once, its message on stderr); either
// way N goes down by one. Every call, and what the program writes, goes to
// /var/log/kx-pkexec-double.log.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kScript = "/etc/kx-pkexec-double";
constexpr const char* kLog = "/var/log/kx-pkexec-double.log";

void logLine(const std::string& line) {
    if (FILE* f = std::fopen(kLog, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// How this call is to be refused ("decline", "noagent"; empty: run it), counting it.
std::string refusalOfThisCall() {
    FILE* f = std::fopen(kScript, "r");
    if (!f)
        return {};
    char mode[16] = {};
    int left = 0;
    const bool scripted = std::fscanf(f, "%15s %d", mode, &left) == 2;
    std::fclose(f);
    if (!scripted || left <= 0)
        return {};
    if (FILE* w = std::fopen(kScript, "w")) {
        std::fprintf(w, "%s %d\n", mode, left - 1);
        std::fclose(w);
    }
    return mode;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pkexec PROGRAM [ARGUMENT...]\n");
        return 127;
    }
    const uid_t caller = ::getuid();
    std::string call = "uid " + std::to_string(caller) + ":";
    for (int i = 1; i < argc; ++i)
        call += std::string(" [") + argv[i] + "]";
    if (::geteuid() != 0) {
        logLine(call + " -> not installed setuid root");
        return 127;
    }
    const std::string refusal = refusalOfThisCall();
    if (refusal == "decline") {
        logLine(call + " -> declined");
        return 126;
    }
    if (refusal == "noagent") {
        logLine(call + " -> no authentication agent");
        std::fprintf(stderr, "Error executing command as another user: No authentication agent found.\n");
        return 127;
    }
    logLine(call + " -> run");
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) {
        logLine("cannot become root: " + std::string(std::strerror(errno)));
        return 127;
    }
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
    const int log = ::open(kLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "pkexec double: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
