#pragma once
// How often the threads of this process went to sleep, from /proc: the measure of a loop that
// wakes more often than its work asks (tests bound it from above only). And how a thread is
// scheduled.

#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <system_error>
#include <vector>

namespace kxtest {

// Times the thread whose /proc status file this is went to sleep of its own accord so far.
inline double sleepsIn(const std::filesystem::path& status) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stod(line.substr(line.find(':') + 1));
        }
    }
    return 0;
}

// The same for the calling thread.
inline double ownSleeps() {
    return sleepsIn("/proc/thread-self/status");
}

// The /proc task folders of the threads named `name` of process `pid` (0: this process).
inline std::vector<std::filesystem::path> tasksNamed(int pid, const std::string& name) {
    std::vector<std::filesystem::path> tasks;
    const std::string process = pid == 0 ? std::string("self") : std::to_string(pid);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        if (taskName == name) {
            tasks.push_back(task.path());
        }
    }
    return tasks;
}

// Times the threads of this process named `name` went to sleep of their own accord so far (their
// voluntary context switches: each wait of a polling loop is one). 0 when no such thread runs.
inline double threadSleeps(const std::string& name) {
    double total = 0;
    for (const auto& task : tasksNamed(0, name)) {
        total += sleepsIn(task / "status");
    }
    return total;
}

// The names of the threads of process `pid` (empty when it is gone).
inline std::vector<std::string> threadNamesOf(int pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    return names;
}

// The scheduling policy (SCHED_OTHER, SCHED_FIFO, ...) of the first thread of process `pid` named
// `name`; -1 when there is no such thread.
inline int threadPolicyOf(int pid, const std::string& name) {
    const auto tasks = tasksNamed(pid, name);
    return tasks.empty() ? -1 : ::sched_getscheduler(std::stoi(tasks.front().filename().string()));
}

} // namespace kxtest
