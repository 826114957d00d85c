#pragma once
// A real program run with bounds on its memory and processor time (prlimit), for the tables of what
// planted files and streams do to it: how it ended (or that it still runs), how long it took, its
// peak memory, and what it said.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kxtest {

// The test's own environment with `env` applied (a value sets, nullopt removes), as NAME=value
// entries for a child's environment.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& env);

struct Bounds {
    std::size_t addressSpaceBytes = std::size_t{4} << 30; // RLIMIT_AS
    int cpuSeconds = 120;                                 // RLIMIT_CPU
    std::filesystem::path workingDirectory;               // empty: the test's own
    // Run as this user (and group) instead, through setpriv; only when the test runs as root.
    std::optional<unsigned> asUser;
};

class BoundedProcess {
public:
    // Starts `program` with `args` under prlimit. The environment is the test's own with `env`
    // applied (a value sets, nullopt removes). Standard output and error go to `output` (appended).
    BoundedProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env,
                   const std::filesystem::path& output, Bounds bounds = {});
    ~BoundedProcess(); // kills a process still running
    BoundedProcess(const BoundedProcess&) = delete;
    BoundedProcess& operator=(const BoundedProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);

    struct Outcome {
        bool ended = false;           // false: still running when the wait ended (then killed)
        std::optional<int> exitCode;  // when it exited
        std::optional<int> signal;    // when a signal ended it
        double seconds = 0;           // from the start to the end (or the kill)
        long peakKiB = 0;             // the largest resident set it had
        std::string describe() const; // "exit 0", "SIGBUS", "still running (killed)"
    };
    // Waits up to `limit` for the end; kills the process when it did not end.
    Outcome wait(std::chrono::milliseconds limit);
    // The peak resident set so far, while it runs (0 when it cannot be read).
    long peakKiBNow() const;

private:
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::optional<Outcome> outcome_;
};

// One row of a table printed to standard output (so the test log shows the table).
void printRow(const std::string& table, const std::string& row, const std::string& outcome, double seconds,
              long peakKiB, const std::string& said);

} // namespace kxtest
