/*
 * Keeps a throttled timestamp file of the last seen capture. write() claims a time slot in an
 * atomic, then replaces the file; readCaptureHeartbeat() reads the number back.
 */
#include "tray/core/CaptureHeartbeat.h"

#include "base/os/Files.h"
#include "core/identity/DataFolder.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace kestrelux::tray {

uint64_t fileTimeFromUnixNs(int64_t unixNs) {
    constexpr uint64_t kEpochDifference = 116444736000000000ULL; // 1601 → 1970 in 100 ns units
    if (unixNs < 0) {
        return 0;
    }
    // One second, 1000000000 ns, adds 10000000 units and gives 116444736010000000; a remainder
    // under 100 ns is dropped.
    return kEpochDifference + static_cast<uint64_t>(unixNs) / 100;
}

std::filesystem::path captureHeartbeatFile(const os::EnvLookup& env) {
    return identity::configDirectory(env) / kCaptureHeartbeatFileName;
}

bool CaptureHeartbeat::write() {
    const int64_t now = counter_.nowMs();
    int64_t last = lastWriteMs_.load(std::memory_order_acquire);
    do {
        // kNever is tested first because subtracting it would overflow. With a last write at
        // 100000 ms, 114999 is refused and 115000 writes. If another thread wins the exchange, its
        // time is loaded into last and tested again, so one caller writes per interval.
        if (last != kNever && now - last < kCaptureHeartbeatIntervalMs) {
            return false;
        }
    } while (!lastWriteMs_.compare_exchange_weak(last, now, std::memory_order_acq_rel));

    const auto file = captureHeartbeatFile(env_);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // A failed write is left alone: the next eligible refresh tries again.
    os::writeFileAtomically(file, std::to_string(fileTimeFromUnixNs(wall_.nowNs())));
    return true;
}

CaptureHeartbeat& CaptureHeartbeat::process() {
    static CaptureHeartbeat instance(os::SteadyClock::instance(), os::WallClock::instance());
    return instance;
}

void writeCaptureHeartbeat() {
    CaptureHeartbeat::process().write();
}

int64_t readCaptureHeartbeat(const os::EnvLookup& env) {
    std::ifstream in(captureHeartbeatFile(env), std::ios::binary);
    if (!in) {
        return 0;
    }
    char buffer[64] = {};
    // Reads at most 63 bytes, so the zeroed buffer stays terminated for strtoll.
    in.read(buffer, sizeof(buffer) - 1);
    return std::strtoll(buffer, nullptr, 10);
}

} // namespace kestrelux::tray
