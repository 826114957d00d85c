/*
 * Pins the curve from linear level to meter fraction at chosen points, then sweeps it in decibels
 * for order and continuity.
 */
#include "tray/ui/LevelScale.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using kestrelux::tray::levelToMeterFraction;

namespace {
float fromDb(float db) {
    return std::pow(10.0f, db / 20.0f);
}
} // namespace

TEST(LevelScale, FractionTable) {
    // Two straight pieces in decibels: halfway from -24 to 0 dB, -12 dB gives 0.3 + 0.7 / 2 =
    // 0.65.
    struct Case {
        float level;
        float fraction;
    } cases[] = {
        {0.0f, 0.0f},
        {0.0001f, 0.0f},
        {fromDb(-60.0f), 0.0f},
        {fromDb(-80.0f), 0.0f},
        {fromDb(-42.0f), 0.15f},
        {fromDb(-24.0f), 0.3f},
        {fromDb(-12.0f), 0.65f},
        {1.0f, 1.0f},
        {4.0f, 1.0f},
        {-0.5f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(levelToMeterFraction(c.level), c.fraction, 1e-4f) << c.level;
}

TEST(LevelScale, RisesWithTheLevelAndMeetsAtTheKnee) {
    float last = 0.0f;
    // Quarter steps are exact in binary, and the range overruns both clamped ends.
    for (float db = -70.0f; db <= 3.0f; db += 0.25f) {
        const float f = levelToMeterFraction(fromDb(db));
        EXPECT_GE(f, last) << db;
        last = f;
    }
    // A jump between the pieces would pass the rising check above.
    EXPECT_NEAR(levelToMeterFraction(fromDb(-24.001f)), levelToMeterFraction(fromDb(-23.999f)), 1e-3f);
}
