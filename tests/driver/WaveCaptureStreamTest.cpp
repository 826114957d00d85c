// The capture stream on a stepped clock: buffer sizes, notification events and packets, the byte
// clock under late and jittered DPCs, PAUSE and RUN, mute, page failures; and the sample conversion,
// also over every 32-bit pattern against an exact reference.

#include "driver/WaveCaptureStream.h"

#include "core/ring/SharedAudioBuffer.h"
#include "driver/Adapter.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "platform/kernel/Timing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;

namespace {

constexpr int64_t kMs100ns = 10'000;

uint32_t bitsOf(float f) {
    return std::bit_cast<uint32_t>(f);
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        captureControls().reset();
        system.setSections(&sections);
        system.setTimers(&timers);
        ring = sections.create(kDeviceRingSectionName, ring::kRingSectionSize,
                               identity::OwnerTrust::current().user);
        ring::SharedAudioBuffer::initHeader(ring);
        IMiniportWaveRTStream* s = nullptr;
        ASSERT_EQ(WaveCaptureStream::create(nullptr, nullptr, &s), STATUS_SUCCESS);
        stream = static_cast<WaveCaptureStream*>(static_cast<IMiniportWaveRTStreamNotification*>(s));
    }
    void TearDown() override {
        if (stream) {
            stream->Release();
        }
        EXPECT_EQ(system.liveMdls(), 0);
        EXPECT_EQ(system.pool().live(kDriverPoolTag), 0u);
        captureControls().reset();
    }
    uint32_t allocate(uint32_t size, uint32_t notifications) {
        uint32_t actual = 0, offset = 7;
        MEMORY_CACHING_TYPE cache = MEMORY_CACHING_TYPE::MmNonCached;
        EXPECT_EQ(stream->AllocateBufferWithNotification(notifications, size, &mdl, &actual, &offset, &cache),
                  STATUS_SUCCESS);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(cache, MEMORY_CACHING_TYPE::MmCached);
        return actual;
    }
    // Frames of a constant level through the ring's writer.
    void feed(float level, uint64_t ms) {
        std::vector<float> samples(ms * 96, level);
        ASSERT_TRUE(ring::SharedAudioBuffer::write(ring, samples.data(), samples.size() * sizeof(float)));
    }
    void step(int64_t ms) { timers.advanceBy(ms * kMs100ns); }
    int64_t now() const { return clock.now100ns(); }
    uint64_t position() {
        KSAUDIO_POSITION p{};
        EXPECT_EQ(stream->GetPosition(&p), STATUS_SUCCESS);
        EXPECT_EQ(p.PlayOffset, p.WriteOffset);
        return p.PlayOffset;
    }
    NTSTATUS packet(uint32_t* number, uint64_t* stamp = nullptr) {
        uint32_t flags = 9;
        uint64_t qpc = 0;
        bool more = true;
        const NTSTATUS status = stream->GetReadPacket(number, &flags, &qpc, &more);
        EXPECT_EQ(flags, 0u);
        EXPECT_FALSE(more);
        if (stamp)
            *stamp = qpc;
        return status;
    }
    const uint32_t* words() const { return reinterpret_cast<const uint32_t*>(stream->buffer()); }

    os::ManualClock clock;
    System system{clock};
    SteppedTimers timers{clock};
    HeapSectionProvider sections{system.faults()};
    uint8_t* ring = nullptr;
    WaveCaptureStream* stream = nullptr;
    MDL* mdl = nullptr;
};

TEST_F(StreamTest, BufferSizesAndNotificationPeriods) {
    struct Case {
        uint32_t requested, notifications, size, period;
    };
    const Case cases[] = {
        {7680, 2, 8192, 4096},                                 // the engine's usual request
        {500'000, 2, 385'024, 192'512}, {4096, 0, 4096, 4096}, // no count: one period of the whole buffer
        {4096, 1024, 4096, 4096},                              // a period below a frame: the whole buffer
        {8192, 3, 8184, 2728}, // a period that does not divide: the buffer is count periods
        {10'000, 7, 12'264, 1752},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.requested << " bytes, " << c.notifications << " notifications");
        EXPECT_EQ(allocate(c.requested, c.notifications), c.size);
        EXPECT_EQ(stream->bufferSize(), c.size);
        EXPECT_EQ(stream->notificationPeriod(), c.period);
        EXPECT_EQ(MmGetMdlByteCount(mdl) % kPageSize, 0u);
        EXPECT_GE(MmGetMdlByteCount(mdl), c.size);
    }
    MDL* out = mdl;
    uint32_t actual = 1, offset = 1;
    MEMORY_CACHING_TYPE cache{};
    EXPECT_EQ(stream->AllocateAudioBuffer(0, &out, &actual, &offset, &cache), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(system.liveMdls(), 0); // the old buffer went first
    EXPECT_EQ(stream->AllocateAudioBuffer(100, nullptr, &actual, &offset, &cache), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(position(), 0u); // no buffer
}

TEST_F(StreamTest, PageFailuresLeaveNoBuffer) {
    for (Call call : {Call::MdlAllocatePages, Call::MdlMapPages}) {
        system.faults().fail(call, STATUS_INSUFFICIENT_RESOURCES);
        MDL* out = reinterpret_cast<MDL*>(1);
        uint32_t actual = 5, offset = 5;
        MEMORY_CACHING_TYPE cache = MEMORY_CACHING_TYPE::MmNonCached;
        EXPECT_EQ(stream->AllocateBufferWithNotification(2, 7680, &out, &actual, &offset, &cache),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(actual, 0u);
        EXPECT_EQ(cache, MEMORY_CACHING_TYPE::MmCached);
        EXPECT_EQ(stream->bufferSize(), 0u);
        EXPECT_EQ(system.liveMdls(), 0);
    }
    // A stream without a buffer runs and reports 0.
    EXPECT_EQ(stream->SetState(KSSTATE::Run), STATUS_SUCCESS);
    step(50);
    EXPECT_EQ(position(), 0u);
    EXPECT_EQ(stream->bytesDelivered(), 0);
}

TEST_F(StreamTest, CreationFailuresGiveBackEverything) {
    for (int nth : {1, 2}) {
        system.faults().fail(Call::PoolAllocate, STATUS_INSUFFICIENT_RESOURCES, nth);
        IMiniportWaveRTStream* s = reinterpret_cast<IMiniportWaveRTStream*>(1);
        EXPECT_EQ(WaveCaptureStream::create(nullptr, nullptr, &s), STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_EQ(s, nullptr);
    }
    stream->Release();
    stream = nullptr;
    EXPECT_EQ(system.pool().liveTotal(), 0u);
}

TEST_F(StreamTest, InterfacesAnswerTheirIds) {
    void* out = nullptr;
    EXPECT_EQ(stream->QueryInterface(IID_IMiniportWaveRTInputStream, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, static_cast<IMiniportWaveRTInputStream*>(stream));
    stream->Release();
    EXPECT_EQ(stream->QueryInterface(IID_IMiniportWaveRTStream, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, static_cast<IMiniportWaveRTStreamNotification*>(stream));
    stream->Release();
    EXPECT_EQ(stream->QueryInterface(IID_IMiniportWaveRT, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    KSRTAUDIO_HWLATENCY latency{1, 2, 3};
    stream->GetHWLatency(&latency);
    EXPECT_EQ(latency.FifoSize + latency.ChipsetDelay + latency.CodecDelay, 0u);
    EXPECT_EQ(stream->GetPositionRegister(nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(stream->GetClockRegister(nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(stream->referenceCount(), 1u);
}

TEST_F(StreamTest, EventSlots) {
    KEVENT events[5];
    for (auto& e : events)
        KeInitializeEvent(&e, EVENT_TYPE::SynchronizationEvent, false);
    EXPECT_EQ(stream->RegisterNotificationEvent(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->UnregisterNotificationEvent(&events[0]), STATUS_NOT_FOUND);
    EXPECT_EQ(stream->RegisterNotificationEvent(&events[0]), STATUS_SUCCESS);
    EXPECT_EQ(stream->RegisterNotificationEvent(&events[0]), STATUS_SUCCESS); // twice: two slots
    EXPECT_EQ(stream->RegisterNotificationEvent(&events[1]), STATUS_SUCCESS);
    EXPECT_EQ(stream->RegisterNotificationEvent(&events[2]), STATUS_SUCCESS);
    EXPECT_EQ(stream->RegisterNotificationEvent(&events[3]), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream->UnregisterNotificationEvent(&events[4]), STATUS_NOT_FOUND);
    EXPECT_EQ(stream->UnregisterNotificationEvent(&events[1]), STATUS_SUCCESS);
    EXPECT_EQ(stream->RegisterNotificationEvent(&events[3]), STATUS_SUCCESS);

    // Each slot is signalled on every notification: the doubly registered event twice.
    allocate(7680, 2);
    stream->SetState(KSSTATE::Run);
    step(20); // 7680 bytes: one period
    EXPECT_EQ(events[0].sets.load(), 2u);
    EXPECT_EQ(events[2].sets.load(), 1u);
    EXPECT_EQ(events[3].sets.load(), 1u);
    EXPECT_EQ(events[1].sets.load(), 0u);
}

TEST_F(StreamTest, NotificationsFollowDeliveredPeriods) {
    KEVENT event;
    KeInitializeEvent(&event, EVENT_TYPE::SynchronizationEvent, false);
    ASSERT_EQ(stream->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    EXPECT_EQ(allocate(7680, 2), 8192u);
    uint32_t number = 77;
    EXPECT_EQ(packet(&number), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(number, 0u);

    stream->SetState(KSSTATE::Run);
    step(10); // 3840 bytes: below one 4096-byte period, no notification this tick
    EXPECT_EQ(event.sets.load(), 0u);
    EXPECT_EQ(packet(&number), STATUS_DEVICE_NOT_READY);
    step(10);
    EXPECT_EQ(event.sets.load(), 1u);
    step(20); // 40 ms: 15 360 bytes, three periods
    EXPECT_EQ(event.sets.load(), 3u);
    uint64_t stamp = 0;
    EXPECT_EQ(packet(&number, &stamp), STATUS_SUCCESS);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(static_cast<int64_t>(stamp), now()); // taken in the DPC that signalled it
    EXPECT_EQ(position(), 15'360u % 8192u);
}

TEST_F(StreamTest, PacketsIndexAPeriodTimesCountBuffer) {
    // 8192 bytes in 3 notifications: 2728-byte periods, an 8184-byte buffer. Packet n lies at
    // (n mod 3) × 2728 and has been written completely when it is announced, at every wrap.
    feed(0.25f, 50);
    EXPECT_EQ(allocate(8192, 3), 8184u);
    stream->SetState(KSSTATE::Run);
    feed(0.25f, 1); // the reader resyncs to the writer at RUN: what follows is read
    uint32_t seen = 0;
    for (int tick = 0; tick < 300; ++tick) {
        feed(0.25f, 10);
        step(10);
        uint32_t number = 0;
        if (packet(&number) != STATUS_SUCCESS)
            continue;
        seen = number + 1;
        const int64_t announced = static_cast<int64_t>(seen) * 2728;
        ASSERT_LE(announced, stream->bytesDelivered());
        ASSERT_GT(announced + 2728, stream->bytesDelivered());
    }
    EXPECT_EQ(static_cast<int64_t>(seen), stream->bytesDelivered() / 2728);
    EXPECT_EQ(position(), static_cast<uint64_t>(stream->bytesDelivered()) % 8184u);
}

TEST_F(StreamTest, LateDpcDeliversAtMostAHundredMillisecondsAndLagsForGood) {
    allocate(76'800, 2); // larger than one advance can fill
    const int64_t start = now();
    stream->SetState(KSSTATE::Run);
    step(10);
    EXPECT_EQ(stream->bytesDelivered(), 3840);
    timers.delayNext(240 * kMs100ns); // the next DPC comes 250 ms after this one
    step(250);
    EXPECT_EQ(stream->bytesDelivered(), 3840 + 38'400);
    step(1000);
    const int64_t elapsedMs = (now() - start) / kMs100ns;
    EXPECT_EQ(elapsedMs, 1260);
    EXPECT_EQ(stream->bytesDelivered(), (elapsedMs - 150) * 384);
}

TEST_F(StreamTest, AHugeClockJumpDeliversOneHundredMillisecondsNotGarbage) {
    allocate(76'800, 2);
    stream->SetState(KSSTATE::Run);
    step(10);
    ASSERT_EQ(stream->bytesDelivered(), 3840);
    // An elapsed time (about 150 days) whose byte count, elapsed × 384 000, just passes 2^64: wrapped,
    // it would read as a few microseconds and deliver nothing.
    clock.advanceNs(int64_t{48'038'396'025'286} * 100);
    position();
    EXPECT_EQ(stream->bytesDelivered(), 3840 + 38'400);
    step(10); // and on from there in whole frames, at most 10 ms of them
    const int64_t more = stream->bytesDelivered() - (3840 + 38'400);
    EXPECT_GT(more, 0);
    EXPECT_LE(more, 3840);
    EXPECT_EQ(more % 8, 0);
}

TEST_F(StreamTest, JitteredTicksOverMinutesGiveExactlyTheElapsedFrames) {
    allocate(7680, 2);
    std::mt19937 random(1234);
    std::uniform_int_distribution<int64_t> jitter(0, 7 * kMs100ns + 1234);
    timers.setJitter([&] { return jitter(random); });
    const int64_t start = now();
    stream->SetState(KSSTATE::Run);
    std::uniform_int_distribution<int64_t> chunk(1, 3 * kMs100ns + 17);
    while (now() - start < 3 * 60 * 1000 * kMs100ns) {
        timers.advanceBy(chunk(random) * 97);
    }
    const int64_t lastTick = stream->bytesDelivered();
    position(); // brings the clock up to now
    const int64_t elapsed = now() - start;
    EXPECT_EQ(stream->bytesDelivered(), elapsed * 48'000 / 10'000'000 * 8);
    EXPECT_GE(stream->bytesDelivered() - lastTick, 0);
    EXPECT_GT(timers.dpcsRun(), 15'000u);
}

TEST_F(StreamTest, PauseThenRunRestartsPositionAndPackets) {
    KEVENT event;
    KeInitializeEvent(&event, EVENT_TYPE::NotificationEvent, false);
    stream->RegisterNotificationEvent(&event);
    allocate(7680, 2);
    stream->SetState(KSSTATE::Run);
    for (int i = 0; i < 6; ++i) {
        feed(0.5f, 10);
        step(10);
    }
    uint32_t number = 0;
    ASSERT_EQ(packet(&number), STATUS_SUCCESS);
    EXPECT_EQ(number, 4u); // 23 040 bytes: five periods, an odd count
    EXPECT_NE(std::count(words(), words() + 2048, 0x40000000u), 0);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u);

    stream->SetState(KSSTATE::Pause);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u); // its recorder is still there: kept warm
    const uint64_t paused = position();
    step(100);
    EXPECT_EQ(position(), paused); // no timer, no advance
    const uint64_t dpcs = timers.dpcsRun();

    stream->SetState(KSSTATE::Run);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u);
    EXPECT_EQ(position(), 0u);
    EXPECT_EQ(packet(&number), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(std::count(words(), words() + 2048, 0u), 2048); // zeroed
    step(20);
    ASSERT_EQ(packet(&number), STATUS_SUCCESS);
    EXPECT_EQ(number, 0u); // the engine reads packet 0 at offset 0, the half just written
    EXPECT_EQ(timers.dpcsRun() - dpcs, 2u);
    // Re-primed: the ring's new audio is not played before 16 ms of it wait.
    EXPECT_EQ(std::count(words(), words() + 1920, 0u), 1920);

    stream->SetState(KSSTATE::Stop);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 0u);
    EXPECT_EQ(stream->SetState(KSSTATE::Stop), STATUS_SUCCESS);
}

// Paced: the stream passes on each write as soon as it is pumped, as much as was written, with no
// timer running; position, packets and the first audio follow the bytes. Going on the timer and back
// keeps the position running on, and every frame of the ring comes out once and in order (the timer's
// priming adds silence, never a frame twice). A writer that stays away gets silence by the clock.
TEST_F(StreamTest, PacedEachWriteIsPassedOnAtOnceAndThePositionRunsOnAcrossTheTimer) {
    KEVENT event;
    KeInitializeEvent(&event, EVENT_TYPE::NotificationEvent, false);
    ASSERT_EQ(stream->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    ASSERT_EQ(allocate(61'440, 16), 61'440u); // the host's sixteen 10 ms packets
    uint32_t next = 1; // frame k of the writer carries k * 2^-20 left, its negative right
    const auto write = [&](uint32_t frames) {
        std::vector<float> samples;
        for (uint32_t i = 0; i < frames; ++i, ++next) {
            samples.push_back(static_cast<float>(next) / 1048576.0f);
            samples.push_back(-static_cast<float>(next) / 1048576.0f);
        }
        ASSERT_TRUE(ring::SharedAudioBuffer::write(ring, samples.data(), samples.size() * sizeof(float)));
    };
    std::vector<int32_t> out; // every frame's left sample the stream delivered, in order
    int64_t taken = 0;
    const auto collect = [&] {
        for (; taken < stream->bytesDelivered(); taken += 8) {
            const std::size_t at = static_cast<std::size_t>(taken % stream->bufferSize());
            int32_t l = 0, r = 0;
            std::memcpy(&l, stream->buffer() + at, 4);
            std::memcpy(&r, stream->buffer() + at + 4, 4);
            ASSERT_EQ(r, -l) << "at byte " << taken;
            out.push_back(l);
        }
    };
    constexpr int64_t kNever = -1;
    constexpr uint32_t kAll = 61'440;

    stream->setPaced(true);
    ASSERT_EQ(stream->SetState(KSSTATE::Run), STATUS_SUCCESS);
    EXPECT_EQ(stream->pump(kAll, kNever), 0u); // nothing written yet: nothing passed on
    EXPECT_EQ(stream->firstAudioPosition(), -1);
    write(441); // an odd block
    EXPECT_EQ(stream->pump(kAll, kNever), 3528u);
    EXPECT_EQ(stream->bytesDelivered(), 3528);
    EXPECT_EQ(stream->firstAudioPosition(), 0);
    EXPECT_EQ(position(), 3528u);
    uint32_t number = 0;
    EXPECT_EQ(packet(&number), STATUS_DEVICE_NOT_READY);
    write(1000);
    EXPECT_EQ(stream->pump(kAll, kNever), 8000u);
    ASSERT_EQ(packet(&number), STATUS_SUCCESS);
    EXPECT_EQ(number, 2u); // 11 528 bytes: three whole periods announced
    EXPECT_EQ(event.sets.load(), 3u);
    step(100); // no timer runs while paced, and the position does not move by the clock
    EXPECT_EQ(timers.dpcsRun(), 0u);
    EXPECT_EQ(stream->bytesDelivered(), 11'528);
    EXPECT_EQ(position(), 11'528u);
    collect();

    // On the timer: the clock moves the position again (the reader primes afresh: silence first).
    stream->setPaced(false);
    for (int tick = 0; tick < 10; ++tick) {
        write(480);
        step(10);
    }
    EXPECT_EQ(timers.dpcsRun(), 10u);
    EXPECT_EQ(stream->bytesDelivered(), 11'528 + 10 * 3840);
    collect();

    // Paced again: what the timer's cushion held comes at once, and the timer stops.
    stream->setPaced(true);
    const uint32_t rest = stream->pump(kAll, kNever);
    EXPECT_GT(rest, 0u);
    step(50);
    EXPECT_EQ(timers.dpcsRun(), 10u);
    collect();

    // The writer stays away: after the allowed 30 ms, silence by the clock, counted as an underrun.
    const uint64_t underruns = stream->reader().underruns();
    const int64_t before = stream->bytesDelivered();
    EXPECT_EQ(stream->pump(kAll, 30 * kMs100ns), 0u); // 50 ms without a write: away from now on
    EXPECT_TRUE(stream->stalled());
    EXPECT_EQ(stream->reader().underruns(), underruns + 1);
    EXPECT_EQ(stream->bytesDelivered(), before); // no silence for the wait itself
    clock.advanceNs(20'000'000);
    stream->pump(kAll, 30 * kMs100ns);
    EXPECT_EQ(stream->bytesDelivered(), before + 20 * 384);
    write(480); // back: audio again, nothing of it lost
    EXPECT_EQ(stream->pump(kAll, 30 * kMs100ns), 3840u);
    EXPECT_FALSE(stream->stalled());
    collect();

    // Every frame written since RUN, once and in order; silence only where the timer primed and the
    // writer was away.
    std::vector<int32_t> sound;
    for (int32_t l : out) {
        if (l != 0)
            sound.push_back(l);
    }
    ASSERT_EQ(sound.size(), static_cast<std::size_t>(next - 1));
    for (std::size_t k = 0; k < sound.size(); ++k) {
        ASSERT_EQ(sound[k], static_cast<int32_t>((k + 1) * 2048)) << "frame " << k;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<std::ptrdiff_t>(out.size() - sound.size()));
    EXPECT_EQ(position(), static_cast<uint64_t>(stream->bytesDelivered()) % 61'440u);
}

TEST_F(StreamTest, MuteSilencesBothChannels) {
    allocate(76'800, 2);
    stream->SetState(KSSTATE::Run);
    feed(0.5f, 60);
    step(10);
    EXPECT_EQ(std::count(words(), words() + 960, 0x40000000u), 960);
    captureControls().mute[1].store(1);
    feed(0.5f, 10);
    step(10);
    EXPECT_EQ(std::count(words() + 960, words() + 1920, 0u), 960);
    captureControls().mute[1].store(0);
    feed(0.5f, 10);
    step(10);
    EXPECT_EQ(std::count(words() + 1920, words() + 2880, 0x40000000u), 960);
}

TEST_F(StreamTest, RunningWithoutRingRetriesItAboutOnceASecond) {
    sections.remove(kDeviceRingSectionName);
    allocate(7680, 2);
    stream->SetState(KSSTATE::Run);
    step(500);
    EXPECT_FALSE(stream->reader().mapped());
    ring =
        sections.create(kDeviceRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
    ring::SharedAudioBuffer::initHeader(ring);
    step(400);
    EXPECT_FALSE(stream->reader().mapped()); // not before the second is up
    step(200);
    EXPECT_TRUE(stream->reader().mapped());
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u);
    stream->SetState(KSSTATE::Stop);
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 0u);
}

TEST(SampleConversion, KnownValues) {
    struct Case {
        uint32_t bits;
        uint32_t pcm;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {bitsOf(0.5f), 0x40000000u},
        {bitsOf(-0.5f), 0xC0000000u},
        {bitsOf(-1.0f), 0x80000001u},
        {bitsOf(1.0f), 0x7FFFFFFFu},
        {bitsOf(1.5f), 0x7FFFFFFFu},
        {bitsOf(inf), 0x7FFFFFFFu},
        {bitsOf(-inf), 0x80000001u},
        {0x7FC00000u, 0u}, // quiet NaN
        {0xFFC00000u, 0u}, // negative NaN
        {0x7F800001u, 0u}, // signalling NaN
        {bitsOf(std::ldexp(1.0f, -80)), 0u},
        {bitsOf(std::ldexp(1.0f, -32)), 1u}, // exactly one half: away from zero
        {bitsOf(-std::ldexp(1.0f, -32)), 0xFFFFFFFFu},
        {bitsOf(std::ldexp(1.0f, -33)), 0u},
        {bitsOf(std::ldexp(3.0f, -32)), 2u}, // 1.5 -> 2
        {bitsOf(std::ldexp(5.0f, -33)), 1u}, // 1.25 -> 1
        {0x00000001u, 0u},                   // subnormal
        {0x80000000u, 0u},                   // -0
        {bitsOf(0.99999994f), 0x7FFFFF80u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(floatBitsToPcm32(c.bits)), c.pcm) << std::hex << c.bits;
    }
}

// The exact result: x × 2^31 is exact in double; round half away from zero, saturate, NaN is 0.
int32_t reference(uint32_t bits) {
    const float f = std::bit_cast<float>(bits);
    if (std::isnan(f))
        return 0;
    const double scaled = static_cast<double>(f) * 2147483648.0;
    const double r = std::round(scaled);
    if (r >= 2147483647.0)
        return 0x7FFFFFFF;
    if (r <= -2147483647.0)
        return -0x7FFFFFFF;
    return static_cast<int32_t>(r);
}

TEST(SampleConversion, EveryBitPatternMatchesTheExactReference) {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    const uint64_t total = uint64_t{1} << 32;
    std::vector<uint64_t> mismatches(threads, 0);
    std::vector<uint32_t> firstBad(threads, 0);
    std::vector<uint64_t> minimums(threads, 0);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const uint64_t begin = total * t / threads;
            const uint64_t end = total * (t + 1) / threads;
            uint32_t block[1024];
            for (uint64_t base = begin; base < end; base += 1024) {
                const uint64_t n = std::min<uint64_t>(1024, end - base);
                for (uint64_t i = 0; i < n; ++i)
                    block[i] = static_cast<uint32_t>(base + i);
                convertFloatToPcm32InPlace(block, n);
                for (uint64_t i = 0; i < n; ++i) {
                    const auto bits = static_cast<uint32_t>(base + i);
                    if (block[i] == 0x80000000u)
                        ++minimums[t];
                    if (static_cast<int32_t>(block[i]) != reference(bits)) {
                        if (mismatches[t]++ == 0)
                            firstBad[t] = bits;
                    }
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (unsigned t = 0; t < threads; ++t) {
        EXPECT_EQ(mismatches[t], 0u) << "first at 0x" << std::hex << firstBad[t];
        EXPECT_EQ(minimums[t], 0u);
    }
}

} // namespace
