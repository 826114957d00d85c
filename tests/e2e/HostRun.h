#pragma once
// Running the plug-in the way a DAW runs it, in a process of its own: kestrelux-host (the built
// bundle through JUCE's VST3 hosting), optionally as another user (setpriv, when this test runs
// as root), with its output streams kept and a time limit after which it is killed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kxtest {

struct RunResult {
    std::optional<int> exitCode; // nullopt: killed at the time limit
    std::string out;
    std::string err;
    double seconds = 0.0;
};

struct RunOptions {
    std::map<std::string, std::string> env; // the whole environment of the child
    std::optional<unsigned> uid;            // run as this user (and group) id, through setpriv
    std::chrono::milliseconds limit{std::chrono::seconds(30)};
    std::filesystem::path scratch; // where the output streams are kept (a folder)
    // The most heap the child may take (prlimit), so that a child reading without bound fails
    // instead of taking the machine's memory (0: no limit).
    uint64_t dataLimitBytes = 0;
};

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options);

// A display no X server serves: without DISPLAY, JUCE connects to ":0.0", which may be another
// test's private X server that ends at any moment (and takes the host with it).
inline constexpr const char* kNoDisplay = ":65535";

// The environment of a user whose per-user folders all lie under `home` (and no display).
std::map<std::string, std::string> userEnvironment(const std::filesystem::path& home);

// "load=0.123 s render=... unload=... maxrss=N KiB" as kestrelux-host prints it.
struct HostTimings {
    double load = -1, render = -1, unload = -1;
    long maxRssKiB = -1;
};
std::optional<HostTimings> hostTimings(const std::string& out);

// Gives `path` and everything below it to `uid` (and its group).
void chownTree(const std::filesystem::path& path, unsigned uid);

} // namespace kxtest
