// The plug-in's sinc resampler beside libsoxr on the same job: one channel of float audio, one second
// of output per iteration, made in 512-frame host blocks at a step that wanders by up to 0.02 %
// around the nominal ratio, as the clock-following reader's step does. Times are per second of audio.
//
//   build/bench/bench_sinc_resampler --benchmark_counters_tabular=true
//
//   Sinc/<path>/<from>/<to>   SincResampler through each instruction-set path this processor runs
//                             (the fastest one is what the plug-in uses)
//   SoxrVariableHQ/<from>/<to> libsoxr's variable-rate mode at high quality (SOXR_HQ, SOXR_VR), told
//                             each block's ratio before the block: the library's answer to this job
//   SoxrVariableSteadyHQ/<from>/<to> the same mode told the nominal ratio once (what it costs when
//                             the ratio never moves: the cheaper, stricter reference)
//   SoxrFixedHQ/<from>/<to>   libsoxr at the fixed nominal ratio, high quality, for reference (a fixed
//                             ratio lets it filter by FFT; the live path cannot use that)
//   SideBySide/<from>/<to>    the four in turn within every iteration, so that a busy machine slows
//                             them alike, each timed by the thread's CPU clock (a loaded machine
//                             preempts, it does not bill). Counters: the medians (sinc_ms,
//                             soxr_vr_ms, soxr_vr_steady_ms, soxr_fixed_ms) and the ratios
//                             vs_soxr_vr, vs_soxr_vr_steady; the label states the larger of the
//                             two against the goal, at most 2x libsoxr's variable-rate time.

#include "plugin/live/SincResampler.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <numbers>
#include <random>
#include <soxr.h>
#include <string>
#include <vector>

using namespace kestrelux;

namespace {

constexpr int kBlock = 512;
constexpr double kGoal = 2.0; // at most this multiple of libsoxr's variable-rate time

// 1.2 s of a 997 Hz and a 5 kHz sine with a little noise: enough for a second of output at any step
// used here, whatever the engine keeps buffered.
std::vector<float> testInput(double rate) {
    std::vector<float> s(static_cast<std::size_t>(rate * 1.2));
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> small(-1e-3f, 1e-3f);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 997 * t) +
                                  0.2 * std::sin(2 * std::numbers::pi * 5000 * t)) +
               small(noise);
    }
    return s;
}

// Block b's step, input samples per output sample: the nominal ratio with a slow drift correction.
double stepFor(int block, double nominal) {
    return nominal * (1.0 + 0.0002 * std::sin(block * 0.01));
}

class SincJob {
public:
    SincJob(double source, double target, live::SincPath path)
        : nominal_(source / target), outputs_(static_cast<int>(target)) {
        resampler_.init(8 * kBlock + 32); // as the clock-following reader sizes it
        resampler_.setRates(source, target);
        resampler_.setPath(path);
    }

    bool ok() const { return true; }

    void runSecond(const std::vector<float>& in, std::vector<float>& out) {
        std::size_t offset = 0;
        for (int b = 0, produced = 0; produced < outputs_; ++b) {
            const int n = std::min(kBlock, outputs_ - produced);
            offset += static_cast<std::size_t>(resampler_.process(stepFor(b, nominal_), in.data() + offset,
                                                                  out.data() + produced, n,
                                                                  static_cast<int>(in.size() - offset)));
            produced += n;
        }
    }

private:
    live::SincResampler resampler_;
    double nominal_;
    int outputs_;
};

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using Soxr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

class SoxrVariableJob {
public:
    // `steady`: the nominal ratio is set once and never moved.
    SoxrVariableJob(double source, double target, bool steady = false)
        : nominal_(source / target), outputs_(static_cast<int>(target)), steady_(steady) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        // In variable-rate mode the two rates only give the largest ratio that will be asked for.
        soxr_.reset(soxr_create(nominal_ * 1.001, 1, 1, &error, &io, &quality, &runtime));
        if (soxr_ != nullptr) {
            soxr_set_io_ratio(soxr_.get(), nominal_, 0);
        }
    }

    bool ok() const { return soxr_ != nullptr; }

    void runSecond(const std::vector<float>& in, std::vector<float>& out) {
        std::size_t offset = 0;
        for (int b = 0, produced = 0; produced < outputs_; ++b) {
            std::size_t left = static_cast<std::size_t>(std::min(kBlock, outputs_ - produced));
            if (!steady_) {
                soxr_set_io_ratio(soxr_.get(), stepFor(b, nominal_), left);
            }
            while (left > 0) {
                std::size_t used = 0;
                std::size_t made = 0;
                const std::size_t offer = std::min<std::size_t>(kBlock, in.size() - offset);
                soxr_process(soxr_.get(), in.data() + offset, offer, &used, out.data() + produced, left,
                             &made);
                offset += used;
                produced += static_cast<int>(made);
                left -= made;
                if (used == 0 && made == 0) {
                    return; // the input ran out: cannot happen with 1.2 s of it
                }
            }
        }
    }

private:
    Soxr soxr_;
    double nominal_;
    int outputs_;
    bool steady_;
};

class SoxrFixedJob {
public:
    SoxrFixedJob(double source, double target) : inputs_(static_cast<std::size_t>(source)) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_.reset(soxr_create(source, target, 1, &error, &io, &quality, &runtime));
    }

    bool ok() const { return soxr_ != nullptr; }

    // One second of input in 10 ms packets.
    void runSecond(const std::vector<float>& in, std::vector<float>& out) {
        const std::size_t packet = inputs_ / 100;
        for (std::size_t offset = 0; offset + packet <= inputs_; offset += packet) {
            std::size_t used = 0;
            std::size_t made = 0;
            soxr_process(soxr_.get(), in.data() + offset, packet, &used, out.data(), out.size(), &made);
        }
    }

private:
    Soxr soxr_;
    std::size_t inputs_;
};

double source(const benchmark::State& state) {
    return static_cast<double>(state.range(0));
}
double target(const benchmark::State& state) {
    return static_cast<double>(state.range(1));
}

void reportRealtime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One engine on its own: `Job` built for the benchmark's rates (and `extra`), a second per iteration.
template <class Job, class... Extra>
void convert(benchmark::State& state, Extra... extra) {
    const auto in = testInput(source(state));
    std::vector<float> out(static_cast<std::size_t>(target(state)));
    Job job(source(state), target(state), extra...);
    if (!job.ok()) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    for (auto _ : state) {
        job.runSecond(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    reportRealtime(state);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void SideBySide(benchmark::State& state) {
    const auto in = testInput(source(state));
    std::vector<float> out(static_cast<std::size_t>(target(state)));
    const live::SincPath path = live::fastestSincPath();
    SincJob sinc(source(state), target(state), path);
    SoxrVariableJob variable(source(state), target(state));
    SoxrVariableJob steady(source(state), target(state), true);
    SoxrFixedJob fixed(source(state), target(state));
    if (!variable.ok() || !steady.ok() || !fixed.ok()) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    std::vector<double> sincMs, variableMs, steadyMs, fixedMs;
    auto timed = [&](auto& job, std::vector<double>& into) {
        const double start = threadCpuMs();
        job.runSecond(in, out);
        benchmark::DoNotOptimize(out.data());
        into.push_back(threadCpuMs() - start);
    };
    for (auto _ : state) {
        timed(sinc, sincMs);
        timed(variable, variableMs);
        timed(steady, steadyMs);
        timed(fixed, fixedMs);
    }
    const double s = median(sincMs);
    const double v = median(variableMs);
    const double vs = median(steadyMs);
    const double f = median(fixedMs);
    state.counters["sinc_ms"] = s;
    state.counters["soxr_vr_ms"] = v;
    state.counters["soxr_vr_steady_ms"] = vs;
    state.counters["soxr_fixed_ms"] = f;
    state.counters["vs_soxr_vr"] = v > 0 ? s / v : 0;
    state.counters["vs_soxr_vr_steady"] = vs > 0 ? s / vs : 0;
    state.counters["vs_soxr_fixed"] = f > 0 ? s / f : 0;
    const double worst = v > 0 && vs > 0 ? std::max(s / v, s / vs) : 0.0;
    char label[200];
    std::snprintf(label, sizeof label,
                  "sinc (%s) %.2fx libsoxr VR HQ (%.2fx its steady ratio); goal <= %.0fx: %s",
                  live::sincPathName(path), v > 0 ? s / v : 0.0, vs > 0 ? s / vs : 0.0, kGoal,
                  worst > 0 && worst <= kGoal ? "met" : "NOT met");
    state.SetLabel(label);
}

void jobs(benchmark::internal::Benchmark* b) {
    b->Args({48000, 44100})
        ->Args({44100, 48000})
        ->Args({96000, 44100})
        ->ArgNames({"from", "to"})
        ->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
    for (live::SincPath path : {live::SincPath::Plain, live::SincPath::Sse2, live::SincPath::Avx2Fma}) {
        if (live::sincPathRuns(path)) {
            jobs(benchmark::RegisterBenchmark((std::string("Sinc/") + live::sincPathName(path)).c_str(),
                                              convert<SincJob, live::SincPath>, path));
        }
    }
    jobs(benchmark::RegisterBenchmark("SoxrVariableHQ", convert<SoxrVariableJob>));
    jobs(benchmark::RegisterBenchmark("SoxrVariableSteadyHQ", convert<SoxrVariableJob, bool>, true));
    jobs(benchmark::RegisterBenchmark("SoxrFixedHQ", convert<SoxrFixedJob>));
    jobs(benchmark::RegisterBenchmark("SideBySide", SideBySide)->MinTime(2.0));
    return true;
}();

} // namespace
