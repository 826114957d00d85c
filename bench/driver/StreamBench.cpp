// The capture stream's 10 ms tick on the stepped timer engine (the DPC: advance, ring read,
// conversion, mute check, notification), as a fraction of the 10 ms it runs for; and the sample
// conversion against a memcpy of the same 3840 bytes.

#include "core/ring/SharedAudioBuffer.h"
#include "driver/Adapter.h"
#include "driver/WaveCaptureStream.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "platform/kernel/Timing.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;

namespace {

// Measures the capture stream's periodic work by stepping a manual clock, and the float to PCM32
// conversion on a buffer of the same size. tick() installs the section, timers and mute control
// first, then creates the stream, gives it an event and a buffer, and sets it running. The plain
// and muted runs differ only in the flag passed to it.
constexpr uint32_t kTickBytes = 3840;
// In units of 100 ns: 100,000 x 100 ns = 10 ms.
constexpr int64_t kTick100ns = 100'000;

void tick(benchmark::State& state, bool muted) {
    os::ManualClock clock;
    System system(clock);
    SteppedTimers timers(clock);
    HeapSectionProvider sections(system.faults());
    system.setSections(&sections);
    system.setTimers(&timers);
    uint8_t* ring =
        sections.create(kDeviceRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
    ring::SharedAudioBuffer::initHeader(ring);
    // The controls outlive a single run, so they are reset here and again at the end to keep one
    // benchmark's mute from reaching the next.
    captureControls().reset();
    captureControls().mute[0].store(muted ? 1 : 0);

    IMiniportWaveRTStream* s = nullptr;
    WaveCaptureStream::create(nullptr, nullptr, &s);
    // Unchecked downcasts, valid only because create() makes a WaveCaptureStream.
    auto* stream = static_cast<WaveCaptureStream*>(static_cast<IMiniportWaveRTStreamNotification*>(s));
    KEVENT event;
    KeInitializeEvent(&event, EVENT_TYPE::SynchronizationEvent, false);
    stream->RegisterNotificationEvent(&event);
    MDL* mdl = nullptr;
    uint32_t size = 0, offset = 0;
    MEMORY_CACHING_TYPE cache{};
    // Two notifications per 7680-byte buffer put one at every 3840 bytes, which is one tick.
    stream->AllocateBufferWithNotification(2, 7680, &mdl, &size, &offset, &cache);
    stream->SetState(KSSTATE::Run);

    std::vector<float> tenMs(kTickBytes / 4);
    for (std::size_t i = 0; i < tenMs.size(); ++i)
        tenMs[i] = static_cast<float>(i) / 1024.0f - 0.4f;
    // Five blocks of 3840 bytes put 50 ms in the ring before the first tick.
    for (int i = 0; i < 5; ++i)
        ring::SharedAudioBuffer::write(ring, tenMs.data(), kTickBytes); // primed
    for (auto _ : state) {
        state.PauseTiming();
        ring::SharedAudioBuffer::write(ring, tenMs.data(), kTickBytes);
        ring::SharedAudioBuffer::beatHeartbeat(ring);
        state.ResumeTiming();
        timers.advanceBy(kTick100ns);
    }
    // Time per tick over the 10 ms the tick stands for.
    state.counters["fraction_of_10ms"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTickBytes);
    stream->SetState(KSSTATE::Stop);
    stream->Release();
    captureControls().reset();
}

void BM_StreamTick10ms(benchmark::State& state) {
    tick(state, false);
}
BENCHMARK(BM_StreamTick10ms);

void BM_StreamTick10msMuted(benchmark::State& state) {
    tick(state, true);
}
BENCHMARK(BM_StreamTick10msMuted);

void BM_ConversionMemcpy10ms(benchmark::State& state) {
    std::vector<uint32_t> from(kTickBytes / 4, 0x3e800000u), to(kTickBytes / 4);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kTickBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTickBytes);
}
BENCHMARK(BM_ConversionMemcpy10ms);

void BM_Conversion10ms(benchmark::State& state) {
    std::vector<uint32_t> from(kTickBytes / 4), to(kTickBytes / 4);
    for (std::size_t i = 0; i < from.size(); ++i) {
        const float f = static_cast<float>(i) / 1024.0f - 0.4f;
        // Copies the float's bits; a plain assignment would convert the value to an integer
        // instead.
        std::memcpy(&from[i], &f, 4);
    }
    for (auto _ : state) {
        // The conversion overwrites its input, so each pass needs fresh floats. This copy is part
        // of the measured time, and BM_ConversionMemcpy10ms shows its share.
        std::memcpy(to.data(), from.data(), kTickBytes);
        convertFloatToPcm32InPlace(to.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTickBytes);
}
BENCHMARK(BM_Conversion10ms);

} // namespace
