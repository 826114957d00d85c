// What the instance's threads share: the ring view is never unmapped under a reader, counters taken
// for a DIAG line lose nothing, the start reply lands with its text bounded and cleaned. Also built
// with ThreadSanitizer. And the DC blocker's response.

#include "plugin/session/CaptureSessionState.h"

#include "plugin/session/DcBlocker.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {
constexpr uint32_t kAlive = 0x600DF00D;

// A stand-in for a mapped view: the session side marks it dead before freeing it, so a reader that
// still looks at it would see the mark (and ThreadSanitizer the race).
struct FakeView {
    uint32_t state = kAlive;
    uint32_t data[64] = {};
};
} // namespace

TEST(CaptureSessionState, AViewIsNeverReleasedUnderAReader) {
    CaptureSessionState state;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> seen{0}, stale{0};

    auto reader = [&](RingReader who) {
        while (!stop.load()) {
            CaptureSessionState::RingUse use(state, who);
            if (auto* v = static_cast<FakeView*>(use.view())) {
                uint32_t sum = 0;
                for (uint32_t d : v->data) {
                    sum += d;
                }
                if (v->state != kAlive || sum != 64) {
                    stale.fetch_add(1);
                }
                seen.fetch_add(1);
            }
        }
    };
    std::thread audio(reader, RingReader::Audio);
    std::thread record(reader, RingReader::Record);

    for (int i = 0; i < 3000; ++i) {
        auto* v = new FakeView;
        for (auto& d : v->data) {
            d = 1;
        }
        state.publishRing(v, 3);
        std::this_thread::yield();
        void* old = state.withdrawRing();
        ASSERT_EQ(old, v);
        v->state = 0;
        std::memset(v->data, 0, sizeof v->data);
        delete v;
    }
    stop.store(true);
    audio.join();
    record.join();
    EXPECT_EQ(stale.load(), 0u);
    EXPECT_GT(seen.load(), 0u);
    EXPECT_EQ(state.withdrawRing(), nullptr) << "withdrawing nothing returns at once";
}

TEST(CaptureSessionState, CountersTakenForADiagLineLoseNoIncrement) {
    CaptureSessionState state;
    constexpr uint32_t kBlocks = 200000;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (uint32_t i = 0; i < kBlocks; ++i) {
            state.blocks.fetch_add(1);
            state.reqF.fetch_add(512);
            state.shmNull.fetch_add(1);
        }
        done.store(true);
    });
    uint64_t blocks = 0, frames = 0, shmNull = 0;
    while (!done.load()) {
        const auto c = state.takeCounters();
        blocks += c.blocks;
        frames += c.reqF;
        shmNull += c.shmNull;
    }
    audio.join();
    const auto c = state.takeCounters();
    blocks += c.blocks;
    frames += c.reqF;
    shmNull += c.shmNull;
    EXPECT_EQ(blocks, kBlocks);
    EXPECT_EQ(frames, uint64_t{kBlocks} * 512);
    EXPECT_EQ(shmNull, kBlocks);
}

TEST(CaptureSessionState, StartsWithItsDocumentedValues) {
    CaptureSessionState s;
    EXPECT_TRUE(s.owner.load()) << "a new instance owns the capture until the lease says otherwise";
    EXPECT_EQ(s.captureMode.load(), 1);
    EXPECT_EQ(s.readerSlot.load(), -1);
    EXPECT_EQ(s.meterSlot.load(), -1);
    EXPECT_EQ(s.ring.load(), nullptr);
    EXPECT_EQ(s.requestedRate.load(), 48000u);
    EXPECT_EQ(s.requestedChannels.load(), 2u);
    EXPECT_EQ(s.requestedBufferFrames.load(), 512u);
    EXPECT_FALSE(s.outputEnabled.load());
}

TEST(CaptureSessionState, StartReplyStoresCodeMaskAndABoundedCleanText) {
    CaptureSessionState s;
    ipc::StartCaptureReplyPayload reply{};
    reply.status = 8;
    reply.excludedToolsMask = 5;
    std::memset(reply.message, 'x', sizeof reply.message); // no terminating NUL at all
    reply.message[3] = '\n';
    s.storeStartReply(reply);
    EXPECT_EQ(s.lastError.load(), 8u);
    EXPECT_EQ(s.excludedToolsMask.load(), 5u);
    {
        std::lock_guard lock(s.errorLock);
        EXPECT_LE(s.errorText.size(), sizeof reply.message);
        EXPECT_EQ(s.errorText.find('\n'), std::string::npos);
    }
    ipc::StartCaptureReplyPayload ok{};
    s.storeStartReply(ok);
    std::lock_guard lock(s.errorLock);
    EXPECT_TRUE(s.errorText.empty());
}

TEST(DcBlocker, StepResponseSettlesAndUnpreparedPassesThrough) {
    constexpr double kRate = 48000;
    std::vector<float> step(static_cast<std::size_t>(kRate), 1.0f);
    std::vector<float> other(step);
    float* chans[2] = {step.data(), other.data()};

    DcBlocker unprepared;
    unprepared.process(chans, 2, static_cast<int>(step.size()));
    EXPECT_EQ(step[1000], 1.0f);

    DcBlocker dc;
    dc.prepare(kRate, 1); // one channel prepared: the second is left alone
    dc.process(chans, 2, static_cast<int>(step.size()));
    EXPECT_NEAR(step[0], dc.b0, 1e-7);
    EXPECT_GT(step[0], 0.999f);
    // A second-order Butterworth high-pass undershoots once, to -exp(-pi/2), and then settles: at
    // 5 Hz within a second.
    float minimum = 1.0f;
    for (float v : step) {
        minimum = std::min(minimum, v);
    }
    EXPECT_NEAR(minimum, -std::exp(-M_PI / 2), 0.005);
    EXPECT_LT(std::abs(step.back()), 2e-3f);
    EXPECT_EQ(other[1000], 1.0f);

    // Half-way energy at the cutoff: a 5 Hz sine comes out at 1/sqrt(2).
    DcBlocker at;
    at.prepare(kRate, 1);
    std::vector<float> sine(static_cast<std::size_t>(kRate * 4));
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<float>(std::sin(2 * M_PI * 5.0 * i / kRate));
    }
    float* one[1] = {sine.data()};
    at.process(one, 1, static_cast<int>(sine.size()));
    float peak = 0;
    for (std::size_t i = sine.size() / 2; i < sine.size(); ++i) {
        peak = std::max(peak, std::abs(sine[i]));
    }
    EXPECT_NEAR(peak, 1.0 / std::sqrt(2.0), 0.01);
}
