// The capture stream on the real timer thread (also built with ThreadSanitizer): DPCs on the
// timer thread while other threads query the position and packets, run through state cycles and
// release the stream while it runs.

#include "core/ring/SharedAudioBuffer.h"
#include "driver/WaveCaptureStream.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "platform/kernel/Timing.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;
using namespace std::chrono_literals;

namespace {

// Fixture that owns the simulated system, a real timer thread and an initialised ring, so each
// test only makes its stream and starts the writer if it wants audio. Members are destroyed in
// reverse order, so the timers and sections go before the system they were set on.
class RealStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        system.setSections(&sections);
        system.setTimers(&timers);
        ring = sections.create(kDeviceRingSectionName, ring::kRingSectionSize,
                               identity::OwnerTrust::current().user);
        ring::SharedAudioBuffer::initHeader(ring);
    }
    // Hands the caller the stream's only reference, to be given back with Release(). The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    WaveCaptureStream* make() {
        IMiniportWaveRTStream* s = nullptr;
        EXPECT_EQ(WaveCaptureStream::create(nullptr, nullptr, &s), STATUS_SUCCESS);
        auto* stream = static_cast<WaveCaptureStream*>(static_cast<IMiniportWaveRTStreamNotification*>(s));
        MDL* mdl = nullptr;
        uint32_t size = 0, offset = 0;
        MEMORY_CACHING_TYPE cache{};
        // 7680 bytes in two notifications become an 8192-byte buffer with 4096-byte periods; at
        // 384 bytes per ms that is a notification about every 10.7 ms.
        EXPECT_EQ(stream->AllocateBufferWithNotification(2, 7680, &mdl, &size, &offset, &cache),
                  STATUS_SUCCESS);
        return stream;
    }
    // A writer thread feeding the ring in 10 ms steps until stopped.
    void startWriter() {
        writer = std::thread([this] {
            // 960 floats are 480 stereo frames, 10 ms at 48 kHz.
            std::vector<float> tenMs(960, 0.5f);
            while (!stopWriter.load()) {
                ring::SharedAudioBuffer::write(ring, tenMs.data(), tenMs.size() * sizeof(float));
                ring::SharedAudioBuffer::beatHeartbeat(ring);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    void TearDown() override {
        // The writer must be joined before the members go: it writes into the ring's memory, and
        // destroying a joinable std::thread ends the process. This also runs when an ASSERT leaves
        // the test early.
        stopWriter = true;
        if (writer.joinable())
            writer.join();
    }

    System system; // the steady clock: the timer thread's clock
    RealTimers timers;
    HeapSectionProvider sections{system.faults()};
    uint8_t* ring = nullptr;
    std::thread writer;
    std::atomic<bool> stopWriter{false};
};

TEST_F(RealStreamTest, TimerThreadDeliversWhileOthersQuery) {
    WaveCaptureStream* stream = make();
    KEVENT event;
    // A synchronization event resets with each satisfied wait, and sets that come while nobody
    // waits merge into one, so twenty wake-ups mean at least twenty notifications.
    KeInitializeEvent(&event, EVENT_TYPE::SynchronizationEvent, false);
    ASSERT_EQ(stream->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    startWriter();
    ASSERT_EQ(stream->SetState(KSSTATE::Run), STATUS_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> queries{0};
    std::thread querier([&] {
        while (!stop.load()) {
            KSAUDIO_POSITION p{};
            // A position query also brings the byte clock up to now, so this thread competes with
            // the DPC to advance the stream.
            stream->GetPosition(&p);
            uint32_t number = 0, flags = 0;
            uint64_t stamp = 0;
            bool more = false;
            stream->GetReadPacket(&number, &flags, &stamp, &more);
            queries.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
    });
    // The engine's side: wait for notifications.
    int notified = 0;
    // Twenty periods take about 213 ms; the long deadline only keeps a slow run from hanging.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (notified < 20 && std::chrono::steady_clock::now() < deadline) {
        if (KeWaitForSingleObject(&event, 1'000'000) == STATUS_SUCCESS)
            ++notified;
    }
    stop = true;
    querier.join();
    EXPECT_EQ(notified, 20);
    EXPECT_GT(queries.load(), 0u);
    uint32_t number = 0, flags = 0;
    uint64_t stamp = 0;
    bool more = false;
    EXPECT_EQ(stream->GetReadPacket(&number, &flags, &stamp, &more), STATUS_SUCCESS);
    // Packets count from 0, so the twentieth notification announces packet 19; the number may be
    // higher, as the timer is still running.
    EXPECT_GE(number, 19u);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u);
    stream->SetState(KSSTATE::Stop);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 0u);
    stream->Release();
}

TEST_F(RealStreamTest, StateCyclesAndReleaseWhileRunning) {
    startWriter();
    for (int round = 0; round < 20; ++round) {
        WaveCaptureStream* stream = make();
        std::atomic<bool> stop{false};
        std::thread querier([&] {
            while (!stop.load()) {
                KSAUDIO_POSITION p{};
                stream->GetPosition(&p);
                std::this_thread::yield();
            }
        });
        for (int cycle = 0; cycle < 3; ++cycle) {
            stream->SetState(KSSTATE::Run);
            const uint64_t before = timers.dpcsRun();
            // The count runs on across cycles and rounds, so progress is measured from a value
            // read after this RUN.
            EXPECT_TRUE(kxtest::waitFor([&] { return timers.dpcsRun() >= before + 2; }, 20s));
            // Cycles 0 and 2 pause and cycle 1 stops, so RUN is entered from both states.
            stream->SetState(cycle % 2 == 0 ? KSSTATE::Pause : KSSTATE::Stop);
        }
        stream->SetState(KSSTATE::Run);
        stop = true;
        // The querier holds no reference of its own, so it must end before the release below.
        querier.join();
        stream->Release(); // still running: the last release stops the timer first
        EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 0u);
    }
    EXPECT_EQ(system.liveMdls(), 0);
    EXPECT_EQ(system.pool().live(kDriverPoolTag), 0u);
}

} // namespace
