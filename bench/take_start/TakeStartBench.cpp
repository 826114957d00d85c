// Where a take's first second goes: on a private PulseAudio server where a player asks for a 2 s
// buffer (as media players do: a sink that nothing records from then renders that far ahead), the
// real KestreluxDaemon idle (no capture, no stream on the server), timed piece by piece. At each
// "press" a corked counting player (the marker: its first frame counts 1) starts and the capture
// is asked for at the same moment, as the tray does at a Record press.
//
//   daemon_answer_ms       spawning the daemon until its control socket takes a connection
//   startcapture_reply_ms  StartCapture sent until the daemon answers (its pipeline built)
//   cold_first_frame_ms    StartCapture sent until the first frame is in the ring (the audio server
//                          hands over what it renders from then on; a sink that rendered ahead
//                          delivers its first block up to that much later, without a gap)
//   press_offset_ms        where the sound started at the press lies in the capture: positive,
//                          the capture begins that long before it (it holds the whole of it);
//                          negative, that much of its beginning is missing. Median and the worst
//                          (press_offset_min_ms) of the presses.
//
//   build/bench/take_start_bench --benchmark_counters_tabular=true
// KX_BENCH_STARTS sets how many presses are timed (default 7); KX_BENCH_ASK_LATE_MS asks for the
// capture that long after the marker started (how much a slower start would cost).

#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int starts() {
    const char* env = std::getenv("KX_BENCH_STARTS");
    return env ? std::max(1, std::atoi(env)) : 7;
}

constexpr double kRate = 48000.0;

// The marker's count in a ring frame: the marker plays n / 2^24 on the left and its negative on the
// right, the background the same on both, so half their difference is the count.
int64_t markerCount(const float* frame) {
    return std::llround((static_cast<double>(frame[0]) - static_cast<double>(frame[1])) / 2.0 * 16777216.0);
}

// Where the marker starts in the capture's first `frames` frames: positive, that many frames into
// it (the capture began before the marker); zero or negative, the marker's first frames missing.
std::optional<int64_t> markerOffset(const uint8_t* data, uint64_t frames) {
    for (uint64_t i = 0; i < frames; ++i) {
        float f[2];
        std::memcpy(f, data + i * 8, 8);
        const int64_t count = markerCount(f);
        if (count > 0)
            return static_cast<int64_t>(i) - (count - 1);
    }
    return std::nullopt;
}

std::unique_ptr<kxtest::ChildProcess> play(kxtest::PulseServer& server, std::vector<std::string> args) {
    auto p = std::make_unique<kxtest::ChildProcess>(kxtest::tonePlayerPath(), std::move(args));
    const std::string tag = "application.process.id = \"" + std::to_string(p->pid()) + "\"";
    if (!kxtest::waitFor(
            [&] {
                return server.pactl({"list", "sink-inputs"}).out.find(tag) != std::string::npos;
            },
            60s))
        return nullptr;
    return p;
}

void BM_TakeStart(benchmark::State& state) {
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    if (!server.ok()) {
        state.SkipWithError("no private PulseAudio server");
        return;
    }
    // Quiet enough that the marker's count survives the sum in a float.
    auto background = play(server, {"--sine", "440", "--amplitude", "0.01", "--buffer-ms", "2000"});
    if (!background) {
        state.SkipWithError("the player did not start");
        return;
    }
    std::vector<double> answer, cold, reply, offset;
    std::mt19937 random(7);
    for (auto _ : state) {
        for (int run = 0; run < starts(); ++run) {
            // The daemon, from its spawn to its answer.
            const auto spawned = Clock::now();
            kxtest::ChildProcess daemon(kxtest::binPath("KestreluxDaemon"));
            ipc::NamedPipeClient client;
            while (!client.connect()) {
                if (msSince(spawned) > 20000) {
                    state.SkipWithError("the daemon never answered");
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
            answer.push_back(msSince(spawned));
            os::MappedFile ring =
                ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
            if (!ring.valid()) {
                state.SkipWithError("no ring");
                return;
            }
            auto marker = play(server, {"--counter", "--corked", "--buffer-ms", "100"});
            if (!marker) {
                state.SkipWithError("the marker did not start");
                return;
            }
            // A moment like any other in the sink's cycle.
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 400));

            // The press: the marker sounds and the capture is asked for.
            marker->signal(SIGUSR1);
            if (const char* d = std::getenv("KX_BENCH_ASK_LATE_MS"))
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));
            const auto pressed = Clock::now();
            ipc::StartCaptureReplyPayload r{};
            if (!client.startCapture(48000, 2, 480, r) || r.status != 0) {
                state.SkipWithError("the daemon refused the capture");
                return;
            }
            reply.push_back(msSince(pressed));
            while (ring::SharedAudioBuffer::writePosition(ring.data()) == 0 && msSince(pressed) < 10000) {
                std::this_thread::sleep_for(200us);
            }
            cold.push_back(msSince(pressed));
            // Half a second of the capture (well inside the ring, which is not read meanwhile).
            const uint64_t want = static_cast<uint64_t>(kRate / 2) * 8;
            while (ring::SharedAudioBuffer::writePosition(ring.data()) < want && msSince(pressed) < 10000) {
                std::this_thread::sleep_for(5ms);
            }
            const auto at = markerOffset(
                ring::SharedAudioBuffer::data(ring.data()),
                std::min<uint64_t>(ring::SharedAudioBuffer::writePosition(ring.data()), ring::kRingDataSize) /
                    8);
            if (!at) {
                state.SkipWithError("the marker is not in the capture's first half second");
                return;
            }
            offset.push_back(static_cast<double>(*at) / kRate * 1000.0);
            uint32_t status = 0;
            client.stopCapture(status);
            client.close();
            marker->signal(SIGTERM);
            marker->waitExit(10s);
            daemon.signal(SIGTERM);
            daemon.waitExit(10s);
        }
        state.SetIterationTime(1);
    }
    state.counters["daemon_answer_ms"] = median(answer);
    state.counters["startcapture_reply_ms"] = median(reply);
    state.counters["cold_first_frame_ms"] = median(cold);
    state.counters["press_offset_ms"] = median(offset);
    state.counters["press_offset_min_ms"] =
        offset.empty() ? 0 : *std::min_element(offset.begin(), offset.end());
}
BENCHMARK(BM_TakeStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
