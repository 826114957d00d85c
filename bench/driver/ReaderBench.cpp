// The device-ring reader's 10 ms read (3840 bytes, the stream's timer) against a plain memcpy of the
// same size: what the ring protocol, the heartbeat check and the drift controller add.

#include "core/ring/SharedAudioBuffer.h"
#include "driver/DeviceRingReader.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

using namespace kestrelux;

namespace {

// Times a DeviceRingReader read from a ring section set up in this process, next to a bare memcpy
// of equal size. Each pass first plays the writer's part outside the timed span, adding as many
// bytes as the read asks for, and moves a manual clock on by hand.
constexpr uint32_t kRead = 3840;

void BM_Memcpy10ms(benchmark::State& state) {
    std::vector<uint8_t> from(kRead, 1), to(kRead);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kRead);
        // Together with the clobber below, this keeps the optimizer from dropping copies whose
        // result nobody reads.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_Memcpy10ms);

void BM_DeviceRingRead10ms(benchmark::State& state) {
    os::ManualClock clock;
    kernel::System system(clock);
    kernel::HeapSectionProvider sections(system.faults());
    system.setSections(&sections);
    uint8_t* ring = sections.create(driver::kDeviceRingSectionName, ring::kRingSectionSize,
                                    identity::OwnerTrust::current().user);
    ring::SharedAudioBuffer::initHeader(ring);
    driver::DeviceRingReader reader;
    // open() is handed no ring, so the section provider must be installed and the header
    // initialised before this call.
    reader.open();
    reader.resync();
    reader.countStream();
    std::vector<float> block(kRead / 4, 0.25f);
    std::vector<uint8_t> out(kRead);
    ring::SharedAudioBuffer::write(ring, block.data(), kRead * 4); // 40 ms waiting
    for (auto _ : state) {
        // Keeps the writer's work out of the result; the clock step matches the 10 ms of audio
        // written.
        state.PauseTiming();
        ring::SharedAudioBuffer::write(ring, block.data(), kRead); // the writer keeps pace
        ring::SharedAudioBuffer::beatHeartbeat(ring);
        clock.advanceMs(10);
        state.ResumeTiming();
        benchmark::DoNotOptimize(reader.read(out.data(), kRead));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_DeviceRingRead10ms);

} // namespace
