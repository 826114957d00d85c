// Cost of the input branch's transforms per second of 48 kHz stereo audio, pushed in 10 ms packets
// as the capture threads push them. "rt_fraction" is the time one second of audio took: the share of
// one core the transform takes in real time. A memcpy of the same audio and the echo engine called
// directly are the floors beside them.

#include "core/dsp/ClockFollowerTransform.h"
#include "core/dsp/EchoCancellerTransform.h"
#include "core/dsp/TimeAlignedMixerTransform.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <spdlog/spdlog.h>
#include <vector>

using namespace kestrelux;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kPacketFrames = 480;
constexpr int kPacketsPerSecond = kRate / kPacketFrames;
constexpr int64_t kPacketSpan = 100'000;
constexpr int64_t kT = 50'000'000'000;

class NullSink : public dsp::IMediaSink {
public:
    void start() override {}
    void stop() override {}
    void push(uint32_t, const std::shared_ptr<dsp::MediaPacketSample>& p) override {
        benchmark::DoNotOptimize(p->data[0]);
    }
};

std::vector<float> noise(uint32_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(static_cast<size_t>(frames) * kChannels);
    for (auto& s : v) {
        s = d(rng);
    }
    return v;
}

dsp::MediaPacketPtr packetOf(const std::vector<float>& v, int64_t stamp) {
    return dsp::makePacket(stamp, reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float));
}

// Runs `oneSecond` (one second of audio) per iteration and reports the wall time it took as a fraction
// of that second.
template <typename Fn>
void perSecondOfAudio(benchmark::State& state, Fn oneSecond) {
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        oneSecond();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    state.counters["rt_fraction"] = took.count() / static_cast<double>(state.iterations());
}

// The transforms log their progress; keep the report readable.
const bool quiet = [] {
    spdlog::set_level(spdlog::level::warn);
    return true;
}();

} // namespace

static void BM_MemcpyOneSecond(benchmark::State& state) {
    const auto src = noise(kRate, 1);
    std::vector<float> dst(src.size());
    perSecondOfAudio(state, [&] {
        for (int k = 0; k < kPacketsPerSecond; ++k) {
            const size_t n = kPacketFrames * kChannels;
            std::memcpy(dst.data() + k * n, src.data() + k * n, n * sizeof(float));
        }
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_MemcpyOneSecond);

static void BM_TimeAlignedMixerOneSecond(benchmark::State& state) {
    os::ManualClock clock;
    dsp::TimeAlignedMixerTransform mixer(std::make_shared<NullSink>(), {0, 1},
                                         dsp::AudioDescription::float32(kRate, kChannels), clock);
    mixer.setMasterStream(0);
    mixer.setFadeFrames(240);
    mixer.setGain(1, 0.8f);
    mixer.start();
    const auto capture = noise(kPacketFrames, 2);
    const auto input = noise(kPacketFrames, 3);
    int64_t stamp = kT;
    perSecondOfAudio(state, [&] {
        for (int k = 0; k < kPacketsPerSecond; ++k, stamp += kPacketSpan) {
            mixer.push(0, packetOf(capture, stamp));
            mixer.push(1, packetOf(input, stamp));
        }
    });
}
BENCHMARK(BM_TimeAlignedMixerOneSecond);

static void BM_ClockFollowerOneSecond(benchmark::State& state) {
    dsp::ClockFollowerTransform follower(std::make_shared<NullSink>(),
                                         dsp::AudioDescription::float32(kRate, kChannels));
    follower.start();
    const auto input = noise(kPacketFrames, 4);
    // The microphone runs 100 ppm fast, so the read position is fractional throughout.
    const double span = kPacketFrames * 1e7 / (kRate * 1.0001);
    int64_t k = 0;
    perSecondOfAudio(state, [&] {
        for (int i = 0; i < kPacketsPerSecond; ++i, ++k) {
            follower.push(1, packetOf(input, kT + std::llround(k * span)));
        }
    });
}
BENCHMARK(BM_ClockFollowerOneSecond);

static void BM_EchoCancellerOneSecond(benchmark::State& state) {
    auto canceller = std::make_shared<dsp::EchoCancellerTransform>(
        std::make_shared<NullSink>(), dsp::AudioDescription::float32(kRate, kChannels));
    canceller->setEnabled(true);
    canceller->start();
    dsp::EchoCancellerTransform::Reference reference(canceller, std::make_shared<NullSink>());
    const auto far = noise(kPacketFrames, 5);
    const auto near = noise(kPacketFrames, 6);
    int64_t stamp = kT;
    perSecondOfAudio(state, [&] {
        for (int k = 0; k < kPacketsPerSecond; ++k, stamp += kPacketSpan) {
            reference.push(0, packetOf(far, stamp));
            canceller->push(1, packetOf(near, stamp));
        }
    });
}
BENCHMARK(BM_EchoCancellerOneSecond);

static void BM_EchoEngineDirectOneSecond(benchmark::State& state) {
    auto engine = dsp::makeWebRtcEchoEngine(kRate, kChannels);
    if (!engine) {
        state.SkipWithError("the echo engine could not be set up");
        return;
    }
    const auto far = noise(kPacketFrames, 5);
    const auto near = noise(kPacketFrames, 6);
    std::vector<float> mono(kPacketFrames);
    std::vector<float> out(kPacketFrames);
    for (size_t i = 0; i < mono.size(); ++i) {
        mono[i] = near[i * kChannels];
    }
    perSecondOfAudio(state, [&] {
        for (int k = 0; k < kPacketsPerSecond; ++k) {
            engine->analyzeFarEnd(far.data());
            engine->processNearEnd(mono.data(), out.data());
        }
    });
}
BENCHMARK(BM_EchoEngineDirectOneSecond);
