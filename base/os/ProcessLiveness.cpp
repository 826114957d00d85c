#include "base/os/ProcessLiveness.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/types.h>

namespace kestrelux::os {

namespace {

// The state letter of /proc/<pid>/stat (the field after the parenthesised command name, which may
// itself hold spaces and parentheses); 0 when it cannot be read.
char procState(uint32_t pid, const std::filesystem::path& procRoot) {
    std::ifstream in(procRoot / std::to_string(pid) / "stat");
    std::string line;
    if (!in || !std::getline(in, line) || line.size() > 4096) {
        return 0;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return 0;
    }
    return line[close + 2];
}

} // namespace

ProcessLiveness processLiveness(uint32_t pid, const std::filesystem::path& procRoot) {
    // 0 is never a process of ours, and values above INT32_MAX would name process groups to kill().
    if (pid == 0 || pid > 0x7fffffffu) {
        return ProcessLiveness::NotRunning;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return errno == ESRCH ? ProcessLiveness::NotRunning : ProcessLiveness::Unknown;
    }
    const char state = procState(pid, procRoot);
    if (state == 'Z' || state == 'X') {
        return ProcessLiveness::NotRunning;
    }
    return ProcessLiveness::Running;
}

} // namespace kestrelux::os
