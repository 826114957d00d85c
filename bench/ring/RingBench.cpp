// Throughput of the shared audio ring for the daemon's usual block, 10 ms of 48 kHz stereo float
// (3840 bytes): one write and one read through a reader slot, against the reference of copying the
// same bytes into a buffer of the ring's size and back out with plain memcpy.
//
//   build/bench/ring_bench --benchmark_counters_tabular=true
//
// The figure is "vs_memcpy": the ring's time per block divided by the reference's (1.0 = as cheap as
// the two copies alone).

#include "core/ring/SharedAudioBuffer.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace kestrelux;

namespace {

constexpr std::size_t kBlockBytes = 480 * 2 * sizeof(float);

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<uint8_t, FreeDeleter> pageAligned(std::size_t size) {
    return std::unique_ptr<uint8_t, FreeDeleter>(
        static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)));
}

// The reference: the same bytes into a ring-sized buffer at the same rotating offset, and back.
void memcpyBlock(uint8_t* area, uint64_t& pos, const uint8_t* in, uint8_t* out) {
    const std::size_t offset = pos % kRingDataSize;
    const std::size_t first = std::min(kBlockBytes, kRingDataSize - offset);
    std::memcpy(area + offset, in, first);
    std::memcpy(area, in + first, kBlockBytes - first);
    std::memcpy(out, area + offset, first);
    std::memcpy(out + first, area, kBlockBytes - first);
    pos += kBlockBytes;
}

double referenceNsPerBlock(int64_t blocks) {
    auto area = pageAligned(kRingDataSize);
    std::memset(area.get(), 0, kRingDataSize);
    std::vector<uint8_t> in(kBlockBytes, 1), out(kBlockBytes);
    uint64_t pos = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < blocks; ++i) {
        memcpyBlock(area.get(), pos, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(blocks);
}

void BM_RingWriteRead(benchmark::State& state) {
    auto section = pageAligned(kRingSectionSize);
    void* view = section.get();
    SharedAudioBuffer::initHeader(view);
    const int slot = SharedAudioBuffer::claimConsumerSlot(view);
    std::vector<uint8_t> in(kBlockBytes, 1), out(kBlockBytes);
    GapTracker gaps;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SharedAudioBuffer::write(view, in.data(), kBlockBytes);
        benchmark::DoNotOptimize(SharedAudioBuffer::readSlot(view, slot, out.data(), kBlockBytes, &gaps));
        benchmark::ClobberMemory();
    }
    const auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double ringNs = ns / static_cast<double>(state.iterations());
    const double refNs = referenceNsPerBlock(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
    state.counters["ns_per_block"] = ringNs;
    state.counters["memcpy_ns_per_block"] = refNs;
    state.counters["vs_memcpy"] = ringNs / refNs;
}
BENCHMARK(BM_RingWriteRead);

void BM_MemcpyReference(benchmark::State& state) {
    auto area = pageAligned(kRingDataSize);
    std::memset(area.get(), 0, kRingDataSize);
    std::vector<uint8_t> in(kBlockBytes, 1), out(kBlockBytes);
    uint64_t pos = 0;
    for (auto _ : state) {
        memcpyBlock(area.get(), pos, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
}
BENCHMARK(BM_MemcpyReference);

} // namespace
