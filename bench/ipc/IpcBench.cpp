// Control-socket cost: a Ping round trip through the real server (accept, frame check, dispatch,
// reply) beside the bare round trip of two frames over a socket pair, the floor it sits on.

#include "core/ipc/NamedPipeServer.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace kestrelux;

// One frame is in flight at a time: the main thread sends it and waits while the echo thread
// returns the same bytes from the other end.
static void BM_SocketPairRoundTrip(benchmark::State& state) {
    auto [a, b] = os::MessageSocket::pair();
    ipc::FrameBuffer f{};
    const auto n = ipc::writeFrame(f.data(), ipc::toU32(ipc::MessageType::Ping), nullptr, 0);
    std::atomic<bool> stop{false};
    // b is a structured binding, which a plain [&] could not capture before C++20, hence the
    // explicit reference.
    std::thread echo([&, &b = b] {
        uint8_t buf[ipc::kMaxFrame];
        while (!stop) {
            // The timeout brings the loop back to check stop when no frame comes, so join() can
            // finish.
            auto r = b.receive(buf, sizeof(buf), 50);
            if (r.status == os::IoStatus::Ok)
                b.send(buf, r.size, 1000);
        }
    });
    uint8_t buf[ipc::kMaxFrame];
    for (auto _ : state) {
        a.send(f.data(), n, 1000);
        a.receive(buf, sizeof(buf), 1000);
    }
    stop = true;
    echo.join();
}
BENCHMARK(BM_SocketPairRoundTrip);

static void BM_ServerPingRoundTrip(benchmark::State& state) {
    // The process id keeps concurrent runs in separate directories.
    const auto dir = std::filesystem::temp_directory_path() / ("kx-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ipc::NamedPipeServer server(dir / "ctl");
    // Set before the polling thread exists, so no poll runs without it. The reply is a frame with
    // no payload, and its size is returned.
    server.setMessageCallback(
        [](auto, uint32_t type, const uint8_t*, uint32_t, uint8_t* reply) -> std::size_t {
            return ipc::writeFrame(reply, ipc::replyTypeFor(type), nullptr, 0);
        });
    server.start();
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            server.poll(20);
    });
    auto client = os::MessageSocket::connect(dir / "ctl");
    ipc::FrameBuffer f{};
    const auto n = ipc::writeFrame(f.data(), ipc::toU32(ipc::MessageType::Ping), nullptr, 0);
    uint8_t buf[ipc::kMaxFrame];
    for (auto _ : state) {
        client.send(f.data(), n, 1000);
        client.receive(buf, sizeof(buf), 1000);
    }
    // Polling must end before server.stop(), so that the two never run at once on different
    // threads.
    stop = true;
    loop.join();
    client.close();
    server.stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServerPingRoundTrip);
