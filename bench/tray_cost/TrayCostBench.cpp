// What the tray program costs while it records and while it sits idle, on a private PulseAudio server
// with one tone player, the real daemon and a private X server with a system tray (icewm, where
// installed: the icon docks as on a user's desktop):
//   Recording   Kestrelux --record-test=N records the system mix while parecord records the same
//               sink's monitor to a WAV file over the same window: the tray's CPU ÷ parecord's,
//               goal ≤ 1.5.
//   Idle        Kestrelux started without a take, the daemon running: the tray's CPU in % of one
//               core, goal ≤ 0.2.
// Each on a returning start (settings of an earlier run: no welcome window) and on a first start (no
// settings: the welcome window is open the whole time). Each case runs KX_BENCH_RUNS times (default
// 3), every run with a fresh server, daemon and tray; the counters are over runs:
//   tray_pct_min / _med / _max   the tray's CPU in % of one core
//   tray_wake_s                  the tray's wake-ups per second (all threads), median
//   ref_pct, ref_wake_s          parecord's, median (recording only)
//   ratio_min / _med / _max      tray ÷ parecord (recording only)
//   goal                         1.5 (× parecord) while recording, 0.2 (% of a core) idle
// Each run also prints one line to stderr, and each case a verdict against the goal. Every case runs
// on a private PulseAudio server and on a private PipeWire session (argument "server"); the table at
// the end puts the PipeWire figures beside the PulseAudio ones (bench/support/ServerColumns.h).
//
//   build/bench/tray_cost_bench --benchmark_counters_tabular=true
// KX_BENCH_SECONDS sets the measured time of each run (default 10); KX_BENCH_RUNS the runs per case;
// KX_BENCH_SETTLE_SECONDS how long after start-up the window begins (default 3; the welcome window's
// ring pulses for about 7 s after it opens, so 10 measures a first start with the window at rest).

#include "bench/support/BenchUser.h"
#include "bench/support/ProcessCost.h"
#include "bench/support/ServerColumns.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

using namespace kestrelux;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRecordingGoal = 1.5; // × parecord
constexpr double kIdleGoal = 0.2;      // % of one core

struct RunResult {
    std::string failed;
    double trayPct = 0, trayWake = 0, refPct = 0, refWake = 0;
    std::string trayThreads;
};

RunResult runOnce(bool recording, bool firstStart, double seconds) {
    RunResult r;
    kxbench::BenchUser user;
    if (!kxtest::guiToolsAvailable()) {
        r.failed = "Xvfb missing (scripts/setup installs it)";
        return r;
    }
    kxtest::XvfbDisplay display(1280, 900);
    // A desktop with a system tray (icewm's taskbar), so the icon sits docked as on a user's desktop.
    std::unique_ptr<kxtest::TrayHostDesktop> desktop;
    if (kxtest::trayHostAvailable()) {
        desktop = std::make_unique<kxtest::TrayHostDesktop>(display);
        if (!desktop->ready()) {
            r.failed = "icewm's tray never came up";
            return r;
        }
    }
    if (!firstStart) {
        user.writeReturningTraySettings();
    }
    kxtest::PulseServer server;
    if (!server.ok()) {
        r.failed = std::string("no private ") + kxtest::audioServerName(server.kind()) + " server";
        return r;
    }
    kxtest::ChildProcess player(kxtest::tonePlayerPath(), {"--sine", "440", "--amplitude", "0.3"});
    if (!kxtest::waitFor(
            [&] {
                return server.pactl({"list", "sink-inputs"}).out.find("application.process.id") !=
                       std::string::npos;
            },
            60s)) {
        r.failed = "the player did not start";
        return r;
    }
    kxtest::ChildProcess daemon(kxtest::binPath("KestreluxDaemon"));
    ipc::NamedPipeClient client;
    if (!kxtest::waitFor([&] { return client.connect() && client.ping(); }, 20s)) {
        r.failed = "the daemon never answered";
        return r;
    }

    const double settle = kxbench::envNumber("KX_BENCH_SETTLE_SECONDS", 3.0, 0.0);
    const int traySeconds = static_cast<int>(std::ceil(settle + seconds)) + 15;
    std::vector<std::string> args;
    if (recording) {
        args.push_back("--record-test=" + std::to_string(traySeconds) + "," +
                       (user.root() / "take.wav").string());
    }
    kxtest::ChildProcess tray(kxtest::binPath("Kestrelux"), args);
    const auto trayLog = user.user().dataDir() / "Logs" / "kestrelux-tray.log";
    const auto logged = [&](const char* text) {
        return kxtest::readFile(trayLog).find(text) != std::string::npos;
    };
    if (!kxtest::waitFor([&] { return logged("Tray: start-up complete"); }, 60s)) {
        r.failed = "the tray did not start";
        return r;
    }
    if (recording) {
        os::MappedFile mapping;
        const bool flowing = kxtest::waitFor(
            [&] {
                if (!mapping.valid()) {
                    mapping =
                        ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
                }
                return logged("RecordingEngine: starting recording") && mapping.valid() &&
                       ring::SharedAudioBuffer::writePosition(mapping.data()) > 0;
            },
            60s);
        if (!flowing) {
            r.failed = "the tray's take did not start";
            return r;
        }
    }
    std::unique_ptr<kxtest::ChildProcess> parecord;
    if (recording) {
        parecord = std::make_unique<kxtest::ChildProcess>(
            "/usr/bin/parecord", std::vector<std::string>{"-d", server.options().sinkName + ".monitor",
                                                          (user.root() / "ref.wav").string()});
    }
    // Start-up work is over, the take runs.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    kxbench::CostWindow trayCost(tray.pid());
    std::optional<kxbench::CostWindow> refCost;
    if (parecord) {
        refCost.emplace(parecord->pid());
        refCost->start();
    }
    trayCost.start();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    trayCost.stop(wall);
    if (refCost) {
        refCost->stop(wall);
    }
    if (recording && logged("RecordingEngine: stopped")) {
        r.failed = "the take ended inside the window";
        return r;
    }
    if (parecord) {
        parecord->signal(SIGINT);
        parecord->waitExit(10s);
    }
    tray.signal(SIGTERM);
    tray.waitExit(20s);
    daemon.signal(SIGTERM);
    daemon.waitExit(20s);
    r.trayPct = trayCost.cpuPct;
    r.trayWake = trayCost.wakeupsPerSecond;
    r.trayThreads = trayCost.busiestThreads();
    if (refCost) {
        r.refPct = refCost->cpuPct;
        r.refWake = refCost->wakeupsPerSecond;
    }
    return r;
}

void BM_Tray(benchmark::State& state) {
    const bool recording = state.range(0) != 0;
    const bool firstStart = state.range(1) != 0;
    const kxtest::ScopedEnv serverEnv("KX_TEST_AUDIO_SERVER", kxbench::audioServerOf(state.range(2)));
    const double seconds = kxbench::envNumber("KX_BENCH_SECONDS", 10.0, 2.0);
    const int runs = static_cast<int>(kxbench::envNumber("KX_BENCH_RUNS", 3, 1));
    const char* what = recording ? "recording" : "idle";
    const char* start = firstStart ? "first start" : "returning start";

    std::vector<double> trayPct, trayWake, refPct, refWake, ratios;
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            const RunResult r = runOnce(recording, firstStart, seconds);
            if (!r.failed.empty()) {
                state.SkipWithError(r.failed.c_str());
                return;
            }
            trayPct.push_back(r.trayPct);
            trayWake.push_back(r.trayWake);
            if (recording) {
                refPct.push_back(r.refPct);
                refWake.push_back(r.refWake);
                ratios.push_back(r.refPct > 0 ? r.trayPct / r.refPct : 0);
                std::fprintf(
                    stderr,
                    "  %s, %s, run %d: tray %.2f %% (%.0f wake-ups/s), parecord %.2f %% (%.0f wake-ups/s), "
                    "ratio %.2f\n",
                    what, start, run + 1, r.trayPct, r.trayWake, r.refPct, r.refWake, ratios.back());
                std::fprintf(stderr, "    busiest tray threads: %s\n", r.trayThreads.c_str());
            } else {
                std::fprintf(stderr, "  %s, %s, run %d: tray %.3f %% (%.0f wake-ups/s)\n", what, start,
                             run + 1, r.trayPct, r.trayWake);
                std::fprintf(stderr, "    busiest tray threads: %s\n", r.trayThreads.c_str());
            }
        }
        state.SetIterationTime(seconds * runs);
    }
    const auto tray = kxbench::spreadOf(trayPct);
    state.counters["tray_pct_min"] = tray.min;
    state.counters["tray_pct_med"] = tray.median;
    state.counters["tray_pct_max"] = tray.max;
    state.counters["tray_wake_s"] = kxbench::median(trayWake);
    bool met = false;
    if (recording) {
        const auto ratio = kxbench::spreadOf(ratios);
        state.counters["ref_pct"] = kxbench::median(refPct);
        state.counters["ref_wake_s"] = kxbench::median(refWake);
        state.counters["ratio_min"] = ratio.min;
        state.counters["ratio_med"] = ratio.median;
        state.counters["ratio_max"] = ratio.max;
        state.counters["goal"] = kRecordingGoal;
        met = ratio.median <= kRecordingGoal;
        std::fprintf(stderr,
                     "tray %s, %s: tray ÷ parecord %s (min / median / max of %zu runs), goal ≤ %.1f×: %s\n",
                     what, start, kxbench::formatSpread(ratio, "×").c_str(), ratios.size(), kRecordingGoal,
                     met ? "met" : "MISSED");
    } else {
        state.counters["goal"] = kIdleGoal;
        met = tray.median <= kIdleGoal;
        std::fprintf(stderr,
                     "tray %s, %s: %s of a core (min / median / max of %zu runs), goal ≤ %.1f %%: %s\n", what,
                     start, kxbench::formatSpread(tray, " %").c_str(), trayPct.size(), kIdleGoal,
                     met ? "met" : "MISSED");
    }
    state.SetLabel(std::string(what) + ", " + start + (met ? ": meets the goal" : ": MISSES the goal"));
}
// Each case on each server in turn, so that the two columns of a case are measured close together.
void trayCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"recording", "first_start", "server"});
    for (const int64_t recording : {1, 0}) {
        for (const int64_t firstStart : {0, 1}) {
            for (const int64_t server : kxbench::serverArgs()) {
                b->Args({recording, firstStart, server});
            }
        }
    }
}
BENCHMARK(BM_Tray)->Apply(trayCases)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return kxbench::runWithServerColumns(
        argc, argv, {"tray_pct_med", "tray_wake_s", "ref_pct", "ratio_med", "ratio_max"});
}
