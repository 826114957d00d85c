/*
 * Pushes packets of known audio and stamps through a ClockFollowerTransform and checks what
 * reaches the RecordingSink behind it. The audio is mostly a constant level or a sine whose value
 * can be computed for a given frame, so a skipped, repeated or shifted frame shows as a wrong
 * sample. Jumps, steps and drift go into the stamps alone while the sound runs on. The tests then
 * compare output stamps, the resampling step and the counts of re-anchors and held steps.
 */
#include "core/dsp/ClockFollowerTransform.h"
#include "tests/core/dsp/AlignTestSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace kestrelux {
namespace {

using kxtest::constantFrames;
using kxtest::FloatBlock;
using kxtest::RecordingSink;

constexpr uint32_t kRate = 48000;
// Stamps count 100 ns units, so this is 5000 s and k10ms is 10 ms. The base must not be 0, because
// a packet stamped 0 is ignored.
constexpr int64_t kT = 50'000'000'000;
constexpr int64_t k10ms = 100'000;

// A sine on every channel, continuous across packets (the phase follows the input frame index).
struct SineSource {
    double hz = 1000.0;
    double amplitude = 0.5;
    uint32_t channels = 2;
    // Index of the next frame to make. It carries over between calls to frames(), so after 480
    // frames the next packet starts at the phase of frame 480 and the join is smooth.
    uint64_t next = 0;
    FloatBlock frames(uint64_t n) {
        FloatBlock b;
        for (uint64_t i = 0; i < n; ++i, ++next) {
            const float v = valueAt(next);
            for (uint32_t c = 0; c < channels; ++c) {
                b.samples.push_back(v);
            }
        }
        return b;
    }
    float valueAt(uint64_t frame) const {
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * frame / kRate));
    }
};

struct FollowerFixture {
    explicit FollowerFixture(uint32_t channels = 2)
        : sink(std::make_shared<RecordingSink>()),
          follower(std::make_shared<dsp::ClockFollowerTransform>(
              sink, dsp::AudioDescription::float32(kRate, channels))) {
        follower->start();
    }
    // Declared before follower because members are initialised in this order and the follower's
    // constructor is given the sink.
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<dsp::ClockFollowerTransform> follower;
};

TEST(ClockFollower, TableRowsHaveUnityGainAndPeakAtTheReadPosition) {
    const auto& t = dsp::ClockFollowerTransform::sincTable().taps;
    for (int p = 0; p <= dsp::ClockFollowerTransform::kPhases; ++p) {
        double sum = 0.0;
        for (int j = 0; j < dsp::ClockFollowerTransform::kTaps; ++j) {
            sum += t[p][j];
            ASSERT_NEAR(t[p][j], t[dsp::ClockFollowerTransform::kPhases - p][31 - j], 1e-6)
                << "symmetric " << p;
        }
        ASSERT_NEAR(sum, 1.0, 1e-6) << "phase " << p;
    }
    // Row 0 reads exactly on a frame, which sits at tap 15. By row 512 the read position has moved
    // on by one whole frame, so the peak is at tap 16.
    EXPECT_EQ(std::max_element(t[0], t[0] + 32) - t[0], 15);
    EXPECT_EQ(std::max_element(t[512], t[512] + 32) - t[512], 16);
    EXPECT_EQ(t[0][31], 0.0f) << "the window closes at 16 frames";
    EXPECT_EQ(&dsp::ClockFollowerTransform::sincTable(), &dsp::ClockFollowerTransform::sincTable())
        << "built once";
}

TEST(ClockFollower, WithoutClockTheOutputFollowsTheInputsOwnStamps) {
    FollowerFixture f;
    SineSource sine;
    for (int k = 0; k < 20; ++k) {
        f.follower->push(0, sine.frames(480).packet(kT + k * k10ms));
    }
    uint64_t before = 0;
    std::vector<float> left;
    for (const auto& g : f.sink->packets()) {
        EXPECT_EQ(g.stream, 0u);
        // The count in before covers all output frames so far, so each packet must start where the
        // last one ended. After a first packet of 480 - 16 = 464 frames the next stamp is kT +
        // 96'667. Working from the total keeps rounding from adding up.
        EXPECT_EQ(g.stamp, kT + std::llround(before * 1e7 / kRate)) << before;
        for (size_t i = 0; i < g.samples.size(); i += 2) {
            EXPECT_EQ(g.samples[i], g.samples[i + 1]);
            left.push_back(g.samples[i]);
        }
        before += g.samples.size() / 2;
    }
    // The filter needs frames after the read position, so the last kLookAhead input frames stay
    // inside. They are missing once, at the end of the run, not once per packet.
    EXPECT_EQ(left.size(), 20u * 480 - dsp::ClockFollowerTransform::kLookAhead);
    // Output frame c is input frame c: no shift of even one frame (which would be 0.065 here).
    for (size_t c = 200; c < left.size(); ++c) {
        ASSERT_NEAR(left[c], sine.valueAt(c), 1e-3) << c;
    }
}

TEST(ClockFollower, OutputStartsSilentAndReachesFullLevelAfter96Frames) {
    FollowerFixture f;
    f.follower->push(0, constantFrames(480, 2, 1.0f).packet(kT));
    const auto out = f.sink->samples();
    ASSERT_EQ(out.size(), 464u * 2);
    EXPECT_EQ(out[0], 0.0f);
    // Frame 95 is still inside the fade, and frame 96 must be at full level. The samples are
    // interleaved stereo, so frame c is at c * 2.
    EXPECT_LT(out[95 * 2], 0.995f);
    for (size_t c = 96; c < 464; ++c) {
        ASSERT_NEAR(out[c * 2], 1.0f, 1e-5) << c;
    }
}

// Past the input's first seconds, while its stamps may still be settling (see below).
constexpr int kSettled = 400;

// Runs a constant level with the stamps shifted from packet 400 on. A 25 ms shift must start a new
// time line, a 15 ms one must be worked off by changing the step. The step stays within 0.1 %,
// which corrects at most 1 ms per second, so 15 ms takes at least 15 s of the 56 s that are left.
TEST(ClockFollower, LargeJumpReAnchorsAndSmallOneIsSteered) {
    struct Case {
        int64_t shift;
        bool reanchors;
    } cases[] = {{250'000, true}, {-250'000, true}, {150'000, false}, {-150'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        kxtest::LogCapture log;
        FollowerFixture f;
        double minStep = 1.0;
        double maxStep = 1.0;
        for (int k = 0; k < 6000; ++k) { // one minute
            const int64_t stamp = kT + k * k10ms + (k >= kSettled ? c.shift : 0);
            f.sink->clear();
            f.follower->push(1, constantFrames(480, 2, 1.0f).packet(stamp));
            // Sampled after every packet because the extremes occur while the error is worked off;
            // the final state no longer shows them.
            const auto s = f.follower->controlState();
            minStep = std::min(minStep, s.step);
            maxStep = std::max(maxStep, s.step);
            if (k == kSettled && c.reanchors) {
                const auto got = f.sink->packets();
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].stamp, stamp) << "a new time line from the jumped packet";
                EXPECT_EQ(got[0].samples[0], 0.0f) << "faded in again";
            }
        }
        const auto s = f.follower->controlState();
        EXPECT_EQ(s.reanchorCount, c.reanchors ? 1u : 0u);
        if (c.reanchors) {
            const std::string ms = c.shift > 0 ? "25.0" : "-25.0";
            EXPECT_TRUE(log.contains(spdlog::level::warn, "ClockFollower: stream 1 jumped " + ms +
                                                              "ms against its own clock; re-anchoring (#1)"));
        } else {
            // Later stamps mean the input must be read more slowly, so minStep reaches 0.999.
            // Earlier stamps need faster reading and push maxStep to 1.001.
            EXPECT_LT(std::abs(s.lastError), 5.0) << "steered back into time";
            // While the error was large the step sat on its clamp, never beyond.
            EXPECT_DOUBLE_EQ(c.shift > 0 ? minStep : maxStep, c.shift > 0 ? 0.999 : 1.001);
        }
        EXPECT_GE(minStep, 0.999);
        EXPECT_LE(maxStep, 1.001);
    }
}

// The server's first latency reports move an input's stamps by tens of milliseconds while its sound
// runs on. Such a step in the input's first 3 s is held: the output runs on from the same input
// frames with stamps that join end to end, and the stamps after it are read in step with it. A
// larger step, or one later on, re-anchors as ever.
TEST(ClockFollower, AStepWhileTheInputsStampsSettleIsHeldWithoutASeam) {
    // The two held rows step in opposite directions. The other two each break one condition: 250
    // ms is too large, though early enough, and 50 ms at packet 400 comes after the first 3 s.
    struct Row {
        const char* name;
        int atPacket; // 10 ms packets since start
        int64_t step; // 100 ns
        bool held;
    } rows[] = {
        {"later by 20.2 ms at 0.6 s", 60, 202'000, true},
        {"earlier by 50 ms at 2 s", 200, -500'000, true},
        {"later by 250 ms at 1 s", 100, 2'500'000, false},
        {"later by 50 ms at 4 s", kSettled, 500'000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::LogCapture log;
        FollowerFixture f;
        SineSource sine;
        for (int k = 0; k < 600; ++k) {
            const int64_t stamp = kT + k * k10ms + (k >= row.atPacket ? row.step : 0);
            f.follower->push(1, sine.frames(480).packet(stamp));
        }
        const auto s = f.follower->controlState();
        EXPECT_EQ(s.reanchorCount, row.held ? 0u : 1u);
        EXPECT_EQ(s.heldStepCount, row.held ? 1u : 0u);
        // A re-anchored row fades in again on a new time line, so the frame-by-frame checks below
        // apply to the held rows only.
        if (!row.held) {
            EXPECT_FALSE(log.contains("holding its time line"));
            continue;
        }
        EXPECT_TRUE(log.contains("while its stamps settle; holding its time line"));
        uint64_t before = 0;
        std::vector<float> left;
        for (const auto& g : f.sink->packets()) {
            ASSERT_EQ(g.stamp, kT + std::llround(before * 1e7 / kRate)) << "a seam after " << before;
            for (size_t i = 0; i < g.samples.size(); i += 2) {
                left.push_back(g.samples[i]);
            }
            before += g.samples.size() / 2;
        }
        // Output frame c is still input frame c: nothing skipped or repeated across the step.
        for (size_t c = 200; c < left.size(); ++c) {
            ASSERT_NEAR(left[c], sine.valueAt(c), 1e-3) << c;
        }
        EXPECT_LT(std::abs(s.lastError), 1.0) << "in step with the held stamps";

        // Settled, its stamps jump 25 ms: re-anchored by the jump alone, the held step still held.
        f.sink->clear();
        // The raw stamp carries both the held step and the new jump, and the held step is taken
        // off again. For the first row, 202'000 + 250'000 past packet 600 must come out as
        // 250'000. If re-anchoring forgot the held step, the output would land 20.2 ms late.
        f.follower->push(1, sine.frames(480).packet(kT + 600 * k10ms + row.step + 250'000));
        EXPECT_EQ(f.follower->controlState().reanchorCount, 1u);
        ASSERT_EQ(f.sink->packets().size(), 1u);
        EXPECT_NEAR(static_cast<double>(f.sink->packets()[0].stamp),
                    static_cast<double>(kT + 600 * k10ms + 250'000), 10.0);
    }
}

// Five minutes at 100 ppm add up to 30 ms, more than the 25 ms jump that re-anchors in the test
// above, so the run passes only if the drift is followed all the way.
TEST(ClockFollower, TracksA100ppmDriftForMinutesWithoutReAnchoring) {
    for (const double ppm : {100.0, -100.0}) {
        SCOPED_TRACE(ppm);
        FollowerFixture f(1);
        SineSource sine{440.0, 0.5, 1};
        // The microphone's clock runs fast (or slow): 480 frames take a little less (more) than 10 ms.
        const double packetSpan = 480.0 * 1e7 / (kRate * (1.0 + ppm * 1e-6));
        double maxCurvature = 0.0;
        float prev2 = 0.0f;
        float prev1 = 0.0f;
        uint64_t seen = 0;
        for (int k = 0; k < 5 * 60 * 100; ++k) {
            f.sink->clear();
            // Multiplied from k, not summed, so the rounding error does not grow. At +100 ppm
            // packetSpan is about 99'990 units.
            f.follower->push(0, sine.frames(480).packet(kT + std::llround(k * packetSpan)));
            for (const auto& g : f.sink->packets()) {
                for (float v : g.samples) {
                    if (seen >= 200) { // past the fade-in
                        maxCurvature =
                            std::max(maxCurvature, static_cast<double>(std::abs(v - 2 * prev1 + prev2)));
                    }
                    prev2 = prev1;
                    prev1 = v;
                    ++seen;
                }
            }
        }
        const auto s = f.follower->controlState();
        EXPECT_EQ(s.reanchorCount, 0u);
        EXPECT_LT(std::abs(s.lastError), 2.0);
        EXPECT_NEAR(s.step, 1.0 + ppm * 1e-6, 2e-5);
        // A clean sine: its second difference stays at 0.5 * (2 pi 440 / 48000)^2; a glitch would not.
        const double w = 2.0 * std::numbers::pi * 440.0 / kRate;
        // Here w is about 0.0576, so the sine alone gives 0.00166 and the limit is about 0.00184.
        // A frame skipped near a zero crossing would give about 0.029.
        EXPECT_LT(maxCurvature, 0.5 * w * w * 1.05 + 1e-4);
    }
}

TEST(ClockFollower, UserOffsetShiftsEveryStamp) {
    FollowerFixture plain;
    FollowerFixture shifted;
    shifted.follower->setOffset(std::llround(12.5 * 10'000));
    for (int k = 0; k < 10; ++k) {
        const auto block = constantFrames(480, 2, 0.5f);
        plain.follower->push(0, block.packet(kT + k * k10ms));
        shifted.follower->push(0, block.packet(kT + k * k10ms));
    }
    const auto a = plain.sink->packets();
    const auto b = shifted.sink->packets();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(b[i].stamp - a[i].stamp, 125'000);
        // The offset may touch stamps only. Both followers got the same packets, so their samples
        // must match exactly.
        EXPECT_EQ(b[i].samples, a[i].samples);
    }
}

TEST(ClockFollower, ReferenceClockMovesTheOutputTimeLine) {
    FollowerFixture f;
    f.follower->setClock([] { return int64_t{5'000}; });
    f.follower->push(0, constantFrames(480, 2, 0.5f).packet(kT));
    ASSERT_EQ(f.sink->packets().size(), 1u);
    EXPECT_EQ(f.sink->packets()[0].stamp, kT + 5'000);
}

TEST(ClockFollower, InvalidPacketsProduceNothingAndChangeNothing) {
    FollowerFixture f;
    f.follower->push(0, constantFrames(480, 2, 0.5f).packet(0));
    std::vector<uint8_t> tiny(4);
    f.follower->push(0, dsp::makePacket(kT, tiny.data(), tiny.size()));
    f.follower->push(0, nullptr);
    EXPECT_TRUE(f.sink->packets().empty());
    EXPECT_FALSE(f.follower->controlState().anchored);

    auto sink = std::make_shared<RecordingSink>();
    // 24-bit PCM at 6 bytes a frame. The packet pushed below is a full 10 ms in this format, so it
    // is the format itself that keeps the follower from anchoring.
    dsp::AudioDescription pcm24{48000, 2, 24, dsp::SampleFormat::Pcm, 6, 288000};
    dsp::ClockFollowerTransform wrong(sink, pcm24);
    wrong.start();
    std::vector<uint8_t> bytes(480 * 6);
    wrong.push(0, dsp::makePacket(kT, bytes.data(), bytes.size()));
    EXPECT_TRUE(sink->packets().empty());
    EXPECT_FALSE(wrong.controlState().anchored);
}

TEST(ClockFollower, ReconfigureStartsOverInTheNewFormatAndAsksDownstream) {
    kxtest::LogCapture log;
    FollowerFixture f;
    f.follower->push(0, constantFrames(480, 2, 0.5f).packet(kT));
    const dsp::MediaFormat mono{dsp::kMediaKindPcm, dsp::AudioDescription::float32(44100, 1)};
    EXPECT_TRUE(f.follower->reconfigureInput(mono));
    EXPECT_TRUE(log.contains("ClockFollower: input is now 44100Hz 1ch; starting over"));
    ASSERT_EQ(f.sink->reconfigured().size(), 1u);
    EXPECT_EQ(f.sink->reconfigured()[0], mono);
    EXPECT_FALSE(f.follower->controlState().anchored);

    f.sink->clear();
    const int64_t later = kT + 50 * k10ms;
    f.follower->push(0, constantFrames(441, 1, 0.5f).packet(later));
    ASSERT_EQ(f.sink->packets().size(), 1u);
    // A stamp equal to later shows that nothing of the old time line or the old 48 kHz audio is
    // left.
    EXPECT_EQ(f.sink->packets()[0].stamp, later);
    EXPECT_EQ(f.sink->packets()[0].samples.size(), 441u - 16);

    f.sink->acceptFormats = false;
    EXPECT_FALSE(f.follower->reconfigureInput(mono)) << "downstream's answer";
    dsp::ClockFollowerTransform alone(nullptr, dsp::AudioDescription::float32(kRate, 2));
    EXPECT_FALSE(alone.reconfigureInput(mono)) << "no sink to take it";
}

} // namespace
} // namespace kestrelux
