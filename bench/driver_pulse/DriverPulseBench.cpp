// "Kestrelux Input" against what a Linux user would otherwise set up, PulseAudio's
// module-remap-source on the sink's monitor, on a private server in one run. One player clicks
// (1 ms every 250 ms); KestreluxDriver publishes "Kestrelux Input" and KestreluxDaemon captures for
// it; both sources are recorded by parec asking the same 10 ms latency.
//   1. Side by side: both recorders at once; each click's arrival at the two recorders is paired.
//        added_delay_ms   median of (arrival from "Kestrelux Input" - arrival from the remap source),
//                         from 11 s after the recorders opened (the reader's cushion has had 8 s of
//                         evidence and came down in the silence between clicks); goal: <= 10 ms
//        added_delay_start_ms   the same for 3-8 s after the open (the priming's cushion)
//        remap_delay_ms, input_delay_ms   each recorder's median delay behind a third parec reading
//                         the monitor itself, for orientation
//   2. Cost, one after the other for the same time: only the remap source recorded (the server's CPU),
//      then only "Kestrelux Input" (the daemon's, the driver host's and the server's).
//        cpu_ratio        (daemon + driver host + server) / server with the remap source; goal <= 1.5
//        remap_server_pct, input_server_pct, daemon_pct, host_pct   in % of one core
//        host_wakeups_per_s   the driver host's context switches per second
//        remap_sink_ms, input_sink_ms   the sink's configured latency while each path is recorded:
//                         the remap source passes its recorder's 10 ms on to the sink; the pipe source
//                         has none to pass, and the sink runs at the period the daemon asks for the
//                         virtual input (30 ms). The same latency asked by the recorder is therefore
//                         not the same period at the sink, so a third window records the remap source
//                         with parec asking 30 ms:
//        remap_at_input_server_pct, cpu_ratio_at_input_period   the remap path at the sink
//                         period of the input's packets, and the input's CPU against it
//        alone_added_delay_ms   the click delay of "Kestrelux Input" recorded alone (the sink at the
//                         daemon's period) over the remap source recorded alone (the sink at 10 ms):
//                         the clicks come every 250 ms of the player's audio, so each window's median
//                         phase of the onsets against the wall clock tells how late that path hears
//                         them; valid while the player's stream never ran dry between the windows
//                         (player_underruns, printed). Side by side the remap recorder holds the sink
//                         at 10 ms for both paths, so only this tells the delay at the device's pace.
//   machine_late_max_ms, machine_stalls   over the cost windows, the latest wake of a probe thread
//                         waking every 5 ms at real-time priority, and its wakes over 5 ms late
//                         (the machine taking the processor away; CPU time across such a pause
//                         may be charged to whichever thread was running)
// The recorders' own CPU is the same on both paths and not counted.
// Two rows: "paced" (the host pumps each of the daemon's writes through at once, woken by the ring's
// write signal) and "timer" (KESTRELUX_DRIVER_TIMER=1: the stream's 10 ms timer and the reader's
// cushion, the fallback path and what the host did before). Each on a private PulseAudio server and
// on a private PipeWire session (argument "server"; the server's CPU there is the PipeWire daemon's,
// WirePlumber's and its PulseAudio server's); the table at the end puts the PipeWire figures beside
// the PulseAudio ones (bench/support/ServerColumns.h).
//
//   build/bench/driver_pulse_bench --benchmark_counters_tabular=true
// KX_BENCH_SECONDS sets each measured window (default 20).

#include "bench/support/ServerColumns.h"
#include "bench/support/WakeProbe.h"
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
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;
constexpr float kClickLevel = 0.5f;
// The period the daemon asks the server for while only the virtual input is recorded.
constexpr int kInputPeriodMs = 30;

// CPU seconds of a process so far, all threads, from the scheduler's run time.
double cpuSeconds(int pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        double ns = 0;
        if (f >> ns)
            total += ns / 1e9;
    }
    return total;
}

double contextSwitches(int pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A parec of one source writing float frames into a FIFO, read by a thread that notes when each
// click onset (the first loud frame after 100 ms of quiet) arrived.
class Recorder {
public:
    Recorder(const std::filesystem::path& folder, const std::string& name, const std::string& device,
             int latencyMs = 10) {
        fifo_ = (folder / (name + ".raw")).string();
        ::mkfifo(fifo_.c_str(), 0600);
        process_ = std::make_unique<kxtest::ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec parec --raw --format=float32le --rate=48000 --channels=2 "
                                           "--latency-msec=" +
                                               std::to_string(latencyMs) + " -d " + device + " > " + fifo_});
        fd_ = ::open(fifo_.c_str(), O_RDONLY);
        thread_ = std::thread([this] { loop(); });
    }
    ~Recorder() { stop(); }
    void stop() {
        if (!process_)
            return;
        process_->signal(SIGTERM);
        process_->waitExit(5s);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        process_.reset();
    }
    std::vector<Clock::time_point> onsets() {
        std::lock_guard lock(mutex_);
        return onsets_;
    }
    int pid() const { return process_ ? process_->pid() : -1; }

private:
    void loop() {
        std::vector<float> buf(4096);
        size_t have = 0;
        uint64_t quiet = 0;
        while (fd_ >= 0) {
            const ssize_t n = ::read(fd_, reinterpret_cast<char*>(buf.data()) + have, buf.size() * 4 - have);
            if (n <= 0)
                break;
            const auto now = Clock::now();
            have += static_cast<size_t>(n);
            const size_t frames = have / 8;
            for (size_t i = 0; i < frames; ++i) {
                const bool loud = std::fabs(buf[i * 2]) > kClickLevel;
                if (loud && quiet >= kRate / 10) {
                    std::lock_guard lock(mutex_);
                    onsets_.push_back(now);
                }
                quiet = loud ? 0 : quiet + 1;
            }
            std::memmove(buf.data(), reinterpret_cast<char*>(buf.data()) + frames * 8, have - frames * 8);
            have -= frames * 8;
        }
    }
    std::string fifo_;
    std::unique_ptr<kxtest::ChildProcess> process_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Clock::time_point> onsets_;
};

// Median of (b's onset - a's nearest onset) over b's onsets from `from` until `until`.
double pairedDelayMs(const std::vector<Clock::time_point>& a, const std::vector<Clock::time_point>& b,
                     Clock::time_point from, size_t* pairs,
                     Clock::time_point until = Clock::time_point::max()) {
    std::vector<double> delays;
    for (const auto& t : b) {
        if (t < from || t >= until)
            continue;
        double best = 1e9;
        for (const auto& u : a) {
            const double d = std::chrono::duration<double, std::milli>(t - u).count();
            if (std::fabs(d) < std::fabs(best))
                best = d;
        }
        if (std::fabs(best) < 125)
            delays.push_back(best);
    }
    if (pairs)
        *pairs = delays.size();
    return median(delays);
}

void BM_KestreluxInputBesideRemapSource(benchmark::State& state) {
    const char* env = std::getenv("KX_BENCH_SECONDS");
    const double seconds = env ? std::max(2.0, std::atof(env)) : 20.0;

    const kxtest::ScopedEnv serverEnv("KX_TEST_AUDIO_SERVER", kxbench::audioServerOf(state.range(1)));
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    if (!server.ok()) {
        state.SkipWithError(
            (std::string("no private ") + kxtest::audioServerName(server.kind()) + " server").c_str());
        return;
    }
    const auto serverCpuSeconds = [&] {
        double total = 0;
        for (const int pid : server.serverPids()) {
            total += cpuSeconds(pid);
        }
        return total;
    };
    kxtest::TempDir store;
    kxtest::ScopedEnv storeEnv{"KESTRELUX_DEVSIM_ROOT", store.path().string()};
    kxtest::ScopedEnv audioEnv{"KESTRELUX_AUDIO", std::nullopt};
    const bool paced = state.range(0) == 1;
    kxtest::ScopedEnv timerEnv{"KESTRELUX_DRIVER_TIMER",
                               paced ? std::nullopt : std::optional<std::string>("1")};
    state.SetLabel(paced ? "paced" : "timer");
    if (kxtest::runCommand(kxtest::binPath("KestreluxDriverInstall"),
                           {"install", kxtest::binPath("kestrelux.inf")})
            .code != 0) {
        state.SkipWithError("the device could not be installed");
        return;
    }
    const auto sourceListed = [&](const std::string& name) {
        return server.pactl({"list", "short", "sources"}).out.find(name) != std::string::npos;
    };
    kxtest::ChildProcess driver(kxtest::binPath("KestreluxDriver"));
    kxtest::ChildProcess daemon(kxtest::binPath("KestreluxDaemon"));
    const std::string monitor = server.options().sinkName + ".monitor";
    const auto remap =
        server.loadModule("module-remap-source", "master=" + monitor + " source_name=kx_remap");
    if (!remap ||
        !kxtest::waitFor([&] { return sourceListed("kestrelux_input") && sourceListed("kx_remap"); }, 30s)) {
        state.SkipWithError("the sources did not appear");
        return;
    }
    const auto underrunFile = user.root().path() / "underruns";
    kxtest::ChildProcess clicks(kxtest::tonePlayerPath(), {"--clicks", "250", "--amplitude", "0.9",
                                                           "--underruns", underrunFile.string()});
    const auto origin = Clock::now();
    // The median phase of the onsets in the 250 ms click period (ms from `origin`, circular).
    const auto clickPhaseMs = [&](const std::vector<Clock::time_point>& onsets, Clock::time_point from) {
        std::vector<double> phases;
        for (const auto& t : onsets) {
            if (t >= from)
                phases.push_back(
                    std::fmod(std::chrono::duration<double, std::milli>(t - origin).count(), 250.0));
        }
        if (phases.empty())
            return -1.0;
        const double reference = phases.front();
        for (double& p : phases)
            p = reference + std::remainder(p - reference, 250.0);
        return std::fmod(median(phases) + 250.0, 250.0);
    };

    // 1. Side by side.
    double added = 0, addedAtStart = 0, remapDelay = 0, inputDelay = 0, sideSink = 0;
    size_t pairs = 0;
    {
        Recorder direct(user.root().path(), "monitor", monitor);
        Recorder viaRemap(user.root().path(), "remap", "kx_remap");
        Recorder viaInput(user.root().path(), "input", "kestrelux_input");
        const auto opened = Clock::now();
        std::this_thread::sleep_for(
            11s); // all three settle (the daemon's capture starts), the cushion learns
        const auto from = Clock::now();
        const auto sinkUs = server.configuredSinkLatencyUs();
        sideSink = sinkUs ? *sinkUs / 1000.0 : -1;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        viaInput.stop();
        viaRemap.stop();
        direct.stop();
        addedAtStart = pairedDelayMs(viaRemap.onsets(), viaInput.onsets(), opened + 3s, nullptr, opened + 8s);
        added = pairedDelayMs(viaRemap.onsets(), viaInput.onsets(), from, &pairs);
        remapDelay = pairedDelayMs(direct.onsets(), viaRemap.onsets(), from, nullptr);
        inputDelay = pairedDelayMs(direct.onsets(), viaInput.onsets(), from, nullptr);
    }
    // 2. Cost, one path at a time.
    const auto measure = [&](const std::string& device, double* serverCpu, double* daemonCpu, double* hostCpu,
                             double* hostCs, double* sinkMs, double* phaseMs, int latencyMs = 10) {
        Recorder r(user.root().path(), "cost", device, latencyMs);
        std::this_thread::sleep_for(3s);
        const auto measuredFrom = Clock::now();
        const auto sinkUs = server.configuredSinkLatencyUs();
        *sinkMs = sinkUs ? *sinkUs / 1000.0 : -1;
        const double s0 = serverCpuSeconds(), d0 = cpuSeconds(daemon.pid()), h0 = cpuSeconds(driver.pid());
        const double c0 = contextSwitches(driver.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        *serverCpu = 100 * (serverCpuSeconds() - s0) / wall;
        *daemonCpu = 100 * (cpuSeconds(daemon.pid()) - d0) / wall;
        *hostCpu = 100 * (cpuSeconds(driver.pid()) - h0) / wall;
        *hostCs = (contextSwitches(driver.pid()) - c0) / wall;
        r.stop();
        *phaseMs = clickPhaseMs(r.onsets(), measuredFrom);
        std::this_thread::sleep_for(1s); // the daemon's capture for the device stops
    };
    double remapServer = 0, idleDaemon = 0, idleHost = 0, idleHostCs = 0, remapSink = 0;
    double inputServer = 0, inputDaemon = 0, inputHost = 0, inputHostCs = 0, inputSink = 0;
    double remapAtInputServer = 0, remapAtInputSink = 0, unused = 0;
    double remapPhase = 0, inputPhase = 0, remapAtInputPhase = 0;
    const int underrunsBefore = kxtest::playerUnderruns(underrunFile);
    kxbench::WakeProbe probe(std::chrono::milliseconds(5));
    probe.measure(true);
    for (auto _ : state) {
        measure("kx_remap", &remapServer, &idleDaemon, &idleHost, &idleHostCs, &remapSink, &remapPhase);
        measure("kestrelux_input", &inputServer, &inputDaemon, &inputHost, &inputHostCs, &inputSink,
                &inputPhase);
        measure("kx_remap", &remapAtInputServer, &unused, &unused, &unused, &remapAtInputSink,
                &remapAtInputPhase, kInputPeriodMs);
        state.SetIterationTime(3 * seconds);
    }
    probe.measure(false);
    const double inputTotal = inputServer + inputDaemon + inputHost;
    const double ratio = remapServer > 0 ? inputTotal / remapServer : 0;
    const double ratioAtInput = remapAtInputServer > 0 ? inputTotal / remapAtInputServer : 0;
    const int playerUnderruns = kxtest::playerUnderruns(underrunFile) - underrunsBefore;
    const double aloneAdded = std::remainder(inputPhase - remapPhase, 250.0);
    const double remapAtInputAdded = std::remainder(remapAtInputPhase - remapPhase, 250.0);
    state.counters["added_delay_ms"] = added;
    state.counters["added_goal_ms"] = 10;
    state.counters["added_delay_start_ms"] = addedAtStart;
    state.counters["remap_delay_ms"] = remapDelay;
    state.counters["input_delay_ms"] = inputDelay;
    state.counters["clicks"] = static_cast<double>(pairs);
    state.counters["cpu_ratio"] = ratio;
    state.counters["machine_late_max_ms"] = probe.lateMaxMs();
    state.counters["machine_stalls"] = static_cast<double>(probe.stalls());
    state.counters["cpu_goal"] = 1.5;
    state.counters["remap_server_pct"] = remapServer;
    state.counters["input_server_pct"] = inputServer;
    state.counters["daemon_pct"] = inputDaemon;
    state.counters["host_pct"] = inputHost;
    state.counters["host_idle_pct"] = idleHost;
    state.counters["host_wakeups_per_s"] = inputHostCs;
    state.counters["remap_sink_ms"] = remapSink;
    state.counters["input_sink_ms"] = inputSink;
    state.counters["remap_at_input_server_pct"] = remapAtInputServer;
    state.counters["cpu_ratio_at_input_period"] = ratioAtInput;
    state.counters["alone_added_delay_ms"] = aloneAdded;
    state.counters["player_underruns"] = playerUnderruns;
    std::printf(
        "[%s] \"Kestrelux Input\" vs module-remap-source: added click delay %.1f ms (goal <= 10 ms, %s; "
        "%.1f ms in the first seconds; sink at %.1f ms); "
        "CPU %.2f x (goal <= 1.5 x, %s): server %.2f %% + daemon %.2f %% + host %.2f %% vs server %.2f %%\n",
        paced ? "paced" : "timer", added, added <= 10 ? "met" : "NOT met", addedAtStart, sideSink, ratio,
        ratio <= 1.5 ? "met" : "NOT met", inputServer, inputDaemon, inputHost, remapServer);
    std::printf(
        "[%s] both recorders ask 10 ms: the sink ran at %.1f ms for the remap source, %.1f ms for "
        "\"Kestrelux Input\" (the daemon's packets); against the remap source recorded at %d ms (sink "
        "%.1f ms, server %.2f %%): CPU %.2f x\n",
        paced ? "paced" : "timer", remapSink, inputSink, kInputPeriodMs, remapAtInputSink, remapAtInputServer,
        ratioAtInput);
    std::printf(
        "[%s] each recorded alone: \"Kestrelux Input\" hears the clicks %.1f ms after the remap source "
        "(goal <= 10 ms, %s; the remap source recorded at %d ms: %+.1f ms); the player ran dry %d time(s) "
        "meanwhile%s\n",
        paced ? "paced" : "timer", aloneAdded, aloneAdded <= 10 ? "met" : "NOT met", kInputPeriodMs,
        remapAtInputAdded, playerUnderruns, playerUnderruns > 0 ? " (the phases are not comparable)" : "");
    // The driver host's word on each recording: its reader's cushion, late reads, underruns.
    std::istringstream log(kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-driver.log"));
    for (std::string line; std::getline(log, line);) {
        if (line.find("stopped:") != std::string::npos)
            std::printf("%s\n", line.substr(line.find("stopped:")).c_str());
    }
}
// Each row on each server in turn, so that the two columns of a row are measured close together.
void inputCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"paced", "server"});
    for (const int64_t paced : {1, 0}) {
        for (const int64_t server : kxbench::serverArgs()) {
            b->Args({paced, server});
        }
    }
}
BENCHMARK(BM_KestreluxInputBesideRemapSource)
    ->Apply(inputCases)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return kxbench::runWithServerColumns(argc, argv,
                                         {"added_delay_ms", "added_delay_start_ms", "alone_added_delay_ms",
                                          "cpu_ratio", "input_server_pct", "remap_server_pct", "daemon_pct",
                                          "host_pct"});
}
