#pragma once
// The daemon's time base: 100 ns units of the monotonic clock (os::IClock::now100ns). Packet stamps,
// the timestamp latch and the audio layer's buffer positions all use it, so they compare directly.

#include "base/os/Clock.h"

#include <cstdint>

namespace kestrelux::dsp {

inline constexpr int64_t k100nsPerSecond = 10'000'000;

// Converts counter ticks at `frequency` ticks per second to 100 ns units. Ticks <= 0 give 0; a
// frequency of 0 or above 10^12 counts as 10^7. Never overflows: a result beyond the signed 64-bit
// range saturates at its largest value.
int64_t qpcTicksTo100ns(int64_t ticks, uint64_t frequency);

// The current time of the process's monotonic clock in 100 ns units.
inline int64_t qpcNow100ns() {
    return os::SteadyClock::instance().now100ns();
}

// Duration of `frames` frames at `sampleRate`, 100 ns, truncating (0 for a rate of 0).
constexpr int64_t framesToDuration(uint64_t frames, uint32_t sampleRate) {
    return sampleRate == 0 ? 0 : static_cast<int64_t>(frames * k100nsPerSecond / sampleRate);
}

// Frames in a span of `duration` (100 ns) at `sampleRate`, truncating; 0 for a span <= 0.
constexpr uint64_t durationToFrames(int64_t duration, uint32_t sampleRate) {
    return duration <= 0 ? 0 : static_cast<uint64_t>(duration) * sampleRate / k100nsPerSecond;
}

} // namespace kestrelux::dsp
