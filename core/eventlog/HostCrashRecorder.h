#pragma once
// The driver host's records in the event log stand-in: on this platform the device's driver runs in
// the user's host program, so the host dying is what a machine crash caused by the driver is
// elsewhere. Two records go into the event folder, in the shape the kernel-crash reporter reads:
//
//   - when the host dies of a fatal signal (its own handler, prepared in advance, writes them):
//     a bug check 0x7E (an exception nobody handled) naming the signal and the status a Windows
//     exception would carry;
//   - when a host finds at start that an earlier run ended without a clean stop (killed, the machine
//     lost power): a bug check 0xEF (a critical process died) naming that run.
//
// Each bug check comes with a report that names the host as the suspected driver. A run is known by
// its marker "<program>-<pid>.running" in the state folder, left at start and removed by a clean
// stop and by the fatal-signal handler (after its record), so a run is recorded once, never twice.

#include "base/os/Env.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrelux::eventlog {

inline constexpr const char* kBugcheckProvider = "Microsoft-Windows-WER-SystemErrorReporting";
inline constexpr int kBugcheckEventId = 1001;
inline constexpr int kSuspectEventId = 1019;
inline constexpr uint32_t kFatalSignalBugcheck = 0x7E;
inline constexpr uint32_t kUncleanEndBugcheck = 0xEF;

// The status a Windows exception carries for what the signal means (an access violation for SIGSEGV,
// ...); 0xC0000001 (unsuccessful) for any other signal. Async-signal-safe.
uint32_t exceptionStatusOf(int signal);

// "YYYY-MM-DDThh:mm:ss.mmmZ" (24 characters, no terminator) for milliseconds since 1970 (UTC);
// 0 when `capacity` is too small or the time lies before 1970. Async-signal-safe.
std::size_t formatSystemTime(char* out, std::size_t capacity, int64_t unixMs);

// One event record as XML: the provider, the id, the time and the data elements in order (a pair
// with an empty name is an unnamed element). Texts are escaped.
std::string eventXml(const std::string& provider, int id, int64_t unixMs,
                     const std::vector<std::pair<std::string, std::string>>& data);

class HostCrashRecorder {
public:
    struct Options {
        std::filesystem::path eventFolder; // where the records go (eventLogDirectory())
        std::filesystem::path stateFolder; // where the run markers live (the user's data folder)
        std::string program = "KestreluxDriver";
        uint32_t pid = 0; // 0: this process
        std::filesystem::path procRoot = "/proc";
    };

    explicit HostCrashRecorder(Options options);
    // Disarms the handler when it is still armed (the marker stays: only endRun is a clean stop).
    ~HostCrashRecorder();
    HostCrashRecorder(const HostCrashRecorder&) = delete;
    HostCrashRecorder& operator=(const HostCrashRecorder&) = delete;

    // Once this program holds its single-instance lock: every marker of another run whose process is
    // gone is recorded as a run that ended without a clean stop and removed; then this run leaves its
    // own marker. Returns the process ids of the runs recorded. `nowMs`: milliseconds since 1970.
    std::vector<uint32_t> beginRun(int64_t nowMs);

    // From now on a fatal signal writes this run's crash records and removes its marker before the
    // signal ends the process as before. One armed recorder per process (it owns the process's
    // fatal-signal handler). False when the folders cannot be used or the handler not installed.
    bool armFatalSignals();

    // A clean stop: disarms the handler and removes this run's marker.
    void endRun();

    std::filesystem::path markerFile() const;

private:
    bool writeRecords(int64_t unixMs, const std::string& bugcheckText, uint32_t namePid);

    Options options_;
    bool armed_ = false;
};

} // namespace kestrelux::eventlog
