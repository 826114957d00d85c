// The tray recording engine's work per second of audio: reading a stereo 48 kHz ring through a
// reader slot in 4096-frame chunks, mixing to mono, converting to 44.1 kHz and writing 24-bit PCM.
// "work_per_audio_second" is the fraction of real time the engine's thread spends on it.
#include "core/ring/SharedAudioBuffer.h"
#include "tray/recording/MfResampler.h"
#include "tray/recording/RecordingEngine.h"
#include "tray/recording/WavWriter.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <filesystem>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

void BM_TakeSecond(benchmark::State& state) {
    std::vector<uint8_t> section(ring::kRingSectionSize);
    void* view = section.data();
    ring::SharedAudioBuffer::initHeader(view);
    ring::SharedAudioBuffer::setFormat(view, 48000, 2);
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(view);
    constexpr uint32_t kChunk = RecordingEngine::kChunkFrames;
    std::vector<float> source(kChunk * 2);
    for (uint32_t f = 0; f < kChunk; ++f) {
        source[2 * f] = source[2 * f + 1] = 0.5f * static_cast<float>(std::sin(f * 0.1));
    }
    std::vector<float> readBuf(kChunk * 2), mono(kChunk);
    MfResampler resampler;
    resampler.init(48000, 44100, 1);
    const uint32_t cap = resampler.outputCapacity(kChunk);
    std::vector<float> out(cap);
    const auto file = std::filesystem::temp_directory_path() / "kx-bench-take.wav";
    WavWriter writer;
    writer.open(file, 44100, 1, 24);
    for (auto _ : state) {
        // One second of ring audio.
        for (uint32_t done = 0; done < 48000; done += kChunk) {
            const uint32_t n = std::min(kChunk, 48000 - done);
            ring::SharedAudioBuffer::write(view, source.data(), std::size_t{n} * 8);
            const std::size_t got =
                ring::SharedAudioBuffer::readSlot(view, slot, readBuf.data(), std::size_t{kChunk} * 8);
            const auto frames = static_cast<uint32_t>(got / 8);
            mapRingChannels(readBuf.data(), frames, 2, mono.data(), 1);
            const uint32_t produced = resampler.process(mono.data(), frames, out.data(), cap);
            writer.writeFloat(out.data(), produced);
        }
        if (writer.dataBytes > 1u << 30) {
            writer.close();
            writer.open(file, 44100, 1, 24);
        }
    }
    writer.close();
    std::filesystem::remove(file);
    state.counters["work_per_audio_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TakeSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
