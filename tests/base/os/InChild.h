#pragma once
// Runs a test's body in a child process, so that a fault it provokes (SIGBUS, a full filesystem)
// shows as an exit code instead of taking the test program down.

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace kxtest {

// The child's exit code (128 + signal when it died of one), or -1 when it did not end within the
// limit.
inline int inChild(const std::function<int()>& body, int limitSeconds = 30) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(static_cast<unsigned>(limitSeconds));
        ::_exit(body());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFSIGNALED(st))
        return WTERMSIG(st) == SIGALRM ? -1 : 128 + WTERMSIG(st);
    return WEXITSTATUS(st);
}

} // namespace kxtest
