// Resampler transform throughput, 48 -> 44.1 kHz stereo float in 10 ms packets, as a multiple of
// real time ("x_realtime": seconds of audio converted per second), beside libsoxr called directly on
// the same packets with the same settings: the difference is what the node adds (format and
// channel handling, stamps, the packet downstream). A format-converting case shows that cost alone.

#include "core/dsp/ResamplerTransform.h"
#include "core/dsp/SampleConversion.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <numbers>
#include <soxr.h>
#include <spdlog/spdlog.h>
#include <vector>

using namespace kestrelux;

namespace {

// Ends the chain behind the transform, so a timed push pays for the outgoing packet but for no
// further work. Handing the data to DoNotOptimize keeps the compiler from treating the result as
// unused.
struct DiscardSink : dsp::IMediaSink {
    void start() override {}
    void stop() override {}
    void push(uint32_t, const std::shared_ptr<dsp::MediaPacketSample>& p) override {
        benchmark::DoNotOptimize(p->data);
    }
};

// One second of a 1 kHz sine, stereo float.
std::vector<float> sineSecond(uint32_t rate) {
    std::vector<float> s(size_t{rate} * 2);
    for (uint32_t f = 0; f < rate; ++f) {
        // Both channels carry the same sample, peaking at 0.5. A second holds 1000 whole cycles,
        // so going from the last packet back to the first continues the wave without a jump.
        s[2 * f] = s[2 * f + 1] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * f / rate));
    }
    return s;
}

// Counts input frames, not output frames. 100 iterations of 480 frames at 48000 Hz make 1 s of
// audio; kIsRate then divides that by the measured time, so 0.01 s gives 100 x_realtime.
void report(benchmark::State& state, uint32_t inRate, uint32_t framesPerPacket) {
    const double seconds = static_cast<double>(state.iterations()) * framesPerPacket / inRate;
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * framesPerPacket);
}

// Configuration lines would swamp the report.
const bool kQuiet = [] {
    // Runs while the namespace's constants are initialised, before main; the bool exists only to
    // give the call a place there.
    spdlog::set_level(spdlog::level::warn);
    return true;
}();

void BM_ResamplerTransform_48to441_StereoFloat(benchmark::State& state) {
    const auto in = dsp::AudioDescription::float32(48000, 2);
    dsp::ResamplerTransform r(std::make_shared<DiscardSink>());
    r.config({dsp::kMediaKindPcm, in}, {dsp::kMediaKindPcm, dsp::AudioDescription::float32(44100, 2)});
    r.start();
    const auto audio = sineSecond(48000);
    const auto* bytes = reinterpret_cast<const uint8_t*>(audio.data());
    size_t packet = 0;
    int64_t stamp = 1'000'000'000;
    for (auto _ : state) {
        // A stereo float frame is 8 bytes, so a packet is 3840. Packet 99 starts at byte 380160
        // and ends at 384000, exactly the end of the buffer, which is why the index wraps at 100.
        r.push(0, dsp::makePacket(stamp, bytes + packet * 480 * 8, 480 * 8));
        packet = (packet + 1) % 100;
        // The stamp keeps rising by the same step when the audio wraps to packet 0, so the
        // transform sees one unbroken stream.
        stamp += 100'000;
    }
    report(state, 48000, 480);
}
BENCHMARK(BM_ResamplerTransform_48to441_StereoFloat);

void BM_SoxrDirect_48to441_StereoFloat(benchmark::State& state) {
    // The settings the transform's engine uses (core/dsp/RateConverter.cpp).
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 8;
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(48000, 44100, 2, &error, &io, &quality, &runtime);
    if (soxr == nullptr) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    const auto audio = sineSecond(48000);
    // Room for 4096 stereo frames, well above the 441 that 480 input frames yield on average (480
    // * 44100 / 48000).
    std::vector<float> out(4096 * 2);
    size_t packet = 0;
    for (auto _ : state) {
        size_t done = 0;
        size_t produced = 0;
        soxr_process(soxr, audio.data() + packet * 480 * 2, 480, &done, out.data(), 4096, &produced);
        benchmark::DoNotOptimize(out.data());
        packet = (packet + 1) % 100;
    }
    soxr_delete(soxr);
    report(state, 48000, 480);
}
BENCHMARK(BM_SoxrDirect_48to441_StereoFloat);

void BM_ResamplerTransform_441Int16Stereo_to_48FloatMono(benchmark::State& state) {
    dsp::AudioDescription in;
    in.sampleRate = 44100;
    in.channels = 2;
    in.bitsPerSample = 16;
    in.format = dsp::SampleFormat::Pcm;
    // Two channels of 2 bytes each; the byte rate below follows from it, 176400.
    in.blockAlign = 4;
    in.bytesPerSecond = 44100 * 4;
    dsp::ResamplerTransform r(std::make_shared<DiscardSink>());
    r.config({dsp::kMediaKindPcm, in}, {dsp::kMediaKindPcm, dsp::AudioDescription::float32(48000, 1)});
    r.start();
    const auto audio = sineSecond(44100);
    std::vector<uint8_t> bytes(audio.size() * 2);
    // Encoded once before the loop, so preparing the Int16 input is not timed, while the
    // transform's own conversion is.
    dsp::encodeFromFloat(dsp::SampleEncoding::Int16, audio.data(), bytes.data(), audio.size());
    size_t packet = 0;
    for (auto _ : state) {
        r.push(0, dsp::makePacket(1, bytes.data() + packet * 441 * 4, 441 * 4));
        packet = (packet + 1) % 100;
    }
    report(state, 44100, 441);
}
BENCHMARK(BM_ResamplerTransform_441Int16Stereo_to_48FloatMono);

} // namespace
