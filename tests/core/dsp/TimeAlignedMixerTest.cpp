#include "core/dsp/TimeAlignedMixerTransform.h"
#include "tests/core/dsp/AlignTestSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace kestrelux {
namespace {

using kxtest::constantFrames;
using kxtest::FloatBlock;
using kxtest::RecordingSink;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr int64_t kT = 50'000'000'000; // an arbitrary stamp far from 0
constexpr int64_t k10ms = 100'000;

// A started mixer on a manual clock, master 0 and input 1, in the shape the capture engine builds.
struct MixerFixture {
    explicit MixerFixture(uint32_t fadeFrames, std::vector<int32_t> ids = {0, 1}, int32_t master = 0)
        : sink(std::make_shared<RecordingSink>()),
          mixer(std::make_shared<dsp::TimeAlignedMixerTransform>(
              sink, ids, dsp::AudioDescription::float32(kRate, kChannels), clock)) {
        mixer->setMasterStream(master);
        mixer->setFadeFrames(fadeFrames);
        mixer->start();
    }
    void push(uint32_t stream, int64_t stamp, const FloatBlock& block) {
        mixer->push(stream, block.packet(stamp));
    }
    void push(uint32_t stream, int64_t stamp, uint64_t frames, float value) {
        push(stream, stamp, constantFrames(frames, kChannels, value));
    }
    uint64_t outFrames() const { return sink->samplesReceived() / kChannels; }
    // Output channel 0 per frame, checking that the packets join end to end from `origin`.
    std::vector<float> timeline(int64_t origin) const {
        std::vector<float> left;
        int64_t expected = origin;
        for (const auto& g : sink->packets()) {
            EXPECT_NEAR(static_cast<double>(g.stamp), static_cast<double>(expected), 1.0);
            for (size_t i = 0; i < g.samples.size(); i += kChannels) {
                left.push_back(g.samples[i]);
            }
            expected = origin + static_cast<int64_t>(left.size()) * 10'000'000 / kRate;
        }
        return left;
    }

    os::ManualClock clock;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<dsp::TimeAlignedMixerTransform> mixer;
};

TEST(TimeAlignedMixer, InputStampedBeforeTheAnchorLosesItsHead) {
    kxtest::LogCapture log;
    MixerFixture f(0);
    f.push(0, kT, 480, 0.0f); // anchors the time line
    EXPECT_TRUE(log.contains("Mixer: timeline anchored at " + std::to_string(kT) + " (stream 0)"));
    EXPECT_EQ(f.outFrames(), 0u) << "waits for input 1";

    // Input 1 begins 30 ms before the cursor; its frames carry their own index.
    FloatBlock ramp;
    for (int i = 0; i < 2400; ++i) {
        ramp.samples.push_back(static_cast<float>(i));
        ramp.samples.push_back(static_cast<float>(i));
    }
    f.push(1, kT - 3 * k10ms, ramp);
    EXPECT_TRUE(log.contains("Mixer: input 1 began 30.0ms before the anchor; trimming to it"));
    EXPECT_TRUE(log.contains("Mixer: input 1 was 30.0ms behind; trimmed 11520 bytes to realign"));
    const auto out = f.timeline(kT);
    ASSERT_EQ(out.size(), 480u);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], static_cast<float>(1440 + i)) << i;
    }
    EXPECT_DOUBLE_EQ(f.mixer->largestCorrection(), 3.0 * k10ms);
}

// An input whose first packets lie wholly before the anchor, further than the master waits, while
// nothing was mixed yet (a stream that opens with what its server had buffered, packet by packet):
// audio from before the take began, cut away, never taken for lateness (a delay would open the
// take with a break in the input as long as the delay).
TEST(TimeAlignedMixer, InputWhoseFirstPacketsAreOlderThanTheTakeAreCutNotDelayed) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    f.push(0, kT, 480, 0.25f);
    for (int k = -7; k < 1; ++k) { // from 70 ms before the anchor to 10 ms after it
        f.push(1, kT + k * k10ms, 480, 0.5f);
    }
    EXPECT_TRUE(log.contains("Mixer: input 1 was 70.0ms behind; discarded its whole buffer to realign"));
    for (int k = 1; k < 20; ++k) {
        f.push(0, kT + k * k10ms, 480, 0.25f);
        f.push(1, kT + k * k10ms, 480, 0.5f);
    }
    EXPECT_FALSE(log.contains("behind the mix"));
    EXPECT_EQ(f.mixer->inputDelay(1), 0);
    const auto out = f.timeline(kT);
    ASSERT_GE(out.size(), 12u * 480);
    EXPECT_FLOAT_EQ(out[0], 0.25f + 0.5f / 241) << "the input from the take's first frame, fading in";
    for (size_t i = 240; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    }
}

TEST(TimeAlignedMixer, InputWhollyBeforeTheCursorIsDiscardedAndFadesInAfterwards) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    f.push(0, kT, 960, 0.0f);
    f.push(1, kT - 3 * k10ms, 480, 1.0f); // ends 20 ms before the cursor
    EXPECT_TRUE(log.contains("Mixer: input 1 was 30.0ms behind; discarded its whole buffer to realign"));
    f.push(1, kT, 960, 1.0f);
    const auto out = f.timeline(kT);
    ASSERT_EQ(out.size(), 720u); // 240 frames held back for a fade-out
    EXPECT_FLOAT_EQ(out[0], 1.0f / 241);
    EXPECT_FLOAT_EQ(out[239], 240.0f / 241);
    EXPECT_FLOAT_EQ(out[240], 1.0f);
}

TEST(TimeAlignedMixer, MasterJitterIsLearntNotObeyedAndAJumpReStampsIt) {
    kxtest::LogCapture log;
    MixerFixture f(0, {0});
    // Packets every 10 ms whose stamps wobble by 0 or +2 ms: the mean difference is -1 ms.
    f.push(0, kT, 480, 0.5f);
    f.push(0, kT + k10ms + 20'000, 480, 0.5f);
    EXPECT_EQ(f.mixer->masterOffset(), -20'000 / 32) << "one step of 1/32";
    for (int k = 2; k < 400; ++k) {
        f.push(0, kT + k * k10ms + (k % 2) * 20'000, 480, 0.5f);
    }
    EXPECT_NEAR(static_cast<double>(f.mixer->masterOffset()), -10'000.0, 1'500.0);
    EXPECT_FALSE(log.contains("jumped"));
    EXPECT_EQ(f.timeline(kT).size(), 400u * 480) << "never re-stamped: the output runs on without a seam";

    // 2.5 s later than expected (its stream started over): re-stamped by the jump, the offset kept,
    // the output follows the new stamps.
    const int64_t offset = f.mixer->masterOffset();
    const int64_t jumped = kT + 400 * k10ms + 25'000'000;
    f.sink->clear();
    f.push(0, jumped, 480, 0.5f);
    EXPECT_TRUE(log.contains("Mixer: master input 0 jumped -249"));
    EXPECT_TRUE(log.contains("ms; re-stamping it"));
    EXPECT_EQ(f.mixer->masterOffset(), offset);
    f.push(0, jumped + k10ms, 480, 0.5f);
    const auto after = f.sink->packets();
    ASSERT_EQ(after.size(), 2u);
    // On the cursor, which moves a whole number of frames across the jump.
    EXPECT_NEAR(static_cast<double>(after[0].stamp), static_cast<double>(jumped + offset), 1e7 / kRate);
    EXPECT_EQ(after[1].stamp - after[0].stamp, k10ms);
}

// A capture's stamps step while its sound runs on: the server's first latency reports settling, or
// its graph catching up after late cycles or a hold-up. Such a step of the master under 2 s is held:
// its time line runs on without a seam, the offset takes the step at once, and its later stamps are
// taken in step with it. A larger jump re-stamps it, by that jump alone.
struct MasterStepRow {
    const char* name;
    int64_t afterMs; // since the master's first packet
    int64_t step;    // 100 ns; positive: the stamps come later
    bool held;
};

TEST(TimeAlignedMixer, AMasterStepUnder2sIsHeldWithoutASeam) {
    const MasterStepRow rows[] = {
        {"later by 50 ms at 1 s", 1000, 500'000, true},
        {"earlier by 45 ms at 1 s", 1000, -450'000, true},
        {"later by 1 s at 10 s", 10'000, 10'000'000, true},
        {"later by 2.5 s at 1 s", 1000, 25'000'000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::LogCapture log;
        MixerFixture f(0, {0});
        for (int k = 0; k < 100; ++k) {
            f.push(0, kT + k * k10ms, 480, 0.5f);
        }
        f.clock.advanceMs(row.afterMs);
        // The step, then jitter around the stepped stamps.
        for (int k = 100; k < 200; ++k) {
            f.push(0, kT + k * k10ms + row.step + (k % 2) * 20'000, 480, 0.5f);
        }
        const auto packets = f.sink->packets();
        ASSERT_EQ(packets.size(), 200u);
        if (!row.held) {
            EXPECT_TRUE(log.contains("ms; re-stamping it"));
            EXPECT_FALSE(log.contains("holding its time line"));
            EXPECT_EQ(packets[100].stamp, kT + 100 * k10ms + row.step) << "the output follows the new stamps";
            continue;
        }
        EXPECT_TRUE(log.contains("while its sound ran on; holding its time line"));
        EXPECT_FALSE(log.contains("jumped"));
        EXPECT_EQ(f.timeline(kT).size(), 200u * 480) << "no seam in the master";
        EXPECT_NEAR(static_cast<double>(f.mixer->masterOffset()), static_cast<double>(-row.step - 10'000),
                    1'500.0)
            << "the offset takes the step and learns the jitter";
        // Then its stamps jump 2.5 s: re-stamped by the jump alone, the step held before still held.
        f.sink->clear();
        f.push(0, kT + 200 * k10ms + row.step + 25'000'000, 480, 0.5f);
        EXPECT_TRUE(log.contains("Mixer: master input 0 jumped -249"));
        ASSERT_EQ(f.sink->packets().size(), 1u);
        EXPECT_NEAR(static_cast<double>(f.sink->packets()[0].stamp),
                    static_cast<double>(kT + 200 * k10ms + 25'000'000 - 10'000), 1'500.0);
    }
}

// One server's streams step alike mid-take (PipeWire's graph catching up after late cycles): the
// master and an input stamped on its time line through the offset, as the clock follower stamps it,
// both run on without a break.
TEST(TimeAlignedMixer, AStepOfTheMasterAndAnInputAlikeBreaksNeither) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    for (int k = 0; k < 400; ++k) {
        const int64_t stamp = kT + k * k10ms + (k >= 200 ? 850'000 : 0); // both 85 ms later from 2 s on
        f.push(0, stamp, 480, 0.25f);
        f.push(1, stamp + f.mixer->masterOffset(), 480, 0.5f);
    }
    EXPECT_TRUE(log.contains("Mixer: master input 0 stepped -85.0ms while its sound ran on"));
    EXPECT_FALSE(log.contains("broke"));
    EXPECT_FALSE(log.contains("behind the mix"));
    const auto out = f.timeline(kT);
    ASSERT_GE(out.size(), 399u * 480);
    for (size_t i = 240; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    }
}

constexpr uint64_t kMarginFrames = kRate * dsp::TimeAlignedMixerTransform::kJoinMargin / 10'000'000; // 1920

TEST(TimeAlignedMixer, QuietInputIsLetGoOnceTheMasterIsAMarginAheadAndMarkedSilentAfter250ms) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    int64_t stamp = kT;
    uint64_t pushed = 0;
    auto round = [&](bool withInput) {
        if (withInput) { // in step: it never comes after the master
            f.push(1, stamp, 480, 0.5f);
        }
        f.push(0, stamp, 480, 0.25f);
        pushed += 480;
        stamp += k10ms;
        f.clock.advanceMs(10);
    };
    for (int i = 0; i < 10; ++i) {
        round(true);
    }
    EXPECT_EQ(f.outFrames(), 10u * 480 - 240) << "input 1 holds back its last 240 frames";

    // Input 1 stops. The master waits for it only until its audio reaches the margin past input 1's,
    // then goes on alone, the margin behind.
    for (int i = 0; i < 24; ++i) {
        round(false);
        const uint64_t held = 10u * 480 - 240; // input 1 ends 240 frames later
        EXPECT_EQ(f.outFrames(), pushed - held > 240 + kMarginFrames ? pushed - kMarginFrames : held)
            << "round " << i;
    }
    EXPECT_FALSE(log.contains("went silent"));
    auto out = f.timeline(kT);
    EXPECT_FLOAT_EQ(out[10 * 480 - 240 - 1], 0.75f);
    EXPECT_FLOAT_EQ(out[10 * 480 - 1], 0.25f) << "input 1's held-back tail faded out";
    EXPECT_FLOAT_EQ(out.back(), 0.25f);
    round(false); // 250 ms since its last packet
    EXPECT_TRUE(log.contains("Mixer: input 1 went silent for 250ms, mixing it as silence"));
    EXPECT_EQ(f.outFrames(), pushed - kMarginFrames) << "still the margin behind";
    EXPECT_EQ(f.mixer->inputsMarkedSilent(), std::vector<int32_t>{1});

    // Its next packets, in step again, come ahead of the cursor: it joins where its stamps say,
    // without being moved.
    for (int i = 0; i < 10; ++i) {
        round(true);
    }
    EXPECT_EQ(f.mixer->inputDelay(1), 0);
    out = f.timeline(kT);
    EXPECT_FLOAT_EQ(out.back(), 0.75f);
    const size_t resumed = 35 * 480; // where its stamps put its first frame again
    EXPECT_FLOAT_EQ(out[resumed - 1], 0.25f);
    EXPECT_FLOAT_EQ(out[resumed], 0.25f + 0.5f / 241) << "fading in";
    EXPECT_FLOAT_EQ(out[resumed + 240], 0.75f);
    EXPECT_EQ(f.mixer->inputsMarkedSilent(), std::vector<int32_t>{1})
        << "the mark stays until the next start";
    f.mixer->start();
    EXPECT_TRUE(f.mixer->inputsMarkedSilent().empty());
}

TEST(TimeAlignedMixer, InputThatNeverDeliversHoldsTheMasterBackOnlyAtTheStartThenTheMargin) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    constexpr uint64_t firstJoin = kRate * dsp::TimeAlignedMixerTransform::kFirstJoinWait / 10'000'000;
    for (int i = 0; i < 300; ++i) {
        f.push(0, kT + i * k10ms, 480, 0.25f);
        const uint64_t pushed = (i + 1) * 480u;
        EXPECT_EQ(f.outFrames(), pushed <= firstJoin ? 0 : pushed - kMarginFrames) << i;
        f.clock.advanceMs(10);
    }
    EXPECT_FALSE(log.contains("not draining"));
    f.push(0, kT + 300 * k10ms, 480, 0.25f);
    EXPECT_TRUE(
        log.contains("Mixer: input 1 never delivered a first buffer for 3000ms, mixing it as silence"));
    EXPECT_EQ(f.outFrames(), 301u * 480 - kMarginFrames);
}

// The master runs on alone for this many 10 ms packets: past the 200 ms it waits for an input's first
// audio, which is then late.
constexpr int kAlone = 21;

TEST(TimeAlignedMixer, LateInputIsMovedAheadOfTheCursorAndKeepsItsDelay) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    for (int k = 0; k < kAlone; ++k) {
        f.push(0, kT + k * k10ms, 480, 0.25f);
    }
    ASSERT_EQ(f.outFrames(), kAlone * 480u - kMarginFrames); // the cursor is at 170 ms

    // Its first audio, from 0 to 10 ms, arrives 170 ms behind the cursor: it is placed a margin
    // ahead of the cursor, 210 ms after its stamps, and the master mixes alone up to there.
    f.push(1, kT, 480, 0.5f);
    EXPECT_TRUE(
        log.contains("Mixer: input 1 came 170.0ms behind the mix; it now plays 210.0ms after its stamps"));
    EXPECT_EQ(f.mixer->inputDelay(1), kAlone * k10ms);
    EXPECT_DOUBLE_EQ(f.mixer->largestCorrection(), 17.0 * k10ms);
    EXPECT_EQ(f.outFrames(), kAlone * 480u);

    // What follows runs on behind it, in step, without being moved again.
    log.clear();
    for (int k = kAlone; k < kAlone + 10; ++k) {
        f.push(0, kT + k * k10ms, 480, 0.25f);
        f.push(1, kT + (k - kAlone + 1) * k10ms, 480, 0.5f);
    }
    EXPECT_FALSE(log.contains("behind the mix"));
    EXPECT_FALSE(log.contains("broke"));
    EXPECT_EQ(f.mixer->inputDelay(1), kAlone * k10ms);
    const auto out = f.timeline(kT);
    ASSERT_EQ(out.size(), (kAlone + 10u) * 480) << "input 1 runs on past the master's last packet";
    EXPECT_FLOAT_EQ(out[kAlone * 480 - 1], 0.25f);
    EXPECT_FLOAT_EQ(out[kAlone * 480], 0.25f + 0.5f / 241);
    for (size_t i = kAlone * 480 + 240; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    }

    // Lateness beyond what an input may be delayed by is cut as before.
    MixerFixture g(240);
    for (int k = 0; k < kAlone; ++k) {
        g.push(0, kT + k * k10ms, 480, 0.25f);
    }
    g.push(1, kT - 60'000'000, 480, 0.5f);
    EXPECT_TRUE(log.contains("more than it can be delayed"));
    EXPECT_TRUE(log.contains("Mixer: input 1 was 6170.0ms behind; discarded its whole buffer to realign"));
    EXPECT_EQ(g.mixer->inputDelay(1), 0);
}

// An input that stops delivering mid-take for a little longer than the master waits for it, and
// then comes on where it stopped: it goes on at the cursor, so that its break is only what the mix
// had gone past, and what follows runs on in step behind it without being moved again.
TEST(TimeAlignedMixer, AnInputBackALittleLateGoesOnAtTheCursor) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    int master = 0;
    int input = 0;
    auto both = [&](int packets) {
        for (int k = 0; k < packets; ++k) {
            f.push(1, kT + input++ * k10ms, 480, 0.5f);
            f.push(0, kT + master++ * k10ms, 480, 0.25f);
        }
    };
    both(20);
    // 50 ms of the master alone: the mix waits 40 ms, then goes on to 210 ms without the input.
    for (int k = 0; k < 5; ++k) {
        f.push(0, kT + master++ * k10ms, 480, 0.25f);
    }
    ASSERT_EQ(f.outFrames(), 21u * 480);
    both(1); // the input, from 200 ms, comes 10 ms behind the mix
    EXPECT_TRUE(
        log.contains("Mixer: input 1 came 10.0ms behind the mix; it now plays 10.0ms after its stamps"));
    log.clear();
    both(30);
    EXPECT_FALSE(log.contains("behind the mix"));
    EXPECT_FALSE(log.contains("broke"));
    EXPECT_EQ(f.mixer->inputDelay(1), k10ms);

    const auto out = f.timeline(kT);
    ASSERT_GE(out.size(), 50u * 480);
    size_t without = 0; // frames of the master alone
    for (size_t i = 240; i < out.size(); ++i) {
        without += out[i] == 0.25f ? 1 : 0;
    }
    EXPECT_EQ(without, 481u)
        << "the input's one break: the 10 ms the mix had gone past and its fade's last frame";
    for (size_t i = 21 * 480 + 240; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    }
}

// An input whose first audio comes late but with the take's first moments in it (it follows a sink
// that renders for a new stream only at its next period): the master waits for it, it is mixed from
// the first frame, and its lateness right after the join costs no break.
TEST(TimeAlignedMixer, AnInputWhoseFirstAudioComesLateIsMixedFromTheFirstFrame) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    // Each packet of the input comes 150 ms after the master's of the same time.
    for (int k = 0; k < 100; ++k) {
        f.push(0, kT + k * k10ms, 480, 0.25f);
        if (k < 15) {
            EXPECT_EQ(f.outFrames(), 0u) << "waiting for the input's first audio";
        } else {
            f.push(1, kT + (k - 15) * k10ms, 480, 0.5f);
        }
    }
    EXPECT_TRUE(log.contains(
        "Mixer: input 1 joined 160.0ms behind the master; the master waits up to 200.0ms for it"));
    EXPECT_FALSE(log.contains("behind the mix"));
    EXPECT_FALSE(log.contains("broke"));
    EXPECT_EQ(f.mixer->inputDelay(1), 0);
    const auto out = f.timeline(kT);
    ASSERT_GE(out.size(), 84u * 480);
    EXPECT_FLOAT_EQ(out[0], 0.25f + 0.5f / 241) << "fading in from the first frame";
    for (size_t i = 240; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    }
}

// An input whose first audio reaches the mixer before the master's but begins a little after it (its
// stream started a moment later): the mix begins where both have sound, not with the master alone.
TEST(TimeAlignedMixer, AnInputThatCameFirstButBeginsAfterTheMasterIsMixedFromTheFirstFrame) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    constexpr int64_t kLater = 75'000; // 7.5 ms, 360 frames
    for (int k = 0; k < 30; ++k) {
        f.push(1, kT + kLater + k * k10ms, 480, 0.5f);
        f.push(0, kT + k * k10ms, 480, 0.25f);
    }
    EXPECT_TRUE(log.contains("Mixer: input 1 begins 7.5ms after the anchor; the mix begins there"));
    const auto out = f.timeline(kT + kLater);
    ASSERT_GE(out.size(), 20u * 480);
    EXPECT_FLOAT_EQ(out[0], 0.25f + 0.5f / 241) << "fading in from the first frame";
    for (size_t i = 240; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    }
}

// An input delayed for coming late whose stamps later step ahead while its sound runs on (a
// source's latency reports settling after its server was held up): the step takes the delay back,
// and only what goes beyond the delay is a break.
TEST(TimeAlignedMixer, ADelayedInputWhoseStampsStepAheadTakesItsDelayBackBeforeAnyBreak) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    for (int k = 0; k < kAlone; ++k) {
        f.push(0, kT + k * k10ms, 480, 0.25f);
    }
    f.push(1, kT, 480, 0.5f);
    ASSERT_EQ(f.mixer->inputDelay(1), kAlone * k10ms);

    int64_t stamp = kT + k10ms;
    auto rounds = [&](int from, int to, int stepMs) {
        for (int k = from; k < to; ++k) {
            f.push(0, kT + k * k10ms, 480, 0.25f);
            if (k == from) {
                stamp += stepMs * int64_t{10'000}; // its stamps step ahead; its sound does not
            }
            f.push(1, stamp, 480, 0.5f);
            stamp += k10ms;
        }
    };
    log.clear();
    rounds(kAlone, kAlone + 20, 60);
    EXPECT_TRUE(log.contains(
        "Mixer: input 1 moved 60.0ms ahead while delayed; it now plays 150.0ms after its stamps"));
    EXPECT_FALSE(log.contains("broke")) << "taken back in full: no silence, no fade";
    EXPECT_EQ(f.mixer->inputDelay(1), 15 * k10ms);
    const auto out = f.timeline(kT);
    ASSERT_EQ(out.size(), (kAlone + 20u) * 480);
    for (size_t i = kAlone * 480 + 240; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    }

    // A second step: 150 ms of delay are left to take back, the other 20 ms are a break as ever.
    log.clear();
    rounds(kAlone + 20, kAlone + 40, 170);
    EXPECT_TRUE(log.contains("it now plays 0.0ms after its stamps"));
    EXPECT_TRUE(log.contains("Mixer: input 1 broke by 20.0ms; fading across it"));
    EXPECT_EQ(f.mixer->inputDelay(1), 0);
}

TEST(TimeAlignedMixer, WithoutMasterAQuietInputStallsTheMixFor250msThenIsMixedAsSilence) {
    kxtest::LogCapture log;
    MixerFixture f(0, {0, 1}, -1);
    int64_t stamp = kT;
    auto round = [&](bool withInput) {
        f.push(0, stamp, 480, 0.25f);
        if (withInput) {
            f.push(1, stamp, 480, 0.5f);
        }
        stamp += k10ms;
        f.clock.advanceMs(10);
    };
    for (int i = 0; i < 10; ++i) {
        round(true);
    }
    EXPECT_EQ(f.outFrames(), 10u * 480);
    for (int i = 0; i < 24; ++i) {
        round(false);
        EXPECT_EQ(f.outFrames(), 10u * 480) << "round " << i;
    }
    round(false);
    EXPECT_TRUE(log.contains("Mixer: input 1 went silent for 250ms, mixing it as silence"));
    EXPECT_EQ(f.outFrames(), 35u * 480);
    EXPECT_FLOAT_EQ(f.timeline(kT).back(), 0.25f);
}

TEST(TimeAlignedMixer, WithoutMasterTheFirstPacketOfAnyInputAnchors) {
    kxtest::LogCapture log;
    MixerFixture f(0, {0, 1}, -1);
    f.push(1, kT, 480, 0.5f);
    EXPECT_TRUE(log.contains("Mixer: timeline anchored at " + std::to_string(kT) + " (stream 1)"));
    f.push(0, kT, 480, 0.25f);
    const auto out = f.timeline(kT);
    ASSERT_EQ(out.size(), 480u);
    EXPECT_FLOAT_EQ(out[0], 0.75f);
}

TEST(TimeAlignedMixer, ShortBreakIsBridgedWithSilenceBetweenFades) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    // Master carries zeros so the output shows input 1 alone.
    f.push(0, kT, 480, 0.0f);
    f.push(1, kT, 480, 1.0f);
    f.push(0, kT + k10ms, 480, 0.0f);
    f.push(1, kT + k10ms, 480, 1.0f);
    f.push(0, kT + 2 * k10ms, 480, 0.0f);
    f.push(0, kT + 3 * k10ms, 480, 0.0f);
    f.push(1, kT + 250'000, 480, 1.0f); // 5 ms after the end of its last packet
    f.push(0, kT + 4 * k10ms, 480, 0.0f);
    f.push(1, kT + 350'000, 480, 1.0f);
    EXPECT_TRUE(log.contains("Mixer: input 1 broke by 5.0ms; fading across it"));

    const auto out = f.timeline(kT);
    ASSERT_GT(out.size(), 1440u);
    for (int i = 240; i < 720; ++i) {
        ASSERT_FLOAT_EQ(out[i], 1.0f) << i;
    }
    for (int i = 0; i < 240; ++i) {
        ASSERT_FLOAT_EQ(out[720 + i], static_cast<float>(240 - i - 1) / 240) << "fade-out " << i;
        ASSERT_EQ(out[960 + i], 0.0f) << "bridge " << i;
        ASSERT_FLOAT_EQ(out[1200 + i], static_cast<float>(i + 1) / 241) << "fade-in " << i;
    }
    EXPECT_FLOAT_EQ(out[1440], 1.0f);
}

TEST(TimeAlignedMixer, LongBreakEmptiesTheQueueAndReStampsTheInput) {
    kxtest::LogCapture log;
    MixerFixture f(240);
    f.push(1, kT, 480, 1.0f);
    f.push(0, kT, 480, 0.0f);
    const int64_t later = kT + k10ms + 15'000'000; // 1.5 s after its end
    f.push(1, later, 480, 1.0f);
    EXPECT_TRUE(log.contains("Mixer: input 1 broke by 1500.0ms; fading across it"));
    // The master alone fills the time line up to where input 1 now begins.
    for (int i = 1; i <= 160; ++i) {
        f.push(0, kT + i * k10ms, 480, 0.0f);
    }
    // Then input 1's packet fades in, and out again as the master goes on without it.
    const auto out = f.timeline(kT);
    const size_t begins = (later - kT) * kRate / 10'000'000;
    ASSERT_EQ(out.size(), 161u * 480 - kMarginFrames);
    EXPECT_EQ(out[begins - 1], 0.0f);
    EXPECT_FLOAT_EQ(out[begins], 1.0f / 241);
    EXPECT_FLOAT_EQ(out[begins + 239], 240.0f / 241);
    EXPECT_FLOAT_EQ(out[begins + 240], 239.0f / 240);
    EXPECT_EQ(out[begins + 479], 0.0f);
    EXPECT_EQ(out.back(), 0.0f);
}

// ---- a microphone joining the system mix ----
//
// Four seconds of a master delivering 10 ms packets in real time, and an input ("the microphone")
// delivering on a schedule of its own. The master carries its frame numbers in channel 0 and nothing
// in channel 1; the input carries 1.0 in channel 1 and nothing in channel 0, so the output shows each
// on its own channel.
struct JoinRow {
    const char* name;
    int lateMs = 0;        // the input's packets reach the mixer this long after the master's
    int stampedLateMs = 0; // its stamps say its audio is this much older than it is
    int burstMs = 0;       // its packets come in bursts, every this many ms (0: as they are ready)
    int startsAtMs = 0;    // its first audio
    int stopsAtMs = -1;    // it delivers nothing for its audio from here ...
    int resumesAtMs = -1;  // ... to here
    int firstAtMs = 0;     // its audio before this reaches the mixer only then, at once
    int stallAtMs = -1;    // its audio from here ...
    int stallMs = 0;       // ... reaches the mixer this much later, all at once (its thread held up)
    int64_t marginMs = 0;  // the join margin (0: the live one)
    bool delivers = true;
    int64_t delayAtLeastMs = 0; // how far behind its stamps it is mixed in the end
    int64_t delayAtMostMs = 0;
    int breaksAtMost = 0;        // dips in the input after it has joined
    int64_t heldAtMostMs = 0;    // how far the master may be held back for it (0: the join margin)
    bool wholeFromStart = false; // the input is mixed from the first frame on
    int mixBeginsAtMs = 0;       // the master's audio before this is not mixed
};

struct JoinRun {
    std::vector<float> master; // channel 0 of the output
    std::vector<float> input;  // channel 1
    uint64_t masterPushed = 0;
    uint64_t largestHoldBack = 0; // most master frames pushed but not yet mixed, after any push
    int64_t inputDelay = 0;
};

JoinRun runJoin(const JoinRow& row) {
    constexpr int kSteps = 400; // 10 ms each
    MixerFixture f(240);
    if (row.marginMs > 0) {
        f.mixer->setJoinMargin(row.marginMs * 10'000);
    }
    JoinRun run;
    // Which input packets (by the 10 ms of real time they hold) reach the mixer at each step.
    std::vector<std::vector<int>> arrivals(kSteps);
    for (int j = 0; row.delivers && j < kSteps; ++j) {
        const int ms = j * 10;
        if (ms < row.startsAtMs || (ms >= row.stopsAtMs && ms < row.resumesAtMs)) {
            continue;
        }
        int at = std::max(ms, row.firstAtMs) + row.lateMs;
        if (row.stallAtMs >= 0 && ms >= row.stallAtMs && ms < row.stallAtMs + row.stallMs) {
            at = std::max(at, row.stallAtMs + row.stallMs + row.lateMs);
        }
        if (row.burstMs > 0) {
            at = (at + row.burstMs - 1) / row.burstMs * row.burstMs;
        }
        if (at / 10 < kSteps) {
            arrivals[at / 10].push_back(j);
        }
    }
    FloatBlock masterBlock{std::vector<float>(480 * kChannels, 0.0f)};
    FloatBlock inputBlock;
    for (int i = 0; i < 480; ++i) {
        inputBlock.samples.push_back(0.0f);
        inputBlock.samples.push_back(1.0f);
    }
    for (int k = 0; k < kSteps; ++k) {
        for (int i = 0; i < 480; ++i) {
            masterBlock.samples[i * kChannels] = static_cast<float>(run.masterPushed + i + 1);
        }
        f.push(0, kT + k * k10ms, masterBlock);
        run.masterPushed += 480;
        for (int j : arrivals[k]) {
            f.push(1, kT + j * k10ms - row.stampedLateMs * int64_t{10'000}, inputBlock);
        }
        const uint64_t begin = std::min<uint64_t>(run.masterPushed, kRate * row.mixBeginsAtMs / 1000);
        run.largestHoldBack = std::max(run.largestHoldBack, run.masterPushed - begin - f.outFrames());
        f.clock.advanceMs(10);
    }
    for (const auto& g : f.sink->packets()) {
        for (size_t i = 0; i < g.samples.size(); i += kChannels) {
            run.master.push_back(g.samples[i]);
            run.input.push_back(g.samples[i + 1]);
        }
    }
    (void)f.timeline(kT + row.mixBeginsAtMs * int64_t{10'000}); // the output's stamps join end to end
    run.inputDelay = f.mixer->inputDelay(1);
    return run;
}

TEST(TimeAlignedMixerJoin, TheMasterRunsOnAndTheInputJoinsAndStaysToTheEnd) {
    const JoinRow rows[] = {
        {.name = "in step", .breaksAtMost = 0, .wholeFromStart = true},
        {.name = "late within the margin", .lateMs = 30, .breaksAtMost = 0, .wholeFromStart = true},
        {.name = "its first audio handed over 150 ms late, then in step",
         .firstAtMs = 150,
         .heldAtMostMs = 200,
         .wholeFromStart = true},
        {.name = "begins 100 ms after the master, handed over at 150 ms",
         .startsAtMs = 100,
         .firstAtMs = 150,
         .heldAtMostMs = 200,
         .wholeFromStart = true,
         .mixBeginsAtMs = 100},
        {.name = "joins after 1.4 s, in step", .startsAtMs = 1400, .breaksAtMost = 0, .heldAtMostMs = 200},
        // Late steadily (it follows a sink that renders in periods of its own): waited for as long
        // as it comes late, to the end.
        {.name = "late by 50 ms", .lateMs = 50, .heldAtMostMs = 90, .wholeFromStart = true},
        {.name = "late by 150 ms", .lateMs = 150, .heldAtMostMs = 190, .wholeFromStart = true},
        // Held up once for longer than the master waits: heard live, the input breaks once for as
        // long as the mix had gone past; only stored, the mix waits for it.
        {.name = "late by 10 ms, held up 60 ms once",
         .lateMs = 10,
         .stallAtMs = 1000,
         .stallMs = 60,
         .delayAtLeastMs = 10,
         .delayAtMostMs = 40,
         .breaksAtMost = 1,
         .heldAtMostMs = 50,
         .wholeFromStart = true},
        {.name = "stored: late by 10 ms, held up 150 ms once",
         .lateMs = 10,
         .stallAtMs = 1000,
         .stallMs = 150,
         .marginMs = 200,
         .heldAtMostMs = 210,
         .wholeFromStart = true},
        {.name = "late by 500 ms",
         .lateMs = 500,
         .delayAtLeastMs = 500,
         .delayAtMostMs = 550,
         .heldAtMostMs = 200},
        {.name = "stamped 2 s late", .stampedLateMs = 2000, .delayAtLeastMs = 2000, .delayAtMostMs = 2050},
        // A burst is not taken for lateness: the master waits no longer for what follows it.
        {.name = "in bursts of 40 ms", .burstMs = 40, .heldAtMostMs = 40, .wholeFromStart = true},
        {.name = "in bursts of 200 ms", .burstMs = 200, .delayAtLeastMs = 190, .delayAtMostMs = 250},
        {.name = "in bursts of 500 ms stamped 1 s late",
         .stampedLateMs = 1000,
         .burstMs = 500,
         .delayAtLeastMs = 1490,
         .delayAtMostMs = 1550,
         .heldAtMostMs = 80},
        {.name = "stops for 600 ms and resumes", .stopsAtMs = 1000, .resumesAtMs = 1600, .breaksAtMost = 1},
        {.name = "late by 500 ms, stops and resumes",
         .lateMs = 500,
         .stopsAtMs = 1000,
         .resumesAtMs = 1600,
         .delayAtLeastMs = 500,
         .delayAtMostMs = 550,
         .breaksAtMost = 1,
         .heldAtMostMs = 200},
        {.name = "never delivers", .delivers = false, .heldAtMostMs = 200},
    };
    const uint64_t margin = kRate * dsp::TimeAlignedMixerTransform::kJoinMargin / 10'000'000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const JoinRun run = runJoin(row);

        // The master: every frame once and in order, never held back beyond the input's wait (the
        // margin, and how late the input came while the master waited for it).
        const uint64_t held = std::max<uint64_t>(margin, kRate * row.heldAtMostMs / 1000);
        const uint64_t begin = kRate * row.mixBeginsAtMs / 1000;
        EXPECT_LE(run.largestHoldBack, held + 240) << "the wait past the input's held-back fade";
        if (run.master.size() < run.masterPushed - held - begin) {
            ADD_FAILURE() << "the master was held back: " << run.master.size() << " of " << run.masterPushed
                          << " frames mixed";
            continue;
        }
        size_t wrong = 0;
        for (size_t i = 0; i < run.master.size(); ++i) {
            wrong += run.master[i] != static_cast<float>(begin + i + 1) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "master frames missing, repeated or out of place";

        // The input: from its join to the end, with at most the row's breaks.
        const size_t tail = kRate / 2;
        if (!row.delivers) {
            EXPECT_TRUE(std::all_of(run.input.begin(), run.input.end(), [](float v) { return v == 0.0f; }));
            continue;
        }
        const auto join = std::find(run.input.begin(), run.input.end(), 1.0f);
        if (join == run.input.end()) {
            ADD_FAILURE() << "the input never joined";
            continue;
        }
        int breaks = 0;
        for (auto it = join; it + 1 != run.input.end(); ++it) {
            breaks += *it == 1.0f && it[1] != 1.0f ? 1 : 0;
        }
        EXPECT_LE(breaks, row.breaksAtMost);
        if (run.input.size() <= tail) {
            ADD_FAILURE() << "too little output";
            continue;
        }
        EXPECT_TRUE(std::all_of(run.input.end() - tail, run.input.end(), [](float v) { return v == 1.0f; }))
            << "the input is gone before the end";
        EXPECT_GE(run.inputDelay, row.delayAtLeastMs * 10'000);
        EXPECT_LE(run.inputDelay, row.delayAtMostMs * 10'000);
        const double joinedAt = static_cast<double>(join - run.input.begin()) / kRate;
        EXPECT_LT(joinedAt, (row.startsAtMs + row.lateMs + row.burstMs) / 1000.0 + 0.1);
        if (row.wholeFromStart) {
            EXPECT_LE(join - run.input.begin(), 240)
                << "the input's first moments are missing (beyond its fade-in)";
        }
    }
}

TEST(TimeAlignedMixer, GainIsClampedAndRampsOnceAnchored) {
    MixerFixture f(0);
    f.mixer->setGain(1, 6.0f); // clamped to 4, applied at once before anchoring
    f.push(0, kT, 480, 0.0f);
    f.push(1, kT, 480, 0.25f);
    auto out = f.timeline(kT);
    ASSERT_EQ(out.size(), 480u);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[479], 1.0f);

    f.mixer->setGain(1, 2.0f);          // ramps from 4 to 2 across the next chunk
    f.mixer->setGain(1, std::nanf("")); // ignored
    f.mixer->setGain(9, 0.0f);          // unknown id: ignored
    for (int i = 1; i <= 2; ++i) {
        f.push(0, kT + i * k10ms, 480, 0.0f);
        f.push(1, kT + i * k10ms, 480, 0.25f);
    }
    out = f.timeline(kT);
    ASSERT_EQ(out.size(), 1440u);
    for (int k = 0; k < 480; ++k) {
        ASSERT_FLOAT_EQ(out[480 + k], 0.25f * (4.0f - 2.0f * (k + 1) / 480.0f)) << k;
    }
    EXPECT_FLOAT_EQ(out[960], 0.5f);
    EXPECT_FLOAT_EQ(out[1439], 0.5f);

    f.mixer->setGain(1, -3.0f); // clamped to 0
    f.push(0, kT + 3 * k10ms, 480, 0.0f);
    f.push(1, kT + 3 * k10ms, 480, 0.25f);
    f.push(0, kT + 4 * k10ms, 480, 0.0f);
    f.push(1, kT + 4 * k10ms, 480, 0.25f);
    EXPECT_EQ(f.timeline(kT).back(), 0.0f);
}

TEST(TimeAlignedMixer, DropsUndeclaredUnstampedAndPartialPackets) {
    kxtest::LogCapture log;
    MixerFixture f(0, {0});
    f.push(7, kT, 480, 1.0f);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Mixer: dropping packet from undeclared stream 7"));
    f.push(0, 0, 480, 1.0f);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Mixer: input 0 pushed an unstamped packet; dropping it"));
    std::vector<uint8_t> odd(13);
    f.mixer->push(0, dsp::makePacket(kT, odd.data(), odd.size()));
    EXPECT_TRUE(log.contains("not whole frames"));
    EXPECT_EQ(f.outFrames(), 0u);
    EXPECT_FALSE(log.contains("anchored")) << "nothing dropped may anchor the time line";
}

TEST(TimeAlignedMixer, ChunksAreAtMost10ms) {
    MixerFixture f(0, {0});
    f.push(0, kT, 1234, 0.5f);
    const auto got = f.sink->packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].samples.size(), 480u * kChannels);
    EXPECT_EQ(got[1].samples.size(), 480u * kChannels);
    EXPECT_EQ(got[2].samples.size(), 274u * kChannels);
    EXPECT_EQ(got[1].stamp, kT + k10ms);
}

TEST(TimeAlignedMixer, StopDropsEverythingAndStopsDownstreamAndStartBeginsAnew) {
    MixerFixture f(0);
    f.push(0, kT, 480, 0.5f); // queued, waiting for input 1
    f.mixer->stop();
    EXPECT_EQ(f.sink->stops.load(), 1);
    f.mixer->stop();
    EXPECT_EQ(f.sink->stops.load(), 1) << "a second stop does nothing";
    f.push(0, kT + k10ms, 480, 0.5f);
    f.push(1, kT + k10ms, 480, 0.5f);
    EXPECT_EQ(f.outFrames(), 0u) << "dropped while stopped";

    f.mixer->start();
    const int64_t fresh = kT + 100 * k10ms;
    f.push(0, fresh, 480, 0.5f);
    f.push(1, fresh, 480, 0.25f);
    const auto out = f.timeline(fresh);
    ASSERT_EQ(out.size(), 480u) << "nothing from before the stop";
    EXPECT_FLOAT_EQ(out[0], 0.75f);
}

TEST(TimeAlignedMixer, FormatThatIsNotFloatNeverMixes) {
    kxtest::LogCapture log;
    auto sink = std::make_shared<RecordingSink>();
    dsp::AudioDescription pcm16{48000, 2, 16, dsp::SampleFormat::Pcm, 4, 192000};
    dsp::TimeAlignedMixerTransform mixer(sink, {0}, pcm16);
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "TimeAlignedMixerTransform requires 32-bit float, got 16bit fmt=1"));
    dsp::AudioDescription zero = dsp::AudioDescription::float32(48000, 2);
    zero.blockAlign = 0;
    dsp::TimeAlignedMixerTransform broken(sink, {0}, zero);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "TimeAlignedMixerTransform: invalid format blockAlign=0 sampleRate=48000"));
    mixer.start();
    const auto block = constantFrames(480, 1, 0.5f);
    mixer.push(0, block.packet(kT));
    EXPECT_TRUE(sink->packets().empty());
}

TEST(TimeAlignedMixer, ToleranceIsAboutOneFrameNeverBelow10us) {
    auto sink = std::make_shared<RecordingSink>();
    struct Case {
        uint32_t rate;
        int64_t tolerance;
    } cases[] = {{48000, 209}, {44100, 227}, {192000, 100}, {8000, 1250}};
    for (const auto& c : cases) {
        dsp::TimeAlignedMixerTransform mixer(sink, {0}, dsp::AudioDescription::float32(c.rate, 2));
        EXPECT_EQ(mixer.tolerance(), c.tolerance) << c.rate;
    }
}

TEST(TimeAlignedMixer, MasterOffsetClockForgetsAMixerThatIsGone) {
    auto sink = std::make_shared<RecordingSink>();
    auto mixer = std::make_shared<dsp::TimeAlignedMixerTransform>(
        sink, std::vector<int32_t>{0}, dsp::AudioDescription::float32(kRate, kChannels));
    mixer->setMasterStream(0);
    mixer->start();
    const auto clock = masterOffsetClock(mixer);
    mixer->push(0, constantFrames(480, kChannels, 0.f).packet(kT));
    mixer->push(0, constantFrames(480, kChannels, 0.f).packet(kT + k10ms - 64'000));
    EXPECT_EQ(clock(), 64'000 / 32);
    std::weak_ptr<dsp::TimeAlignedMixerTransform> watch = mixer;
    mixer.reset();
    EXPECT_TRUE(watch.expired()) << "the clock holds no strong reference";
    EXPECT_EQ(clock(), 0);
}

} // namespace
} // namespace kestrelux
