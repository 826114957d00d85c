/*
 * Rescales counter ticks in unsigned integers, treating whole seconds and the remainder separately
 * so that no intermediate product overflows.
 */
#include "core/dsp/TimeBase.h"

#include <limits>

namespace kestrelux::dsp {

int64_t qpcTicksTo100ns(int64_t ticks, uint64_t frequency) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kMaxWhole = 922'337'203'685; // kMax / 10^7
    if (ticks <= 0) {
        return 0;
    }
    if (frequency == 0 || frequency > 1'000'000'000'000ULL) {
        frequency = k100nsPerSecond;
    }
    const uint64_t t = static_cast<uint64_t>(ticks);
    // Seven ticks at a frequency of 3 give whole 2 and fraction 3'333'333, so 23'333'333.
    const uint64_t whole = t / frequency;
    if (whole > kMaxWhole) {
        return kMax;
    }
    // remainder < frequency <= 10^12, so remainder * 10^7 < 1.8e19 fits in 64 unsigned bits.
    const uint64_t fraction = (t % frequency) * static_cast<uint64_t>(k100nsPerSecond) / frequency;
    const uint64_t result = whole * static_cast<uint64_t>(k100nsPerSecond) + fraction;
    // A whole equal to kMaxWhole passes the check above, yet a fraction over 4'775'807 still
    // exceeds kMax.
    return result > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(result);
}

} // namespace kestrelux::dsp
