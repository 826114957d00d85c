// Where a take's first second goes: on a private PulseAudio server with a counting player (which
// asks for a 400 ms buffer, as players do), the real KestreluxDaemon, timed piece by piece.
//
//   daemon_answer_ms      spawning the daemon until its control socket takes a connection (the tray
//                         used to wait a fixed 1500 ms here before asking for anything)
//   cold_first_frame_ms   a "press" on an idle daemon: StartCapture sent, until the first frame is in
//                         the ring. Everything played in between is not in the take (the capture did
//                         not exist yet); of this, startcapture_reply_ms is the daemon building its
//                         pipeline and the rest the audio server's render-ahead (an idle null sink
//                         renders in blocks as large as its players' buffers)
//   warm_press_age_ms     a "press" while a capture runs (the tray keeps one warm): how long before the
//                         press the frame at the ring's write position was played. The take starts at
//                         that position, so nothing after the press is lost and the take begins this
//                         much early (estimated from the next packet: its frames were played up to its
//                         arrival)
//   warm_packet_ms        the time between the ring's packets while warm (the grain of the above)
//
//   build/bench/take_start_bench --benchmark_counters_tabular=true
// KX_BENCH_STARTS sets how many cold and warm presses are timed (default 7).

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

void BM_TakeStart(benchmark::State& state) {
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    if (!server.ok()) {
        state.SkipWithError("no private PulseAudio server");
        return;
    }
    kxtest::ChildProcess player(kxtest::tonePlayerPath(), {"--counter"});
    if (!kxtest::waitFor(
            [&] {
                return server.pactl({"list", "short", "sink-inputs"}).out.size() > 0;
            },
            60s)) {
        state.SkipWithError("the player did not start");
        return;
    }
    std::vector<double> answer, cold, reply, warmAge, packet;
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
            // A moment like any other in the sink's cycle.
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 400));

            // Cold: the press asks for the capture.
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

            // Warm: presses at moments like any other; each reads the ring's write position and the
            // count of its last frame, then the player's count now is estimated from the next packets:
            // the ring moves on in packets, and a packet's last frame was played about when it came.
            for (int w = 0; w < 5; ++w) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
                const auto press = Clock::now();
                const uint64_t at = ring::SharedAudioBuffer::writePosition(ring.data());
                // The next packet: how long until the ring moves, and by how much.
                uint64_t next = at;
                while (next == at && msSince(press) < 2000) {
                    std::this_thread::sleep_for(100us);
                    next = ring::SharedAudioBuffer::writePosition(ring.data());
                }
                const double waited = msSince(press);
                // That packet's frames were played up to its arrival: the press's frame is this old.
                const double packetMs = static_cast<double>(next - at) / 8 / 48.0;
                packet.push_back(packetMs);
                warmAge.push_back(packetMs - waited);
            }
            uint32_t status = 0;
            client.stopCapture(status);
            client.close();
            daemon.signal(SIGTERM);
            daemon.waitExit(10s);
        }
        state.SetIterationTime(1);
    }
    state.counters["daemon_answer_ms"] = median(answer);
    state.counters["old_fixed_wait_ms"] = 1500;
    state.counters["startcapture_reply_ms"] = median(reply);
    state.counters["cold_first_frame_ms"] = median(cold);
    state.counters["warm_press_age_ms"] = median(warmAge);
    state.counters["warm_packet_ms"] = median(packet);
}
BENCHMARK(BM_TakeStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
