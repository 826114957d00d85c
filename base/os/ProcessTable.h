#pragma once
// The process table, read from /proc: process ids, parents and executable names, and the full path
// of a process's executable. What /proc holds is outside input: every read is bounded and a
// malformed or vanished entry is skipped, never trusted.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrelux::os {

struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    // The executable's file name as the kernel reports it (raw bytes; not necessarily UTF-8). For a
    // program run by Wine, the Windows executable's file name ("Cubase13.exe").
    std::string exeName;
};

// Every process that could be read, in /proc's order. Empty when /proc cannot be read.
std::vector<ProcessEntry> listProcesses(const std::filesystem::path& procRoot = "/proc");

// The full path of the process's executable; empty when the process is gone or not ours to read.
// A " (deleted)" mark of a replaced executable is dropped.
std::string processImagePath(uint32_t pid, const std::filesystem::path& procRoot = "/proc");

// One entry; nullopt-like empty entry (pid 0) when it cannot be read.
ProcessEntry readProcess(uint32_t pid, const std::filesystem::path& procRoot = "/proc");

} // namespace kestrelux::os
