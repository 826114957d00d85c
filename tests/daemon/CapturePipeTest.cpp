// Captures through the control socket of a real DaemonService on the simulated engine: consumers,
// refusals, formats, feedback protection, failures, the deferred source change, supervision and the
// virtual device's wake and sleep.

#include "base/log/Sentry.h"
#include "core/identity/SourceSelection.h"
#include "core/ring/ShmSlotRing.h"
#include "tests/daemon/CaptureFixture.h"
#include "tests/support/SimEndpoints.h"

#include <algorithm>
#include <cmath>
#include <tuple>

using namespace kestrelux;
using namespace kestrelux::daemon;
using namespace kestrelux::ipc;
using kxtest::CaptureDaemonFixture;
using kxtest::captureState;
using kxtest::chosenApps;
using kxtest::sourceRequest;
using kxtest::systemMix;

namespace {

std::vector<std::pair<std::string, sentry::Tags>> g_events;
void recordEvent(const std::string& name, const sentry::Tags& tags) {
    g_events.emplace_back(name, tags);
}

class CapturePipe : public CaptureDaemonFixture {
protected:
    // Samples of the plug-in or device ring that a fresh reader slot gets after `ms` of audio. The
    // mixers' own threads are not stepped with the simulated time: on a busy machine they may still
    // be pushing when the time has been played, so the read waits (a while) for `atLeast` samples.
    std::vector<float> readAfter(void* ring, int64_t ms, size_t atLeast = 1) {
        auto slot = ring::ShmSlotRing::claim(ring);
        EXPECT_TRUE(slot);
        if (!slot) {
            return {};
        }
        play(ms);
        kxtest::waitFor([&] { return slot->available() / 4 >= atLeast; }, std::chrono::seconds(20));
        std::vector<float> out(slot->available() / 4);
        slot->read(out.data(), out.size() * 4);
        return out;
    }
};

TEST_F(CapturePipe, SecondClientOfTheSameSourceIsToldAndThenJoinsSilently) {
    startDaemon();
    auto first = connect();
    auto second = connect();

    const auto r1 = first->start(systemMix());
    EXPECT_EQ(r1.status, 0u);
    EXPECT_EQ(r1.sampleRate, 48000u);
    EXPECT_EQ(r1.channels, 2u);
    EXPECT_EQ(r1.resampling, 0u);
    EXPECT_EQ(fieldText(r1.message), "");

    auto told = second->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].type, toU32(MessageType::CaptureStateChanged));
    const auto state = captureState(told[0]);
    EXPECT_EQ(state.capturing, 1u);
    EXPECT_EQ(state.stopped, 0u);
    EXPECT_EQ(state.sampleRate, 48000u);
    EXPECT_EQ(state.channels, 2u);
    EXPECT_TRUE(first->notifications().empty()) << "the requester hears only its reply";

    // Another rate: the client joins and is told the running format.
    const auto r2 = second->start(systemMix(44100));
    EXPECT_EQ(r2.status, 0u);
    EXPECT_EQ(r2.sampleRate, 48000u);
    EXPECT_EQ(engine().consumerCount(), 2u);
    EXPECT_TRUE(first->notifications().empty());
    EXPECT_TRUE(second->notifications().empty());

    play(300);
    const auto st = first->status();
    EXPECT_EQ(st.capturing, 1u);
    EXPECT_EQ(st.sampleRate, 48000u);
    EXPECT_EQ(st.channels, 2u);
    EXPECT_GT(st.bytesWritten, 0u);
}

TEST_F(CapturePipe, StopCaptureFromIdleStrangerAndLastConsumer) {
    startDaemon();
    auto a = connect();
    auto b = connect();
    auto stranger = connect();

    EXPECT_EQ(a->stop(), 5u);
    EXPECT_TRUE(b->notifications().empty());

    ASSERT_EQ(a->start(systemMix()).status, 0u);
    ASSERT_EQ(b->start(systemMix()).status, 0u);
    b->notifications();
    stranger->notifications();

    // Not a consumer: 0, and the capture goes on.
    EXPECT_EQ(stranger->stop(), 0u);
    EXPECT_TRUE(engine().isRunning());
    EXPECT_EQ(engine().consumerCount(), 2u);

    // A consumer that is not the last: the capture goes on, nobody is told.
    EXPECT_EQ(a->stop(), 0u);
    EXPECT_TRUE(engine().isRunning());
    EXPECT_TRUE(b->notifications().empty());

    // The last one: stopped, everyone else told, the ring's header idle.
    EXPECT_EQ(b->stop(), 0u);
    EXPECT_FALSE(engine().isRunning());
    for (auto* other : {a.get(), stranger.get()}) {
        auto told = other->notifications();
        ASSERT_EQ(told.size(), 1u);
        const auto s = captureState(told[0]);
        EXPECT_EQ(s.capturing, 0u);
        EXPECT_EQ(s.stopped, 1u);
        EXPECT_EQ(s.sampleRate, 0u);
        EXPECT_EQ(s.channels, 0u);
    }
    EXPECT_TRUE(b->notifications().empty());
    EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->sampleRate, 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->channels, 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(pluginRing()), 0u);
}

TEST_F(CapturePipe, SoleConsumerThatDisconnectsEndsTheCaptureAndTheOthersAreTold) {
    startDaemon();
    auto plugin = connect();
    auto tray = connect();
    ASSERT_EQ(plugin->start(systemMix()).status, 0u);
    tray->notifications();

    plugin->close();
    pump();
    EXPECT_FALSE(engine().isRunning());
    auto told = tray->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(captureState(told[0]).stopped, 1u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Capture consumer disconnected"));
    EXPECT_FALSE(log.contains("[notify]")) << "another client was there to tell";

    // Alone this time: nobody to tell, so the daemon says it in its notice line.
    ASSERT_EQ(tray->start(systemMix()).status, 0u);
    tray->close();
    pump();
    EXPECT_FALSE(engine().isRunning());
    EXPECT_TRUE(log.contains("[notify] Kestrelux: Capture stopped — all consumers disconnected."));
}

TEST_F(CapturePipe, ADifferentSourceIsRefusedWithItsText) {
    startDaemon();
    auto a = connect();
    auto b = connect();
    ASSERT_EQ(a->start(systemMix()).status, 0u);

    const auto refused = b->start(chosenApps({kPlayerPid}));
    EXPECT_EQ(refused.status, 8u);
    EXPECT_EQ(fieldText(refused.message), kRefusedOtherSource);
    EXPECT_EQ(refused.sampleRate, 0u);
    EXPECT_EQ(engine().consumerCount(), 1u);
    EXPECT_TRUE(log.contains("asked for chosen apps but a capture of the system mix is already running"));
}

TEST_F(CapturePipe, RateTable) {
    struct Case {
        uint32_t speakerRate; // 0: no render endpoint
        uint32_t requested;
        std::optional<std::string> atRequestedRate;
        uint32_t expected;
    } cases[] = {
        {0, 0, std::nullopt, 48000},         {44100, 48000, std::nullopt, 44100},
        {44100, 0, std::nullopt, 44100},     {44100, 48000, "1", 48000},
        {44100, 48000, "1 ", 44100},         {44100, 48000, "10", 44100},
        {96000, 44100, std::nullopt, 96000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "speakers " << c.speakerRate << " requested " << c.requested
                                        << " switch '" << c.atRequestedRate.value_or("<unset>") << "'");
        makeSim(c.speakerRate);
        env.clear();
        if (c.atRequestedRate) {
            env[kCaptureAtRequestedRateVariable] = *c.atRequestedRate;
        }
        startDaemon();
        auto client = connect();
        const auto r = client->start(systemMix(c.requested));
        ASSERT_EQ(r.status, 0u) << fieldText(r.message);
        EXPECT_EQ(r.sampleRate, c.expected);
        EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->sampleRate, c.expected);
        client.reset();
        stopDaemon();
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "CaptureEngine: Auto-rate query unavailable; falling back to 48000 Hz"));
    EXPECT_TRUE(log.contains(
        "CaptureEngine: client asked for 48000 Hz; capturing at the device's 44100 Hz and leaving "
        "the conversion to the client"));
}

TEST_F(CapturePipe, OutOfRangeFormatsAreRefusedAsInvalidFormat) {
    env[kCaptureAtRequestedRateVariable] = "1";
    startDaemon();
    auto c = connect();
    struct Case {
        uint32_t rate;
        uint32_t channels;
        std::string text;
    } cases[] = {
        {48000, 33, "Unsupported channel count 33 (1 to 32 channels are supported)."},
        {48000, 0xFFFFFFFFu, "Unsupported channel count 4294967295"},
        {7999, 2, "Unsupported sample rate 7999 Hz (8000 to 384000 Hz are supported)."},
        {384001, 2, "Unsupported sample rate 384001 Hz"},
    };
    for (const auto& cs : cases) {
        const auto r = c->start(systemMix(cs.rate, cs.channels));
        EXPECT_EQ(r.status, 3u);
        EXPECT_NE(fieldText(r.message).find(cs.text), std::string::npos) << fieldText(r.message);
        EXPECT_FALSE(engine().isRunning());
    }
    EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->channels, 0u);
    // The edges are fine.
    EXPECT_EQ(c->start(systemMix(384000, 32)).status, 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->channels, 32u);
}

TEST_F(CapturePipe, SixChannelsFillTheirRingAndTheDeviceRingGetsStereo) {
    startDaemon();
    auto c = connect();
    auto plugin = ring::ShmSlotRing::claim(pluginRing());
    auto device = ring::ShmSlotRing::claim(deviceRing());
    ASSERT_TRUE(plugin && device);

    const auto r = c->start(systemMix(48000, 6));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.channels, 6u);
    EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->channels, 6u);
    EXPECT_EQ(ring::SharedAudioBuffer::header(deviceRing())->channels, 2u);
    EXPECT_EQ(ring::SharedAudioBuffer::header(deviceRing())->sampleRate, 48000u);
    EXPECT_TRUE(log.contains("6-channel request - capturing in stereo"));
    EXPECT_TRUE(log.contains("Device ring: same format as the plug-in ring, plain copy"));

    // A program records from the virtual device, which reads the device ring: it joins the capture,
    // and the device ring is written while it counts a stream.
    ring::SharedAudioBuffer::header(deviceRing())->streamCount = 1;
    play(500);
    std::vector<float> six(plugin->available() / 4);
    plugin->read(six.data(), six.size() * 4);
    std::vector<float> two(device->available() / 4);
    device->read(two.data(), two.size() * 4);
    ASSERT_EQ(six.size() % 6, 0u);
    ASSERT_EQ(six.size() / 6, two.size() / 2);
    EXPECT_GE(six.size() / 6, 24000u - 480u);
    float peak = 0;
    for (std::size_t f = 0; f < six.size() / 6; ++f) {
        EXPECT_EQ(six[6 * f], two[2 * f]);
        EXPECT_EQ(six[6 * f + 1], two[2 * f + 1]);
        for (int ch = 2; ch < 6; ++ch) {
            ASSERT_EQ(six[6 * f + ch], 0.0f) << "frame " << f << " channel " << ch + 1;
        }
        peak = std::max(peak, std::fabs(six[6 * f]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    ring::SharedAudioBuffer::header(deviceRing())->streamCount = 0;
}

TEST_F(CapturePipe, FeedbackProtectionRebuildRestartsThePluginRingButNotTheDeviceRing) {
    sim->addProcess(500, 1, "Live", audio::sim::Signal::sine(1000, 0.25));
    sim->addProcess(600, 500, "vst-host", audio::sim::Signal::silence());
    startDaemon();
    auto tray = connect();
    auto plugin = connect();

    ASSERT_EQ(tray->start(systemMix()).status, 0u); // no host chain
    play(300);
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(deviceRing()), 0u) << "nobody reads the device ring yet";
    ring::SharedAudioBuffer::header(deviceRing())->streamCount =
        1; // a program records from the virtual device
    play(500);
    const uint64_t pluginBefore = ring::SharedAudioBuffer::writePosition(pluginRing());
    const uint64_t deviceBefore = ring::SharedAudioBuffer::writePosition(deviceRing());
    ASSERT_GT(pluginBefore, 100000u);

    const auto joined = plugin->start(systemMix(48000, 2, {600, 500}, "Live"));
    ASSERT_EQ(joined.status, 0u);
    EXPECT_EQ(joined.sampleRate, 48000u);
    EXPECT_TRUE(log.contains("joins a system capture that excludes no host - rebuilding the tap"));
    EXPECT_TRUE(log.contains("FP: chain size 2, tree-excluding root PID 500"));
    EXPECT_EQ(engine().consumerCount(), 3u) << "the tray, the virtual device and the plug-in";

    // The plug-in ring starts again from 0; the device ring keeps counting.
    EXPECT_LT(ring::SharedAudioBuffer::writePosition(pluginRing()), pluginBefore);
    EXPECT_GE(ring::SharedAudioBuffer::writePosition(deviceRing()), deviceBefore);
    play(200);
    EXPECT_GT(ring::SharedAudioBuffer::writePosition(deviceRing()), deviceBefore);
    EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->sampleRate, 48000u);

    const auto requests = sim->activationRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().targetProcessId, 500u);
    EXPECT_EQ(requests.back().mode, audio::ProcessLoopbackMode::ExcludeTargetProcessTree);

    const auto st = tray->status();
    EXPECT_EQ(st.excludedPidCount, 2u);
    EXPECT_EQ(fieldText(st.excludedHostName), "Live");
    EXPECT_TRUE(tray->notifications().empty()) << "a rebuild is not a stop";

    // Both stay consumers: the tray leaving keeps the capture for the plug-in.
    EXPECT_EQ(tray->stop(), 0u);
    EXPECT_TRUE(engine().isRunning());
    ring::SharedAudioBuffer::header(deviceRing())->streamCount = 0;
}

TEST_F(CapturePipe, AFailedFeedbackRebuildEndsTheCaptureAndTellsTheOthers) {
    startDaemon();
    auto tray = connect();
    auto plugin = connect();
    ASSERT_EQ(tray->start(systemMix()).status, 0u);
    play(200);
    plugin->notifications();

    sim->failNext(audio::sim::SimOp::ActivateProcessLoopback, audio::Errc::Failed);
    const auto r = plugin->start(systemMix(48000, 2, {700}, "Bitwig"));
    EXPECT_EQ(r.status, 2u);
    EXPECT_FALSE(engine().isRunning());
    EXPECT_TRUE(log.contains("rebuilding the tap for client"));
    auto told = tray->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(captureState(told[0]).stopped, 1u);
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(deviceRing()), 0u)
        << "a failed rebuild resets the device ring";
    EXPECT_EQ(ring::SharedAudioBuffer::header(deviceRing())->sampleRate, 0u);
}

TEST_F(CapturePipe, ABuildFailureLeavesNoConsumerAndResetRings) {
    startDaemon();
    auto c = connect();
    // Leftovers a failed build must not leave behind.
    const std::vector<float> junk(4800, 0.25f);
    for (void* ring : {pluginRing(), deviceRing()}) {
        ring::SharedAudioBuffer::setFormat(ring, 44100, 2);
        ring::SharedAudioBuffer::write(ring, junk.data(), junk.size() * 4);
    }
    sim->failNext(audio::sim::SimOp::ActivateProcessLoopback, audio::Errc::AccessDenied);

    const auto r = c->start(systemMix());
    EXPECT_EQ(r.status, 2u);
    EXPECT_NE(fieldText(r.message).find("ActivateAudioInterfaceAsync failed"), std::string::npos)
        << fieldText(r.message);
    EXPECT_FALSE(engine().isRunning());
    EXPECT_EQ(engine().consumerCount(), 0u);
    for (void* ring : {pluginRing(), deviceRing()}) {
        EXPECT_EQ(ring::SharedAudioBuffer::writePosition(ring), 0u);
        EXPECT_EQ(ring::SharedAudioBuffer::header(ring)->sampleRate, 0u);
        EXPECT_EQ(ring::SharedAudioBuffer::header(ring)->channels, 0u);
    }
    EXPECT_TRUE(log.contains(spdlog::level::err, "Capture start failed:"));
    EXPECT_EQ(fieldText(c->status().lastMessage), fieldText(r.message));
    EXPECT_EQ(sim->openStreamCount(), 0u) << "nothing of the failed build stays open";

    // The next attempt succeeds and clears the last error.
    EXPECT_EQ(c->start(systemMix()).status, 0u);
    EXPECT_EQ(fieldText(c->status().lastMessage), "");
}

TEST_F(CapturePipe, ChosenApplicationsAreCheckedAndOneIsCapturedWithItsTree) {
    sim->addProcess(4343, kPlayerPid, "player-helper", audio::sim::Signal::sine(880, 0.1));
    startDaemon();
    auto c = connect();

    auto none = chosenApps({});
    EXPECT_EQ(c->start(none).status, 8u);
    EXPECT_EQ(fieldText(c->start(none).message), kRefusedNoAppsRunning);
    const auto gone = c->start(chosenApps({31337}));
    EXPECT_EQ(gone.status, 8u);
    EXPECT_EQ(fieldText(gone.message), kRefusedAppGone);
    const auto loop = c->start(chosenApps({kPlayerPid}, {kPlayerPid}));
    EXPECT_EQ(loop.status, 8u);
    EXPECT_EQ(fieldText(loop.message), kRefusedFeedbackApp);
    EXPECT_FALSE(engine().isRunning());

    // The same application twice is one application, captured with its tree.
    const auto ok = c->start(chosenApps({kPlayerPid, kPlayerPid}));
    ASSERT_EQ(ok.status, 0u) << fieldText(ok.message);
    EXPECT_EQ(engine().chosenPids(), std::vector<uint32_t>{kPlayerPid});
    EXPECT_EQ(sim->activationRequests().back().mode, audio::ProcessLoopbackMode::IncludeTargetProcessTree);
    EXPECT_EQ(sim->activationRequests().back().targetProcessId, kPlayerPid);
    EXPECT_TRUE(log.contains("ChosenApps: capturing only PID 4242 and its process tree"));

    // Another client naming it once joins.
    auto other = connect();
    EXPECT_EQ(other->start(chosenApps({kPlayerPid})).status, 0u);
    EXPECT_EQ(engine().consumerCount(), 2u);
}

// Every mode the hello advertises (chosen applications, an input device) works end to end, also
// the input mixed in from the source-selection file.
TEST_F(CapturePipe, EveryModeTheHelloAdvertisesCaptures) {
    sim->addProcess(4343, 1, "other", audio::sim::Signal::sine(660, 0.25));
    kxtest::addDeskMicrophone(*sim);
    startDaemon();
    auto c = connect();

    ClientHelloRequest hello{};
    hello.clientKind = static_cast<uint32_t>(ClientKind::Plugin);
    const auto version = daemonVersion();
    hello.major = version.major;
    hello.minor = version.minor;
    hello.patch = version.patch;
    const auto m = c->request(MessageType::ClientHello, &hello, sizeof(hello));
    const auto reply = readPayload<ClientHelloReply>(m.payload, m.payloadSize);
    EXPECT_EQ(reply.capabilities, kCapabilityChosenApps | kCapabilityInputDevice);

    auto input = systemMix();
    input.sourceMode = static_cast<uint32_t>(SourceMode::InputDevice);
    auto r = c->start(input);
    ASSERT_EQ(r.status, 0u) << fieldText(r.message);
    EXPECT_TRUE(engine().inputMode());
    EXPECT_GT(readAfter(pluginRing(), 300).size(), 0u);
    EXPECT_EQ(c->stop(), 0u);

    r = c->start(chosenApps({kPlayerPid, 4343}));
    ASSERT_EQ(r.status, 0u) << fieldText(r.message);
    EXPECT_TRUE(engine().usesAppMixer());
    EXPECT_EQ(engine().sourceCount(), 2u);
    EXPECT_GT(readAfter(pluginRing(), 300).size(), 0u);
    EXPECT_EQ(c->stop(), 0u);

    // The source-selection file mixes an input in: the system capture takes it along.
    identity::SourceSelection selection;
    selection.inputMix = true;
    selection.inputId = "sim-microphone";
    ASSERT_TRUE(selection.save());
    r = c->start(systemMix());
    ASSERT_EQ(r.status, 0u) << fieldText(r.message);
    EXPECT_TRUE(log.contains("StartCapture: mixing in the input, device sim-microphone"));
    EXPECT_TRUE(engine().mixInput());
    EXPECT_NE(engine().timeAlignedMixer(), nullptr);
    EXPECT_EQ(engine().inputState(), ring::InputState::Recording);
    EXPECT_GT(readAfter(pluginRing(), 500).size(), 0u);
    EXPECT_EQ(c->stop(), 0u);
    identity::SourceSelection{}.save();

    EXPECT_FALSE(engine().isRunning());
    EXPECT_EQ(ring::SharedAudioBuffer::header(pluginRing())->sampleRate, 0u);
}

// The source-selection watch applies the input's settings to a running mix, and says so.
TEST_F(CapturePipe, InputSettingsChangedInTheSelectionFileApplyLiveToARunningMix) {
    kxtest::addDeskMicrophone(*sim);
    identity::SourceSelection selection;
    selection.inputMix = true;
    selection.inputId = "sim-microphone";
    ASSERT_TRUE(selection.save());
    startDaemon();
    auto c = connect();
    ASSERT_EQ(c->start(systemMix()).status, 0u);
    ASSERT_NE(engine().clockFollower(), nullptr);
    pump();

    // Every save replaces the file (a new version the watch sees); a pass or two applies it.
    auto saveNewer = [&] {
        ASSERT_TRUE(selection.save());
        pump(2);
    };
    selection.inputOffsetMs = 25.0f;
    selection.inputEchoCancel = true;
    selection.inputGain = 0.5f;
    saveNewer();
    EXPECT_TRUE(log.contains("Input moved +25.0 ms by the user's setting (live)"));
    EXPECT_TRUE(log.contains("Input: echo cancellation on (live)"));
    EXPECT_TRUE(log.contains("Input level now -6.0 dB (live)"));
    EXPECT_TRUE(engine().echoCanceller()->enabled());

    // Without a running mix the settings are only kept: nothing says "(live)" again.
    EXPECT_EQ(c->stop(), 0u);
    const int before = log.count("(live)");
    selection.inputOffsetMs = 40.0f;
    selection.inputEchoCancel = false;
    saveNewer();
    EXPECT_EQ(log.count("(live)"), before);
    EXPECT_EQ(engine().inputOffsetMs(), 40.0);
    EXPECT_FALSE(engine().echoCancellation());
    identity::SourceSelection{}.save();
}

TEST_F(CapturePipe, DeviceLoopbackCapturesTheDefaultOutputAndLeavesFeedbackProtectionAlone) {
    env[kUseDeviceLoopbackVariable] = "1";
    startDaemon();
    auto tray = connect();
    auto plugin = connect();
    const auto r = tray->start(systemMix());
    ASSERT_EQ(r.status, 0u) << fieldText(r.message);
    EXPECT_EQ(r.sampleRate, 48000u);
    EXPECT_TRUE(log.contains(
        "CaptureEngine: KESTRELUX_USE_DEVICE_LOOPBACK=1 — using legacy per-device WASAPI loopback"));
    EXPECT_TRUE(sim->activationRequests().empty()) << "no process loopback";
    EXPECT_EQ(sim->lastStream().endpointId(), "spk");

    // A host joining is not rebuilt for: the device's loopback cannot leave a process out.
    EXPECT_EQ(plugin->start(systemMix(48000, 2, {700}, "Live")).status, 0u);
    EXPECT_FALSE(log.contains("rebuilding the tap"));
    EXPECT_EQ(engine().consumerCount(), 2u);

    // Nor does a capture built for a host report that host as left out.
    ASSERT_EQ(tray->stop(), 0u);
    ASSERT_EQ(plugin->stop(), 0u);
    ASSERT_EQ(plugin->start(systemMix(48000, 2, {700}, "Live")).status, 0u);
    EXPECT_EQ(plugin->status().excludedPidCount, 0u);
    EXPECT_EQ(fieldText(plugin->status().excludedHostName), "");

    const auto frames = readAfter(pluginRing(), 500, 2 * 20000 + 2);
    float peak = 0;
    for (float v : frames) {
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(frames.size() / 2, 20000u);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(CapturePipe, WithoutAnAudioSystemEveryCaptureFailsAndTheDaemonGoesOn) {
    // No audio server answers the test (IsolatedUser), or the variable names no backend.
    struct Case {
        std::optional<std::string> backend;
        std::string reply; // how the refusal starts
    } cases[] = {
        {std::nullopt, "No audio server answered: start PulseAudio"},
        {"bogus", "No audio system: unknown audio backend 'bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend.value_or("<unset>"));
        env.clear();
        if (c.backend) {
            env["KESTRELUX_AUDIO"] = *c.backend;
        }
        log.clear();
        startDaemon(false);
        if (!c.backend) {
            EXPECT_TRUE(log.contains(spdlog::level::warn, "Audio: No audio server answered"))
                << "the daemon says at start-up that no server answered";
        }
        auto client = connect();
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto r = client->start(systemMix());
            EXPECT_EQ(r.status, 2u);
            EXPECT_EQ(fieldText(r.message).find(c.reply), 0u) << fieldText(r.message);
        }
        EXPECT_FALSE(engine().isRunning());
        EXPECT_EQ(client->status().capturing, 0u);
        EXPECT_FALSE(log.contains("No suitable default device found."))
            << "nothing to ask, nothing to warn about";
        EXPECT_LE(log.count("StartCapture refused"), 1) << "one line for the same reason";
        // The virtual device asking changes nothing either.
        ring::SharedAudioBuffer::header(deviceRing())->streamCount = 1;
        pump();
        EXPECT_FALSE(engine().isRunning());
        EXPECT_TRUE(log.contains("Kernel consumer wake: startCapture failed (status=2"));
        ring::SharedAudioBuffer::header(deviceRing())->streamCount = 0;
        client.reset();
        stopDaemon();
    }
}

TEST_F(CapturePipe, TheDeferredChangeHappensOnce300msAfterTheLastApplyNowWithTheLatestSource) {
    sim->addProcess(5000, 1, "synth", audio::sim::Signal::sine(330, 0.3));
    startDaemon();
    auto plugin = connect();
    auto editor = connect();
    ASSERT_EQ(plugin->start(systemMix()).status, 0u);

    editor->setSource(sourceRequest(1, {kPlayerPid}, true));
    clock.advanceMs(200);
    pump();
    editor->setSource(sourceRequest(1, {5000}, true)); // due again 300 ms from here
    clock.advanceMs(200);
    pump();
    // A repeated identical request does not move the due time.
    editor->setSource(sourceRequest(1, {5000}, true));
    clock.advanceMs(99);
    pump();
    EXPECT_EQ(log.count("source changed while capturing"), 0);
    EXPECT_TRUE(engine().chosenPids().empty());

    clock.advanceMs(1);
    pump();
    EXPECT_EQ(log.count("source changed while capturing"), 1);
    EXPECT_TRUE(
        log.contains("(the system mix -> chosen apps, 1 pid(s)) - rebuilding the tap for 1 consumer(s)"));
    EXPECT_EQ(engine().chosenPids(), std::vector<uint32_t>{5000});
    EXPECT_EQ(engine().consumerCount(), 1u);
    clock.advanceMs(1000);
    pump();
    EXPECT_EQ(log.count("source changed while capturing"), 1);
    EXPECT_EQ(log.count("SetCaptureSource: mode=chosen pids=1"), 2);

    // Without the apply-now flag nothing is rebuilt; an unchanged source with it neither.
    editor->setSource(sourceRequest(0, {}, false));
    clock.advanceMs(1000);
    pump();
    EXPECT_EQ(engine().chosenPids(), std::vector<uint32_t>{5000});
}

TEST_F(CapturePipe, SetCaptureSourceIsStoredAndAClientThatNamesNoSourceInheritsIt) {
    sim->addProcess(1200, 1, "synth", audio::sim::Signal::silence());
    sim->addProcess(1300, 1, "drums", audio::sim::Signal::silence());
    startDaemon();
    g_events.clear();
    sentry::setFunnelEventSink(&recordEvent); // after start-up, which points events at the spool
    auto editor = connect();
    auto plugin = connect();

    editor->setSource(sourceRequest(1, {1200, 0, 1300}, false, {250, 0, 5000}));
    {
        auto& configured = daemon->configuredSource();
        std::lock_guard<std::mutex> lock(configured.mutex);
        EXPECT_TRUE(configured.chosenApps);
        EXPECT_EQ(configured.pids, (std::vector<uint32_t>{1200, 1300}));
        EXPECT_EQ(configured.gains, (std::map<uint32_t, float>{{1200, 0.75f}, {1300, 0.0f}}));
        EXPECT_EQ(configured.inputKey, "none");
    }

    // Inherited: two applications (one silent) with their gains, through the mixer.
    auto r = plugin->start(systemMix());
    ASSERT_EQ(r.status, 0u) << fieldText(r.message);
    EXPECT_TRUE(log.contains(
        "StartCapture: client sent no source; using the configured chosen-apps set (2 root PID(s))"));
    EXPECT_EQ(engine().chosenPids(), (std::vector<uint32_t>{1200, 1300}));
    EXPECT_TRUE(engine().usesAppMixer());
    EXPECT_EQ(plugin->stop(), 0u);

    editor->setSource(sourceRequest(1, {kPlayerPid}, false));
    r = plugin->start(systemMix());
    ASSERT_EQ(r.status, 0u) << fieldText(r.message);
    EXPECT_EQ(engine().chosenPids(), std::vector<uint32_t>{kPlayerPid});

    std::vector<std::string> names;
    for (const auto& [name, tags] : g_events) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "funnel.capture.source_mode", "funnel.capture.device_inherited_chosen",
                         "funnel.capture.source_mode", "funnel.capture.device_inherited_chosen"}));
    EXPECT_EQ(g_events[0].second,
              (sentry::Tags{{"mode", "chosen"}, {"apps", "2"}, {"inherited", "1"}, {"status", "ok"}}));
    EXPECT_EQ(g_events[2].second,
              (sentry::Tags{{"mode", "chosen"}, {"apps", "1"}, {"inherited", "1"}, {"status", "ok"}}));
    sentry::setFunnelEventSink(nullptr);
}

// A client's own source (the capture tool's run) holds for that client's requests alone: the user's
// configured source, which a client that names no source inherits, stays as it was, before, during
// and after; a configured application that has gone is refused with the text the client shows.
TEST_F(CapturePipe, AClientsOwnSourceIsItsAloneAndTheConfiguredOneStaysAsItWas) {
    sim->addProcess(1200, 1, "synth", audio::sim::Signal::sine(660, 0.4));
    startDaemon();
    auto editor = connect();
    auto plugin = connect();
    editor->setSource(sourceRequest(1, {1200}, false));
    auto configured = [&] {
        auto& c = daemon->configuredSource();
        const auto s = c.snapshot();
        return std::make_tuple(s.chosenApps, s.input, s.pids, s.gains, c.sourceChanged, c.retargetPending);
    };
    daemon->configuredSource().sourceChanged = false;
    const auto before = configured();

    struct Row {
        const char* what;
        ipc::SetCaptureSourceRequest own;
        std::vector<uint32_t> chosen; // what the capture takes: empty for the system mix
        float minPeak, maxPeak;       // of the left channel
    };
    auto ownSource = [](uint32_t mode, std::vector<uint32_t> pids, std::vector<uint32_t> attenuation) {
        auto r = sourceRequest(mode, std::move(pids), true, std::move(attenuation));
        r.flags |= ipc::kSetSourceForThisClient;
        return r;
    };
    const Row rows[] = {
        // The player (0.5) and the synth (0.4) together reach past either alone.
        {"the system mix", ownSource(0, {}, {}), {}, 0.55f, 0.91f},
        {"the player at half its level", ownSource(1, {kPlayerPid}, {500}), {kPlayerPid}, 0.24f, 0.26f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto tool = connect();
        tool->setSource(row.own);
        const auto r = tool->start(systemMix()); // names no source: its own choice holds
        ASSERT_EQ(r.status, 0u) << fieldText(r.message);
        EXPECT_EQ(engine().chosenPids(), row.chosen);
        const auto samples = readAfter(pluginRing(), 500, 48000);
        float peak = 0;
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            peak = std::max(peak, std::fabs(samples[i]));
        }
        EXPECT_GE(peak, row.minPeak);
        EXPECT_LE(peak, row.maxPeak);
        EXPECT_EQ(configured(), before) << "the user's choice is untouched while the tool runs";
        EXPECT_EQ(tool->stop(), 0u);
        tool->close();
        pump();
        EXPECT_EQ(configured(), before);
    }

    // A client without a choice of its own (a later one may reuse a departed client's handle)
    // inherits the user's choice.
    for (int i = 0; i < 3; ++i) {
        auto later = connect();
        const auto r = later->start(systemMix());
        ASSERT_EQ(r.status, 0u) << fieldText(r.message);
        EXPECT_EQ(engine().chosenPids(), std::vector<uint32_t>{1200});
        EXPECT_EQ(later->stop(), 0u);
    }

    // The user's application has gone: refused, with the reason the client shows.
    editor->setSource(sourceRequest(1, {31337}, false));
    const auto refused = plugin->start(systemMix());
    EXPECT_EQ(refused.status, 8u);
    EXPECT_EQ(fieldText(refused.message), kRefusedAppGone);
    EXPECT_FALSE(engine().isRunning());
}

TEST_F(CapturePipe, AChangeToASourceThatCannotStartEndsTheCaptureAndEveryoneIsTold) {
    startDaemon();
    auto plugin = connect();
    auto editor = connect();
    ASSERT_EQ(plugin->start(systemMix()).status, 0u);
    play(200);
    editor->notifications();

    sim->failNext(audio::sim::SimOp::ActivateProcessLoopback, audio::Errc::Failed);
    editor->setSource(sourceRequest(1, {kPlayerPid}, true));
    clock.advanceMs(300);
    pump();
    EXPECT_FALSE(engine().isRunning());
    EXPECT_TRUE(log.contains("the new source could not be started"));
    for (auto* c : {plugin.get(), editor.get()}) {
        auto told = c->notifications();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(captureState(told[0]).stopped, 1u);
    }
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(deviceRing()), 0u);
}

// A source that fails because the audio server went away (or was started again) does not end the
// capture: it is built again for its consumer as soon as the audio system serves it, and no notice
// is sent. A capture that cannot be built again within 20 s, and a stream that breaks while the
// server answers (a device gone), end with one notice.
TEST_F(CapturePipe, ASourceFailureBuildsTheCaptureAgainOrEndsItWithOneNotice) {
    struct Row {
        const char* what;
        int64_t serverAwayMs; // -1: the server answers throughout
        bool ends;
    };
    for (const auto& r :
         {Row{"a stream broken, the server answering", -1, true}, Row{"the server away for 3 s", 3000, false},
          Row{"the server away for good", 25000, true}}) {
        SCOPED_TRACE(r.what);
        log.clear();
        startDaemon();
        auto c = connect();
        ASSERT_EQ(c->start(systemMix()).status, 0u);
        play(100);
        const std::size_t streamsBefore = sim->streams().size();
        if (r.serverAwayMs >= 0)
            sim->setServerAway("the audio server went away");
        sim->lastStream().invalidate();
        play(100);
        // The capture thread reports the failure on its own time.
        ASSERT_TRUE(kxtest::waitFor([&] {
            daemon->runOnce();
            return log.contains("Capture source reported error 2");
        })) << log.dump();
        EXPECT_EQ(log.contains(spdlog::level::warn, "the capture is built again"), r.serverAwayMs >= 0);
        if (r.serverAwayMs >= 0) {
            for (int64_t ms = 0; ms < std::min<int64_t>(r.serverAwayMs, 21000); ms += 500) {
                clock.advanceMs(500);
                pump(1);
            }
            if (!r.ends) {
                EXPECT_FALSE(engine().isRunning()) << "nothing to capture while the server is away";
                sim->setServerAway("");
                clock.advanceMs(500);
                pump(1);
            }
        }
        auto got = c->notifications();
        if (!r.ends) {
            EXPECT_TRUE(engine().isRunning());
            EXPECT_EQ(engine().consumerCount(), 1u) << "its consumer is in the capture built again";
            EXPECT_GT(sim->streams().size(), streamsBefore) << "a new stream";
            EXPECT_TRUE(log.contains("the capture runs again"));
            EXPECT_TRUE(got.empty()) << "no notice: nothing ended";
            EXPECT_EQ(c->status().capturing, 1u);
            const uint64_t before = ring::SharedAudioBuffer::writePosition(pluginRing());
            play(200);
            EXPECT_GT(ring::SharedAudioBuffer::writePosition(pluginRing()), before) << "audio flows again";
        } else {
            EXPECT_FALSE(engine().isRunning());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].type, toU32(MessageType::DaemonNotification));
            const auto n = readPayload<DaemonNotificationPayload>(got[0].payload, got[0].payloadSize);
            EXPECT_EQ(n.kind, 2u);
            EXPECT_EQ(fieldText(n.message), CaptureEngine::kTextSourceError);
            // GetStatus carries the first 127 bytes of it.
            EXPECT_EQ(fieldText(c->status().lastMessage),
                      std::string(CaptureEngine::kTextSourceError).substr(0, 127));
            EXPECT_TRUE(log.contains(spdlog::level::err,
                                     r.serverAwayMs >= 0 ? "could not be built again within 20 s, stopping"
                                                         : "Capture source reported error 2, stopping"));
            sim->setServerAway("");
            clock.advanceMs(1000);
            pump(5);
            EXPECT_TRUE(c->notifications().empty()) << "an error is reported once";
            EXPECT_FALSE(engine().isRunning()) << "given up: not built again later";
        }
        c.reset();
        stopDaemon();
    }
}

TEST_F(CapturePipe, AChosenApplicationThatClosesEndsTheTake) {
    startDaemon();
    auto c = connect();
    ASSERT_EQ(c->start(chosenApps({kPlayerPid})).status, 0u);
    play(200);
    sim->processHandle(kPlayerPid).exit();
    pump();
    EXPECT_FALSE(engine().isRunning());
    auto got = c->notifications();
    ASSERT_EQ(got.size(), 1u);
    const auto n = readPayload<DaemonNotificationPayload>(got[0].payload, got[0].payloadSize);
    EXPECT_EQ(fieldText(n.message), CaptureEngine::kTextAppClosed);
    EXPECT_TRUE(log.contains("ChosenApps: PID 4242 exited mid-capture (1 of 1 chosen app(s) now gone)"));
}

TEST_F(CapturePipe, TheVirtualDeviceWakesACaptureAndItsSleepStopsItOnlyWhenNobodyElseConsumes) {
    startDaemon();
    auto plugin = connect();
    auto* header = ring::SharedAudioBuffer::header(deviceRing());

    header->streamCount = 1; // a recording program opened "Kestrelux Input"
    pump();
    ASSERT_TRUE(engine().isRunning());
    EXPECT_TRUE(engine().hasConsumer(kernelConsumer));
    EXPECT_TRUE(
        log.contains("Kernel consumer wake: capture started (system, 0 app(s), actualRate=48000Hz 2ch)"));
    auto told = plugin->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(captureState(told[0]).capturing, 1u);
    EXPECT_EQ(captureState(told[0]).sampleRate, 48000u);

    // A plug-in joins; the device closes: the capture stays for the plug-in, nothing is said.
    ASSERT_EQ(plugin->start(systemMix()).status, 0u);
    header->streamCount = 0;
    pump();
    EXPECT_TRUE(engine().isRunning());
    EXPECT_FALSE(engine().hasConsumer(kernelConsumer));
    EXPECT_TRUE(plugin->notifications().empty());

    // The device again: it joins.
    header->streamCount = 2;
    pump();
    EXPECT_TRUE(log.contains("Kernel consumer wake: capture joined"));
    EXPECT_EQ(engine().consumerCount(), 2u);
    EXPECT_TRUE(plugin->notifications().empty());

    // The plug-in leaves; the device's last stream closes: stopped, and the clients are told.
    ASSERT_EQ(plugin->stop(), 0u);
    EXPECT_TRUE(engine().isRunning());
    header->streamCount = 0;
    pump();
    EXPECT_FALSE(engine().isRunning());
    EXPECT_TRUE(log.contains("Kernel consumer sleep: capture stopped"));
    told = plugin->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(captureState(told[0]).stopped, 1u);
}

TEST_F(CapturePipe, AStreamCountOfMinusOneDoesNotKeepTheDeviceCaptureAlive) {
    EXPECT_EQ(DaemonService::clampedStreamCount(0xFFFFFFFFu), 0u);
    EXPECT_EQ(DaemonService::clampedStreamCount(0x80000000u), 0u);
    EXPECT_EQ(DaemonService::clampedStreamCount(3), 3u);
    EXPECT_EQ(DaemonService::clampedStreamCount(100000), 64u);

    startDaemon();
    auto* header = ring::SharedAudioBuffer::header(deviceRing());
    header->streamCount = 1;
    pump();
    ASSERT_TRUE(engine().hasConsumer(kernelConsumer));
    header->streamCount = 0xFFFFFFFFu; // a reader decremented past zero
    pump();
    EXPECT_FALSE(engine().isRunning());
    EXPECT_EQ(daemon->streamTotal(), 0u);
}

TEST_F(CapturePipe, AWakeForChosenAppsThatCannotBeHonouredTellsTheTray) {
    startDaemon();
    auto tray = connect();
    auto plugin = connect();
    ASSERT_EQ(plugin->start(systemMix()).status, 0u);
    tray->setSource(sourceRequest(1, {kPlayerPid}, false));
    tray->notifications();

    ring::SharedAudioBuffer::header(pluginRing())->streamCount = 1; // no device ring reader: the plug-in ring
    pump();
    EXPECT_TRUE(log.contains("Kernel consumer wake: startCapture failed (status=8"));
    EXPECT_TRUE(log.contains("configured source could not be honoured for the device; told the tray"));
    auto got = tray->notifications();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, toU32(MessageType::SourceUnavailableNotification));
    EXPECT_EQ(readPayload<SourceUnavailablePayload>(got[0].payload, got[0].payloadSize).appCount, 1u);

    // Not retried while the count stays up; a source change while the device is not a consumer does.
    pump(5);
    EXPECT_EQ(log.count("Kernel consumer wake: startCapture failed"), 1);
    ASSERT_EQ(plugin->stop(), 0u);
    tray->setSource(sourceRequest(0, {}, false));
    pump();
    EXPECT_TRUE(engine().hasConsumer(kernelConsumer));
}

TEST_F(CapturePipe, ADeviceWakeRefusedWhileTheAudioSystemIsAwayIsTriedAgainOnceItAnswers) {
    startDaemon();
    auto tray = connect();
    auto* header = ring::SharedAudioBuffer::header(deviceRing());
    sim->setServerAway("No audio server answers yet");

    header->streamCount = 1; // a recording program opened "Kestrelux Input" before the server came
    pump();
    EXPECT_FALSE(engine().isRunning());
    EXPECT_TRUE(log.contains(
        "Kernel consumer wake: startCapture failed (status=2, msg=No audio server answers yet)"));
    clock.advanceMs(5000);
    pump(5);
    EXPECT_EQ(log.count("Kernel consumer wake: startCapture failed"), 1) << "nothing new to try while away";

    // The server answers: the wake comes again, the device ring counting throughout.
    sim->setServerAway("");
    pump();
    EXPECT_EQ(header->streamCount, 1u);
    ASSERT_TRUE(engine().isRunning());
    EXPECT_TRUE(engine().hasConsumer(kernelConsumer));
    EXPECT_TRUE(log.contains("Kernel consumer wake: trying again (the audio system answers again)"));
    EXPECT_TRUE(
        log.contains("Kernel consumer wake: capture started (system, 0 app(s), actualRate=48000Hz 2ch)"));
    auto told = tray->notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(captureState(told[0]).capturing, 1u);

    // Audio reaches the device ring.
    play(300);
    EXPECT_GT(ring::SharedAudioBuffer::writePosition(deviceRing()), 0u);
}

TEST_F(CapturePipe, DeviceWakeRetriesComeAtMostOnceASecond) {
    startDaemon();
    auto* header = ring::SharedAudioBuffer::header(deviceRing());
    sim->setServerAway("No audio server answers yet");
    header->streamCount = 1;
    pump();
    ASSERT_FALSE(engine().isRunning());

    // It answers at once, within the second of the failed wake: the retry waits for the second.
    sim->setServerAway("");
    pump(5);
    EXPECT_FALSE(engine().isRunning());
    clock.advanceMs(999);
    pump();
    EXPECT_FALSE(engine().isRunning());
    clock.advanceMs(1);
    pump();
    EXPECT_TRUE(engine().hasConsumer(kernelConsumer));

    // Streams gone: nothing is owed any more, and a later answer wakes nothing.
    header->streamCount = 0;
    pump();
    EXPECT_FALSE(engine().isRunning());
    sim->setServerAway("gone");
    pump();
    sim->setServerAway("");
    clock.advanceMs(2000);
    pump();
    EXPECT_FALSE(engine().isRunning());
}

TEST_F(CapturePipe, ACaptureThatEndsWhileDeviceStreamsAreCountedIsStartedAgainForTheDevice) {
    startDaemon();
    auto plugin = connect();
    auto* header = ring::SharedAudioBuffer::header(deviceRing());

    // Another source runs: the device's wake is refused.
    ASSERT_EQ(plugin->start(chosenApps({kPlayerPid})).status, 0u);
    header->streamCount = 1;
    pump();
    EXPECT_TRUE(log.contains("Kernel consumer wake: startCapture failed (status=8"));
    EXPECT_FALSE(engine().hasConsumer(kernelConsumer));

    // That capture ends: a second on, the device gets its own.
    clock.advanceMs(1000);
    ASSERT_EQ(plugin->stop(), 0u);
    pump();
    ASSERT_TRUE(engine().isRunning());
    EXPECT_TRUE(engine().hasConsumer(kernelConsumer));
    EXPECT_TRUE(log.contains("Kernel consumer wake: trying again (a capture ended)"));

    // The device's own capture fails under it: started again, and audio flows once more.
    play(100);
    sim->lastStream().invalidate();
    play(100);
    EXPECT_TRUE(kxtest::waitFor([&] {
        daemon->runOnce();
        return !engine().isRunning();
    }));
    clock.advanceMs(1000);
    pump();
    ASSERT_TRUE(engine().hasConsumer(kernelConsumer));
    EXPECT_EQ(log.count("Kernel consumer wake: trying again (a capture ended)"), 2);
    const uint64_t before = ring::SharedAudioBuffer::writePosition(deviceRing());
    play(300);
    EXPECT_GT(ring::SharedAudioBuffer::writePosition(deviceRing()), before);
}

TEST_F(CapturePipe, TheSimulatedPlayersSineArrivesWholeForOneMinute) {
    startDaemon();
    auto c = connect();
    const int64_t startTime = sim->now100ns();
    const auto r = c->start(systemMix());
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.sampleRate, 48000u);
    auto slot = ring::ShmSlotRing::claim(pluginRing());
    ASSERT_TRUE(slot);
    ASSERT_EQ(slot->format(), (ring::RingFormat{48000, 2}));

    std::vector<float> buffer(ring::kRingDataSize / 4);
    std::vector<float> left;
    left.reserve(48000 * 61);
    bool stereoMatches = true;
    for (int step = 0; step < 600; ++step) {
        play(100);
        const std::size_t got = slot->read(buffer.data(), slot->available() / 8 * 8);
        for (std::size_t i = 0; i + 1 < got / 4; i += 2) {
            left.push_back(buffer[i]);
            stereoMatches = stereoMatches && buffer[i] == buffer[i + 1];
        }
    }
    EXPECT_EQ(slot->skippedBytes(), 0);
    EXPECT_TRUE(stereoMatches);
    // One minute at the announced rate, less at most the packet still under way.
    EXPECT_LE(left.size(), 60u * 48000u);
    EXPECT_GE(left.size(), 60u * 48000u - 480u);

    kxtest::expectPlayersSineInOrder(left, startTime);
}

} // namespace
