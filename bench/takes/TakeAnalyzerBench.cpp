// The take analyzer's cost for a 60 s take as a fraction of the take's duration ("pct_of_duration":
// wall time of the analysis in per cent of the audio's duration, i.e. of one core while recording), at
// 48 and 96 kHz, pushed in the 20 ms slices the recorder's thread feeds it, finish included. The
// FFT alone (the frames a 60 s take needs) is the reference for what the rest costs.

#include "plugin/analysis/Fft.h"
#include "plugin/analysis/TakeAnalyzer.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

using namespace kestrelux::plugin;

namespace {

constexpr double kTakeSeconds = 60.0;

// Music-like material: a chord that changes every 2 s under clicks at 110 BPM.
std::vector<float> material(double rate) {
    std::vector<float> out(static_cast<size_t>(kTakeSeconds * rate));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double chords[4][3] = {
        {261.6, 329.6, 392.0}, {220.0, 261.6, 329.6}, {349.2, 440.0, 523.3}, {392.0, 493.9, 587.3}};
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const auto& chord = chords[static_cast<size_t>(t / 2.0) % 4];
        double v = 0.0;
        for (double hz : chord) {
            v += 0.15 * std::sin(2.0 * std::numbers::pi * hz * t);
        }
        const double sinceBeat = std::fmod(t, 60.0 / 110.0);
        if (sinceBeat < 0.01) {
            v += 0.5 * noise(rng) * std::exp(-sinceBeat / 0.002);
        }
        out[i] = static_cast<float>(v);
    }
    return out;
}

void BM_TakeAnalyzer_60s(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const std::vector<float> audio = material(rate);
    const size_t slice = static_cast<size_t>(rate * 0.02);
    double analysed = 0.0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto analyzer = TakeAnalyzer::create(rate, TakeAnalyzer::Config{});
        for (size_t i = 0; i < audio.size(); i += slice) {
            analyzer->push(audio.data() + i, static_cast<int>(std::min(slice, audio.size() - i)));
        }
        benchmark::DoNotOptimize(analyzer->finish());
        analysed += kTakeSeconds;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["pct_of_duration"] = 100.0 * elapsed / analysed;
    state.counters["x_realtime"] = analysed / elapsed;
}
BENCHMARK(BM_TakeAnalyzer_60s)->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond);

// Reference: only the FFTs of a 60 s take at 24 kHz decimated (key frames every 2048 samples,
// tempo frames every 240).
void BM_FftOnly_60s(benchmark::State& state) {
    Fft key(4096);
    Fft tempo(1024);
    const auto keyWindow = periodicHann(4096);
    const auto tempoWindow = periodicHann(1024);
    std::vector<float> frame(4096, 0.25f);
    std::vector<std::complex<double>> work(4096);
    std::vector<float> magnitudes(2049);
    const int keyFrames = static_cast<int>(kTakeSeconds * 24000 / 2048);
    const int tempoFrames = static_cast<int>(kTakeSeconds * 100);
    double analysed = 0.0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < keyFrames; ++i) {
            key.magnitudes(frame.data(), keyWindow.data(), work.data(), magnitudes.data());
        }
        for (int i = 0; i < tempoFrames; ++i) {
            tempo.magnitudes(frame.data(), tempoWindow.data(), work.data(), magnitudes.data());
        }
        benchmark::DoNotOptimize(magnitudes.data());
        analysed += kTakeSeconds;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["pct_of_duration"] = 100.0 * elapsed / analysed;
}
BENCHMARK(BM_FftOnly_60s)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
