// The transforms pushed from several threads at once, as the capture engine runs them: the capture
// thread and the input branch's thread into the mixer and the canceller, the control thread changing
// settings and releasing nodes meanwhile.

#include "core/dsp/ClockFollowerTransform.h"
#include "core/dsp/EchoCancellerTransform.h"
#include "core/dsp/TimeAlignedMixerTransform.h"
#include "tests/core/dsp/AlignTestSupport.h"
#include "tests/core/dsp/FakeEchoEngine.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace kestrelux {
namespace {

using kxtest::constantFrames;
using kxtest::RecordingSink;

constexpr int64_t kT = 50'000'000'000;
constexpr int64_t k10ms = 100'000;

TEST(AlignThreads, MixerJoinsTwoProducerThreadsWithoutLosingAFrame) {
    os::ManualClock clock; // never advances: no input is ever marked silent
    auto sink = std::make_shared<RecordingSink>();
    auto mixer = std::make_shared<dsp::TimeAlignedMixerTransform>(
        sink, std::vector<int32_t>{0, 1}, dsp::AudioDescription::float32(48000, 2), clock);
    mixer->setMasterStream(0);
    mixer->setFadeFrames(240);
    mixer->start();
    constexpr int kPackets = 300;
    auto producer = [&](uint32_t stream, float value) {
        const auto block = constantFrames(480, 2, value);
        for (int k = 0; k < kPackets; ++k) {
            mixer->push(stream, block.packet(kT + k * k10ms));
        }
    };
    std::atomic<bool> done{false};
    std::thread control([&] {
        while (!done) {
            mixer->setGain(1, 1.0f);
            (void)mixer->masterOffset();
            (void)mixer->largestCorrection();
            (void)mixer->inputsMarkedSilent();
        }
    });
    std::thread capture(producer, 0, 0.25f);
    std::thread input(producer, 1, 0.5f);
    capture.join();
    input.join();
    done = true;
    control.join();

    // However the two threads interleave, the master's frames all come out in time-line order, at
    // most the join margin behind the last one pushed; input 1 is in them wherever it was on time.
    const auto got = sink->packets();
    int64_t expected = kT;
    uint64_t frames = 0;
    uint64_t withoutMaster = 0;
    for (const auto& g : got) {
        EXPECT_EQ(g.stamp, expected);
        for (size_t i = 0; i < g.samples.size(); ++i) {
            withoutMaster += g.samples[i] < 0.25f ? 1 : 0;
        }
        frames += g.samples.size() / 2;
        expected = kT + static_cast<int64_t>(frames) * 10'000'000 / 48000;
    }
    const uint64_t margin = 48000 * dsp::TimeAlignedMixerTransform::kJoinMargin / 10'000'000;
    EXPECT_GE(frames, kPackets * 480u - margin);
    EXPECT_LE(frames, kPackets * 480u);
    EXPECT_EQ(withoutMaster, 0u);
}

// On its first packet, waits until a second push has reached it, then checks that its packet's
// bytes are still what they were: a transform must not refill a buffer a sink is still reading.
class SlowReadingSink : public RecordingSink {
public:
    void push(uint32_t stream, const std::shared_ptr<dsp::MediaPacketSample>& p) override {
        const int n = calls.fetch_add(1) + 1;
        if (n == 1) {
            const std::vector<uint8_t> before(p->data, p->data + p->size);
            secondArrived = kxtest::waitFor([&] { return calls.load() >= 2; }, std::chrono::seconds(20));
            bytesChanged = std::memcmp(before.data(), p->data, before.size()) != 0;
        }
        RecordingSink::push(stream, p);
    }
    std::atomic<int> calls{0};
    std::atomic<bool> secondArrived{false};
    std::atomic<bool> bytesChanged{false};
};

template <typename PushFn>
void pushWhileSinkReads(SlowReadingSink& sink, PushFn pushPacket) {
    std::thread first([&] { pushPacket(0, 0.25f); });
    ASSERT_TRUE(kxtest::waitFor([&] { return sink.calls.load() >= 1; }, std::chrono::seconds(20)));
    std::thread second([&] { pushPacket(1, 0.75f); });
    second.join();
    first.join();
    EXPECT_TRUE(sink.secondArrived) << "the second push ran while the first was still downstream";
    EXPECT_FALSE(sink.bytesChanged);
}

TEST(AlignThreads, CancellerNeverRefillsABufferASinkStillReads) {
    auto state = std::make_shared<kxtest::FakeEchoState>();
    auto sink = std::make_shared<SlowReadingSink>();
    dsp::EchoCancellerTransform canceller(sink, dsp::AudioDescription::float32(48000, 2),
                                          kxtest::fakeEchoFactory(state));
    canceller.setEnabled(true);
    canceller.start();
    pushWhileSinkReads(*sink, [&](int k, float value) {
        canceller.push(1, constantFrames(480, 2, value).packet(kT + k * k10ms));
    });
}

TEST(AlignThreads, FollowerNeverRefillsABufferASinkStillReads) {
    auto sink = std::make_shared<SlowReadingSink>();
    dsp::ClockFollowerTransform follower(sink, dsp::AudioDescription::float32(48000, 2));
    follower.start();
    pushWhileSinkReads(*sink, [&](int k, float value) {
        follower.push(1, constantFrames(480, 2, value).packet(kT + k * k10ms));
    });
}

TEST(AlignThreads, CancellerTakesBothEndsAndSwitchesAtOnce) {
    auto state = std::make_shared<kxtest::FakeEchoState>();
    auto mixer = std::make_shared<RecordingSink>();
    auto canceller = std::make_shared<dsp::EchoCancellerTransform>(
        mixer, dsp::AudioDescription::float32(48000, 2), kxtest::fakeEchoFactory(state));
    auto reference = std::make_shared<dsp::EchoCancellerTransform::Reference>(canceller, mixer);
    canceller->setEnabled(true);
    canceller->start();
    constexpr int kPackets = 400;
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; !done; ++i) {
            canceller->setEnabled(i % 2 == 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        canceller->setEnabled(true);
    });
    std::thread capture([&] {
        const auto block = constantFrames(441, 2, 0.5f);
        for (int k = 0; k < kPackets; ++k) {
            reference->push(0, block.packet(kT + k * 91'875));
        }
    });
    std::thread input([&] {
        const auto block = constantFrames(441, 2, 0.5f);
        for (int k = 0; k < kPackets; ++k) {
            canceller->push(1, block.packet(kT + k * 91'875));
        }
    });
    capture.join();
    input.join();
    done = true;
    control.join();

    uint64_t micFrames = 0;
    for (const auto& g : mixer->packets()) {
        if (g.stream == 1) {
            micFrames += g.samples.size() / 2;
        }
    }
    // Every frame goes out once, processed or passed through; at most a partial 480-frame block stays
    // pending.
    EXPECT_LE(micFrames, kPackets * 441u);
    EXPECT_GE(micFrames, kPackets * 441u - 479);
}

TEST(AlignThreads, FollowerClockOutlivesTheMixerItReads) {
    auto mixerSink = std::make_shared<RecordingSink>();
    auto mixer = std::make_shared<dsp::TimeAlignedMixerTransform>(mixerSink, std::vector<int32_t>{0},
                                                                  dsp::AudioDescription::float32(48000, 2));
    mixer->setMasterStream(0);
    mixer->start();
    auto sink = std::make_shared<RecordingSink>();
    auto follower =
        std::make_shared<dsp::ClockFollowerTransform>(sink, dsp::AudioDescription::float32(48000, 2));
    follower->setClock(masterOffsetClock(mixer));
    follower->start();

    std::atomic<int> mixed{0};
    std::thread capture([&, m = mixer] {
        const auto block = constantFrames(480, 2, 0.25f);
        for (int k = 0; k < 200; ++k) {
            m->push(0, block.packet(kT + k * k10ms + (k % 2) * 10'000));
            mixed.fetch_add(1);
        }
    });
    std::thread input([&] {
        const auto block = constantFrames(480, 2, 0.5f);
        for (int k = 0; k < 400; ++k) {
            follower->push(1, block.packet(kT + k * k10ms));
            follower->setOffset(k);
        }
    });
    ASSERT_TRUE(kxtest::waitFor([&] { return mixed.load() > 50; }, std::chrono::seconds(20)));
    mixer.reset(); // the control thread lets go; the capture thread's copy keeps it until it ends
    capture.join();
    input.join();
    EXPECT_GT(sink->packets().size(), 390u);
    EXPECT_EQ(follower->controlState().reanchorCount, 0u);
}

} // namespace
} // namespace kestrelux
