// Time to first audio on a private PulseAudio server: how long after start() the first packet
// carrying a playing application's sound comes out of a capture of that one application (its
// process tree), beside a capture of the system mix (everything but a tree that plays nothing, as the
// daemon captures it). The player asks for a 2 s buffer, as media players do, so the sink renders
// in large blocks while nothing records. Both captures start together (each timed from its own
// start), since how long either waits depends mostly on where in the sink's cycle it starts; the
// captures are closed in between, after a pause that varies so that starts fall all over the cycle.
//
// Reported: the median of each (ms) and their ratio, chosen application ÷ system mix.
//   build/bench/pulse_start_bench --benchmark_counters_tabular=true
// KX_BENCH_STARTS sets the number of starts of each kind (default 9).

#include "platform/audio/pulse/PulseAudioSystem.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::audio;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

Result<std::shared_ptr<ICaptureStream>> openTree(IAudioSystem& system, uint32_t pid,
                                                 ProcessLoopbackMode mode) {
    auto activation = system.activateProcessLoopback({pid, mode});
    if (!activation) {
        return activation.error();
    }
    activation.value()->wait(5000);
    auto stream = activation.value()->result();
    if (!stream) {
        return stream.error();
    }
    StreamParams p;
    p.format = MixFormat::float32(48000, 2);
    p.flags = streamflag::Loopback | streamflag::EventCallback;
    if (const Errc e = stream.value()->initialize(p); e != Errc::Ok) {
        return e;
    }
    return stream;
}

// Starts both captures at the same moment and returns, for each, the milliseconds from its start()
// to its first packet with sound in it; < 0 when none came within 10 s.
std::vector<double> firstAudioMs(const std::vector<ICaptureStream*>& streams) {
    std::vector<double> found(streams.size(), -1);
    std::vector<Clock::time_point> started;
    for (ICaptureStream* s : streams) {
        started.push_back(Clock::now());
        if (s->start() != Errc::Ok) {
            return found;
        }
    }
    const auto t0 = Clock::now();
    auto pending = [&] { return std::any_of(found.begin(), found.end(), [](double v) { return v < 0; }); };
    while (pending() && Clock::now() - t0 < 10s) {
        for (size_t k = 0; k < streams.size(); ++k) {
            ICaptureStream& s = *streams[k];
            s.waitForData(2);
            for (;;) {
                auto size = s.nextPacketSize();
                if (!size || size.value() == 0) {
                    break;
                }
                CaptureBuffer b;
                if (s.getBuffer(b) != Errc::Ok) {
                    break;
                }
                if (found[k] < 0 && b.data && !(b.flags & bufferflag::Silent)) {
                    const auto* f = reinterpret_cast<const float*>(b.data);
                    for (size_t i = 0; i < size_t{b.frames} * 2; ++i) {
                        if (std::fabs(f[i]) > 0.01f) {
                            found[k] =
                                std::chrono::duration<double, std::milli>(Clock::now() - started[k]).count();
                            break;
                        }
                    }
                }
                s.releaseBuffer(b.frames);
            }
        }
    }
    for (ICaptureStream* s : streams) {
        s->stop();
    }
    return found;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_FirstAudio_ChosenApplicationVsSystemMix(benchmark::State& state) {
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    if (!server.ok()) {
        state.SkipWithError("no private PulseAudio server");
        return;
    }
    auto system = pulse::PulseAudioSystem::create();
    kxtest::ChildProcess player(kxtest::tonePlayerPath(),
                                {"--sine", "440", "--amplitude", "0.5", "--buffer-ms", "2000"});
    const auto playerPid = static_cast<uint32_t>(player.pid());
    const auto serverPid = static_cast<uint32_t>(server.pid()); // plays nothing
    kxtest::waitFor(
        [&] {
            auto s = system->sessions("sink:kx_speakers");
            return s && !s.value().empty();
        },
        10s);
    const char* env = std::getenv("KX_BENCH_STARTS");
    const int starts = env ? std::max(1, std::atoi(env)) : 9;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(300, 2300);

    std::vector<double> mix, app;
    for (auto _ : state) {
        for (int i = 0; i < starts; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            auto m = openTree(*system, serverPid, ProcessLoopbackMode::ExcludeTargetProcessTree);
            auto a = openTree(*system, playerPid, ProcessLoopbackMode::IncludeTargetProcessTree);
            if (!m || !a) {
                state.SkipWithError("cannot open a capture");
                return;
            }
            // Which one starts first alternates, so that neither always has the head start.
            const bool appFirst = i % 2 == 1;
            const auto ms = appFirst ? firstAudioMs({a.value().get(), m.value().get()})
                                     : firstAudioMs({m.value().get(), a.value().get()});
            const double msMix = ms[appFirst ? 1 : 0];
            const double msApp = ms[appFirst ? 0 : 1];
            if (msMix < 0 || msApp < 0) {
                state.SkipWithError("no audio within 10 s");
                return;
            }
            mix.push_back(msMix);
            app.push_back(msApp);
        }
        state.SetIterationTime(median(app) / 1000.0);
    }
    state.counters["system_mix_ms"] = median(mix);
    state.counters["chosen_app_ms"] = median(app);
    state.counters["app_max_ms"] = *std::max_element(app.begin(), app.end());
    state.counters["mix_max_ms"] = *std::max_element(mix.begin(), mix.end());
    state.counters["ratio"] = median(app) / std::max(1.0, median(mix));
}
BENCHMARK(BM_FirstAudio_ChosenApplicationVsSystemMix)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
