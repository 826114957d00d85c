// Nothing allocates while a DPC runs: every operator new of this program asks the interrupt level,
// and the stream's timer path (advance, ring read, conversion, notifications, the retry request) runs
// for simulated seconds with and without a ring.

#include "core/ring/SharedAudioBuffer.h"
#include "driver/WaveCaptureStream.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "platform/kernel/Timing.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <vector>

namespace {
std::atomic<uint64_t> g_allocationsAtDispatch{0};

void* allocate(std::size_t size) {
    if (kestrelux::kernel::KeGetCurrentIrql() >= kestrelux::kernel::DISPATCH_LEVEL) {
        g_allocationsAtDispatch.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;

namespace {

TEST(StreamDpc, AllocatesNothing) {
    os::ManualClock clock;
    System system{clock};
    SteppedTimers timers{clock};
    HeapSectionProvider sections{system.faults()};
    system.setSections(&sections);
    system.setTimers(&timers);

    IMiniportWaveRTStream* s = nullptr;
    ASSERT_EQ(WaveCaptureStream::create(nullptr, nullptr, &s), STATUS_SUCCESS);
    auto* stream = static_cast<WaveCaptureStream*>(static_cast<IMiniportWaveRTStreamNotification*>(s));
    KEVENT event;
    KeInitializeEvent(&event, EVENT_TYPE::SynchronizationEvent, false);
    stream->RegisterNotificationEvent(&event);
    MDL* mdl = nullptr;
    uint32_t size = 0, offset = 0;
    MEMORY_CACHING_TYPE cache{};
    ASSERT_EQ(stream->AllocateBufferWithNotification(2, 7680, &mdl, &size, &offset, &cache), STATUS_SUCCESS);

    // No ring at first: the stream asks for retries from its DPC.
    ASSERT_EQ(stream->SetState(KSSTATE::Run), STATUS_SUCCESS);
    g_allocationsAtDispatch = 0;
    timers.advanceBy(2'500 * 10'000);
    EXPECT_EQ(g_allocationsAtDispatch.load(), 0u);

    // Then a ring with audio, found by the retry; also a late DPC and position queries.
    uint8_t* ring =
        sections.create(kDeviceRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
    ring::SharedAudioBuffer::initHeader(ring);
    std::vector<float> tenMs(960, 0.25f);
    KSAUDIO_POSITION position{};
    for (int tick = 0; tick < 300; ++tick) {
        ASSERT_TRUE(ring::SharedAudioBuffer::write(ring, tenMs.data(), tenMs.size() * sizeof(float)));
        if (tick == 150)
            timers.delayNext(120 * 10'000);
        timers.advanceBy(10 * 10'000);
        stream->GetPosition(&position);
    }
    EXPECT_TRUE(stream->reader().mapped());
    EXPECT_GT(stream->bytesDelivered(), 100'000);
    EXPECT_GT(event.sets.load(), 50u);
    EXPECT_EQ(g_allocationsAtDispatch.load(), 0u);

    stream->SetState(KSSTATE::Stop);
    stream->Release();
}

} // namespace
