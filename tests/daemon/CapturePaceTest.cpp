// The packet period of a capture follows its consumers: 10 ms while anyone plays the audio live (a
// plug-in, a client that never said what it is) or an input is mixed in, 30 ms while the virtual
// device's recorders are the most pressing readers, 40 ms while only recording clients (the tray,
// kestrelux-capture) read. Through the control socket of a real DaemonService on the simulated
// engine, whose streams produce one packet per period.

#include "core/identity/SourceSelection.h"
#include "core/ring/ShmSlotRing.h"
#include "tests/daemon/CaptureFixture.h"
#include "tests/support/SimEndpoints.h"

#include <cmath>

using namespace kestrelux;
using namespace kestrelux::daemon;
using namespace kestrelux::ipc;
using kxtest::CaptureDaemonFixture;
using kxtest::PipeClient;
using kxtest::systemMix;

namespace {

constexpr int64_t kLive = CaptureEngine::kLivePacketPeriod;
constexpr int64_t kDevice = CaptureEngine::kDevicePacketPeriod;
constexpr int64_t kRecording = CaptureEngine::kRecordingPacketPeriod;

class CapturePace : public CaptureDaemonFixture {
protected:
    void hello(PipeClient& c, ClientKind kind) {
        ClientHelloRequest h{};
        h.clientKind = static_cast<uint32_t>(kind);
        const auto version = daemonVersion();
        h.major = version.major;
        h.minor = version.minor;
        h.patch = version.patch;
        c.request(MessageType::ClientHello, &h, sizeof(h));
    }
    std::unique_ptr<PipeClient> client(std::optional<ClientKind> kind) {
        auto c = connect();
        if (kind) {
            hello(*c, *kind);
        }
        return c;
    }

    // The period of the capture's stream in the simulated engine (0 when none runs).
    int64_t streamPeriod() const {
        int64_t period = 0;
        for (const auto& s : sim->streams()) {
            if (!s.closed() && s.started() && s.processLoopback()) {
                period = s.packetPeriod();
            }
        }
        return period;
    }

    void expectPeriod(int64_t period, const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(engine().packetPeriod(), period);
        EXPECT_EQ(streamPeriod(), period);
    }

    // A program records from "Kestrelux Input" (or stops): the driver counts its stream in the
    // device ring and the daemon serves it as its own consumer.
    void deviceRecorded(bool on) {
        ring::SharedAudioBuffer::header(deviceRing())->streamCount = on ? 1 : 0;
        pump();
        ASSERT_EQ(engine().hasConsumer(kernelConsumer), on);
    }
};

TEST_F(CapturePace, ThePeriodIsTheShortestAnyConsumerNeedsAndChangesAsTheyComeAndGo) {
    kxtest::addDeskMicrophone(*sim);
    startDaemon();
    auto tray = client(ClientKind::Tray);
    ASSERT_EQ(tray->start(systemMix()).status, 0u);
    expectPeriod(kRecording, "the tray alone records");
    EXPECT_TRUE(log.contains("CaptureEngine: packets every 40 ms (0 of 1 consumer(s) live)"));

    auto plugin = client(ClientKind::Plugin);
    ASSERT_EQ(plugin->start(systemMix()).status, 0u);
    expectPeriod(kLive, "a plug-in plays it on a track");
    ASSERT_EQ(plugin->stop(), 0u);
    expectPeriod(kRecording, "the plug-in left");

    deviceRecorded(true);
    expectPeriod(kDevice, "the virtual device has a recorder");
    EXPECT_TRUE(log.contains(
        "CaptureEngine: packets every 30 ms (0 of 2 consumer(s) live, the virtual input recorded)"));
    ASSERT_EQ(plugin->start(systemMix()).status, 0u);
    expectPeriod(kLive, "a plug-in plays along with the device's recorder");
    ASSERT_EQ(plugin->stop(), 0u);
    expectPeriod(kDevice, "the plug-in left the device's recorder");
    deviceRecorded(false);
    expectPeriod(kRecording, "the device's recorder left");

    auto stranger = client(std::nullopt);
    ASSERT_EQ(stranger->start(systemMix()).status, 0u);
    expectPeriod(kLive, "a client that never said what it is");
    stranger->close();
    pump();
    EXPECT_EQ(engine().consumerCount(), 1u);
    expectPeriod(kRecording, "that client disconnected");

    // Each change was said once, and nothing else was; the audio thread went to normal priority with
    // the first 40 ms and back with each shorter period.
    EXPECT_EQ(log.count("CaptureEngine: packets every"), 9);
    EXPECT_EQ(
        log.count("CaptureEngine: the audio thread runs at normal priority (the capture is only stored)"), 4);
    EXPECT_EQ(log.count("CaptureEngine: the audio thread runs at real-time priority"), 3);
    EXPECT_EQ(sim->audioThreadMoves(), 7);
    EXPECT_FALSE(sim->audioThreadRealtime());

    ASSERT_EQ(tray->stop(), 0u);
    EXPECT_FALSE(engine().isRunning());
    EXPECT_EQ(engine().packetPeriod(), 0);

    // An input mixed into the take meets the system mix in 10 ms steps: the tray alone gets 10 ms.
    identity::SourceSelection selection;
    selection.inputMix = true;
    selection.inputId = "sim-microphone";
    ASSERT_TRUE(selection.save());
    ASSERT_EQ(tray->start(systemMix()).status, 0u);
    ASSERT_TRUE(engine().mixInput());
    expectPeriod(kLive, "the tray records with an input mixed in");
    EXPECT_TRUE(log.contains("(0 of 1 consumer(s) live, an input mixed in)"));
    EXPECT_EQ(tray->stop(), 0u);
    identity::SourceSelection{}.save();
}

// Each mix of consumers, joining in the order given, from a capture that is not running: the period
// is the one its most pressing consumer needs, whoever came first, and the audio thread keeps its
// real-time priority only while someone needs the audio on time (not for a capture only stored). An
// input mixed in is waited for 40 ms while anyone hears the mix live, 200 ms while it is only stored.
TEST_F(CapturePace, EachMixOfConsumersIsServedAtThePeriodItsMostPressingOneNeeds) {
    enum Who { Tray, Plugin, Device, Stranger };
    struct Row {
        const char* name;
        std::vector<Who> joining;
        bool inputMixed;
        int64_t period;
        bool realtime;
        int64_t joinMargin = 0; // how far the mix waits for a late input (0: none is mixed in)
    };
    constexpr int64_t kLiveWait = dsp::TimeAlignedMixerTransform::kJoinMargin;
    constexpr int64_t kStoredWait = dsp::TimeAlignedMixerTransform::kStoredJoinMargin;
    const std::vector<Row> rows = {
        {"the tray alone", {Tray}, false, kRecording, false},
        {"a plug-in alone", {Plugin}, false, kLive, true},
        {"a client that never said what it is", {Stranger}, false, kLive, true},
        {"the virtual device alone", {Device}, false, kDevice, true},
        {"the virtual device, then a plug-in", {Device, Plugin}, false, kLive, true},
        {"a plug-in, then the virtual device", {Plugin, Device}, false, kLive, true},
        {"the virtual device, then the tray", {Device, Tray}, false, kDevice, true},
        {"the tray, then the virtual device", {Tray, Device}, false, kDevice, true},
        {"the tray, then a plug-in", {Tray, Plugin}, false, kLive, true},
        {"the tray with an input mixed in", {Tray}, true, kLive, true, kStoredWait},
        {"the virtual device with an input mixed in", {Device}, true, kLive, true, kLiveWait},
        {"the tray and the virtual device with an input mixed in",
         {Tray, Device},
         true,
         kLive,
         true,
         kLiveWait},
        {"the tray, then a plug-in, with an input mixed in", {Tray, Plugin}, true, kLive, true, kLiveWait},
        {"a plug-in, then the tray, with an input mixed in", {Plugin, Tray}, true, kLive, true, kLiveWait},
    };
    kxtest::addDeskMicrophone(*sim);
    startDaemon();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        identity::SourceSelection selection;
        selection.inputMix = row.inputMixed;
        selection.inputId = row.inputMixed ? "sim-microphone" : "";
        ASSERT_TRUE(selection.save());
        pump(); // the daemon reads the selection on its next pass
        std::vector<std::unique_ptr<PipeClient>> clients;
        for (const Who who : row.joining) {
            if (who == Device) {
                deviceRecorded(true);
                continue;
            }
            clients.push_back(who == Tray     ? client(ClientKind::Tray)
                              : who == Plugin ? client(ClientKind::Plugin)
                                              : client(std::nullopt));
            ASSERT_EQ(clients.back()->start(systemMix()).status, 0u);
        }
        ASSERT_EQ(engine().mixInput(), row.inputMixed);
        expectPeriod(row.period, "all joined");
        EXPECT_EQ(sim->audioThreadRealtime(), row.realtime);
        const auto& mixer = engine().timeAlignedMixer();
        EXPECT_EQ(mixer ? mixer->joinMargin() : 0, row.joinMargin);
        for (auto& c : clients) {
            ASSERT_EQ(c->stop(), 0u);
        }
        if (engine().hasConsumer(kernelConsumer)) {
            deviceRecorded(false);
        }
        ASSERT_FALSE(engine().isRunning());
    }
    identity::SourceSelection{}.save();
}

TEST_F(CapturePace, EveryApplicationSourceOfAChosenCaptureTakesThePeriod) {
    sim->addProcess(4343, 1, "other", audio::sim::Signal::sine(660, 0.25));
    startDaemon();
    auto tray = client(ClientKind::Tray);
    ASSERT_EQ(tray->start(kxtest::chosenApps({kPlayerPid, 4343})).status, 0u);
    ASSERT_EQ(engine().sourceCount(), 2u);
    auto periods = [&] {
        std::vector<int64_t> out;
        for (const auto& s : sim->streams()) {
            if (!s.closed() && s.started()) {
                out.push_back(s.packetPeriod());
            }
        }
        return out;
    };
    EXPECT_EQ(periods(), (std::vector<int64_t>{kRecording, kRecording}));
    auto plugin = client(ClientKind::Plugin);
    ASSERT_EQ(plugin->start(kxtest::chosenApps({kPlayerPid, 4343})).status, 0u);
    EXPECT_EQ(periods(), (std::vector<int64_t>{kLive, kLive}));
}

// The player's sine reaches the plug-in ring whole, frame after frame, for a minute in which a
// plug-in joins and leaves the tray's capture every 2.5 s: every change of period in the middle of
// a packet, and the 40 ms packets themselves, are plain arrivals — no hole, no overlap, no repeat.
TEST_F(CapturePace, NothingIsLostOrRepeatedWhileThePeriodChanges) {
    startDaemon();
    auto tray = client(ClientKind::Tray);
    const int64_t startTime = sim->now100ns();
    ASSERT_EQ(tray->start(systemMix()).status, 0u);
    auto slot = ring::ShmSlotRing::claim(pluginRing());
    ASSERT_TRUE(slot);
    auto plugin = client(ClientKind::Plugin);

    std::vector<float> buffer(ring::kRingDataSize / 4);
    std::vector<float> left;
    left.reserve(48000 * 61);
    int changes = 0;
    for (int step = 0; step < 600; ++step) {
        if (step % 25 == 12) {
            if (engine().packetPeriod() == kRecording) {
                ASSERT_EQ(plugin->start(systemMix()).status, 0u);
            } else {
                ASSERT_EQ(plugin->stop(), 0u);
            }
            ++changes;
        }
        play(100, 7); // steps that fall inside packets of either period
        const std::size_t got = slot->read(buffer.data(), slot->available() / 8 * 8);
        for (std::size_t i = 0; i + 1 < got / 4; i += 2) {
            left.push_back(buffer[i]);
        }
    }
    EXPECT_EQ(changes, 24);
    EXPECT_EQ(slot->skippedBytes(), 0);
    // One minute, less at most the 40 ms packet still under way.
    EXPECT_LE(left.size(), 60u * 48000u);
    EXPECT_GE(left.size(), 60u * 48000u - 1920u);

    kxtest::expectPlayersSineInOrder(left, startTime);
    // The capture never saw a hole, a stall or a position it did not trust.
    EXPECT_FALSE(log.contains(spdlog::level::warn, "ProcessLoopbackSource"));
    EXPECT_FALSE(log.contains(spdlog::level::err, "ProcessLoopbackSource"));
}

} // namespace
