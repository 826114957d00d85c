// What a capture through the daemon costs beside a plain recording client, on a private PulseAudio
// server: one player clicks (1 ms every 250 ms) and the others, when there are several, play quiet
// tones; KestreluxDaemon captures the system mix into its ring while parec records the same sink's
// monitor, for a fixed time. Reported per number of playing applications (1 and 8), and for the warm
// capture the tray keeps while it is open (1 application, nobody reading the ring: the second
// argument 0):
//   cpu_ratio      the daemon's CPU time ÷ parec's over the same window
//   click_delay_ms median of (a click's arrival in the ring − its arrival at parec)
//   daemon_cpu_pct, parec_cpu_pct   each one's CPU use, in % of one core
//   daemon_cs_per_s, parec_cs_per_s  context switches per second (all threads)
//   server_streams record streams the server holds (the daemon's and parec's)
//
//   build/bench/pulse_capture_bench --benchmark_counters_tabular=true    (or scripts/bench-capture)
// KX_BENCH_SECONDS sets the measured time of each run (default 20); KX_BENCH_DAEMON another daemon
// program to measure (another build of it, say).

#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "core/ring/ShmSlotRing.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// CPU seconds a process has used so far, over all its threads, to the nanosecond (the scheduler's
// run time; /proc/PID/stat counts whole clock ticks, too coarse for a process using 1 % of a core).
double cpuSeconds(int pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        double ns = 0;
        if (f >> ns) {
            total += ns / 1e9;
        }
    }
    return total;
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

// Context switches of a process so far, over all its threads.
double contextSwitches(int pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

size_t lineCount(const std::string& text) {
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_DaemonCaptureBesideParec(benchmark::State& state) {
    const int apps = static_cast<int>(state.range(0));
    const bool reading = state.range(1) != 0;
    const char* env = std::getenv("KX_BENCH_SECONDS");
    const double seconds = env ? std::max(2.0, std::atof(env)) : 20.0;

    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    if (!server.ok()) {
        state.SkipWithError("no private PulseAudio server");
        return;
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
    const bool playing = kxtest::waitFor(
        [&] {
            streams = lineCount(server.pactl({"list", "short", "sink-inputs"}).out);
            return streams >= static_cast<size_t>(apps);
        },
        60s);
    if (!playing) {
        const std::string why = "the players did not start (" + std::to_string(streams) + " of " +
                                std::to_string(apps) + " streams on the server)";
        state.SkipWithError(why.c_str());
        return;
    }

    const char* otherDaemon = std::getenv("KX_BENCH_DAEMON");
    kxtest::ChildProcess daemon(otherDaemon && *otherDaemon ? otherDaemon : kxtest::binPath("KestreluxDaemon"));
    ipc::NamedPipeClient client;
    if (!kxtest::waitFor([&] { return client.connect() && client.ping(); }, 20s)) {
        state.SkipWithError("the daemon never answered");
        return;
    }
    ipc::StartCaptureReplyPayload reply{};
    if (!client.startCapture(kRate, 2, 480, reply) || reply.status != 0) {
        state.SkipWithError("the daemon refused the capture");
        return;
    }
    os::MappedFile mapping = openSharedMemoryReader(ObjectSecurity(), kPluginRingName);
    std::unique_ptr<ShmSlotRing> slot = mapping.valid() ? ShmSlotRing::claim(mapping.data()) : nullptr;
    if (!slot) {
        state.SkipWithError("cannot read the ring");
        return;
    }
    if (!reading) {
        slot.reset(); // a warm capture: the daemon writes its ring and nobody reads it
    }

    const std::string fifo = (user.root() / "parec.raw").string();
    ::mkfifo(fifo.c_str(), 0600);
    kxtest::ChildProcess parec("/bin/sh", {"-c", "exec parec --raw --format=float32le --rate=48000 --channels=2 "
                                                 "--latency-msec=10 -d " +
                                                     server.options().sinkName + ".monitor > " + fifo});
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
        std::vector<float> buf(kRingDataSize / sizeof(float));
        while (running.load() && reading) {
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

    // Both settle, then the window.
    std::this_thread::sleep_for(2s);
    const size_t ringFrom = atRing.onsets.size();
    const size_t parecFrom = atParec.onsets.size();
    const double daemon0 = cpuSeconds(daemon.pid()), parec0 = cpuSeconds(parec.pid());
    const double daemonCs0 = contextSwitches(daemon.pid()), parecCs0 = contextSwitches(parec.pid());
    const auto t0 = Clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        state.SetIterationTime(seconds);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double daemonCpu = cpuSeconds(daemon.pid()) - daemon0;
    const double parecCpu = cpuSeconds(parec.pid()) - parec0;
    const double daemonCs = contextSwitches(daemon.pid()) - daemonCs0;
    const double parecCs = contextSwitches(parec.pid()) - parecCs0;
    const std::string outputs = server.pactl({"list", "short", "source-outputs"}).out;
    running = false;
    parec.signal(SIGTERM);
    parec.waitExit(5s);
    parecReader.join();
    ringReader.join();
    ::close(fd);
    uint32_t stopped = 0;
    client.stopCapture(stopped);

    // Pair each click in the ring with parec's nearest one (clicks are 250 ms apart).
    std::vector<double> delays;
    for (size_t i = ringFrom; i < atRing.onsets.size(); ++i) {
        double best = 1e9;
        for (size_t j = parecFrom > 0 ? parecFrom - 1 : 0; j < atParec.onsets.size(); ++j) {
            const double d = std::chrono::duration<double, std::milli>(atRing.onsets[i] - atParec.onsets[j]).count();
            if (std::fabs(d) < std::fabs(best)) {
                best = d;
            }
        }
        if (std::fabs(best) < 125) {
            delays.push_back(best);
        }
    }
    state.counters["cpu_ratio"] = parecCpu > 0 ? daemonCpu / parecCpu : 0;
    state.counters["daemon_cpu_pct"] = 100 * daemonCpu / wall;
    state.counters["parec_cpu_pct"] = 100 * parecCpu / wall;
    state.counters["click_delay_ms"] = median(delays);
    state.counters["daemon_cs_per_s"] = daemonCs / wall;
    state.counters["parec_cs_per_s"] = parecCs / wall;
    state.counters["clicks"] = static_cast<double>(delays.size());
    state.counters["server_streams"] = static_cast<double>(lineCount(outputs));
}
BENCHMARK(BM_DaemonCaptureBesideParec)
    ->ArgNames({"apps", "reader"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
