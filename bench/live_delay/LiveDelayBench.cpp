// How late the plug-in's live path hands a sound to the host, beside a plain recording client, on a
// private PulseAudio server: one player clicks (1 ms every 250 ms) into the sink; KestreluxDaemon
// captures the system mix into its ring, and the plug-in's processor (route mode, "Live to track")
// reads it block by block on a thread that calls it as a host's audio device does, on time for each
// block; parec records the same sink's monitor at the same time (--latency-msec=10).
//
// A click's arrival is when the block holding it is handed back to the host (processBlock returns)
// and when parec's read returns the piece holding it. Reported per host rate and block size:
//   added_delay_ms  median of (a click's arrival at the host − its arrival at parec)
//   goal_ms, vs_goal the goal (at most 15 ms added over parec) and added_delay_ms ÷ goal_ms
//   cushion_ms      the cushion the clock-following reader holds at the end (in ring time)
//   allowance_ms    the part of it that covers the jitter of ring and host (starts at 47 ms,
//                   shrinks after 5 s of quiet windows once the drift is estimated, grown by late
//                   blocks)
//   spread_ms       the spread of the fill in the last 0.25 s window (average minus lowest)
//   latency_ms      the latency the processor reports to the host (setLatencySamples), host time
//   underruns       blocks that ran the ring dry in the measured window (underruns_total: since start)
//   late_blocks     blocks that found less than the cushion had room for, since start
//   waiting         blocks in the window that delivered nothing while the cushion was built again
//   late_host_calls host calls that came more than a block late (the machine, not the plug-in)
//   host_rt         1 when the host thread runs at real-time priority (SCHED_FIFO 20), as a DAW's does
//   headroom_ms     the least the ring held beyond one block's frames when a block started, in the
//                   window (what the cushion had left at its closest call; below 0 the block ran dry)
//   close_calls     blocks in the window that started with less than 3 ms beyond their own frames
//   machine_late_max_ms, machine_stalls   a probe thread that does nothing but wake every
//                   millisecond at real-time priority (below the host's) during the window: the
//                   latest of its wakes, and how many came more than 5 ms late. On a quiet machine
//                   the latest is well under a millisecond; a virtual machine whose processor is
//                   taken away now and then shows it here, and no cushion under that can hold
//
//   build/bench/live_delay_bench --benchmark_counters_tabular=true        (or scripts/bench-live)
// KX_BENCH_SECONDS sets the measured window (default 20 s), KX_BENCH_WARMUP the time before it
// (default 120 s: up to 30 s of drift estimation, then the allowance glides from 47 ms at 0.8 ms
// per second). A long run under load shows the underrun counters: scripts/bench-live --under-load
// runs 10 minutes beside four busy loops.

#include "bench/support/WakeProbe.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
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
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrelux;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRingRate = 48000;
constexpr float kClickLevel = 0.25f;
constexpr double kGoalMs = 15.0;

// Click onsets in a stream of frames: the first loud frame after 100 ms of quiet. Each onset is
// stamped with the time its piece arrived.
class ClickFinder {
public:
    explicit ClickFinder(double rate) : quietFrames_(static_cast<uint64_t>(rate / 10)) {}
    void feed(const float* samples, std::size_t frames, std::size_t stride, Clock::time_point arrived) {
        for (std::size_t i = 0; i < frames; ++i) {
            const bool loud = std::fabs(samples[i * stride]) > kClickLevel;
            if (loud && quiet_ >= quietFrames_) {
                std::lock_guard lock(mutex_);
                onsets_.push_back(arrived);
            }
            quiet_ = loud ? 0 : quiet_ + 1;
        }
    }
    std::vector<Clock::time_point> onsets() const {
        std::lock_guard lock(mutex_);
        return onsets_;
    }

private:
    uint64_t quietFrames_;
    uint64_t quiet_ = 0;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> onsets_;
};

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double envSeconds(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::max(1.0, std::atof(v)) : fallback;
}

std::size_t lineCount(const std::string& text) {
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

void BM_LiveToTrackBesideParec(benchmark::State& state) {
    const double hostRate = static_cast<double>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const double seconds = envSeconds("KX_BENCH_SECONDS", 20.0);
    const double warmup = envSeconds("KX_BENCH_WARMUP", 120.0);
    spdlog::set_level(spdlog::level::warn);

    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    if (!server.ok()) {
        state.SkipWithError("no private PulseAudio server");
        return;
    }
    kxtest::ChildProcess player(kxtest::tonePlayerPath(), {"--clicks", "250", "--amplitude", "0.9"});
    if (!kxtest::waitFor(
            [&] {
                return lineCount(server.pactl({"list", "short", "sink-inputs"}).out) >= 1;
            },
            60s)) {
        state.SkipWithError("the player did not start");
        return;
    }
    kxtest::ChildProcess daemon(kxtest::binPath("KestreluxDaemon"));
    ipc::NamedPipeClient client;
    if (!kxtest::waitFor([&] { return client.connect() && client.ping(); }, 20s)) {
        state.SkipWithError("the daemon never answered");
        return;
    }
    ipc::StartCaptureReplyPayload reply{};
    if (!client.startCapture(static_cast<uint32_t>(hostRate), 2, static_cast<uint32_t>(block), reply) ||
        reply.status != 0) {
        state.SkipWithError("the daemon refused the capture");
        return;
    }
    os::MappedFile mapping =
        ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
    void* view = mapping.valid() ? mapping.data() : nullptr;
    const int slot = view ? ring::SharedAudioBuffer::claimConsumerSlot(view) : -1;
    if (slot < 0) {
        state.SkipWithError("cannot read the ring");
        return;
    }

    // The processor as a host holds it: prepared for the block, live to track, this ring and slot.
    plugin::ProcessorServices services;
    services.skipReporting = true;
    plugin::KestreluxCapturePlugin p(plugin::CaptureVariant::Instrument, services);
    p.sessionState.captureMode.store(plugin::kRouteMode);
    p.setRateAndBufferSizeDetails(hostRate, block);
    p.prepareToPlay(hostRate, block);
    p.sessionState.outputEnabled.store(true);
    p.sessionState.publishRing(view, slot);

    const std::string fifo = (user.root() / "parec.raw").string();
    ::mkfifo(fifo.c_str(), 0600);
    kxtest::ChildProcess parec("/bin/sh",
                               {"-c", "exec parec --raw --format=float32le --rate=48000 --channels=2 "
                                      "--latency-msec=10 -d " +
                                          server.options().sinkName + ".monitor > " + fifo});
    const int fd = ::open(fifo.c_str(), O_RDONLY);

    std::atomic<bool> running{true};
    ClickFinder atParec(kRingRate), atHost(hostRate);
    std::thread parecReader([&] {
        std::vector<float> buf(4096);
        std::size_t have = 0; // bytes
        while (running.load()) {
            const ssize_t n = ::read(fd, reinterpret_cast<char*>(buf.data()) + have, buf.size() * 4 - have);
            if (n <= 0) {
                break;
            }
            have += static_cast<std::size_t>(n);
            const std::size_t frames = have / 8;
            atParec.feed(buf.data(), frames, 2, Clock::now());
            std::memmove(buf.data(), reinterpret_cast<char*>(buf.data()) + frames * 8, have - frames * 8);
            have -= frames * 8;
        }
    });
    // The host's audio thread: each block is due when the previous one has played. A DAW runs it at
    // real-time priority (through JACK, ALSA or rtkit), so this one asks for it too; where that is not
    // allowed it stays at normal priority and the host_rt counter says so.
    std::atomic<uint64_t> lateCalls{0};
    // The fill each block starts with, as the reader will find it, judged in the measured window.
    std::atomic<bool> measuring{false};
    std::atomic<double> headroomMs{1e9};
    std::atomic<uint64_t> closeCalls{0};
    const double blockRingFrames = block * kRingRate / hostRate;
    std::atomic<bool> hostRealtime{false};
    std::thread host([&] {
        sched_param param{};
        param.sched_priority = 20;
        hostRealtime.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        const auto start = Clock::now();
        int64_t rendered = 0;
        while (running.load()) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(rendered / hostRate));
            if (Clock::now() > due + std::chrono::duration<double>(block / hostRate)) {
                lateCalls.fetch_add(1);
            }
            std::this_thread::sleep_until(due);
            if (measuring.load(std::memory_order_relaxed)) {
                const double fill = static_cast<double>(ring::SharedAudioBuffer::available(view, slot) / 8);
                const double headroom = (fill - blockRingFrames) * 1000.0 / kRingRate;
                if (headroom < headroomMs.load(std::memory_order_relaxed)) {
                    headroomMs.store(headroom, std::memory_order_relaxed);
                }
                closeCalls.fetch_add(headroom < 3.0 ? 1 : 0, std::memory_order_relaxed);
            }
            buffer.clear();
            p.processBlock(buffer, midi);
            atHost.feed(buffer.getReadPointer(0), static_cast<std::size_t>(block), 1, Clock::now());
            rendered += block;
        }
    });
    // The message thread's share: the slot's lease and the latency report.
    auto tend = [&](double forSeconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(forSeconds);
        while (Clock::now() < until) {
            ring::SharedAudioBuffer::refreshLease(view, slot);
            p.publishLatency();
            std::this_thread::sleep_for(250ms);
        }
    };

    tend(warmup);
    const auto t0 = Clock::now();
    const uint32_t underruns0 = p.sessionState.underrun.load();
    const uint32_t waiting0 = p.sessionState.waiting.load();
    const uint64_t late0 = lateCalls.load();
    kxbench::WakeProbe probe;
    measuring = true;
    probe.measure(true);
    for (auto _ : state) {
        tend(seconds);
        state.SetIterationTime(seconds);
    }
    const auto t1 = Clock::now();
    measuring = false;
    probe.measure(false);
    const uint32_t underruns = p.sessionState.underrun.load() - underruns0;
    const uint32_t waiting = p.sessionState.waiting.load() - waiting0;
    const double latencyMs = p.getLatencySamples() * 1000.0 / hostRate;
    running = false;
    host.join();
    const double cushionMs = p.liveReader().cushion() * 1000.0 / kRingRate;
    const double allowanceMs = p.liveReader().allowanceSeconds() * 1000.0;
    const double spreadMs = p.liveReader().lastSpreadSeconds() * 1000.0;
    parec.signal(SIGTERM);
    parec.waitExit(5s);
    parecReader.join();
    ::close(fd);
    p.sessionState.withdrawRing();
    p.releaseResources();
    uint32_t stopped = 0;
    client.stopCapture(stopped);

    // Pair each click at the host with parec's nearest one (clicks are 250 ms apart).
    const auto hostOnsets = atHost.onsets();
    const auto parecOnsets = atParec.onsets();
    std::vector<double> delays;
    for (const auto& h : hostOnsets) {
        if (h < t0 || h > t1) {
            continue;
        }
        double best = 1e9;
        for (const auto& q : parecOnsets) {
            const double d = std::chrono::duration<double, std::milli>(h - q).count();
            if (std::fabs(d) < std::fabs(best)) {
                best = d;
            }
        }
        if (std::fabs(best) < 125) {
            delays.push_back(best);
        }
    }
    const double added = median(delays);
    state.counters["added_delay_ms"] = added;
    state.counters["goal_ms"] = kGoalMs;
    state.counters["vs_goal"] = added / kGoalMs;
    state.counters["clicks"] = static_cast<double>(delays.size());
    state.counters["cushion_ms"] = cushionMs;
    state.counters["allowance_ms"] = allowanceMs;
    state.counters["spread_ms"] = spreadMs;
    state.counters["latency_ms"] = latencyMs;
    state.counters["underruns"] = underruns;
    state.counters["underruns_total"] = p.sessionState.underrun.load();
    state.counters["late_blocks"] = p.liveReader().lateBlocks();
    state.counters["waiting"] = waiting;
    state.counters["late_host_calls"] = static_cast<double>(lateCalls.load() - late0);
    state.counters["host_rt"] = hostRealtime.load() ? 1.0 : 0.0;
    state.counters["headroom_ms"] = headroomMs.load();
    state.counters["close_calls"] = static_cast<double>(closeCalls.load());
    state.counters["machine_late_max_ms"] = probe.lateMaxMs();
    state.counters["machine_stalls"] = static_cast<double>(probe.stalls());
    char label[240];
    const char* machine =
        probe.lateMaxMs() > 5.0
            ? "; the machine held a real-time thread back for over 5 ms, not a quiet machine"
            : "";
    std::snprintf(label, sizeof label, "added %.1f ms over parec (%.2fx the goal of <= %.0f ms): %s%s", added,
                  added / kGoalMs, kGoalMs, !delays.empty() && added <= kGoalMs ? "met" : "NOT met", machine);
    state.SetLabel(label);
}
BENCHMARK(BM_LiveToTrackBesideParec)
    ->Args({48000, 256})
    ->Args({44100, 512})
    ->ArgNames({"host_rate", "block"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
