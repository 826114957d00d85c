// Throughput of the shared audio ring for the daemon's usual block, 10 ms of 48 kHz stereo float
// (3840 bytes): one write and one read through a reader slot, against the reference of copying the
// same bytes into a buffer of the ring's size and back out with plain memcpy.
//
//   build/bench/ring_bench --benchmark_counters_tabular=true
//
// The figure is "vs_memcpy": the ring's time per block divided by the reference's (1.0 = as cheap as
// the two copies alone).
//
// A ring is a shared file any process of the user can cut short; what surviving that costs:
//   BM_RingMappedGuarded / BM_RingMappedUnguarded  the same block on a real mapped ring file, with and
//       without the mapping guard's registration (base/os/MappingGuard.h): the guard adds nothing
//       to a read or write, so the two match;
//   BM_RingSizeCheckedPerBlock  the other way of surviving it: the file's size checked (fstat) before
//       every block, which a real reader would also need to pair with a fault-safe copy;
//   BM_TruncatedRingRepair  what one cut costs the process that touches it first: the fault, the
//       repair (the file given its size back) and the access done again; reference: the cut alone.

#include "base/os/MappedFile.h"
#include "base/os/MappingGuard.h"
#include "core/ring/SharedAudioBuffer.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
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
    const std::size_t offset = pos % ring::kRingDataSize;
    const std::size_t first = std::min(kBlockBytes, ring::kRingDataSize - offset);
    std::memcpy(area + offset, in, first);
    std::memcpy(area, in + first, kBlockBytes - first);
    std::memcpy(out, area + offset, first);
    std::memcpy(out + first, area, kBlockBytes - first);
    pos += kBlockBytes;
}

double referenceNsPerBlock(int64_t blocks) {
    auto area = pageAligned(ring::kRingDataSize);
    std::memset(area.get(), 0, ring::kRingDataSize);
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
    auto section = pageAligned(ring::kRingSectionSize);
    void* view = section.get();
    ring::SharedAudioBuffer::initHeader(view);
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(view);
    std::vector<uint8_t> in(kBlockBytes, 1), out(kBlockBytes);
    ring::GapTracker gaps;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ring::SharedAudioBuffer::write(view, in.data(), kBlockBytes);
        benchmark::DoNotOptimize(
            ring::SharedAudioBuffer::readSlot(view, slot, out.data(), kBlockBytes, &gaps));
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
    auto area = pageAligned(ring::kRingDataSize);
    std::memset(area.get(), 0, ring::kRingDataSize);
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

// A ring file of its own in a private temporary folder on tmpfs (where the runtime folder lives),
// removed at the end.
struct RingFile {
    std::filesystem::path dir;
    std::filesystem::path path;
    RingFile() {
        std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/kx-ring-bench-XXXXXX"
                                                                     : "/tmp/kx-ring-bench-XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        path = dir / "ring";
    }
    ~RingFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void writeReadLoop(benchmark::State& state, void* view, const std::function<void()>& perBlock = {}) {
    ring::SharedAudioBuffer::initHeader(view);
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(view);
    std::vector<uint8_t> in(kBlockBytes, 1), out(kBlockBytes);
    ring::GapTracker gaps;
    for (auto _ : state) {
        if (perBlock)
            perBlock();
        ring::SharedAudioBuffer::write(view, in.data(), kBlockBytes);
        benchmark::DoNotOptimize(
            ring::SharedAudioBuffer::readSlot(view, slot, out.data(), kBlockBytes, &gaps));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
}

void BM_RingMappedGuarded(benchmark::State& state) {
    RingFile file;
    auto ring = os::MappedFile::open(file.path, ring::kRingSectionSize, os::MappedFile::Mode::CreateOrOpen);
    writeReadLoop(state, ring.data());
}
BENCHMARK(BM_RingMappedGuarded);

void BM_RingMappedUnguarded(benchmark::State& state) {
    RingFile file;
    auto ring = os::MappedFile::open(file.path, ring::kRingSectionSize, os::MappedFile::Mode::CreateOrOpen);
    const int fd = ::open(file.path.c_str(), O_RDWR);
    void* view = ::mmap(nullptr, ring::kRingSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    writeReadLoop(state, view);
    ::munmap(view, ring::kRingSectionSize);
}
BENCHMARK(BM_RingMappedUnguarded);

void BM_RingSizeCheckedPerBlock(benchmark::State& state) {
    RingFile file;
    auto ring = os::MappedFile::open(file.path, ring::kRingSectionSize, os::MappedFile::Mode::CreateOrOpen);
    const int fd = ::open(file.path.c_str(), O_RDONLY);
    writeReadLoop(state, ring.data(), [fd] {
        struct stat st {};
        ::fstat(fd, &st);
        benchmark::DoNotOptimize(st.st_size);
    });
    ::close(fd);
}
BENCHMARK(BM_RingSizeCheckedPerBlock);

void BM_TruncatedRingRepair(benchmark::State& state) {
    RingFile file;
    auto ring = os::MappedFile::open(file.path, ring::kRingSectionSize, os::MappedFile::Mode::CreateOrOpen);
    auto* header = static_cast<volatile uint8_t*>(ring.data());
    const uint64_t before = os::mappingFaultsRepaired();
    for (auto _ : state) {
        ::truncate(file.path.c_str(), 0);
        header[0] = 1; // faults, the file is given its size back, the write runs again
        benchmark::ClobberMemory();
    }
    state.counters["repairs_per_cut"] =
        static_cast<double>(os::mappingFaultsRepaired() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TruncatedRingRepair);

// The reference: the same cut, the file given its size back by the one who cut it, the same write
// without a fault.
void BM_TruncatedRingRestoredFirst(benchmark::State& state) {
    RingFile file;
    auto ring = os::MappedFile::open(file.path, ring::kRingSectionSize, os::MappedFile::Mode::CreateOrOpen);
    auto* header = static_cast<volatile uint8_t*>(ring.data());
    const int fd = ::open(file.path.c_str(), O_RDWR | O_CLOEXEC);
    for (auto _ : state) {
        ::truncate(file.path.c_str(), 0);
        ::fallocate(fd, 0, 0, ring::kRingSectionSize);
        header[0] = 1;
        benchmark::ClobberMemory();
    }
    ::close(fd);
}
BENCHMARK(BM_TruncatedRingRestoredFirst);

} // namespace
