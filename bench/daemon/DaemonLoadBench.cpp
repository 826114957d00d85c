// Ping latency of the real KestreluxDaemon while 500 clients poll its status once a second each, as
// plug-in sessions do, against its idle latency. Reported as ratio_to_idle (loaded median / idle
// median) for the simulated engine and for a private PulseAudio server; on PulseAudio every status
// used to open a stream on the output device, which put the median Ping at half a second.
//
//   build/bench/bench_daemon_load --benchmark_counters_tabular=true

#include "base/os/MessageSocket.h"
#include "core/identity/NamedObjects.h"
#include "core/ipc/Messages.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>
#include <vector>

using namespace kestrelux;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a daemon process for an isolated user, times Ping round trips over one socket first
// without and then with a steady stream of GetStatus requests, and reports both medians and their
// ratio. pingUnderLoad runs the measurement on the benchmark's thread, while StatusLoad sends from
// a thread of its own over separate sockets. The idle samples have to be taken before StatusLoad
// is built, because its constructor starts the load at once.
constexpr int kClients = 500;
constexpr int kIdlePings = 200;

// Sends a frame without payload, then drops whatever arrives until the matching reply comes.
// limitMs bounds the send and each receive separately, so other messages in between can stretch
// the whole call beyond it.
bool request(os::MessageSocket& s, ipc::MessageType type, int limitMs = 10000) {
    ipc::FrameBuffer f{};
    const auto n = ipc::writeFrame(f.data(), ipc::toU32(type), nullptr, 0);
    if (s.send(f.data(), n, limitMs).status != os::IoStatus::Ok)
        return false;
    for (;;) {
        uint8_t buf[ipc::kMaxFrame];
        const auto r = s.receive(buf, sizeof(buf), limitMs);
        if (r.status != os::IoStatus::Ok)
            return false;
        ipc::MessageHeader h{};
        if (ipc::checkFrame(buf, r.size, &h) == ipc::FrameCheck::Ok && h.type == ipc::replyTypeFor(type))
            return true;
    }
}

// Returns -1 for a failed exchange; the steady clock never runs backwards, so no real round trip
// can give that value.
double pingMs(os::MessageSocket& s) {
    const auto t = Clock::now();
    if (!request(s, ipc::MessageType::Ping))
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper
// middle: 200 samples give index 100, the 101st smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// 500 clients, each asking GetStatus once a second (one every 2 ms, round robin), replies drained
// as they come.
class StatusLoad {
public:
    explicit StatusLoad(const std::filesystem::path& sock) {
        for (int i = 0; i < kClients; ++i) {
            auto s = os::MessageSocket::connect(sock);
            // A failed connection is left out, and clients() reports how many remain. The send
            // pace does not adapt: with 250 clients each would be asked twice a second.
            if (s.valid())
                clients_.push_back(std::move(s));
        }
        // Started last, since run() reads clients_ without a lock and the list must not change
        // from here on.
        thread_ = std::thread([this] { run(); });
    }
    ~StatusLoad() {
        // The flag must be set before the join, or run() would loop on and the join would not
        // return.
        stop_ = true;
        thread_.join();
    }
    std::size_t clients() const { return clients_.size(); }
    uint64_t replies() const { return replies_; }

private:
    void run() {
        ipc::FrameBuffer f{};
        const auto n = ipc::writeFrame(f.data(), ipc::toU32(ipc::MessageType::GetStatus), nullptr, 0);
        auto next = Clock::now();
        std::size_t i = 0;
        while (!stop_ && !clients_.empty()) {
            auto& c = clients_[i];
            uint8_t buf[ipc::kMaxFrame];
            // A client's replies wait in its socket until its next turn, about a second later with
            // 500 clients, so replies_ trails what the daemon has sent.
            while (c.receiveNow(buf, sizeof(buf)).status == os::IoStatus::Ok)
                ++replies_;
            c.sendNow(f.data(), n);
            i = (i + 1) % clients_.size();
            // The deadline moves by a fixed 1,000,000 / 500 = 2000 µs rather than from the current
            // time, so time spent in the loop does not slow the pace; after a delay the sends
            // catch up.
            next += std::chrono::microseconds(1'000'000 / kClients);
            std::this_thread::sleep_until(next);
        }
    }
    std::vector<os::MessageSocket> clients_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> replies_{0};
};

void pingUnderLoad(benchmark::State& state, bool pulse) {
    kxtest::IsolatedUser user;
    std::unique_ptr<kxtest::PulseServer> server;
    std::map<std::string, std::string> env;
    if (pulse) {
        server = std::make_unique<kxtest::PulseServer>();
        if (!server->ok()) {
            state.SkipWithError("no private PulseAudio server could start");
            return;
        }
    } else {
        env["KESTRELUX_AUDIO"] = "sim";
    }
    // Declared after user and server, so it is destroyed before the environment it runs in.
    kxtest::ChildProcess daemon(kxtest::binPath("KestreluxDaemon"), {}, env);
    const auto sock = identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName);
    os::MessageSocket pinger;
    // The daemon needs time to start, so each attempt connects afresh and counts only if a Ping is
    // answered too.
    kxtest::waitFor(
        [&] {
            pinger = os::MessageSocket::connect(sock);
            return pinger.valid() && request(pinger, ipc::MessageType::Ping, 1000);
        },
        std::chrono::seconds(20));
    if (!pinger.valid()) {
        state.SkipWithError("the daemon never answered");
        return;
    }
    std::vector<double> idle;
    for (int i = 0; i < kIdlePings; ++i) {
        idle.push_back(pingMs(pinger));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    StatusLoad load(sock);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // every client has asked at least once
    std::vector<double> loaded;
    for (auto _ : state) {
        const double ms = pingMs(pinger);
        // Ends the run before the -1 can enter the samples and pull the median down.
        if (ms < 0) {
            state.SkipWithError("a Ping went unanswered under load");
            break;
        }
        loaded.push_back(ms);
        // Manual time is given in seconds and covers the round trip alone, not the 5 ms pause
        // after it.
        state.SetIterationTime(ms / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double idleMedian = median(idle);
    const double loadedMedian = median(loaded);
    state.counters["clients"] = static_cast<double>(load.clients());
    state.counters["status_replies"] = static_cast<double>(load.replies());
    state.counters["idle_median_ms"] = idleMedian;
    state.counters["loaded_median_ms"] = loadedMedian;
    state.counters["ratio_to_idle"] = idleMedian > 0 ? loadedMedian / idleMedian : 0;
}

void BM_PingWith500StatusClients_Sim(benchmark::State& state) {
    pingUnderLoad(state, false);
}
void BM_PingWith500StatusClients_PulseAudio(benchmark::State& state) {
    pingUnderLoad(state, true);
}

} // namespace

// The count is fixed, so the pauses alone keep the load running for at least 400 x 5 ms = 2 s.
BENCHMARK(BM_PingWith500StatusClients_Sim)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingWith500StatusClients_PulseAudio)
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond);
