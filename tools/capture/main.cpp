// kestrelux-capture: the test client. Talks to a running daemon over the control socket and watches
// its audio ring.
//
//   kestrelux-capture --ping                 exit 0 when the daemon answers
//   kestrelux-capture --status               print the daemon's status
//   kestrelux-capture --read-ring [SECONDS]  read the plug-in ring through a reader slot of its own
//                                            for SECONDS (default 5) and report what arrives

#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/log/Logging.h"
#include "core/ring/SharedMemory.h"
#include "core/ring/ShmSlotRing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace kestrelux;

namespace {

constexpr int kDefaultReadSeconds = 5;
constexpr int kMaxReadSeconds = 24 * 3600;

std::atomic<bool> g_interrupted{false};
extern "C" void onInterrupt(int) {
    g_interrupted.store(true);
}

void usage() {
    std::fprintf(stderr,
                 "usage: kestrelux-capture --ping | --status | --read-ring [SECONDS]\n"
                 "  --ping               check that the daemon answers\n"
                 "  --status             print the daemon's capture status\n"
                 "  --read-ring [SECS]   read the plug-in ring for SECS seconds (default 5) and report\n"
                 "                       frames, rate, channels and peak level\n");
}

bool connectOrExplain(ipc::NamedPipeClient& client) {
    if (client.connect()) {
        return true;
    }
    const int e = client.lastConnectError();
    if (e == ENOENT || e == ECONNREFUSED) {
        std::fprintf(stderr, "kestrelux-capture: the daemon is not running (%s: %s)\n",
                     client.socketPath().c_str(), std::strerror(e));
    } else {
        std::fprintf(stderr, "kestrelux-capture: cannot reach the daemon at %s (%s)\n",
                     client.socketPath().c_str(), ipc::NamedPipeClient::connectErrorText(e));
    }
    return false;
}

int ping() {
    ipc::NamedPipeClient client;
    if (!connectOrExplain(client)) {
        return 1;
    }
    if (!client.ping()) {
        std::fprintf(stderr, "kestrelux-capture: no valid reply to the ping\n");
        return 1;
    }
    std::printf("pong\n");
    return 0;
}

int status() {
    ipc::NamedPipeClient client;
    if (!connectOrExplain(client)) {
        return 1;
    }
    ipc::StatusReply s{};
    if (!client.getStatus(s)) {
        std::fprintf(stderr, "kestrelux-capture: no valid status reply\n");
        return 1;
    }
    std::printf("capturing: %s\n", s.capturing ? "yes" : "no");
    std::printf("sample rate: %u Hz\n", s.sampleRate);
    std::printf("channels: %u\n", s.channels);
    std::printf("bytes written: %llu\n", static_cast<unsigned long long>(s.bytesWritten));
    std::printf("capture permission: %s\n", s.capturePermission ? "granted" : "denied");
    std::printf("last message: %s\n", ipc::printable(ipc::fieldText(s.lastMessage)).c_str());
    std::printf("excluded processes: %u", s.excludedPidCount);
    const auto host = ipc::fieldText(s.excludedHostName);
    if (!host.empty()) {
        std::printf(" (host %s)", ipc::printable(host).c_str());
    }
    std::printf("\n");
    return 0;
}

std::string dbfs(float peak) {
    if (peak <= 0.0f) {
        return "-inf dBFS";
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
    return buf;
}

// What arrived during one reporting period, or over the whole run.
struct Tally {
    uint64_t frames = 0;
    float peak = 0.0f;
    RingFormat format;
    bool formatSeen = false;

    void add(const RingFormat& f, const float* samples, std::size_t count) {
        format = f;
        formatSeen = true;
        frames += count / f.channels;
        for (std::size_t i = 0; i < count; ++i) {
            const float a = std::fabs(samples[i]);
            if (a > peak) { // NaN never raises the peak
                peak = a;
            }
        }
    }

    void print(const char* label) const {
        if (!formatSeen) {
            std::printf("%s frames=0 (no capture is writing)\n", label);
            return;
        }
        std::printf("%s frames=%llu rate=%u Hz channels=%u peak=%.4f (%s)\n", label,
                    static_cast<unsigned long long>(frames), format.sampleRate, format.channels, peak,
                    dbfs(peak).c_str());
    }
};

int readRing(int seconds) {
    const ObjectSecurity security;
    os::MappedFile::Error err;
    os::MappedFile mapping = openSharedMemoryReader(security, kPluginRingName, &err);
    if (!mapping.valid()) {
        std::fprintf(stderr, "kestrelux-capture: cannot open the plug-in ring: %s\n", err.message.c_str());
        return 1;
    }
    auto ring = ShmSlotRing::claim(mapping.data());
    if (!ring) {
        std::fprintf(stderr, "kestrelux-capture: ring consumer pool full - no slot available\n");
        return 1;
    }
    std::printf("reading %s through slot %d for %d s\n", mapping.path().c_str(), ring->slot(), seconds);
    std::fflush(stdout);

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    std::vector<float> buffer(kRingDataSize / sizeof(float));
    Tally total;
    Tally period;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextReport = start + std::chrono::seconds(1);
    int elapsed = 0;
    uint32_t lastHeartbeat = SharedAudioBuffer::heartbeat(mapping.data());
    auto heartbeatSeen = start;
    bool daemonGoneReported = false;
    while (!g_interrupted.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (const auto f = ring->format()) {
            // Whole frames only: a partial frame stays in the ring for the next read.
            const uint64_t avail = ring->available();
            const std::size_t want =
                static_cast<std::size_t>(std::min<uint64_t>(avail, buffer.size() * sizeof(float)));
            const std::size_t bytes = want - want % f->bytesPerFrame();
            if (bytes > 0) {
                const std::size_t got = ring->read(buffer.data(), bytes);
                const std::size_t samples = (got - got % f->bytesPerFrame()) / sizeof(float);
                period.add(*f, buffer.data(), samples);
                total.add(*f, buffer.data(), samples);
            } else {
                ring->refreshLease();
            }
        } else {
            ring->refreshLease();
        }
        const uint32_t hb = SharedAudioBuffer::heartbeat(mapping.data());
        if (hb != lastHeartbeat) {
            lastHeartbeat = hb;
            heartbeatSeen = now;
            daemonGoneReported = false;
        } else if (!daemonGoneReported && now - heartbeatSeen > std::chrono::seconds(3)) {
            daemonGoneReported = true;
            std::printf("the daemon's heartbeat stopped (no beat for 3 s)\n");
        }
        if (now >= nextReport) {
            ++elapsed;
            period.print(("t=" + std::to_string(elapsed) + "s").c_str());
            std::fflush(stdout);
            period = Tally{};
            nextReport += std::chrono::seconds(1);
        }
        if (now >= end) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    total.print("total:");
    std::printf("skipped bytes: %lld\n", static_cast<long long>(ring->skippedBytes()));
    ring->release();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    const std::string cmd = argv[1];
    initConsoleLogging();
    if (cmd == "--ping" && argc == 2) {
        return ping();
    }
    if (cmd == "--status" && argc == 2) {
        return status();
    }
    if (cmd == "--read-ring" && argc <= 3) {
        int seconds = kDefaultReadSeconds;
        if (argc == 3) {
            char* endp = nullptr;
            const long v = std::strtol(argv[2], &endp, 10);
            if (endp == argv[2] || *endp != '\0' || v < 1 || v > kMaxReadSeconds) {
                std::fprintf(stderr, "kestrelux-capture: SECONDS must be a whole number from 1 to %d\n",
                             kMaxReadSeconds);
                return 2;
            }
            seconds = static_cast<int>(v);
        }
        return readRing(seconds);
    }
    usage();
    return 2;
}
