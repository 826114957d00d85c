/*
 * Spawns a program and follows it to its end, reading its standard output through a pipe when
 * asked to. running() is the step that reaps: it stores the exit in status_, and a set status_
 * keeps every later kill away from a pid that may have been reused. Reading happens in the
 * caller's thread, inside wait() and output(), with drain() taking one chunk at a time and closing
 * the pipe at its end.
 */
#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kxtest {

ChildProcess::~ChildProcess() {
    reset();
}

// Brings the object back to its default state, killing and reaping a process still running; both
// the destructor and move assignment rely on it.
void ChildProcess::reset() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (outFd_ >= 0) {
        ::close(outFd_);
    }
    pid_ = -1;
    outFd_ = -1;
    status_.reset();
    output_.clear();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), outFd_(other.outFd_), status_(other.status_), output_(std::move(other.output_)) {
    // Without this the moved-from object's destructor would kill the process and close the pipe
    // that now belong here.
    other.pid_ = -1;
    other.outFd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // A process this object still runs is killed before the new one is taken over.
        reset();
        pid_ = other.pid_;
        outFd_ = other.outFd_;
        status_ = other.status_;
        output_ = std::move(other.output_);
        other.pid_ = -1;
        other.outFd_ = -1;
    }
    return *this;
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, bool captureOutput) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (captureOutput) {
        // O_CLOEXEC keeps both ends out of other programs the test starts; the copy that dup2
        // makes on standard output does not carry the flag, so the child keeps that one.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("ChildProcess: pipe failed");
        }
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write end must be closed here, also after a failed spawn: while this process held it,
    // the reader would never see the end of the output.
    if (captureOutput) {
        ::close(fds[1]);
    }
    if (rc != 0) {
        if (fds[0] >= 0) {
            ::close(fds[0]);
        }
        throw std::runtime_error("ChildProcess: cannot start " + argv[0]);
    }
    ChildProcess c;
    c.pid_ = pid;
    c.outFd_ = fds[0];
    return c;
}

void ChildProcess::drain(int timeoutMs) {
    if (outFd_ < 0) {
        return;
    }
    struct pollfd p {
        outFd_, POLLIN, 0
    };
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return;
    }
    char buf[4096];
    // Once the writers are gone poll reports a hang-up, and read then returns 0, which closes the
    // pipe.
    const ssize_t n = ::read(outFd_, buf, sizeof(buf));
    if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
        ::close(outFd_);
        outFd_ = -1;
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) {
        return false;
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A kill by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            // -1 marks a process killed for running too long. It cannot be an exit code (0 to
            // 255), and a later wait() turns it into nullopt again.
            status_ = -1;
            return std::nullopt;
        }
        if (outFd_ >= 0) {
            // Reading while waiting keeps a talkative child from blocking on a full pipe and never
            // exiting.
            drain(5);
        } else {
            ::usleep(2000);
        }
    }
    // Output written just before the exit is still in the pipe, so reading goes on until its end.
    while (outFd_ >= 0) {
        drain(1000);
    }
    return status_ == -1 ? std::nullopt : status_;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, sig);
    }
}

const std::string& ChildProcess::output() {
    while (outFd_ >= 0) {
        struct pollfd p {
            outFd_, POLLIN, 0
        };
        // drain() does not tell whether it read anything, so this poll decides when nothing more
        // is ready.
        if (::poll(&p, 1, 0) <= 0) {
            break;
        }
        drain(0);
    }
    return output_;
}

} // namespace kxtest
