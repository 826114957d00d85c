// Application mixer throughput with 4 inputs of 48 kHz stereo float, as a multiple of real time
// ("x_realtime": seconds of mixed audio per second): the whole node (pushes from one producer,
// the mixing thread, the packet downstream), and the mixing kernel alone beside copying the same
// bytes once per input (memcpy), the floor any mix sits on.

#include "core/dsp/AudioMixerTransform.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

using namespace kestrelux;

namespace {

constexpr uint32_t kInputs = 4;
constexpr uint32_t k10ms = 3840; // bytes of 10 ms, 48 kHz stereo float

struct DiscardSink : dsp::IMediaSink {
    void start() override {}
    void stop() override {}
    void push(uint32_t, const std::shared_ptr<dsp::MediaPacketSample>& p) override {
        benchmark::DoNotOptimize(p->data);
    }
};

std::vector<uint8_t> audio10ms(float value) {
    std::vector<float> s(k10ms / 4, value);
    std::vector<uint8_t> b(k10ms);
    std::memcpy(b.data(), s.data(), k10ms);
    return b;
}

void reportTenMsPerIteration(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
}

void BM_AudioMixer_4Inputs(benchmark::State& state) {
    std::vector<uint32_t> ids = {1, 2, 3, 4};
    dsp::AudioMixerTransform mixer(std::make_shared<DiscardSink>(), ids,
                                   dsp::AudioDescription::float32(48000, 2), {1.0f, 0.8f, 0.6f, 0.4f});
    mixer.start();
    const auto packet = audio10ms(0.1f);
    for (auto _ : state) {
        for (uint32_t id : ids) {
            mixer.push(id, dsp::makePacket(1'000'000'000, packet.data(), packet.size()));
        }
    }
    for (uint32_t id : ids) {
        mixer.push(id, dsp::makePacket(0, nullptr, 0));
    }
    mixer.stop();
    reportTenMsPerIteration(state);
}
BENCHMARK(BM_AudioMixer_4Inputs)->UseRealTime();

void BM_PcmMixerKernel_4Inputs(benchmark::State& state) {
    dsp::PcmMixer mixer(dsp::AudioDescription::float32(48000, 2), {1.0f, 0.8f, 0.6f, 0.4f});
    std::vector<std::vector<uint8_t>> inputs(kInputs, audio10ms(0.1f));
    std::vector<const uint8_t*> areas;
    for (const auto& in : inputs) {
        areas.push_back(in.data());
    }
    std::vector<uint8_t> out(k10ms);
    for (auto _ : state) {
        mixer.mix(areas, k10ms, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    reportTenMsPerIteration(state);
}
BENCHMARK(BM_PcmMixerKernel_4Inputs);

void BM_Memcpy_4Inputs(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> inputs(kInputs, audio10ms(0.1f));
    std::vector<uint8_t> out(k10ms);
    for (auto _ : state) {
        for (const auto& in : inputs) {
            std::memcpy(out.data(), in.data(), k10ms);
            benchmark::ClobberMemory();
        }
    }
    reportTenMsPerIteration(state);
}
BENCHMARK(BM_Memcpy_4Inputs);

} // namespace
