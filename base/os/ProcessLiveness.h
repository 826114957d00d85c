#pragma once
// Whether a process is still alive, as far as this user can tell: kill(pid, 0) and the process's
// state in /proc (a zombie has ended even while its parent has not collected it yet).

#include <cstdint>
#include <filesystem>

namespace kestrelux::os {

enum class ProcessLiveness {
    Running,
    NotRunning, // no such process (pid 0 included), or it has ended
    Unknown,    // it exists but cannot be examined (another user's process)
};

ProcessLiveness processLiveness(uint32_t pid, const std::filesystem::path& procRoot = "/proc");

} // namespace kestrelux::os
