#include "core/dsp/TimeBase.h"

#include <gtest/gtest.h>
#include <limits>

namespace kestrelux {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(TimeBase, TicksTo100nsTable) {
    struct Case {
        int64_t ticks;
        uint64_t frequency;
        int64_t expected;
    } cases[] = {
        {0, 10'000'000, 0},
        {-5, 10'000'000, 0},
        {1'000'000'000, 1'000'000'000, 10'000'000},      // 1 s of nanoseconds
        {3'579'545, 3'579'545, 10'000'000},              // 1 s of an ACPI-style counter
        {1, 3, 3'333'333},                               // fraction truncates
        {12'345, 0, 12'345},                             // frequency 0 counts as 10^7
        {12'345, 2'000'000'000'000ULL, 12'345},          // above 10^12 counts as 10^7
        {kMax, 10'000'000, kMax},                        // saturates
        {922'337'203'686, 1, kMax},                      // whole part beyond the limit
        {922'337'203'685, 1, 9'223'372'036'850'000'000}, // largest whole part that fits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dsp::qpcTicksTo100ns(c.ticks, c.frequency), c.expected) << c.ticks << " @ " << c.frequency;
    }
}

TEST(TimeBase, NoOverflowForAnyAcceptedFrequency) {
    // The remainder times 10^7 is the risky product: largest remainder at the largest accepted
    // frequency, with a whole part at the limit.
    const uint64_t f = 1'000'000'000'000ULL;
    const int64_t ticks = static_cast<int64_t>(f - 1);
    EXPECT_EQ(dsp::qpcTicksTo100ns(ticks, f), 9'999'999);
    // The largest tick count at the largest frequency: exact, no wrap.
    EXPECT_EQ(dsp::qpcTicksTo100ns(kMax, f), 92'233'720'368'547);
    for (uint64_t freq : std::initializer_list<uint64_t>{1, 7, 1000, 10000000, 999999999999, f}) {
        const int64_t v = dsp::qpcTicksTo100ns(kMax - 1, freq);
        EXPECT_GT(v, 0) << freq;
    }
}

TEST(TimeBase, DurationsTruncate) {
    EXPECT_EQ(dsp::framesToDuration(1440, 48000), 300'000);
    EXPECT_EQ(dsp::durationToFrames(300'000, 48000), 1440u);
    EXPECT_EQ(dsp::framesToDuration(1, 48000), 208);
    EXPECT_EQ(dsp::durationToFrames(-1, 48000), 0u);
    EXPECT_EQ(dsp::framesToDuration(10, 0), 0);
}

} // namespace
} // namespace kestrelux
