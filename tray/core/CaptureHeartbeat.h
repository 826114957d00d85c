#pragma once
// The capture heartbeat file: when the tray last saw the daemon capturing, as the decimal text of a
// Windows-style FILETIME (100 ns intervals since 1601-01-01 UTC), with no line end. It lives in the
// config folder beside the tray's settings, so it survives a crash of the machine; the kernel-crash
// reporter reads it to tell whether a capture ran shortly before.

#include "base/os/Clock.h"
#include "base/os/Env.h"

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace kestrelux::tray {

inline constexpr const char* kCaptureHeartbeatFileName = "capture-heartbeat.filetime";
inline constexpr int64_t kCaptureHeartbeatIntervalMs = 15000;

// 100 ns intervals since 1601-01-01 for nanoseconds since 1970-01-01 (UTC).
uint64_t fileTimeFromUnixNs(int64_t unixNs);

std::filesystem::path captureHeartbeatFile(const os::EnvLookup& env = os::processEnv());

class CaptureHeartbeat {
public:
    // `counter` throttles the writes, `wall` gives the time written.
    CaptureHeartbeat(const os::IClock& counter, const os::IClock& wall, os::EnvLookup env = os::processEnv())
        : counter_(counter), wall_(wall), env_(std::move(env)) {}

    // Replaces the file with the current time unless it was written less than 15 s ago. True when it
    // wrote (or tried to: a failed write is not retried before the next eligible call).
    bool write();

    // The writer of this process (monotonic counter, wall clock, the process environment).
    static CaptureHeartbeat& process();

private:
    static constexpr int64_t kNever = INT64_MIN;
    const os::IClock& counter_;
    const os::IClock& wall_;
    os::EnvLookup env_;
    std::atomic<int64_t> lastWriteMs_{kNever};
};

// The process's writer, as the supervisor calls it.
void writeCaptureHeartbeat();
// The stored FILETIME: the leading decimal number of the file (white space and a sign allowed),
// 0 when the file is missing or holds no number.
int64_t readCaptureHeartbeat(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::tray
