// The level bar: the hold and fall of its ticks, the split layout, and what it draws (rendered
// into an image, no screen).

#include "tray/ui/panel/LevelMeter.h"

#include "tests/support/JuceTestSupport.h"
#include "tray/ui/LevelScale.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace kestrelux::tray;

namespace {

float dbToLevel(float db) {
    return std::pow(10.0f, db / 20.0f);
}

bool near(juce::Colour a, juce::uint32 b, int tolerance = 6) {
    return kxtest::colourNear(a.getARGB(), b, tolerance);
}

class LevelMeterTest : public ::testing::Test {
protected:
    void setPeaks(float left, float right) {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        state.peakLeft = left;
        state.peakRight = right;
    }
    // The meter drawn at `level` (one tick), `w` x `h`.
    juce::Image render(float level, int w = 200, int h = 6) {
        LevelMeter meter(state);
        meter.setSize(w, h);
        setPeaks(level, level);
        meter.tick();
        return meter.createComponentSnapshot(meter.getLocalBounds(), true, 1.0f);
    }
    // The filled width of row y: pixels that are not the track or the background.
    static int filledWidth(const juce::Image& image, int y) {
        int filled = 0;
        for (int x = 0; x < image.getWidth(); ++x) {
            const auto c = image.getPixelAt(x, y);
            if (!near(c, LevelMeter::kTrack, 10) && !near(c, LevelMeter::kBackground, 10))
                ++filled;
        }
        return filled;
    }

    kxtest::JuceMessageLoop loop;
    AppState state;
};

} // namespace

TEST_F(LevelMeterTest, TheSharedScaleAtItsCorners) {
    EXPECT_NEAR(levelToMeterFraction(dbToLevel(-24.0f)), 0.3f, 1e-4f);
    EXPECT_NEAR(levelToMeterFraction(dbToLevel(-42.0f)), 0.15f, 1e-4f);
    EXPECT_NEAR(levelToMeterFraction(dbToLevel(-12.0f)), 0.65f, 1e-4f);
    EXPECT_EQ(levelToMeterFraction(dbToLevel(-60.0f)), 0.0f);
    EXPECT_EQ(levelToMeterFraction(dbToLevel(-70.0f)), 0.0f);
    EXPECT_EQ(levelToMeterFraction(1.0f), 1.0f);
    EXPECT_EQ(levelToMeterFraction(4.0f), 1.0f);
}

TEST_F(LevelMeterTest, AnEqualLevelDecaysOnceThenReturns) {
    LevelMeter meter(state);
    setPeaks(0.5f, 0.25f);
    meter.tick();
    EXPECT_FLOAT_EQ(meter.heldLeftLevel(), 0.5f);
    EXPECT_FLOAT_EQ(meter.heldRightLevel(), 0.25f);
    meter.tick(); // the same levels: not greater, so they fall
    EXPECT_FLOAT_EQ(meter.heldLeftLevel(), 0.45f);
    EXPECT_FLOAT_EQ(meter.heldRightLevel(), 0.225f);
    meter.tick(); // now greater than what is held again
    EXPECT_FLOAT_EQ(meter.heldLeftLevel(), 0.5f);
    EXPECT_FLOAT_EQ(meter.heldRightLevel(), 0.25f);
}

TEST_F(LevelMeterTest, AHeldHalfFallsToZeroOnTheFiftyNinthSilentTick) {
    LevelMeter meter(state);
    setPeaks(0.5f, 0.0f);
    meter.tick();
    setPeaks(0.0f, 0.0f);
    for (int tick = 1; tick <= 58; ++tick) {
        meter.tick();
        ASSERT_GT(meter.heldLeftLevel(), 0.0f) << "tick " << tick;
    }
    meter.tick();
    EXPECT_EQ(meter.heldLeftLevel(), 0.0f);
}

TEST_F(LevelMeterTest, SwitchingOffEmptiesTheBars) {
    LevelMeter meter(state);
    meter.setActive(true);
    EXPECT_TRUE(meter.isActive());
    setPeaks(0.8f, 0.8f);
    meter.tick();
    meter.setActive(false);
    EXPECT_EQ(meter.heldLeftLevel(), 0.0f);
    meter.setActive(true);
    EXPECT_EQ(meter.heldLeftLevel(), 0.0f); // empty until the next tick
    meter.setActive(false);
}

TEST_F(LevelMeterTest, TwoBarsTenPixelsHighAreFourGapTwoFour) {
    const auto bars = LevelMeter::splitBars({0.0f, 0.0f, 100.0f, 10.0f});
    EXPECT_EQ(bars.top, juce::Rectangle<float>(0.0f, 0.0f, 100.0f, 4.0f));
    EXPECT_EQ(bars.bottom, juce::Rectangle<float>(0.0f, 6.0f, 100.0f, 4.0f));
    const auto tiny = LevelMeter::splitBars({0.0f, 0.0f, 100.0f, 3.0f});
    EXPECT_LE(tiny.bottom.getBottom(), 3.0f);

    // Drawn: the left channel loud in the top bar, the right silent below, the gap the background.
    LevelMeter meter(state);
    meter.setSize(100, 10);
    meter.setSplitChannels(true);
    setPeaks(1.0f, 0.0f);
    meter.tick();
    const auto image = meter.createComponentSnapshot(meter.getLocalBounds(), true, 1.0f);
    EXPECT_GT(filledWidth(image, 2), 90);
    EXPECT_TRUE(near(image.getPixelAt(50, 4), LevelMeter::kBackground));
    EXPECT_TRUE(near(image.getPixelAt(50, 5), LevelMeter::kBackground));
    EXPECT_EQ(filledWidth(image, 8), 0);
}

TEST_F(LevelMeterTest, MinusTwentyFourFillsThirtyPercentAndColoursStayPut) {
    const auto quiet = render(dbToLevel(-24.0f));
    const int filled = filledWidth(quiet, 3);
    EXPECT_NEAR(filled, 60, 3); // 30 % of 200
    EXPECT_TRUE(near(quiet.getPixelAt(100, 3), LevelMeter::kTrack));
    EXPECT_TRUE(near(quiet.getPixelAt(2, 3), LevelMeter::kLow, 24));

    // The gradient spans the whole bar: the colour at x = 40 is the same at any level that reaches it.
    const auto loud = render(1.0f);
    EXPECT_EQ(filledWidth(loud, 3), 200);
    EXPECT_TRUE(kxtest::colourNear(quiet.getPixelAt(40, 3).getARGB(), loud.getPixelAt(40, 3).getARGB(), 3));
    EXPECT_TRUE(near(loud.getPixelAt(120, 3), LevelMeter::kMid, 24));
    EXPECT_TRUE(near(loud.getPixelAt(197, 3), LevelMeter::kHigh, 24));

    // -60 dB and below: only the track.
    EXPECT_EQ(filledWidth(render(dbToLevel(-60.0f)), 3), 0);
    EXPECT_EQ(filledWidth(render(dbToLevel(-80.0f)), 3), 0);
    EXPECT_EQ(filledWidth(render(3.0f), 3), 200);
}
