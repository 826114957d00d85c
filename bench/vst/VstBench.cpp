// The capture plug-in's audio callback in route mode and its resampler.
//
// RouteBlock: one 512-frame stereo block through the processor's processBlock (ring read, clock
// following, sinc resampling, gain), 48 kHz ring to a 44.1 kHz host, the daemon's writes done
// alongside. "block_fraction" is the callback's time for one block as a fraction of the block's
// duration (11.6 ms): what it costs of the real-time budget (0.01 = 1 %).
//
// Sinc vs libsoxr: the same one-channel 48 -> 44.1 kHz conversion of one second of float audio,
// through SincResampler and through libsoxr (very high quality), as "x_realtime".

#include "core/ring/SharedAudioBuffer.h"
#include "plugin/live/SincResampler.h"
#include "plugin/processor/KestreluxCapturePlugin.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <soxr.h>
#include <spdlog/spdlog.h>
#include <vector>

using namespace kestrelux;

namespace {

constexpr int kBlock = 512;
constexpr double kHostRate = 44100;
constexpr uint32_t kRingRate = 48000;

std::vector<float> sine(uint32_t rate, int frames, int channels) {
    std::vector<float> s(static_cast<std::size_t>(frames) * channels);
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            s[f * channels + c] =
                static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (440.0 + 110 * c) * f / rate));
        }
    }
    return s;
}

void RouteBlock(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const std::size_t size = (ring::kRingSectionSize + 4095) / 4096 * 4096;
    void* view = std::aligned_alloc(4096, size);
    ring::SharedAudioBuffer::initHeader(view);
    ring::SharedAudioBuffer::setFormat(view, kRingRate, 2);
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(view);

    plugin::ProcessorServices services;
    services.skipReporting = true;
    plugin::KestreluxCapturePlugin p(plugin::CaptureVariant::Instrument, services);
    p.setRateAndBufferSizeDetails(kHostRate, kBlock);
    p.prepareToPlay(kHostRate, kBlock);
    p.sessionState.captureMode.store(plugin::kRouteMode);
    p.sessionState.outputEnabled.store(true);
    p.sessionState.publishRing(view, slot);
    auto* gain = p.parameters.getParameter("gain");
    gain->setValueNotifyingHost(gain->convertTo0to1(-6.0f)); // the gain stage runs

    // The daemon's side: a second of audio, written in the pieces the host's clock asks for.
    const auto audio = sine(kRingRate, kRingRate, 2);
    double due = kRingRate * 0.06;
    std::size_t written = 0;
    auto writeDue = [&] {
        while (written < static_cast<std::size_t>(due)) {
            const std::size_t f = written % kRingRate;
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(due) - written, kRingRate - f);
            ring::SharedAudioBuffer::write(view, audio.data() + 2 * f, n * 8);
            written += n;
        }
    };
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (int i = 0; i < 50; ++i) { // the cushion is built
        due += kRingRate * kBlock / kHostRate;
        writeDue();
        p.processBlock(buffer, midi);
    }
    std::chrono::nanoseconds inCallback{0};
    for (auto _ : state) {
        due += kRingRate * kBlock / kHostRate;
        writeDue();
        const auto start = std::chrono::steady_clock::now();
        p.processBlock(buffer, midi);
        inCallback += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    // The callback alone (the daemon's writes excluded), against the block's duration.
    const double blockSeconds = kBlock / kHostRate;
    state.counters["block_fraction"] = std::chrono::duration<double>(inCallback).count() /
                                       (static_cast<double>(state.iterations()) * blockSeconds);
    state.counters["underruns"] = p.sessionState.underrun.load();
    p.sessionState.withdrawRing();
    p.releaseResources();
    std::free(view);
}
BENCHMARK(RouteBlock)->Unit(benchmark::kMicrosecond);

void reportRealtime(benchmark::State& state, double inputSeconds) {
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * inputSeconds,
                                                      benchmark::Counter::kIsRate);
}

void SincResampler_48_to_44(benchmark::State& state) {
    const auto in = sine(48000, 48000, 1);
    std::vector<float> out(44100 + 64);
    live::SincResampler r;
    r.init(4096);
    r.setRates(48000, 44100);
    for (auto _ : state) {
        std::size_t offset = 0;
        for (int produced = 0; produced + 441 <= 44100; produced += 441) {
            offset +=
                static_cast<std::size_t>(r.process(48000.0 / 44100, in.data() + offset, out.data() + produced,
                                                   441, static_cast<int>(in.size() - offset)));
        }
        benchmark::DoNotOptimize(out.data());
    }
    reportRealtime(state, 1.0);
}
BENCHMARK(SincResampler_48_to_44)->Unit(benchmark::kMillisecond);

void Soxr_48_to_44(benchmark::State& state) {
    const auto in = sine(48000, 48000, 1);
    std::vector<float> out(44100 + 64);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(static_cast<unsigned long>(state.range(0)), 0);
    soxr_error_t err = nullptr;
    soxr_t soxr = soxr_create(48000, 44100, 1, &err, &io, &q, nullptr);
    for (auto _ : state) {
        std::size_t done = 0;
        for (std::size_t offset = 0; offset < in.size(); offset += 480) {
            std::size_t idone = 0, odone = 0;
            soxr_process(soxr, in.data() + offset, 480, &idone, out.data() + done, out.size() - done, &odone);
            done += odone;
        }
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(soxr);
    reportRealtime(state, 1.0);
}
BENCHMARK(Soxr_48_to_44)->Arg(SOXR_HQ)->Arg(SOXR_VHQ)->Unit(benchmark::kMillisecond);

} // namespace
