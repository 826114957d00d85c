// What a capture through the daemon costs beside a plain recording client, on a private PulseAudio
// server, with each kind of client the daemon serves:
//   ring     a reader of the plug-in ring in this program (a plug-in's hello, StartCapture at 48 kHz)
//   capture  kestrelux-capture --seconds N (StartCapture at the device's rate, a reader that writes a WAV)
//   tray     the tray program Kestrelux --record-test=N under a private X server (its own supervisor,
//            recording engine and level monitor)
//   warm     the warm capture the tray keeps while it is open: the tray's hello, StartCapture, and nobody
//            reads the ring
// One player clicks (1 ms every 250 ms) and the others, when there are several, play quiet tones;
// the daemon captures the system mix into its ring while parec --latency-msec=10 records the same
// sink's monitor. Each case is run KX_BENCH_RUNS times (default 3), every run on a fresh server and
// a fresh daemon, because what a run negotiates with the server is what varies. Reported per client
// kind and number of playing applications (1 and 8):
//   ratio_min / ratio_med / ratio_max   the daemon's CPU time ÷ parec's over the same window, over runs
//   goal                                1.2 (the daemon's capture costs at most 1.2× parec in every run)
//   daemon_pct, parec_pct, server_pct   median CPU use over runs, in % of one core
//   daemon_wake_s, parec_wake_s         median wake-ups per second (all threads)
//   click_delay_ms                      (ring only) median of a click's arrival in the ring − at parec
//   server_streams                      record streams the server held at the end of the last run
//   machine_late_max_ms, machine_stalls the latest wake of a probe thread waking every 5 ms at
//                                       real-time priority in the windows, and its wakes over 5 ms
//                                       late: how often the machine itself took the processor away
// Each run also prints one line to stderr (with the machine's load average over the window and the
// CPU time of one wake-up of each), and each case a verdict against the goal. Every case runs on a
// private PulseAudio server and on a private PipeWire session (argument "server"; server_pct there
// counts the PipeWire daemon, WirePlumber and its PulseAudio server); the table at the end puts the
// PipeWire figures beside the PulseAudio ones (bench/support/ServerColumns.h).
//
// Both programs use 1-3 % of a core, so a burst of other work on the machine moves a short window's
// ratio a lot. A run measures 30 s, after a warm-up that lets the client program, the daemon's
// stream and parec's settle (a client's own start-up, the tray's first paint say, loads the machine
// too). What still differs from run to run is where the threads run: the daemon's real-time audio
// thread stays on one CPU for the whole run, parec moves to idle ones; the CPU time per wake-up
// printed for each shows it.
//
//   build/bench/pulse_capture_bench --benchmark_counters_tabular=true    (or scripts/bench-capture)
// KX_BENCH_SECONDS sets the measured time of each run (default 30); KX_BENCH_RUNS the runs per case;
// KX_BENCH_DAEMON another daemon program to measure (another build of it, say); KX_BENCH_PAREC_MS
// parec's --latency-msec (default 10). Both record the same monitor, so the server runs the sink at
// the shorter of the two latencies asked: a daemon that asks 40 ms for a recording client (the
// tray, kestrelux-capture) shows what it saves only beside parec --latency-msec=40.

#include "bench/support/BenchUser.h"
#include "bench/support/ProcessCost.h"
#include "bench/support/ServerColumns.h"
#include "bench/support/WakeProbe.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "core/ring/ShmSlotRing.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrelux;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;
constexpr float kClickLevel = 0.5f;
constexpr double kGoal = 1.2;
constexpr auto kWarmUp = std::chrono::seconds(5); // after the ring flows and parec has started

// The machine's load average over the last minute.
double loadAverage() {
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) {
            one = 0;
        }
        std::fclose(f);
    }
    return one;
}

enum class ClientKind { Ring = 0, Capture = 1, Tray = 2, Warm = 3 };

const char* kindName(ClientKind k) {
    switch (k) {
    case ClientKind::Ring:
        return "ring";
    case ClientKind::Capture:
        return "capture";
    case ClientKind::Tray:
        return "tray";
    case ClientKind::Warm:
        return "warm";
    }
    return "?";
}

// Finds click onsets in a stream of stereo float frames: the first loud frame after 100 ms of quiet.
class ClickFinder {
public:
    void feed(const float* samples, size_t frames, Clock::time_point arrived) {
        for (size_t i = 0; i < frames; ++i) {
            const bool loud = std::fabs(samples[i * 2]) > kClickLevel;
            if (loud && quiet_ >= kRate / 10) {
                onsets.push_back(arrived);
            }
            quiet_ = loud ? 0 : quiet_ + 1;
        }
    }
    std::vector<Clock::time_point> onsets;

private:
    uint64_t quiet_ = 0;
};

size_t lineCount(const std::string& text) {
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

struct RunResult {
    std::string failed; // empty when the run measured
    double daemonPct = 0, parecPct = 0, serverPct = 0;
    double daemonWake = 0, parecWake = 0;
    double clickDelayMs = 0;
    double loadFrom = 0, loadTo = 0; // load average at the window's start and end
    double machineLateMs = 0;        // the probe's latest wake in the window
    uint64_t machineStalls = 0;      // its wakes more than 5 ms late
    size_t clicks = 0;
    size_t serverStreams = 0;
    std::string daemonThreads;
    double ratio() const { return parecPct > 0 ? daemonPct / parecPct : 0; }
    // CPU time of one wake-up, in microseconds.
    static double perWakeUp(double pct, double wakeups) { return wakeups > 0 ? pct * 1e4 / wakeups : 0; }
};

RunResult runOnce(ClientKind kind, int apps, double seconds) {
    RunResult r;
    kxbench::BenchUser user;
    std::unique_ptr<kxtest::XvfbDisplay> display;
    if (kind == ClientKind::Tray) {
        if (!kxtest::guiToolsAvailable()) {
            r.failed = "Xvfb missing (scripts/setup installs it)";
            return r;
        }
        display = std::make_unique<kxtest::XvfbDisplay>(1280, 900);
        user.writeReturningTraySettings();
    }
    kxtest::PulseServer server;
    if (!server.ok()) {
        r.failed = std::string("no private ") + kxtest::audioServerName(server.kind()) + " server";
        return r;
    }
    std::vector<std::unique_ptr<kxtest::ChildProcess>> players;
    players.push_back(std::make_unique<kxtest::ChildProcess>(
        kxtest::tonePlayerPath(), std::vector<std::string>{"--clicks", "250", "--amplitude", "0.9"}));
    for (int i = 1; i < apps; ++i) {
        players.push_back(std::make_unique<kxtest::ChildProcess>(
            kxtest::tonePlayerPath(),
            std::vector<std::string>{"--sine", std::to_string(300 + 50 * i), "--amplitude", "0.02"}));
    }
    size_t streams = 0;
    if (!kxtest::waitFor(
            [&] {
                streams = lineCount(server.pactl({"list", "short", "sink-inputs"}).out);
                return streams >= static_cast<size_t>(apps);
            },
            60s)) {
        r.failed =
            "the players did not start (" + std::to_string(streams) + " of " + std::to_string(apps) + ")";
        return r;
    }

    const char* otherDaemon = std::getenv("KX_BENCH_DAEMON");
    kxtest::ChildProcess daemon(otherDaemon && *otherDaemon ? otherDaemon
                                                            : kxtest::binPath("KestreluxDaemon"));
    ipc::NamedPipeClient client;
    if (!kxtest::waitFor([&] { return client.connect() && client.ping(); }, 20s)) {
        r.failed = "the daemon never answered";
        return r;
    }

    // The client.
    const int clientSeconds = static_cast<int>(std::ceil(seconds)) + 20; // start-up, warm-up, window
    const auto take = user.root() / "take.wav";
    std::unique_ptr<kxtest::ChildProcess> program;
    if (kind == ClientKind::Ring || kind == ClientKind::Warm) {
        // Said as the programs it stands for say it: the ring reader is a plug-in (it plays what it
        // reads), the warm capture is the tray's (it records).
        const auto as = kind == ClientKind::Ring ? ipc::ClientKind::Plugin : ipc::ClientKind::Tray;
        ipc::ClientHelloReply hello{};
        ipc::StartCaptureReplyPayload reply{};
        if (!client.clientHello(static_cast<uint32_t>(as), ipc::daemonVersion().major,
                                ipc::daemonVersion().minor, ipc::daemonVersion().patch, "Kestrelux bench",
                                hello) ||
            !client.startCapture(kRate, 2, 480, reply) || reply.status != 0) {
            r.failed = "the daemon refused the capture";
            return r;
        }
    } else if (kind == ClientKind::Capture) {
        program = std::make_unique<kxtest::ChildProcess>(
            kxtest::binPath("kestrelux-capture"),
            std::vector<std::string>{"--seconds", std::to_string(clientSeconds), "--out", take.string()});
    } else {
        program = std::make_unique<kxtest::ChildProcess>(
            kxtest::binPath("Kestrelux"),
            std::vector<std::string>{"--record-test=" + std::to_string(clientSeconds) + "," + take.string()});
    }
    os::MappedFile mapping;
    const bool flowing = kxtest::waitFor(
        [&] {
            if (!mapping.valid()) {
                mapping = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
            }
            return mapping.valid() && ring::SharedAudioBuffer::writePosition(mapping.data()) > 0;
        },
        60s);
    if (!flowing) {
        r.failed = std::string("no audio reached the ring with the ") + kindName(kind) + " client";
        return r;
    }
    std::unique_ptr<ring::ShmSlotRing> slot =
        kind == ClientKind::Ring ? ring::ShmSlotRing::claim(mapping.data()) : nullptr;
    if (kind == ClientKind::Ring && !slot) {
        r.failed = "cannot read the ring";
        return r;
    }

    const std::string fifo = (user.root() / "parec.raw").string();
    ::mkfifo(fifo.c_str(), 0600);
    const int parecMs = static_cast<int>(kxbench::envNumber("KX_BENCH_PAREC_MS", 10, 1));
    kxtest::ChildProcess parec("/bin/sh",
                               {"-c", "exec parec --raw --format=float32le --rate=48000 --channels=2 "
                                      "--latency-msec=" +
                                          std::to_string(parecMs) + " -d " + server.options().sinkName +
                                          ".monitor > " + fifo});
    const int fd = ::open(fifo.c_str(), O_RDONLY);

    std::atomic<bool> running{true};
    ClickFinder atParec, atRing;
    std::thread parecReader([&] {
        std::vector<float> buf(4096);
        size_t have = 0; // bytes
        while (running.load()) {
            const ssize_t n = ::read(fd, reinterpret_cast<char*>(buf.data()) + have, buf.size() * 4 - have);
            if (n <= 0) {
                break;
            }
            have += static_cast<size_t>(n);
            const size_t frames = have / 8;
            atParec.feed(buf.data(), frames, Clock::now());
            std::memmove(buf.data(), reinterpret_cast<char*>(buf.data()) + frames * 8, have - frames * 8);
            have -= frames * 8;
        }
    });
    std::thread ringReader([&] {
        if (!slot) {
            return;
        }
        std::vector<float> buf(ring::kRingDataSize / sizeof(float));
        while (running.load()) {
            const auto f = slot->format();
            if (f && f->channels == 2) {
                const uint64_t avail = std::min<uint64_t>(slot->available(), buf.size() * sizeof(float));
                const size_t bytes = static_cast<size_t>(avail - avail % f->bytesPerFrame());
                if (bytes > 0) {
                    const size_t got = slot->read(buf.data(), bytes);
                    atRing.feed(buf.data(), got / f->bytesPerFrame(), Clock::now());
                }
            }
            slot->refreshLease();
            std::this_thread::sleep_for(1ms);
        }
    });

    // Everything settles, then the window.
    std::this_thread::sleep_for(kWarmUp);
    const size_t ringFrom = atRing.onsets.size();
    const size_t parecFrom = atParec.onsets.size();
    kxbench::CostWindow daemonCost(daemon.pid()), parecCost(parec.pid());
    // The server's processes together (on PipeWire the daemon mixes, its PulseAudio server serves).
    const auto serverPids = server.serverPids();
    std::vector<kxbench::CostWindow> serverCost(serverPids.begin(), serverPids.end());
    daemonCost.start();
    parecCost.start();
    for (auto& c : serverCost) {
        c.start();
    }
    r.loadFrom = loadAverage();
    kxbench::WakeProbe probe(std::chrono::milliseconds(5));
    probe.measure(true);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    daemonCost.stop(wall);
    parecCost.stop(wall);
    for (auto& c : serverCost) {
        c.stop(wall);
    }
    probe.measure(false);
    r.machineLateMs = probe.lateMaxMs();
    r.machineStalls = probe.stalls();
    r.loadTo = loadAverage();
    const std::string outputs = server.pactl({"list", "short", "source-outputs"}).out;
    running = false;
    parec.signal(SIGTERM);
    parec.waitExit(5s);
    parecReader.join();
    ringReader.join();
    ::close(fd);
    slot.reset();
    if (program) {
        program->signal(kind == ClientKind::Tray ? SIGTERM : SIGINT);
        program->waitExit(20s);
    } else {
        uint32_t stopped = 0;
        client.stopCapture(stopped);
    }
    daemon.signal(SIGTERM);
    daemon.waitExit(20s);

    // Pair each click in the ring with parec's nearest one (clicks are 250 ms apart).
    std::vector<double> delays;
    for (size_t i = ringFrom; i < atRing.onsets.size(); ++i) {
        double best = 1e9;
        for (size_t j = parecFrom > 0 ? parecFrom - 1 : 0; j < atParec.onsets.size(); ++j) {
            const double d =
                std::chrono::duration<double, std::milli>(atRing.onsets[i] - atParec.onsets[j]).count();
            if (std::fabs(d) < std::fabs(best)) {
                best = d;
            }
        }
        if (std::fabs(best) < 125) {
            delays.push_back(best);
        }
    }
    r.daemonPct = daemonCost.cpuPct;
    r.parecPct = parecCost.cpuPct;
    for (const auto& c : serverCost) {
        r.serverPct += c.cpuPct;
    }
    r.daemonWake = daemonCost.wakeupsPerSecond;
    r.parecWake = parecCost.wakeupsPerSecond;
    r.clickDelayMs = kxbench::median(delays);
    r.clicks = delays.size();
    r.daemonThreads = daemonCost.busiestThreads();
    r.serverStreams = lineCount(outputs);
    return r;
}

void BM_DaemonCaptureBesideParec(benchmark::State& state) {
    const auto kind = static_cast<ClientKind>(state.range(0));
    const int apps = static_cast<int>(state.range(1));
    const kxtest::ScopedEnv serverEnv("KX_TEST_AUDIO_SERVER", kxbench::audioServerOf(state.range(2)));
    const double seconds = kxbench::envNumber("KX_BENCH_SECONDS", 30.0, 2.0);
    const int runs = static_cast<int>(kxbench::envNumber("KX_BENCH_RUNS", 3, 1));

    std::vector<double> ratios, daemonPct, parecPct, serverPct, daemonWake, parecWake, delays, loads;
    size_t streams = 0;
    double machineLateMs = 0;
    uint64_t machineStalls = 0;
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            const RunResult r = runOnce(kind, apps, seconds);
            if (!r.failed.empty()) {
                state.SkipWithError(r.failed.c_str());
                return;
            }
            std::fprintf(
                stderr,
                "  %-7s %d app(s) run %d: daemon %.2f %% parec %.2f %% ratio %.2f | server %.2f %% | "
                "wake-ups/s daemon %.0f parec %.0f | us per wake-up daemon %.0f parec %.0f | load %.1f-%.1f "
                "| "
                "machine: latest wake %.1f ms, %llu stalls > 5 ms\n",
                kindName(kind), apps, run + 1, r.daemonPct, r.parecPct, r.ratio(), r.serverPct, r.daemonWake,
                r.parecWake, RunResult::perWakeUp(r.daemonPct, r.daemonWake),
                RunResult::perWakeUp(r.parecPct, r.parecWake), r.loadFrom, r.loadTo, r.machineLateMs,
                static_cast<unsigned long long>(r.machineStalls));
            std::fprintf(stderr, "    busiest daemon threads: %s\n", r.daemonThreads.c_str());
            ratios.push_back(r.ratio());
            machineLateMs = std::max(machineLateMs, r.machineLateMs);
            machineStalls += r.machineStalls;
            daemonPct.push_back(r.daemonPct);
            parecPct.push_back(r.parecPct);
            serverPct.push_back(r.serverPct);
            daemonWake.push_back(r.daemonWake);
            parecWake.push_back(r.parecWake);
            loads.push_back(r.loadFrom);
            loads.push_back(r.loadTo);
            if (kind == ClientKind::Ring) {
                delays.push_back(r.clickDelayMs);
            }
            streams = r.serverStreams;
        }
        state.SetIterationTime(seconds * runs);
    }
    const auto spread = kxbench::spreadOf(ratios);
    state.counters["ratio_min"] = spread.min;
    state.counters["ratio_med"] = spread.median;
    state.counters["ratio_max"] = spread.max;
    state.counters["goal"] = kGoal;
    state.counters["daemon_pct"] = kxbench::median(daemonPct);
    state.counters["parec_pct"] = kxbench::median(parecPct);
    state.counters["server_pct"] = kxbench::median(serverPct);
    state.counters["daemon_wake_s"] = kxbench::median(daemonWake);
    state.counters["parec_wake_s"] = kxbench::median(parecWake);
    if (kind == ClientKind::Ring) {
        state.counters["click_delay_ms"] = kxbench::median(delays);
    }
    state.counters["server_streams"] = static_cast<double>(streams);
    state.counters["machine_late_max_ms"] = machineLateMs;
    state.counters["machine_stalls"] = static_cast<double>(machineStalls);
    const bool met = spread.max <= kGoal;
    state.SetLabel(std::string(kindName(kind)) + (met ? " meets" : " MISSES") + " the goal");
    const auto load = kxbench::spreadOf(loads);
    std::fprintf(
        stderr,
        "%s, %d app(s): daemon ÷ parec %s (min / median / max of %zu runs of %.0f s), goal ≤ %.1f in every "
        "run: %s (load average %.1f-%.1f on %u cores)\n",
        kindName(kind), apps, kxbench::formatSpread(spread, "×").c_str(), ratios.size(), seconds, kGoal,
        met ? "met" : "MISSED", load.min, load.max, std::thread::hardware_concurrency());
}
// Each case on each server in turn, so that the two columns of a case are measured close together.
void captureCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"client", "apps", "server"});
    for (const auto& [client, apps] :
         std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {0, 8}, {1, 1}, {1, 8}, {2, 1}, {2, 8}, {3, 1}}) {
        for (const int64_t server : kxbench::serverArgs()) {
            b->Args({client, apps, server});
        }
    }
}
BENCHMARK(BM_DaemonCaptureBesideParec)
    ->Apply(captureCases)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return kxbench::runWithServerColumns(argc, argv,
                                         {"ratio_med", "ratio_max", "daemon_pct", "parec_pct", "server_pct",
                                          "daemon_wake_s", "click_delay_ms"});
}
