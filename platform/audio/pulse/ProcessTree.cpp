/*
 * Works out process descent by climbing parent links one process at a time, and reads per-thread
 * children lists to learn whether a process has started others. A process that cannot be read ends
 * a climb with no, while children lists that cannot be read count as yes.
 */
#include "platform/audio/pulse/ProcessTree.h"

#include "base/os/ProcessTable.h"

#include <fstream>
#include <system_error>
#include <unistd.h>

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
        // The position is checked before the digit is added, so a ninth character is refused and
        // the value stays below 100,000,000, far from overflow.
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

bool inProcessTree(uint32_t pid, uint32_t root, const std::filesystem::path& procRoot) {
    if (pid == 0 || root == 0) {
        return false;
    }
    for (int steps = 0; steps < 64; ++steps) {
        if (pid == root) {
            return true;
        }
        const os::ProcessEntry entry = os::readProcess(pid, procRoot);
        // A parent of 0 or the process itself means the top is reached. The step limit ends a walk
        // that circles because ids were reused between reads.
        if (entry.pid == 0 || entry.parentPid == 0 || entry.parentPid == pid) {
            return false;
        }
        pid = entry.parentPid;
    }
    return false;
}

bool treeMayPlay(uint32_t root, const std::filesystem::path& procRoot) {
    const auto self = static_cast<uint32_t>(::getpid());
    return root != self || hasChildProcesses(self, procRoot);
}

bool hasChildProcesses(uint32_t pid, const std::filesystem::path& procRoot) {
    // Each thread lists the children it started (Linux 3.5+, CONFIG_PROC_CHILDREN).
    std::error_code ec;
    std::filesystem::directory_iterator tasks(procRoot / std::to_string(pid) / "task", ec);
    if (ec) {
        return true;
    }
    bool listed = false;
    for (const auto& task : tasks) {
        std::ifstream children(task.path() / "children");
        if (!children) {
            continue;
        }
        // A list that opens but is empty still counts as an answer: no child of this thread.
        listed = true;
        std::string first;
        if (children >> first) {
            return true;
        }
    }
    return !listed;
}

} // namespace kestrelux::audio::pulse
