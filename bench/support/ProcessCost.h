#pragma once
// What a running process costs, read from /proc while it runs: CPU time to the nanosecond (the
// scheduler's run time of every thread; /proc/PID/stat counts whole clock ticks, too coarse for a
// process using 1 % of a core) and wake-ups (times a thread was put on a CPU). Threads that end
// between two samples take their share with them, so a window should start and end while the
// threads it measures live. Shared by the cost benches (header only, no library).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kxbench {

struct ThreadSample {
    std::string name;
    double cpuSeconds = 0;
    double wakeups = 0;
};

struct ProcessSample {
    double cpuSeconds = 0;
    double wakeups = 0;
    std::map<std::string, ThreadSample> threads; // by thread id
};

inline ProcessSample sampleProcess(int pid) {
    ProcessSample s;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        double ns = 0, waitNs = 0, slices = 0;
        if (f >> ns >> waitNs >> slices) {
            s.cpuSeconds += ns / 1e9;
            s.wakeups += slices;
            ThreadSample t;
            std::ifstream comm(task.path() / "comm");
            std::getline(comm, t.name);
            t.cpuSeconds = ns / 1e9;
            t.wakeups = slices;
            s.threads[task.path().filename().string()] = t;
        }
    }
    return s;
}

// The cost of a process over a window: start() and stop() around it.
class CostWindow {
public:
    explicit CostWindow(int pid) : pid_(pid) {}
    void start() { from_ = sampleProcess(pid_); }
    void stop(double wallSeconds) {
        const ProcessSample to = sampleProcess(pid_);
        cpuPct = wallSeconds > 0 ? 100.0 * (to.cpuSeconds - from_.cpuSeconds) / wallSeconds : 0;
        wakeupsPerSecond = wallSeconds > 0 ? (to.wakeups - from_.wakeups) / wallSeconds : 0;
        threads.clear();
        for (const auto& [tid, t] : to.threads) {
            const auto was = from_.threads.find(tid);
            const double cpu = t.cpuSeconds - (was != from_.threads.end() ? was->second.cpuSeconds : 0);
            const double wakes = t.wakeups - (was != from_.threads.end() ? was->second.wakeups : 0);
            threads.push_back({t.name, wallSeconds > 0 ? 100.0 * cpu / wallSeconds : 0,
                               wallSeconds > 0 ? wakes / wallSeconds : 0});
        }
        std::sort(threads.begin(), threads.end(),
                  [](const auto& a, const auto& b) { return a.cpuSeconds > b.cpuSeconds; });
    }
    // The busiest threads of the window, "name cpu% wake-ups/s" each.
    std::string busiestThreads(std::size_t n = 4) const {
        std::string out;
        for (std::size_t i = 0; i < threads.size() && i < n; ++i) {
            char part[96];
            std::snprintf(part, sizeof part, "%s%s %.2f %% %.0f/s", i ? ", " : "", threads[i].name.c_str(),
                          threads[i].cpuSeconds, threads[i].wakeups);
            out += part;
        }
        return out;
    }
    double cpuPct = 0;
    double wakeupsPerSecond = 0;
    // Per thread over the window: cpuSeconds holds % of a core here, wakeups per second.
    std::vector<ThreadSample> threads;

private:
    int pid_;
    ProcessSample from_;
};

inline double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// min / median / max of a series.
struct Spread {
    double min = 0, median = 0, max = 0;
};
inline Spread spreadOf(const std::vector<double>& v) {
    if (v.empty()) {
        return {};
    }
    return {*std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end())};
}

inline std::string formatSpread(const Spread& s, const char* unit = "") {
    char line[128];
    std::snprintf(line, sizeof line, "%.2f%s / %.2f%s / %.2f%s", s.min, unit, s.median, unit, s.max, unit);
    return line;
}

} // namespace kxbench
