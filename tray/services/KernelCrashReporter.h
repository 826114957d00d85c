#pragma once
// Once per tray start: finds the machine-crash records (bug checks) written to the event log since
// the previous look, gathers what the machine knows about each (power and shutdown events, the
// driver's host program, whether the crash dump names the driver, whether a capture ran shortly
// before) and sends one crash report per record.

#include "base/os/Env.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrelux {

namespace tray {

inline constexpr const char* kBugcheckSeenFileName = "kernel-bugcheck-seen.filetime";
inline constexpr uint64_t kFileTimePerSecond = 10'000'000ULL;

struct EventLogRecord {
    uint64_t time = 0;                                     // FILETIME, never 0 in a stored record
    std::vector<std::pair<std::string, std::string>> data; // name (or index) -> trimmed text
    std::string binary;
    std::optional<std::string> value(const std::string& name) const;
};

// "YYYY-MM-DDThh:mm:ss[...]" (UTC) to a FILETIME; 0 when it is not that shape.
uint64_t parseSystemTime(const std::string& text);
// The latest of the two SYSTEMTIME records in an unexpected-shutdown event's binary that lies at
// most a day before `bugcheckTime` (any, when that is 0); 0 when none fits.
uint64_t unexpectedShutdownTime(const std::string& binaryHex, uint64_t bugcheckTime);
// The public name of a bug check code; empty when unknown.
std::string bugcheckName(uint32_t code);

struct KernelCrashReporterOptions {
    os::EnvLookup env = os::processEnv();
    std::optional<uint64_t> nowFileTime;                // default: the wall clock
    std::optional<std::filesystem::path> programFolder; // default: the running program's folder
};

void reportKernelCrashes(const KernelCrashReporterOptions& options);

} // namespace tray

// Never throws.
void reportKernelCrashesToSentry();

} // namespace kestrelux
