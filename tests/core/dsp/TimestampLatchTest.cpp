/*
 * Checks how a latch turns packet stamps into one continuous timeline. The table tests put the
 * latch into a chosen state, make one call and compare both the returned result and the state left
 * behind. validate and idleFill share that state, expectedNext and synthesizedUntil, so the last
 * test runs them in sequence on one latch: a packet, then idle silence, then late audio. Times are
 * in units of 100 ns, and the tables run at 48000 frames per second, so 10 ms is 480 frames.
 */
#include "core/dsp/TimestampLatch.h"

#include <gtest/gtest.h>
#include <string>

namespace kestrelux {
namespace {

// Large enough that E - 3 * s is still positive, which keeps it apart from 0, the value for
// "nothing seen yet" and for a missing stamp.
constexpr int64_t E = 100'000'000'000; // the expected time of the next packet in most rows
constexpr int64_t ms = 10'000;         // one millisecond in 100 ns
constexpr int64_t s = 10'000'000;

// A row names only what differs from a packet that arrives in sequence. An outcome field left out
// is still compared, against zero or null. Designated initializers must follow the declaration
// order, so moving a field here breaks the rows that use it.
struct LatchCase {
    const char* name;
    // latch before the packet
    bool fillUnflagged = false;
    // A hole longer than this is jumped without fill: 1500 ms against 1 s gives 0 gap frames,
    // while 5 s against 10 s gives 240,000.
    int64_t maxGap = s;
    int64_t expectedNext = E;
    // End of the silence already put on the timeline; 0 when none is pending. An overlapping
    // packet is trimmed only if this is set, otherwise it is laid end to end.
    int64_t synthesizedUntil = 0;
    // the packet
    int64_t raw = E;
    uint32_t frames = 480;
    // Set, it makes a 30 ms hole count as a gap even without fillUnflagged, and lets a jump of
    // more than 10 s through that would otherwise be refused as undeclaredJump.
    bool discontinuity = false;
    bool timestampError = false;
    // Decides between two readings of the same stamp. With raw = E - 3 * s, a clock 10 ms after
    // raw means the stream restarted (latchResync), while a clock at E + 10 ms makes it a
    // backwardJump and the timeline stays at E.
    int64_t now = E + 10 * ms;
    // the outcome
    int64_t timestamp = 0;
    uint32_t gapFrames = 0;
    int64_t gapStart = 0;
    // Frames dropped from the packet's head. The timestamp moves by the same span: a packet at E
    // with 960 frames trimmed starts at E + 20 ms, and the remaining 480 of its 1440 frames end at
    // E + 30 ms.
    uint32_t trimFrames = 0;
    const char* reason = nullptr;
    int64_t expectedNextAfter = 0;
    // The mark is cleared once a packet reaches past the silence or the latch resyncs. It stays
    // while packets lie wholly inside the silence, because the next one may overlap it too.
    int64_t synthesizedUntilAfter = 0;
};

const LatchCase kCases[] = {
    // First packet since reset: only the clock can judge it.
    {.name = "first, plausible",
     .expectedNext = 0,
     .raw = E,
     .timestamp = E,
     .expectedNextAfter = E + 10 * ms},
    {.name = "first, zero",
     .expectedNext = 0,
     .raw = 0,
     .timestamp = E,
     .reason = "noStamp",
     .expectedNextAfter = E + 10 * ms},
    {.name = "first, stamp error",
     .expectedNext = 0,
     .timestampError = true,
     .timestamp = E,
     .reason = "noStamp",
     .expectedNextAfter = E + 10 * ms},
    {.name = "first, far future",
     .expectedNext = 0,
     .raw = E + 3 * s,
     .timestamp = E,
     .reason = "noStamp",
     .expectedNextAfter = E + 10 * ms},
    {.name = "first, far past",
     .expectedNext = 0,
     .raw = E - 3 * s,
     .timestamp = E,
     .reason = "noStamp",
     .expectedNextAfter = E + 10 * ms},
    {.name = "first keeps pending silence mark",
     .expectedNext = 0,
     .synthesizedUntil = E,
     .raw = E,
     .timestamp = E,
     .expectedNextAfter = E + 10 * ms,
     .synthesizedUntilAfter = E},
    // In sequence.
    {.name = "in sequence", .timestamp = E, .expectedNextAfter = E + 10 * ms},
    {.name = "zero stamp", .raw = 0, .timestamp = E, .reason = "noStamp", .expectedNextAfter = E + 10 * ms},
    {.name = "stamp error",
     .timestampError = true,
     .timestamp = E,
     .reason = "noStamp",
     .expectedNextAfter = E + 10 * ms},
    {.name = "future",
     .raw = E + 3 * s,
     .timestamp = E,
     .reason = "future",
     .expectedNextAfter = E + 10 * ms},
    {.name = "undeclared jump over 10 s",
     .raw = E + 10 * s + 1,
     .now = E + 10 * s + 1,
     .timestamp = E,
     .reason = "undeclaredJump",
     .expectedNextAfter = E + 10 * ms},
    {.name = "declared jump over 10 s jumps",
     .raw = E + 11 * s,
     .discontinuity = true,
     .now = E + 11 * s,
     .timestamp = E + 11 * s,
     .expectedNextAfter = E + 11 * s + 10 * ms},
    {.name = "stream restarted",
     .raw = E - 3 * s,
     .now = E - 3 * s + 10 * ms,
     .timestamp = E - 3 * s,
     .reason = "latchResync",
     .expectedNextAfter = E - 3 * s + 10 * ms},
    {.name = "resync clears pending silence",
     .synthesizedUntil = E,
     .raw = E - 3 * s,
     .now = E - 3 * s + 10 * ms,
     .timestamp = E - 3 * s,
     .reason = "latchResync",
     .expectedNextAfter = E - 3 * s + 10 * ms},
    {.name = "backward jump far from now",
     .raw = E - 3 * s,
     .timestamp = E,
     .reason = "backwardJump",
     .expectedNextAfter = E + 10 * ms},
    // Holes.
    {.name = "flagged 30 ms hole",
     .raw = E + 30 * ms,
     .discontinuity = true,
     .now = E + 40 * ms,
     .timestamp = E + 30 * ms,
     .gapFrames = 1440,
     .gapStart = E,
     .expectedNextAfter = E + 40 * ms},
    {.name = "unflagged 30 ms hole without fill",
     .raw = E + 30 * ms,
     .now = E + 40 * ms,
     .timestamp = E + 30 * ms,
     .expectedNextAfter = E + 40 * ms},
    {.name = "unflagged 30 ms hole with fill",
     .fillUnflagged = true,
     .raw = E + 30 * ms,
     .now = E + 40 * ms,
     .timestamp = E + 30 * ms,
     .gapFrames = 1440,
     .gapStart = E,
     .expectedNextAfter = E + 40 * ms},
    {.name = "4 ms late ignored",
     .fillUnflagged = true,
     .raw = E + 4 * ms,
     .discontinuity = true,
     .timestamp = E + 4 * ms,
     .expectedNextAfter = E + 14 * ms},
    {.name = "4 ms early ignored",
     .raw = E - 4 * ms,
     .timestamp = E - 4 * ms,
     .expectedNextAfter = E + 6 * ms},
    {.name = "flagged jump beyond the largest gap",
     .raw = E + 1500 * ms,
     .discontinuity = true,
     .now = E + 1510 * ms,
     .timestamp = E + 1500 * ms,
     .expectedNextAfter = E + 1510 * ms},
    {.name = "flagged 5 s hole with a 10 s largest gap",
     .maxGap = 10 * s,
     .raw = E + 5 * s,
     .discontinuity = true,
     .now = E + 5 * s + 10 * ms,
     .timestamp = E + 5 * s,
     .gapFrames = 240'000,
     .gapStart = E,
     .expectedNextAfter = E + 5 * s + 10 * ms},
    // Overlaps.
    {.name = "overlap without pending silence is laid end to end",
     .raw = E - 10 * ms,
     .timestamp = E,
     .expectedNextAfter = E + 10 * ms},
    {.name = "overlap with silence is trimmed",
     .expectedNext = E + 20 * ms,
     .synthesizedUntil = E + 20 * ms,
     .raw = E,
     .frames = 1440,
     .now = E + 130 * ms,
     .timestamp = E + 20 * ms,
     .trimFrames = 960,
     .expectedNextAfter = E + 30 * ms},
    {.name = "packet wholly inside silence keeps the timeline",
     .expectedNext = E + 50 * ms,
     .synthesizedUntil = E + 50 * ms,
     .raw = E,
     .now = E + 150 * ms,
     .timestamp = E + 10 * ms,
     .trimFrames = 480,
     .expectedNextAfter = E + 50 * ms,
     .synthesizedUntilAfter = E + 50 * ms},
};

TEST(TimestampLatch, ValidateTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        dsp::TimestampLatch latch;
        // Has to come before the two assignments below, since reset sets both fields to 0.
        latch.reset(48000, c.fillUnflagged, c.maxGap);
        latch.expectedNext = c.expectedNext;
        latch.synthesizedUntil = c.synthesizedUntil;
        const dsp::LatchResult r = latch.validate(c.raw, c.frames, c.discontinuity, c.timestampError, c.now);
        EXPECT_EQ(r.timestamp, c.timestamp);
        EXPECT_EQ(r.gapFrames, c.gapFrames);
        EXPECT_EQ(r.gapStart, c.gapStart);
        EXPECT_EQ(r.trimFrames, c.trimFrames);
        // Compares the text, not the pointers; null becomes an empty string because std::string
        // can't be built from null.
        EXPECT_EQ(std::string(r.reason ? r.reason : ""), std::string(c.reason ? c.reason : ""));
        EXPECT_EQ(latch.expectedNext, c.expectedNextAfter);
        EXPECT_EQ(latch.synthesizedUntil, c.synthesizedUntilAfter);
    }
}

TEST(TimestampLatch, FreshAndResetState) {
    dsp::TimestampLatch latch;
    EXPECT_EQ(latch.sampleRate, 48000u);
    EXPECT_FALSE(latch.fillUnflaggedGaps);
    EXPECT_EQ(latch.maxGap, 10'000'000);
    // 5 ms, which is why the rows that are 4 ms early or late give no gap and no trim.
    EXPECT_EQ(latch.tolerance, 50'000);
    EXPECT_EQ(latch.expectedNext, 0);
    EXPECT_EQ(latch.synthesizedUntil, 0);
    latch.expectedNext = latch.synthesizedUntil = 5;
    // Tolerance is not an argument of reset, so it is spoiled here to show that reset restores it
    // as well.
    latch.tolerance = 1;
    latch.reset(44100, true, 100'000'000);
    EXPECT_EQ(latch.sampleRate, 44100u);
    EXPECT_TRUE(latch.fillUnflaggedGaps);
    EXPECT_EQ(latch.maxGap, 100'000'000);
    EXPECT_EQ(latch.tolerance, 50'000);
    EXPECT_EQ(latch.expectedNext, 0);
    EXPECT_EQ(latch.synthesizedUntil, 0);
}

// Idle fill brings the timeline up to 100 ms before now. From E - 120 ms that takes 20 ms, or 960
// frames, stamped at the old expectedNext. At E - 104 ms only 4 ms are lacking, which is within
// tolerance. At E - 1200 ms the 1100 ms lacking exceed the 1 s limit, so the timeline jumps and no
// frames are made.
TEST(TimestampLatch, IdleFillTable) {
    struct Case {
        const char* name;
        int64_t expectedNext;
        int64_t now;
        uint64_t frames;
        int64_t stamp;
        int64_t expectedNextAfter;
        int64_t synthesizedUntilAfter;
    } cases[] = {
        {"nothing seen yet: start the timeline 100 ms back", 0, E, 0, 0, E - 100 * ms, E - 100 * ms},
        {"within tolerance", E - 104 * ms, E, 0, 0, E - 104 * ms, 0},
        {"20 ms behind", E - 120 * ms, E, 960, E - 120 * ms, E - 100 * ms, E - 100 * ms},
        {"beyond the largest gap jumps", E - 1200 * ms, E, 0, 0, E - 100 * ms, E - 100 * ms},
        {"ahead of real time", E, E, 0, 0, E, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dsp::TimestampLatch latch;
        latch.reset(48000, false, s);
        latch.expectedNext = c.expectedNext;
        const dsp::IdleFill fill = latch.idleFill(c.now);
        EXPECT_EQ(fill.frames, c.frames);
        EXPECT_EQ(fill.stamp, c.stamp);
        EXPECT_EQ(latch.expectedNext, c.expectedNextAfter);
        EXPECT_EQ(latch.synthesizedUntil, c.synthesizedUntilAfter);
    }
}

// Idle silence followed by late audio: the audio's head that overlaps the silence is dropped and the
// timeline stays continuous, without running any span twice.
TEST(TimestampLatch, AudioResumingInsideIdleSilenceIsTrimmed) {
    dsp::TimestampLatch latch;
    latch.reset(48000, false, s);
    latch.validate(E, 480, false, false, E + 10 * ms); // expectedNext = E + 10 ms
    int64_t covered = E + 10 * ms;
    // The first call aims at E + 30 ms and the last at E + 510 ms, so 25 calls add 20 ms each to
    // the 10 ms already covered.
    for (int64_t now = E + 130 * ms; now <= E + 610 * ms; now += 20 * ms) {
        const dsp::IdleFill fill = latch.idleFill(now);
        if (fill.frames > 0) {
            // Each fill must start exactly where the one before it ended, with neither hole nor
            // overlap.
            EXPECT_EQ(fill.stamp, covered);
            covered = fill.stamp + static_cast<int64_t>(fill.frames) * s / 48000;
        }
    }
    EXPECT_EQ(covered, E + 510 * ms);
    // Audio that was held back arrives: 100 ms stamped from E + 10 ms on, in 10 ms packets.
    int64_t end = covered;
    // The packets run from E + 10 ms to E + 610 ms. The first 50 lie inside the silence, and the
    // last 10 carry the timeline on from E + 510 ms.
    for (int k = 0; k < 60; ++k) {
        const int64_t raw = E + 10 * ms + k * 10 * ms;
        const dsp::LatchResult r = latch.validate(raw, 480, false, false, E + 620 * ms);
        // A wholly trimmed packet adds nothing, and its timestamp may lie before end, so it is
        // left out of the check. The condition also keeps the unsigned subtraction below from
        // wrapping.
        if (r.trimFrames < 480) {
            EXPECT_GE(r.timestamp, end) << k;
            end = r.timestamp + (480 - r.trimFrames) * s / 48000;
        }
    }
    EXPECT_EQ(end, E + 610 * ms);
}

} // namespace
} // namespace kestrelux
