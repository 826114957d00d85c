/*
 * Reads the kernel's monotonic and real-time clocks as one signed 64-bit count of nanoseconds, so
 * 2 s and 5 ns become 2,000,000,005; each clock object is a function-local static, built on first
 * use.
 */
#include "platform/os/Clock.h"

#include <time.h>

namespace kestrelux::os {

int64_t SteadyClock::nowNs() const {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

SteadyClock& SteadyClock::instance() {
    static SteadyClock clock;
    return clock;
}

int64_t WallClock::nowNs() const {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

WallClock& WallClock::instance() {
    static WallClock clock;
    return clock;
}

} // namespace kestrelux::os
