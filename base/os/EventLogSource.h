#pragma once
// The machine's event log, as the kernel-crash reporter reads it: a folder of event records, one
// XML file ("*.xml") per event in the shape of a Windows event (System/Provider, EventID,
// TimeCreated, EventData). The folder is $KESTRELUX_EVENT_LOG_DIR (absolute), else
// /var/log/kestrelux/events. Whatever writes there (a crash collector, a test) is outside input:
// files are read without following links, each bounded in size, and the count is bounded.

#include "base/os/Env.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::os {

inline constexpr const char* kEventLogDirVariable = "KESTRELUX_EVENT_LOG_DIR";
inline constexpr const char* kDefaultEventLogDir = "/var/log/kestrelux/events";

class EventLogSource {
public:
    static constexpr std::size_t kMaxEventBytes = 256 * 1024;
    static constexpr std::size_t kMaxEvents = 4096;

    explicit EventLogSource(const EnvLookup& env = processEnv());
    explicit EventLogSource(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }

    // The XML text of every readable event file, in file-name order (the caller orders by time).
    // nullopt when the folder is missing or cannot be listed (a refused query; *error = errno).
    // An unreadable, oversized or non-regular file is skipped.
    std::optional<std::vector<std::string>> readEvents(int* error = nullptr) const;

private:
    std::filesystem::path folder_;
};

// The state of the driver's host program "KestreluxDriver" beside the given folder (the tray's):
// "absent" when there is no such file, "running" when a process runs that file, else "stopped".
inline constexpr const char* kDriverHostProgramName = "KestreluxDriver";
std::string driverServiceState(const std::filesystem::path& programFolder,
                               const std::filesystem::path& procRoot = "/proc");

// Whether a crash dump names the driver: "no_path" (empty path), "missing" (no such file or
// folder), "denied" (any other open failure), "empty" (a failed or empty read), "loaded_in_dump"
// when the first 8 MiB hold `needle` as ASCII or as UTF-16LE text, else "not_in_dump".
inline constexpr std::size_t kDumpScanBytes = 8u * 1024 * 1024;
std::string scanDumpForText(const std::string& path, const std::string& needle);

} // namespace kestrelux::os
