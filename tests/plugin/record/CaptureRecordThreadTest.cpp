// The capture-record thread on a ring in memory: meters in route mode through a slot of its own,
// what the editor's ticks read of a tone whatever packets it comes in, takes in record mode through
// the instance's slot (with conversion to the take's rate), idling when another instance owns the
// capture, and the thread running beside a writer.

#include "plugin/record/CaptureRecordThread.h"

#include "core/ring/SharedAudioBuffer.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <mutex>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

class FakeRecorder final : public RecorderInput {
public:
    std::atomic<bool> isRecording{false};
    std::atomic<double> rate{48000.0};
    std::atomic<int> bridges{0};
    bool recording() const override { return isRecording.load(); }
    double takeSampleRate() const override { return rate.load(); }
    bool bridgePendingGap() override { return bridges.exchange(0) > 0; }
    void pushAudio(const float* const* channels, int numChannels, int numSamples) override {
        std::lock_guard lock(m);
        pushes.push_back(numSamples);
        lastChannels = numChannels;
        for (int i = 0; i < numSamples; ++i) {
            left.push_back(channels[0][i]);
        }
    }
    int total() {
        std::lock_guard lock(m);
        int t = 0;
        for (int n : pushes) {
            t += n;
        }
        return t;
    }
    std::mutex m;
    std::vector<int> pushes;
    std::vector<float> left;
    int lastChannels = 0;
};

struct RecordThread : ::testing::Test {
    std::vector<uint8_t> memory = std::vector<uint8_t>(ring::kRingSectionSize + 4096);
    void* view = memory.data() + (4096 - reinterpret_cast<uintptr_t>(memory.data()) % 4096) % 4096;
    CaptureSessionState state;
    FakeRecorder recorder;
    std::atomic<float> gain{0.0f};
    std::atomic<float> mono{0.0f};
    std::atomic<int> readerSlot{-1};

    void SetUp() override {
        ring::SharedAudioBuffer::initHeader(view);
        format(48000, 2);
        readerSlot.store(ring::SharedAudioBuffer::claimConsumerSlot(view));
        state.publishRing(view, readerSlot.load());
    }
    void format(uint32_t rate, uint32_t channels) {
        ring::SharedAudioBuffer::setFormat(view, rate, channels);
    }
    // `frames` frames of `channels` channels: left = a, right = b.
    void write(int frames, float a, float b, int channels = 2) {
        std::vector<float> data;
        for (int i = 0; i < frames; ++i) {
            data.push_back(a);
            if (channels > 1) {
                data.push_back(b);
            }
        }
        ring::SharedAudioBuffer::write(view, data.data(), data.size() * sizeof(float));
    }
    float meter(int i) { return state.meters[i].load(); }
};

} // namespace

TEST_F(RecordThread, RouteModeMetersThroughItsOwnSlotWithGainAndMono) {
    state.captureMode.store(1);
    CaptureRecordThread t(state, recorder, &gain, &mono);
    EXPECT_EQ(t.runPassForTesting(), 0); // claims the meter slot, reads nothing yet
    const int meterSlot = state.meterSlot.load();
    ASSERT_GE(meterSlot, 1);
    ASSERT_NE(meterSlot, readerSlot.load());

    struct Case {
        float gainDb;
        bool mono;
        float peakL, peakR;
    };
    for (const Case c : {Case{0, false, 0.5f, 0.25f}, Case{-6.0206f, false, 0.25f, 0.125f},
                         Case{0, true, 0.375f, 0.375f}, Case{-200, false, 0.0f, 0.0f}}) {
        SCOPED_TRACE(c.gainDb);
        gain.store(c.gainDb);
        mono.store(c.mono ? 1.0f : 0.0f);
        state.takeMeters(); // the editor has taken the previous case's levels
        write(512, 0.5f, 0.25f);
        EXPECT_EQ(t.runPassForTesting(), 512);
        EXPECT_NEAR(meter(0), c.peakL, 1e-3);
        EXPECT_NEAR(meter(1), c.peakR, 1e-3);
        EXPECT_NEAR(meter(2), c.peakL, 1e-3); // a constant: RMS = peak
        EXPECT_NEAR(meter(3), c.peakR, 1e-3);
    }
    // The session's slot was never read.
    EXPECT_EQ(ring::SharedAudioBuffer::available(view, readerSlot.load()), 4u * 512 * 2 * 4);
    EXPECT_TRUE(recorder.pushes.empty());
}

// A tone of half scale (-6.02 dBFS) reaches the ring as the daemon writes what the server hands it:
// small packets that nearly every pass finds (PulseAudio), or a quantum of 1024 or 2048 frames at
// once and then passes that find nothing until the next one (PipeWire). The thread runs as it does
// on its own (a pass after a full one at once, else after kActiveWaitMs) and the editor takes the
// meters every 33 ms, all on one simulated clock: every tick after new audio reads the tone's true
// peak and RMS, never a value that faded while the thread waited for the next quantum.
TEST_F(RecordThread, EveryTickReadsTheTonesTruePeakWhateverPacketsItCameIn) {
    state.captureMode.store(1);
    CaptureRecordThread t(state, recorder, &gain, &mono);
    struct Case {
        const char* what;
        int frames; // per delivery, one every frames / 48 ms
    };
    for (const Case c :
         {Case{"256-frame packets", 256}, Case{"1024-frame quanta", 1024}, Case{"2048-frame quanta", 2048}}) {
        SCOPED_TRACE(c.what);
        state.takeMeters();
        int64_t written = 0;     // frames of the tone so far
        double nextPassMs = 0.0; // when the thread wakes next
        int ticksWithAudio = 0;
        for (int ms = 1; ms <= 2000; ++ms) {
            for (; written * 1000 < static_cast<int64_t>(ms) * 48000; written += c.frames) {
                std::vector<float> data;
                for (int i = 0; i < c.frames; ++i) {
                    const float v =
                        0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * (written + i) / 48000.0));
                    data.push_back(v);
                    data.push_back(v);
                }
                ring::SharedAudioBuffer::write(view, data.data(), data.size() * sizeof(float));
            }
            for (; nextPassMs <= ms; nextPassMs += CaptureRecordThread::kActiveWaitMs) {
                while (t.runPassForTesting() >= CaptureRecordThread::kMaxFrames) {
                }
            }
            if (ms % 33 != 0) {
                continue;
            }
            const std::array<float, 4> m = state.takeMeters();
            if (m[0] == 0.0f) {
                continue; // nothing came in since the last tick
            }
            ++ticksWithAudio;
            for (int side = 0; side < 2; ++side) {
                EXPECT_NEAR(20.0 * std::log10(m[side]), -6.0206, 0.05)
                    << "peak, side " << side << " at " << ms;
                EXPECT_NEAR(m[2 + side], 0.3536f, 0.03f) << "RMS, side " << side << " at " << ms;
            }
        }
        EXPECT_GT(ticksWithAudio, 30);
    }
}

TEST_F(RecordThread, RecordModeDrainsTheSessionSlotAndPushesOnlyWhileRecording) {
    state.captureMode.store(0);
    CaptureRecordThread t(state, recorder, &gain, &mono);
    write(1024, 0.5f, 0.5f);
    EXPECT_EQ(t.runPassForTesting(), 1024);
    EXPECT_TRUE(recorder.pushes.empty());
    EXPECT_FALSE(state.audioFlowing.load());
    EXPECT_EQ(ring::SharedAudioBuffer::available(view, readerSlot.load()), 0u);
    EXPECT_GT(meter(0), 0.4f);

    recorder.isRecording.store(true);
    write(1024, 0.5f, 0.5f);
    EXPECT_EQ(t.runPassForTesting(), 1024);
    EXPECT_EQ(recorder.total(), 1024);
    EXPECT_EQ(recorder.lastChannels, 2);
    EXPECT_TRUE(state.audioFlowing.load());
}

TEST_F(RecordThread, RecordModeConvertsTheRingRateToTheTakes) {
    state.captureMode.store(0);
    recorder.isRecording.store(true);
    recorder.rate.store(44100.0);
    CaptureRecordThread t(state, recorder);
    const int passes = 40;
    for (int p = 0; p < passes; ++p) {
        std::vector<float> data;
        for (int i = 0; i < 1024; ++i) {
            const float v = 0.5f * std::sin(2.0 * M_PI * 440.0 * (p * 1024 + i) / 48000.0);
            data.push_back(v);
            data.push_back(v);
        }
        ring::SharedAudioBuffer::write(view, data.data(), data.size() * sizeof(float));
        EXPECT_EQ(t.runPassForTesting(), 1024);
    }
    const double expected = passes * 1024 * 44100.0 / 48000.0;
    EXPECT_NEAR(recorder.total(), expected, 80.0);
    // Past the start-up, the tone is there at full level.
    float peak = 0.0f;
    for (std::size_t i = 4000; i < recorder.left.size(); ++i) {
        peak = std::max(peak, std::abs(recorder.left[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.02f);
}

TEST_F(RecordThread, OneChannelRingsMeterTheLeftOnly) {
    format(48000, 1);
    state.captureMode.store(0);
    mono.store(1.0f);
    CaptureRecordThread t(state, recorder, &gain, &mono);
    write(256, 0.3f, 0.0f, 1);
    EXPECT_EQ(t.runPassForTesting(), 256);
    EXPECT_NEAR(meter(0), 0.3f, 1e-4); // mono has nothing to sum
    EXPECT_EQ(meter(1), 0.0f);
    EXPECT_EQ(meter(3), 0.0f);
}

TEST_F(RecordThread, AnotherOwnerIdlesTheThreadAndGivesTheMeterSlotBack) {
    state.captureMode.store(1);
    CaptureRecordThread t(state, recorder);
    write(256, 0.5f, 0.5f);
    t.runPassForTesting();
    t.runPassForTesting();
    const int meterSlot = state.meterSlot.load();
    ASSERT_GE(meterSlot, 1);
    state.owner.store(false);
    EXPECT_LT(t.runPassForTesting(), 0);
    EXPECT_EQ(state.meterSlot.load(), -1);
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(view) & (1u << meterSlot), 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(meter(i), 0.0f);
    }
}

TEST_F(RecordThread, RunsBesideAWriterAndAWithdrawalOfTheView) {
    state.captureMode.store(0);
    recorder.isRecording.store(true);
    CaptureRecordThread t(state, recorder);
    t.start();
    for (int i = 0; i < 50; ++i) {
        write(480, 0.1f, 0.1f);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(kxtest::waitFor([&] { return recorder.total() >= 50 * 480; }));
    void* old = state.withdrawRing();
    EXPECT_EQ(old, view);
    ASSERT_TRUE(kxtest::waitFor([&] { return !state.audioFlowing.load(); }));
    EXPECT_TRUE(t.stop());
    EXPECT_FALSE(t.running());
}
