#include "platform/audio/pulse/ProcessTree.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kestrelux::audio::pulse {

namespace {
constexpr uint32_t kMaxPid = 4'194'304; // the kernel's upper bound for pid_max
} // namespace

std::optional<uint32_t> parseProcessId(const char* text) {
    if (!text || !*text) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || p - text >= 8) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value == 0 || value > kMaxPid) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> parentProcess(uint32_t pid, const std::filesystem::path& procRoot) {
    if (pid == 0) {
        return std::nullopt;
    }
    const std::string path = (procRoot / std::to_string(pid) / "stat").string();
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        return std::nullopt;
    }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
    char buffer[1024];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    if (!close) {
        return std::nullopt;
    }
    char state = 0;
    long long parent = -1;
    if (std::sscanf(close + 1, " %c %lld", &state, &parent) != 2 || parent < 0 || parent > kMaxPid) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(parent);
}

bool inProcessTree(uint32_t pid, uint32_t root, const std::filesystem::path& procRoot) {
    if (pid == 0 || root == 0) {
        return false;
    }
    for (int steps = 0; steps < 64; ++steps) {
        if (pid == root) {
            return true;
        }
        const auto parent = parentProcess(pid, procRoot);
        if (!parent || *parent == 0 || *parent == pid) {
            return false;
        }
        pid = *parent;
    }
    return false;
}

} // namespace kestrelux::audio::pulse
