// The clock-following reader on a real ring (in private memory) through a real reader slot: a
// writer runs at the ring's rate times (1 + epsilon) in simulated time, block by block, and the
// reader must find epsilon, hold its cushion without running dry, recentre after a jump and unprime
// when the cushion collapses. Plus the ring view's edges and the fit itself.

#include "plugin/live/ClockFollowingReader.h"

#include "core/ring/SharedAudioBuffer.h"
#include "tests/core/ring/RingFixture.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::live;

namespace {

// A writer and a reader in simulated time: the writer has written floor(t x rate x (1 + eps))
// frames at time t (in whole pieces of `piece` frames when set, as a capture delivers them); every
// host block moves t by N / host rate.
class Simulation {
public:
    Simulation(uint32_t ringRate, uint32_t hostRate, uint32_t channels, int block, double eps)
        : ringRate_(ringRate), hostRate_(hostRate), channels_(channels), block_(block), eps_(eps),
          out_(2, std::vector<float>(static_cast<std::size_t>(block))) {
        ring::SharedAudioBuffer::setFormat(ring_.view(), ringRate, channels);
        slot_ = ring::SharedAudioBuffer::claimConsumerSlot(ring_.view());
        reader.prepare(block, hostRate);
    }

    // One host block: the writer catches up with the time, then the reader reads.
    LiveReadResult step(bool gate = false) {
        time_ += static_cast<double>(block_) / hostRate_;
        // A jittery writer hands over what is due up to `jitter` seconds late, at random.
        const double lag = jitter > 0 ? std::uniform_real_distribution<double>(0.0, jitter)(random_) : 0.0;
        auto due = static_cast<uint64_t>(std::floor(std::max(time_ - lag, 0.0) * ringRate_ * (1.0 + eps_))) +
                   extraFrames_;
        if (piece > 0) {
            due -= due % piece;
        }
        if (due > written_ && !paused_ && !held_) {
            writeFrames(due - written_);
        } else if (paused_) {
            extraFrames_ -= static_cast<int64_t>(due - written_);
        }
        seen = fill();
        live::ShmSlotRing ring(ring_.view(), static_cast<uint32_t>(slot_));
        float* outs[2] = {out_[0].data(), out_[1].data()};
        const LiveReadResult r = reader.read(ring, ringRate_, channels_, hostRate_, outs, 2, block_, gate);
        if (r.underrun) {
            ++underruns;
        }
        return r;
    }
    // Runs for `seconds` of host time.
    void run(double seconds) {
        const auto blocks = static_cast<int>(seconds * hostRate_ / block_);
        for (int i = 0; i < blocks; ++i) {
            step();
        }
    }
    double fill() const {
        return static_cast<double>(ring::SharedAudioBuffer::available(ring_.view(), slot_) /
                                   (4ull * channels_));
    }
    // A burst: the writer gets ahead by `frames` at once.
    void burst(uint64_t frames) { extraFrames_ += static_cast<int64_t>(frames); }
    // The writer stops, and what it did not write meanwhile is lost (a capture that dropped audio).
    void pause(bool on) { paused_ = on; }
    // The writer stalls, then hands over what it held back at once (a capture thread that was late).
    void hold(bool on) { held_ = on; }
    const std::vector<float>& out(int c) const { return out_[c]; }
    void setSilent(bool s) { silent_ = s; }

    ClockFollowingReader reader;
    uint64_t piece = 0;  // the writer's pieces, in frames (0: whatever is due)
    double jitter = 0.0; // the writer's largest random lateness, in seconds
    int underruns = 0;
    double seen = 0.0; // the fill the reader found at its last block

private:
    void writeFrames(uint64_t frames) {
        std::vector<float> data(frames * channels_);
        for (uint64_t f = 0; f < frames; ++f) {
            const double t = static_cast<double>(written_ + f) / ringRate_;
            for (uint32_t c = 0; c < channels_; ++c) {
                data[f * channels_ + c] =
                    silent_
                        ? 0.0f
                        : static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 110 * c) * t));
            }
        }
        // The ring takes at most its size per write.
        std::size_t offset = 0;
        const std::size_t bytes = data.size() * 4;
        while (offset < bytes) {
            const std::size_t n = std::min<std::size_t>(bytes - offset, ring::kRingDataSize / 2);
            ring::SharedAudioBuffer::write(ring_.view(),
                                           reinterpret_cast<const uint8_t*>(data.data()) + offset, n);
            offset += n;
        }
        written_ += frames;
    }

    kxtest::PrivateRing ring_;
    int slot_ = -1;
    uint32_t ringRate_, hostRate_, channels_;
    int block_;
    double eps_;
    double time_ = 0.0;
    uint64_t written_ = 0;
    int64_t extraFrames_ = 0;
    bool paused_ = false;
    bool held_ = false;
    bool silent_ = false;
    std::vector<std::vector<float>> out_;
    std::mt19937 random_{43};
};

} // namespace

TEST(ClockFollowingReader, FindsTheWritersDriftAndHoldsTheCushionForMinutes) {
    struct Case {
        double eps;
        uint32_t ringRate, hostRate;
    };
    for (const Case c : {Case{5e-4, 48000, 48000}, Case{-5e-4, 48000, 48000}, Case{0.0, 48000, 48000},
                         Case{5e-4, 48000, 44100}}) {
        SCOPED_TRACE(testing::Message() << "eps " << c.eps << ", " << c.ringRate << " -> " << c.hostRate);
        Simulation sim(c.ringRate, c.hostRate, 1, 512, c.eps);
        sim.run(0.3);
        ASSERT_TRUE(sim.reader.primed());
        sim.run(40.0); // measuring, then at most 30 s of estimation
        EXPECT_EQ(sim.reader.phase(), 2);
        sim.run(180.0); // 20 s of quiet windows, then the allowance glides down to what they showed
        EXPECT_TRUE(sim.reader.estimatedOnce());
        if (c.eps == 0.0) {
            EXPECT_LT(std::abs(sim.reader.baseCorrection()), 5e-5);
        } else {
            EXPECT_NEAR(sim.reader.baseCorrection(), c.eps, 2e-5) << "the phase-1 fit found the drift";
        }
        // Simulated minutes of tracking: no underrun, the cushion near its target.
        const int underrunsBefore = sim.underruns;
        const double W = sim.reader.scale();
        const double target = sim.reader.targetFill();
        EXPECT_NEAR(target, sim.reader.cushion(), 1.0) << "the target has reached the cushion";
        double lo = 1e9, hi = -1e9;
        const int blocks = static_cast<int>(150.0 * c.hostRate / 512);
        for (int i = 0; i < blocks; ++i) {
            const LiveReadResult r = sim.step();
            ASSERT_EQ(r.status, kLiveAudio) << "block " << i;
            lo = std::min(lo, sim.seen);
            hi = std::max(hi, sim.seen);
        }
        EXPECT_EQ(sim.underruns, underrunsBefore);
        // Within the dead band of tracking (a tenth of the scale), and what the smoothing lets
        // through beyond it.
        EXPECT_GT(lo, target - 0.15 * W);
        EXPECT_LT(hi, target + 0.15 * W);
        EXPECT_NEAR(sim.reader.baseCorrection(), c.eps, 2e-5);
    }
}

TEST(ClockFollowingReader, AJumpOfTheCushionIsRecentred) {
    Simulation sim(48000, 48000, 1, 256, 0.0);
    sim.run(60.0);
    ASSERT_EQ(sim.reader.phase(), 2);
    const double target = sim.reader.targetFill();
    const uint32_t before = sim.reader.recenters();
    sim.burst(static_cast<uint64_t>(0.15 * 48000)); // 150 ms arrive at once
    sim.step();
    EXPECT_TRUE(sim.reader.recenterPending());
    sim.run(2.0); // a 0.25 s window decides, then 0.5 s of measuring, straight back to tracking
    EXPECT_EQ(sim.reader.recenters(), before + 1);
    EXPECT_EQ(sim.reader.phase(), 2);
    EXPECT_NEAR(sim.seen, target, 0.1 * sim.reader.scale());
    EXPECT_EQ(sim.underruns, 0);
}

TEST(ClockFollowingReader, ACushionThatRunsDryUnprimesAndIsBuiltAgainLarger) {
    Simulation sim(48000, 48000, 1, 256, 0.0);
    sim.run(180.0); // a quiet feed: the cushion has shrunk to a few ms beyond the block
    ASSERT_EQ(sim.reader.phase(), 2);
    const double cushionBefore = sim.reader.cushion();
    ASSERT_LT(cushionBefore, 0.015 * 48000);
    const uint32_t lateBefore = sim.reader.lateBlocks();
    // The writer stalls for 40 ms, far beyond the cushion: the reader runs dry.
    sim.pause(true);
    bool unprimed = false;
    for (int i = 0; i < 7; ++i) {
        sim.step();
        unprimed = unprimed || !sim.reader.primed();
    }
    sim.pause(false);
    ASSERT_TRUE(unprimed) << "a cushion that runs dry unprimes the reader";
    EXPECT_GT(sim.underruns, 0);
    EXPECT_GT(sim.reader.lateBlocks(), lateBefore) << "the blocks that found too little were counted";
    EXPECT_GE(sim.reader.cushion(), sim.reader.maxBlock() + 0.045 * 48000)
        << "and grew the cushion back to a safe one";
    // Unprimed, the reader waits for the grown cushion, then delivers again.
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        again = sim.step().status == kLiveAudio && sim.reader.primed();
    }
    EXPECT_TRUE(again);
    EXPECT_GE(sim.seen + 256, sim.reader.cushion());
}

// The cushion starts safe (50 ms beyond the block) and shrinks only on evidence: a feed whose 0.25 s
// windows stay quiet for 5 s lets it glide down, within two minutes of the start, to a few
// milliseconds beyond the block (a smooth writer: the margin and a little; 10 ms pieces: about 1.5
// times the windows' spread of half a piece), with no audio dropped and no underrun on the
// way, also while the correction follows a drifting writer; a jittery feed keeps what its spread
// asks for, and one whose lateness reaches the safe cushion keeps it (running it dry once at most).
// The latency the processor reports is the held fill plus the filter's 70 frames.
TEST(ClockFollowingReader, TheCushionShrinksOnlyOnEvidenceOfAQuietFeed) {
    struct Case {
        const char* what;
        int block;
        uint64_t piece;
        double jitter;
        double eps;
        double lo, hi;       // the cushion's bounds two minutes after the start, in ms of the ring
        int underrunsAtMost; // in the whole run
    };
    const Case cases[] = {
        {"smooth writer, 256-frame blocks", 256, 0, 0.0, 0.0, 5.3 + 3.0, 5.3 + 6.0, 0},
        {"10 ms pieces, 256-frame blocks", 256, 480, 0.0, 0.0, 5.3 + 7.0, 5.3 + 14.0, 0},
        {"10 ms pieces, a writer 0.05 % fast", 256, 480, 0.0, 5e-4, 5.3 + 7.0, 5.3 + 14.0, 0},
        {"10 ms pieces, a writer 0.05 % slow", 256, 480, 0.0, -5e-4, 5.3 + 7.0, 5.3 + 14.0, 0},
        {"10 ms pieces, 1024-frame blocks", 1024, 480, 0.0, 0.0, 21.3 + 5.0, 21.3 + 20.0, 0},
        {"pieces up to 20 ms late at random", 256, 480, 0.02, 0.0, 5.3 + 3.0 + 15.0, 5.3 + 3.0 + 30.0, 0},
        {"pieces up to 50 ms late at random", 256, 480, 0.05, 0.0, 5.3 + 3.0 + 35.0, 5.3 + 3.0 + 120.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulation sim(48000, 48000, 2, c.block, c.eps);
        sim.piece = c.piece;
        sim.jitter = c.jitter;
        sim.run(10.0); // measured, estimating: no evidence yet
        EXPECT_GE(sim.reader.cushion() / 48.0, c.block / 48.0 + 50.0) << "a safe cushion to start with";
        double lowestTarget = 1e9;
        for (int i = 0; i < static_cast<int>(110.0 * 48000 / c.block); ++i) {
            sim.step();
            lowestTarget = std::min(lowestTarget, sim.reader.targetFill());
        }
        ASSERT_EQ(sim.reader.phase(), 2);
        const double cushionMs = sim.reader.cushion() / 48.0;
        EXPECT_GT(cushionMs, c.lo);
        EXPECT_LT(cushionMs, c.hi);
        EXPECT_LE(sim.underruns, c.underrunsAtMost);
        EXPECT_EQ(sim.reader.recenters(), 0u) << "the glide dropped no audio";
        if (c.underrunsAtMost == 0) {
            EXPECT_EQ(sim.reader.lateBlocks(), 0u);
            EXPECT_NEAR(sim.reader.targetFill(), sim.reader.cushion(), 1.0)
                << "the target has reached the cushion";
            EXPECT_GE(lowestTarget, sim.reader.cushion() - 1.0) << "and never went below it";
            // The settled fill keeps the margin beyond the block: the lowest fill of a minute.
            double lowest = 1e9;
            for (int i = 0; i < static_cast<int>(60.0 * 48000 / c.block); ++i) {
                sim.step();
                lowest = std::min(lowest, sim.seen);
            }
            // The margin, less what tracking's dead band (2 ms) lets the fill sit below its target.
            EXPECT_GE(lowest, c.block + 0.002 * 48000) << "the lowest fill keeps room beyond the block";
            EXPECT_EQ(sim.underruns, 0);
            EXPECT_EQ(sim.reader.lateBlocks(), 0u);
        }
        EXPECT_NEAR(sim.reader.latencyHostFrames(), sim.reader.targetFill() + 70, 1.0);
    }
}

// A late block grows the cushion at once, by more than it fell short, and the same stall does not
// run it dry again: a settled reader (10 ms pieces) meets a writer that stalls every 5 s and then
// hands over what it held back.
// The first stall may run the small cushion dry (that grows it back to a safe one); none after it
// does, and the cushion that shrinks again on the quiet time between the stalls keeps room for them.
TEST(ClockFollowingReader, ALateBlockGrowsTheCushionAtOnceAndNoUnderrunFollows) {
    struct Case {
        const char* what;
        int stallBlocks; // blocks of 5.3 ms the writer holds back
    };
    for (const Case c : {Case{"a 16 ms stall", 3}, Case{"a 32 ms stall", 6}, Case{"a 64 ms stall", 12}}) {
        SCOPED_TRACE(c.what);
        Simulation sim(48000, 48000, 2, 256, 0.0);
        sim.piece = 480;
        sim.run(180.0);
        ASSERT_EQ(sim.reader.lateBlocks(), 0u);
        const double settled = sim.reader.cushion();
        ASSERT_LT(settled / 48.0, 5.3 + 14.0);
        sim.hold(true);
        bool grewAtOnce = false;
        for (int i = 0; i < c.stallBlocks; ++i) {
            sim.step();
            grewAtOnce = grewAtOnce || sim.reader.cushion() > settled + 0.005 * 48000;
        }
        sim.hold(false);
        EXPECT_GT(sim.reader.lateBlocks(), 0u);
        EXPECT_TRUE(grewAtOnce) << "within the stall's own blocks";
        const int afterFirst = sim.underruns;
        EXPECT_LE(afterFirst, 1);
        uint32_t lateBeforeLastMinute = 0;
        double lowest = 1e9;
        for (int round = 0; round < 30; ++round) { // two and a half minutes of stalls every 5 s
            if (round == 18) {
                lateBeforeLastMinute = sim.reader.lateBlocks();
            }
            sim.run(5.0);
            sim.hold(true);
            for (int i = 0; i < c.stallBlocks; ++i) {
                sim.step();
                lowest = round >= 18 ? std::min(lowest, sim.seen) : lowest;
            }
            sim.hold(false);
        }
        sim.run(1.0);
        EXPECT_EQ(sim.underruns, afterFirst) << "no underrun after the first stall";
        // It keeps room for the stalls: in the last minute none came near running it dry.
        EXPECT_EQ(sim.reader.lateBlocks(), lateBeforeLastMinute)
            << "the stalls of the last minute found room";
        EXPECT_GE(lowest, 256 + 0.001 * 48000);
        EXPECT_GT(sim.reader.cushion(), settled + (c.stallBlocks * 5.3 - 6.0) * 48)
            << "it keeps room for the stalls";
    }
}

// Stalls that the cushion covers, but without room, are remembered too: the glide between them does
// not take the allowance down to where the next one comes late.
TEST(ClockFollowingReader, StallsTheCushionCoversKeepItFromGlidingBelowThem) {
    struct Case {
        const char* what;
        int stallBlocks; // blocks of 5.3 ms the writer holds back
        double every;    // seconds between the stalls
    };
    for (const Case c : {Case{"a 21 ms stall every 8 s", 4, 8.0}, Case{"a 27 ms stall every 12 s", 5, 12.0},
                         Case{"a 16 ms stall every 20 s", 3, 20.0}}) {
        SCOPED_TRACE(c.what);
        Simulation sim(48000, 48000, 2, 256, 0.0);
        sim.piece = 480;
        const int rounds = static_cast<int>(240.0 / c.every);
        for (int round = 0; round < rounds; ++round) { // four minutes
            sim.run(c.every);
            sim.hold(true);
            for (int i = 0; i < c.stallBlocks; ++i) {
                sim.step();
            }
            sim.hold(false);
        }
        EXPECT_EQ(sim.underruns, 0);
        EXPECT_EQ(sim.reader.lateBlocks(), 0u) << "no stall found the cushion without room";
        EXPECT_LT(sim.reader.cushion() / 48.0, 5.3 + 50.0) << "and the cushion came down from the safe start";
    }
}

// A machine whose stalls come back less often than the reader remembers one (a virtual machine
// losing its processor for 10-20 ms every minute or two): after the stall has come late twice, the
// reader remembers it long enough to meet the next ones with room. One stall that does not come
// back is still forgotten, and the cushion comes down again.
TEST(ClockFollowingReader, StallsThatComeBackAfterTheMemoryEndsAreRememberedLonger) {
    struct Case {
        const char* what;
        double every;    // seconds between the stalls (0: one stall only)
        int stallBlocks; // blocks of 5.3 ms the writer holds back
    };
    for (const Case c : {Case{"a 21 ms stall every 90 s", 90.0, 4},
                         Case{"a 16 ms stall every 150 s", 150.0, 3}, Case{"one 21 ms stall", 0.0, 4}}) {
        SCOPED_TRACE(c.what);
        Simulation sim(48000, 48000, 2, 256, 0.0);
        sim.piece = 480;
        sim.run(180.0); // settled
        const double settled = sim.reader.cushion();
        ASSERT_EQ(sim.reader.lateBlocks(), 0u);
        const int rounds = c.every > 0 ? 8 : 1;
        uint32_t lateAfterTwo = 0;
        int underrunsAfterTwo = 0;
        for (int round = 0; round < rounds; ++round) {
            sim.hold(true);
            for (int i = 0; i < c.stallBlocks; ++i) {
                sim.step();
            }
            sim.hold(false);
            sim.run(c.every > 0 ? c.every : 300.0);
            if (round == 1 || rounds == 1) {
                lateAfterTwo = sim.reader.lateBlocks();
                underrunsAfterTwo = sim.underruns;
            }
        }
        EXPECT_GT(lateAfterTwo, 0u) << "the first stall after settling finds the cushion without room";
        EXPECT_EQ(sim.reader.lateBlocks(), lateAfterTwo) << "from the third stall on, each found room";
        EXPECT_EQ(sim.underruns, underrunsAfterTwo);
        if (c.every > 0) {
            EXPECT_GT(sim.reader.lateMemorySeconds(), c.every) << "the memory outlasts the stalls' rhythm";
        } else {
            EXPECT_EQ(sim.reader.lateMemorySeconds(), 60.0) << "one stall is not a rhythm";
            EXPECT_LT(sim.reader.cushion(), settled + 3.0 * 48) << "and the cushion came down again";
        }
    }
}

TEST(ClockFollowingReader, SilenceWithTheGateConsumesWithoutTouchingTheHost) {
    Simulation sim(48000, 44100, 2, 512, 0.0);
    sim.setSilent(true);
    sim.run(0.2);
    std::vector<float> before = sim.out(0);
    const double fill = sim.fill();
    const LiveReadResult r = sim.step(true);
    EXPECT_EQ(r.status, kLiveSilent);
    EXPECT_EQ(sim.out(0), before) << "the host buffer is not touched";
    // The writer added about 557 frames; round(512 x 48000 / 44100) = 557 were consumed.
    EXPECT_NEAR(sim.fill(), fill, 2.0);
}

TEST(ClockFollowingReader, FormatsAndSlotsItCannotServeDeliverNothing) {
    kxtest::PrivateRing ring;
    ring::SharedAudioBuffer::setFormat(ring.view(), 48000, 2);
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(ring.view());
    std::vector<float> data(48000 * 2, 0.5f);
    ring::SharedAudioBuffer::write(ring.view(), data.data(), data.size() * 4);

    std::vector<float> left(512, 7.0f), right(512, 7.0f);
    float* outs[2] = {left.data(), right.data()};
    ClockFollowingReader reader;
    reader.prepare(512, 44100);
    live::ShmSlotRing good(ring.view(), static_cast<uint32_t>(slot));

    struct Case {
        const char* what;
        uint32_t ringRate, channels, hostRate;
        int frames;
        LiveRefusal refusal;
    };
    const Case cases[] = {
        {"no ring channels", 48000, 0, 44100, 512, LiveRefusal::Channels},
        {"more channels than a ring may have", 48000, 33, 44100, 512, LiveRefusal::Channels},
        {"a ratio beyond the filter's range", 48000 * 10, 2, 44100, 512, LiveRefusal::RatioTooHigh},
        {"no host rate", 48000, 2, 0, 512, LiveRefusal::NoRate},
        {"a block larger than prepared", 48000, 2, 44100, 513, LiveRefusal::BlockTooLarge},
        {"a host rate it was not prepared for", 96000, 2, 44101, 512, LiveRefusal::NoFilter},
    };
    for (const Case& c : cases) {
        const LiveReadResult r =
            reader.read(good, c.ringRate, c.channels, c.hostRate, outs, 2, c.frames, false);
        EXPECT_EQ(r.status, kLiveNothing) << c.what;
        EXPECT_EQ(r.framesRead, 0u) << c.what;
        EXPECT_EQ(r.refusal, c.refusal) << c.what;
    }
    EXPECT_EQ(ClockFollowingReader().read(good, 48000, 2, 44100, outs, 2, 512, false).refusal,
              LiveRefusal::NotPrepared);
    EXPECT_EQ(left[0], 7.0f);
    EXPECT_EQ(ring::SharedAudioBuffer::available(ring.view(), slot), data.size() * 4)
        << "nothing was consumed";

    // A mapped ring whose reader slot is -1: nothing is available, the reader never primes.
    live::ShmSlotRing none(ring.view(), 0xFFFFFFFFu);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(reader.read(none, 48000, 2, 44100, outs, 2, 512, false).status, kLiveNothing);
    }
    EXPECT_FALSE(reader.primed());

    // A ring with one channel into two host channels: one output channel.
    ring::SharedAudioBuffer::setFormat(ring.view(), 48000, 1);
    const LiveReadResult mono = reader.read(good, 48000, 1, 44100, outs, 2, 512, false);
    EXPECT_EQ(mono.status, kLiveAudio);
    EXPECT_EQ(mono.channels, 1u);
    EXPECT_EQ(right[0], 7.0f);
}

// Every ring rate the daemon writes, at any host rate from 8 kHz to 384 kHz the reader was prepared
// for (what rates a host may give once made integers), delivers the tone at its level; a ring more
// than 9 times the host's rate is refused by name.
TEST(ClockFollowingReader, ServesEveryHostRateItWasPreparedFor) {
    const uint32_t hostRates[] = {8000, 22050, 44100, 44144, 47952, 47999, 48000, 96000, 192000, 384000};
    const uint32_t ringRates[] = {44100, 48000, 96000, 192000};
    for (uint32_t host : hostRates) {
        for (uint32_t ringRate : ringRates) {
            SCOPED_TRACE(testing::Message() << ringRate << " Hz ring, " << host << " Hz host");
            Simulation sim(ringRate, host, 2, 256, 0.0);
            sim.run(0.3);
            const LiveReadResult r = sim.step();
            if (static_cast<double>(ringRate) / host > kMaxResampleRatio) {
                EXPECT_EQ(r.status, kLiveNothing);
                EXPECT_EQ(r.refusal, LiveRefusal::RatioTooHigh);
                continue;
            }
            ASSERT_EQ(r.status, kLiveAudio) << static_cast<int>(r.refusal);
            float peak = 0.0f;
            for (int i = 0; i < 20; ++i) {
                sim.step();
                for (float v : sim.out(0)) {
                    peak = std::max(peak, std::abs(v));
                }
            }
            // The left channel's 220 Hz at 0.3 (lower rates than 440 Hz pass the filter untouched).
            EXPECT_NEAR(peak, 0.3f, 0.02f);
        }
    }
}

TEST(ClockFollowingReader, EachBlockReadsWhatItNeedsAndReturnsTheRest) {
    Simulation sim(48000, 44100, 2, 512, 0.0);
    sim.run(0.2);
    const double before = sim.fill();
    const LiveReadResult r = sim.step();
    ASSERT_EQ(r.status, kLiveAudio);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.framesRead, static_cast<uint32_t>(std::ceil(512 * 48000.0 / 44100)) + 4);
    // The writer added 557 or 558 frames and the reader consumed about as many.
    EXPECT_NEAR(sim.fill(), before, 2.0);
}

TEST(DriftEstimator, FitsALineAndWidensTheErrorOfCorrelatedResiduals) {
    DriftEstimator e;
    // 0.5 s bins of blocks lasting 10 ms; the value rises by 3 per second.
    for (int i = 0; i < 1000; ++i) {
        e.push(3.0 * e.elapsed + 10.0, 0.01, 0.5);
    }
    ASSERT_GE(e.pointCount, 19u);
    double s = 0, i0 = 0, err = 0;
    e.fit(s, i0, err);
    EXPECT_NEAR(s, 3.0, 1e-6);
    EXPECT_NEAR(i0, 10.0, 0.05);
    EXPECT_LT(err, 1e-6);

    DriftEstimator few;
    few.push(1.0, 0.5, 0.5);
    few.push(2.0, 0.5, 0.5);
    few.fit(s, i0, err);
    EXPECT_EQ(err, 1e9) << "two points tell no error";

    // A slow wave on a flat line: correlated residuals widen the error.
    DriftEstimator wave;
    for (int i = 0; i < 3200; ++i) {
        wave.push(std::sin(wave.elapsed * 0.2), 0.01, 0.5);
    }
    double ws = 0, wi = 0, werr = 0;
    wave.fit(ws, wi, werr);
    EXPECT_EQ(wave.pointCount, 64u) << "at most 64 points";
    EXPECT_LT(std::abs(ws), 8 * werr) << "a wave is no significant drift";
}
