/*
 * Reads the system's monotonic and real-time clocks as one 64-bit count of nanoseconds.
 */
#include "base/os/Clock.h"

#include <time.h>

namespace kestrelux::os {

namespace {
int64_t readClockNs(clockid_t id) {
    struct timespec ts {};
    ::clock_gettime(id, &ts);
    // Widened before multiplying: 2 s and 5 ns give 2'000'000'005.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
} // namespace

int64_t SteadyClock::nowNs() const {
    return readClockNs(CLOCK_MONOTONIC);
}

SteadyClock& SteadyClock::instance() {
    // Built on first use, which C++ makes thread-safe.
    static SteadyClock clock;
    return clock;
}

int64_t WallClock::nowNs() const {
    return readClockNs(CLOCK_REALTIME);
}

WallClock& WallClock::instance() {
    static WallClock clock;
    return clock;
}

} // namespace kestrelux::os
