#pragma once
// A program started by a test: its own process, the test's environment (so an IsolatedUser carries
// over), standard output optionally collected. The destructor kills and reaps it when still running.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kxtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with the given arguments; throws std::runtime_error when it cannot.
    static ChildProcess start(const std::vector<std::string>& argv, bool captureOutput = false);

    int pid() const { return pid_; }
    bool running();
    // Waits for the exit (collecting output meanwhile); the exit code, 128+signal for a signal, or
    // nullopt when it did not end within `timeout` (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends a signal.
    void signal(int sig);
    // What it wrote to standard output so far (when collected).
    const std::string& output();

private:
    void drain(int timeoutMs);
    void reset();
    int pid_ = -1;
    int outFd_ = -1;
    std::optional<int> status_;
    std::string output_;
};

} // namespace kxtest
