// The level monitor against the ring's own writer: peaks per channel layout, the fall to zero, a
// re-attach after the heartbeat stops, a claim retried when every slot was taken, the device ring
// held once it appears, and no reading while no meter shows. Unless a test says otherwise a meter
// stays on the screen (the levels are wanted throughout).
#include "tray/recording/LevelMonitor.h"

#include "RingFixture.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace kxrec;
using namespace std::chrono_literals;

namespace {

class LevelMonitorTest : public ::testing::Test {
protected:
    LevelMonitorTest() { meterShown(true); }
    // A meter on the screen for good, or none at all.
    void meterShown(bool shown) {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        state.levelsWantedUntil =
            shown ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::time_point{};
    }
    std::pair<float, float> peaks() {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        return {state.peakLeft, state.peakRight};
    }
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    RingWriter ring;
    AppState state;
};

} // namespace

TEST_F(LevelMonitorTest, PeaksPerChannelLayoutThenZero) {
    struct Row {
        uint32_t headerChannels; // what the header says
        uint32_t written;        // the layout of the frames written
        float left, right;
    };
    // Channel c carries (c + 1) / 10 with alternating sign.
    for (const Row r :
         {Row{1, 1, 0.1f, 0.1f}, Row{2, 2, 0.1f, 0.2f}, Row{0, 2, 0.1f, 0.2f}, Row{6, 6, 0.1f, 0.2f}}) {
        SCOPED_TRACE(testing::Message() << r.headerChannels << " ch in the header");
        ring.setFormat(48000, r.headerChannels);
        LevelMonitor monitor(state);
        ASSERT_TRUE(kxtest::waitFor([&] { return monitor.slot() > 0; }, 10s));
        std::vector<float> frames(1000 * r.written);
        for (std::size_t f = 0; f < 1000; ++f) {
            for (uint32_t c = 0; c < r.written; ++c) {
                frames[f * r.written + c] = (f % 2 ? -1.0f : 1.0f) * static_cast<float>(c + 1) / 10.0f;
            }
        }
        ring.write(frames, r.written);
        // The peaks the wait saw: read again, they may already have fallen to 0.
        std::pair<float, float> seen;
        ASSERT_TRUE(kxtest::waitFor([&] { return (seen = peaks()).first > 0.0f; }, 10s));
        const auto [l, rr] = seen;
        EXPECT_FLOAT_EQ(l, r.left);
        EXPECT_FLOAT_EQ(rr, r.right);
        // Nothing more arrives: both fall to 0 (after 50 ms).
        ASSERT_TRUE(kxtest::waitFor([&] { return peaks() == std::pair<float, float>{0.0f, 0.0f}; }, 10s));
        {
            std::lock_guard<std::recursive_mutex> lock(state.lock);
            EXPECT_EQ(state.ringSampleRate, 48000);
        }
    }
}

TEST_F(LevelMonitorTest, StoppedHeartbeatReattachesAndGivesTheOldSlotBack) {
    ring.setFormat(48000, 2);
    LevelMonitorOptions o;
    o.heartbeatTimeout = 500ms;
    LevelMonitor monitor(state, o);
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.slot() > 0; }, 10s));
    // A daemon that beats keeps the monitor attached. Judged when this thread did beat in time: a
    // machine that held it back longer than the timeout made a silence the monitor rightly saw.
    const auto until = std::chrono::steady_clock::now() + 1s;
    auto lastBeat = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longestGap{};
    while (std::chrono::steady_clock::now() < until) {
        ring::SharedAudioBuffer::beatHeartbeat(ring.view());
        const auto now = std::chrono::steady_clock::now();
        longestGap = std::max(longestGap, now - lastBeat);
        lastBeat = now;
        std::this_thread::sleep_for(50ms);
    }
    if (longestGap < o.heartbeatTimeout - 100ms) {
        EXPECT_EQ(monitor.reattachCount(), 0);
    } else {
        std::printf("the beats were %lld ms apart at most (a busy machine): the attachment is not judged\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()));
    }
    // The heartbeat stops: the monitor re-attaches once per silence, holding one slot only.
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.reattachCount() >= 1; }, 10s));
    EXPECT_TRUE(log.contains("LevelMonitor: daemon heartbeat stopped — re-attaching"));
    EXPECT_EQ(ring.readers(), 1);
    EXPECT_GT(monitor.slot(), 0);
    EXPECT_TRUE(ring::SharedAudioBuffer::slotMask(ring.view()) & (1u << monitor.slot()));
    // Audio still reaches the meters through the new opening. Written as the daemon does, block
    // after block: one block alone may land just before another re-attach (the heartbeat is still
    // silent), which starts at the newest audio, after it.
    PacedWriter writer(ring, 2, 0.5f);
    EXPECT_TRUE(kxtest::waitFor([&] { return peaks().first == 0.5f; }, 10s));
}

TEST_F(LevelMonitorTest, ClaimsAgainWhenEverySlotWasTaken) {
    ring.setFormat(48000, 2);
    std::vector<int> taken;
    for (int i = ring::kFirstReaderSlot; i <= ring::kLastReaderSlot; ++i) {
        taken.push_back(ring::SharedAudioBuffer::claimConsumerSlot(ring.view()));
    }
    LevelMonitor monitor(state);
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.attached(); }, 10s));
    ASSERT_TRUE(kxtest::waitFor([&] { return log.contains("no free reader slot"); }, 10s));
    EXPECT_EQ(monitor.slot(), -1);
    std::atomic<int> giveBack{taken[4]};
    ring::SharedAudioBuffer::releaseConsumerSlot(ring.view(), giveBack);
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.slot() == taken[4]; }, 10s));
    EXPECT_EQ(log.count("no free reader slot"), 1);
}

TEST_F(LevelMonitorTest, HoldsTheDeviceRingWithinTwoSecondsOfItsCreation) {
    ring.setFormat(48000, 2);
    LevelMonitor monitor(state);
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.attached(); }, 10s));
    std::this_thread::sleep_for(100ms); // the keeper has tried once and found nothing
    EXPECT_FALSE(monitor.holdingDeviceRing());
    identity::ObjectSecurity security;
    const auto created = std::chrono::steady_clock::now();
    ring::SharedMemoryOpen device = ring::openSharedMemory(security, identity::kDeviceRingName);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.holdingDeviceRing(); }, 10s));
    EXPECT_LE(std::chrono::steady_clock::now() - created, 2500ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count("holding the Kestrelux Input ring"), 1);
}

TEST_F(LevelMonitorTest, WaitsForARingThatDoesNotExistYet) {
    std::filesystem::remove(user.runtimeDir() / identity::kPluginRingName);
    LevelMonitorOptions o;
    o.attachRetry = 100ms;
    LevelMonitor monitor(state, o);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(monitor.attached());
    RingWriter again;
    again.setFormat(44100, 1);
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.slot() > 0; }, 10s));
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            std::lock_guard<std::recursive_mutex> lock(state.lock);
            return state.ringSampleRate == 44100;
        },
        10s));
}

// The monitor sleeps at the pace the audio comes: with nothing written it looks every 50 ms, while
// the daemon writes a block every 10 ms it takes what came every 20 ms, and the meters follow all
// the same. The counts are upper bounds over the time waited (a slow machine only lowers them).
TEST_F(LevelMonitorTest, WakesAtThePaceTheAudioArrives) {
    ring.setFormat(48000, 2);
    LevelMonitor monitor(state);
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.slot() > 0; }, 10s));
    struct Row {
        const char* what;
        bool writing;
        std::chrono::milliseconds pace;
    };
    const LevelMonitorOptions defaults;
    for (const Row r :
         {Row{"idle", false, defaults.idleWait}, Row{"audio flowing", true, defaults.flowWait}}) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<PacedWriter> writer =
            r.writing ? std::make_unique<PacedWriter>(ring, 2, 0.25f) : nullptr;
        if (writer) {
            ASSERT_TRUE(kxtest::waitFor([&] { return peaks().first == 0.25f; }, 10s));
        }
        const double sleeps0 = threadSleeps("Level Monitor");
        const uint64_t passes0 = monitor.passes();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        const double sleeps = threadSleeps("Level Monitor") - sleeps0;
        const uint64_t passes = monitor.passes() - passes0;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const bool meterFollows = !r.writing || kxtest::waitFor([&] { return peaks().first == 0.25f; }, 10s);
        writer.reset();
        std::printf("%s: %.0f sleeps, %llu passes in %.0f ms\n", r.what, sleeps,
                    static_cast<unsigned long long>(passes), ms);
        EXPECT_LE(sleeps, ms / static_cast<double>(r.pace.count()) * 1.5 + 5);
        EXPECT_LE(static_cast<double>(passes), ms / static_cast<double>(r.pace.count()) * 1.5 + 5);
        EXPECT_TRUE(meterFollows);
    }
}

// With no meter on the screen the monitor reads nothing: while the daemon writes, it only keeps its
// slot's lease and watches the heartbeat, once a second, and the peaks stay at 0. A meter that shows
// wakes it at once (the rest here lasts a minute) and it starts from the newest audio: what was
// written during the rest never reaches the meter. The counts are upper bounds over the time waited.
TEST_F(LevelMonitorTest, ReadsOnlyWhileAMeterShowsAndThenFromTheNewestAudio) {
    meterShown(false);
    ring.setFormat(48000, 2);
    LevelMonitorOptions o;
    o.restWait = 60s;
    LevelMonitor monitor(state, o);
    ASSERT_TRUE(kxtest::waitFor([&] { return monitor.slot() > 0; }, 10s));
    const int slot = monitor.slot();
    {
        PacedWriter loud(ring, 2, 0.9f); // the audio of the rest
        const double sleeps0 = threadSleeps("Level Monitor");
        const uint64_t passes0 = monitor.passes();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        const double sleeps = threadSleeps("Level Monitor") - sleeps0;
        const uint64_t passes = monitor.passes() - passes0;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("no meter: %.0f sleeps, %llu passes in %.0f ms\n", sleeps,
                    static_cast<unsigned long long>(passes), ms);
        EXPECT_LE(sleeps, 3);
        EXPECT_LE(passes, 3u);
        EXPECT_EQ(peaks(), (std::pair<float, float>{0.0f, 0.0f}));
        EXPECT_FALSE(monitor.reading());
    }
    // The slot is still held (its lease kept) while nothing was read.
    EXPECT_TRUE(ring::SharedAudioBuffer::slotMask(ring.view()) & (1u << slot));
    EXPECT_EQ(ring.readers(), 1);

    PacedWriter quiet(ring, 2, 0.25f);
    state.wantLevels(); // a meter ticks on the screen
    float first = 0.0f;
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            state.wantLevels();
            first = peaks().first;
            return first > 0.0f;
        },
        10s))
        << "a meter that shows does not wake the monitor";
    EXPECT_EQ(first, 0.25f) << "the meter was shown audio from the rest";
    EXPECT_TRUE(monitor.reading());
    EXPECT_EQ(ring.readers(), 1);
}
