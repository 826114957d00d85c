#pragma once
// A DaemonService in the test's own thread, on a simulated audio engine and a manual clock, with
// clients that talk to it through the real control socket. Every exchange runs daemon passes while
// it waits, so nothing blocks and nothing sleeps; audio moves only when the test advances the
// simulated engine.

#include "base/log/Sentry.h"
#include "base/os/MessageSocket.h"
#include "core/identity/NamedObjects.h"
#include "core/ipc/Messages.h"
#include "core/ring/SharedAudioBuffer.h"
#include "daemon/DaemonService.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/SimEndpoints.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kxtest {

using namespace kestrelux;
using namespace kestrelux::daemon;

class CaptureDaemonFixture;

// One client of the daemon: sends a request, runs daemon passes until its reply comes, and keeps
// the notifications that arrived on the way.
class PipeClient {
public:
    PipeClient(CaptureDaemonFixture& fixture, os::MessageSocket socket)
        : f_(fixture), socket_(std::move(socket)) {}

    // The reply's payload; notifications received before it are queued.
    ipc::Message request(ipc::MessageType type, const void* payload, std::size_t size);

    ipc::StartCaptureReplyPayload start(const ipc::StartCaptureRequest& req) {
        const auto m = request(ipc::MessageType::StartCapture, &req, sizeof(req));
        EXPECT_EQ(m.payloadSize, sizeof(ipc::StartCaptureReplyPayload));
        return ipc::readPayload<ipc::StartCaptureReplyPayload>(m.payload, m.payloadSize);
    }
    uint32_t stop() {
        const auto m = request(ipc::MessageType::StopCapture, nullptr, 0);
        EXPECT_EQ(m.payloadSize, 4u);
        return ipc::readPayload<uint32_t>(m.payload, m.payloadSize);
    }
    ipc::StatusReply status() {
        const auto m = request(ipc::MessageType::GetStatus, nullptr, 0);
        return ipc::readPayload<ipc::StatusReply>(m.payload, m.payloadSize);
    }
    void setSource(const ipc::SetCaptureSourceRequest& req) {
        request(ipc::MessageType::SetCaptureSource, &req, sizeof(req));
    }
    void setFeedbackProtection(bool on) {
        const uint32_t v = on ? 1 : 0;
        request(ipc::MessageType::SetFeedbackProtection, &v, sizeof(v));
    }

    // Every frame that has arrived, without running the daemon; the queued ones first.
    std::vector<ipc::Message> notifications();
    void close() { socket_.close(); }

private:
    std::optional<ipc::Message> receiveNow();
    CaptureDaemonFixture& f_;
    os::MessageSocket socket_;
    std::deque<ipc::Message> queued_;
};

inline ipc::StartCaptureRequest systemMix(uint32_t rate = 48000, uint32_t channels = 2,
                                          std::vector<uint32_t> hostChain = {},
                                          const std::string& host = "") {
    ipc::StartCaptureRequest r{};
    r.sampleRate = rate;
    r.channels = channels;
    r.bufferFrames = 480;
    r.excludedCount = static_cast<uint32_t>(hostChain.size());
    for (std::size_t i = 0; i < hostChain.size(); ++i) {
        r.excludedPids[i] = hostChain[i];
    }
    r.firstExcludedPid = hostChain.empty() ? 0 : hostChain.front();
    ipc::setFieldText(r.hostName, host);
    r.sourceMode = static_cast<uint32_t>(ipc::SourceMode::SystemMix);
    return r;
}

inline ipc::StartCaptureRequest chosenApps(std::vector<uint32_t> pids, std::vector<uint32_t> hostChain = {}) {
    auto r = systemMix(48000, 2, std::move(hostChain));
    r.sourceMode = static_cast<uint32_t>(ipc::SourceMode::ChosenApps);
    r.appCount = static_cast<uint32_t>(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        r.appPids[i] = pids[i];
    }
    return r;
}

inline ipc::SetCaptureSourceRequest sourceRequest(uint32_t mode, std::vector<uint32_t> pids, bool applyNow,
                                                  std::vector<uint32_t> attenuation = {}) {
    ipc::SetCaptureSourceRequest r{};
    r.sourceMode = mode;
    r.appCount = static_cast<uint32_t>(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        r.appPids[i] = pids[i];
        r.attenuation[i] = i < attenuation.size() ? attenuation[i] : 0;
    }
    r.flags = applyNow ? ipc::kSetSourceApplyNow : 0;
    return r;
}

inline ipc::CaptureStateChangedPayload captureState(const ipc::Message& m) {
    return ipc::readPayload<ipc::CaptureStateChangedPayload>(m.payload, m.payloadSize);
}

class CaptureDaemonFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kPlayerPid = 4242;

    CaptureDaemonFixture() {
        // Each test starts like a fresh process: usage events throttled by an earlier test in the
        // same binary must not be held back in this one.
        sentry::detail::resetForTesting();
        makeSim(48000);
    }
    void TearDown() override { stopDaemon(); }

    // A fresh engine: speakers at `rate` (none for 0) and a player process with a sine.
    void makeSim(uint32_t speakerRate) {
        stopDaemon();
        sim = std::make_unique<audio::sim::SimAudioSystem>();
        if (speakerRate > 0) {
            kxtest::addSpeakers(*sim, speakerRate);
        }
        sim->addProcess(kPlayerPid, 1, "player", audio::sim::Signal::sine(440, 0.5));
    }

    void startDaemon(bool withAudio = true) {
        DaemonService::resetRunFlag();
        DaemonOptions o;
        o.clock = &clock;
        o.pollTimeoutMs = 0;
        o.initLogging = false;
        o.audioSystem = withAudio ? sim.get() : nullptr;
        o.env = [this](const std::string& name) -> std::optional<std::string> {
            if (auto it = env.find(name); it != env.end()) {
                return it->second;
            }
            if (name == "KESTRELUX_AUDIO") {
                return std::nullopt; // never the environment's choice of engine
            }
            return os::envVar(name);
        };
        daemon = std::make_unique<DaemonService>(o);
        ASSERT_EQ(daemon->start(), DaemonService::StartResult::Ready);
    }

    void stopDaemon() {
        if (daemon) {
            daemon->shutdown();
            daemon.reset();
        }
    }

    std::unique_ptr<PipeClient> connect() {
        auto s = os::MessageSocket::connect(
            identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName));
        EXPECT_TRUE(s.valid());
        auto c = std::make_unique<PipeClient>(*this, std::move(s));
        pump();
        return c;
    }

    void pump(int passes = 3) {
        for (int i = 0; i < passes; ++i) {
            daemon->runOnce();
        }
    }

    // Simulated audio time, `ms` at a time, with daemon passes between steps (the daemon's own
    // clock stays where it is).
    void play(int64_t ms, int64_t step = 100) {
        for (int64_t done = 0; done < ms; done += step) {
            sim->advance(std::min(step, ms - done));
            daemon->runOnce();
        }
    }

    void* pluginRing() const { return daemon->pluginRingView(); }
    void* deviceRing() const { return daemon->deviceRingView(); }
    CaptureEngine& engine() { return *daemon->engine(); }

    IsolatedUser user;
    LogCapture log;
    os::ManualClock clock;
    std::unique_ptr<audio::sim::SimAudioSystem> sim;
    std::map<std::string, std::string> env;
    std::unique_ptr<DaemonService> daemon;

    friend class PipeClient;
};

// The left channel of what the plug-in ring delivered from a capture started at `startTime` (the
// simulated clock, 100 ns): the fixture's player's sine (440 Hz, 0.5, 48 kHz) from where it starts,
// every frame in order — nothing lost, doubled or out of place.
inline void expectPlayersSineInOrder(const std::vector<float>& left, int64_t startTime) {
    auto expected = [](int64_t frame) {
        const double cycles = static_cast<double>(frame) * 440.0 / 48000.0;
        return 0.5 * std::sin(2.0 * M_PI * (cycles - std::floor(cycles)));
    };
    ASSERT_GE(left.size(), 64u);
    const int64_t approx = startTime * 48000 / 10'000'000;
    std::optional<int64_t> origin;
    for (int64_t n0 = approx - 4800; n0 <= approx + 4800 && !origin; ++n0) {
        bool match = true;
        for (int i = 0; i < 64 && match; ++i) {
            match = std::fabs(left[i] - expected(n0 + i)) < 1e-5;
        }
        if (match) {
            origin = n0;
        }
    }
    ASSERT_TRUE(origin) << "the ring does not start with the player's sine";
    std::size_t mismatches = 0;
    std::size_t firstBad = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::fabs(left[i] - expected(*origin + static_cast<int64_t>(i))) > 1e-5) {
            if (mismatches++ == 0) {
                firstBad = i;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first wrong frame " << firstBad;
}

inline std::optional<ipc::Message> PipeClient::receiveNow() {
    uint8_t buf[ipc::kMaxFrame];
    const auto r = socket_.receiveNow(buf, sizeof(buf));
    if (r.status != os::IoStatus::Ok) {
        return std::nullopt;
    }
    ipc::MessageHeader h{};
    EXPECT_EQ(ipc::checkFrame(buf, r.size, &h), ipc::FrameCheck::Ok);
    ipc::Message m;
    m.type = h.type;
    m.payloadSize = h.payloadSize;
    std::memcpy(m.payload, buf + ipc::kHeaderSize, h.payloadSize);
    return m;
}

inline ipc::Message PipeClient::request(ipc::MessageType type, const void* payload, std::size_t size) {
    ipc::FrameBuffer frame{};
    const auto n = ipc::writeFrame(frame.data(), ipc::toU32(type), payload, size);
    EXPECT_EQ(socket_.sendNow(frame.data(), n).status, os::IoStatus::Ok);
    const uint32_t want = ipc::replyTypeFor(type);
    for (int i = 0; i < 5000; ++i) {
        if (auto m = receiveNow()) {
            if (m->type == want) {
                return *m;
            }
            queued_.push_back(*m);
            continue;
        }
        f_.daemon->runOnce();
    }
    ADD_FAILURE() << "no reply of type 0x" << std::hex << want;
    return {};
}

inline std::vector<ipc::Message> PipeClient::notifications() {
    std::vector<ipc::Message> out(queued_.begin(), queued_.end());
    queued_.clear();
    while (auto m = receiveNow()) {
        out.push_back(*m);
    }
    return out;
}

} // namespace kxtest
