// The capture engine on its own, on the simulated engine and rings in memory: what the pipe cannot
// ask for (session formats other than float) and the fine points of a source change.

#include "daemon/engine/CaptureEngine.h"

#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/ShmSlotRing.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/SimEndpoints.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace kestrelux::daemon {
namespace {

using audio::sim::Signal;

// The section is held as 64-bit words, hence the division of its byte size by 8: this keeps the
// header at the start aligned to eight bytes. The vector starts zeroed, and initHeader runs once
// the memory exists.
struct Ring {
    Ring() : memory(ring::kRingSectionSize / 8) { ring::SharedAudioBuffer::initHeader(view()); }
    void* view() { return memory.data(); }
    std::vector<uint64_t> memory;
};

// Made-up values that stand for two attached clients. The second one also appears in a log text
// below, where the engine prints it as 0x20, so the two must change together.
const ClientHandle kTray = reinterpret_cast<ClientHandle>(uintptr_t{0x10});
const ClientHandle kPlugin = reinterpret_cast<ClientHandle>(uintptr_t{0x20});

// Each test keeps its engine in a local variable, so the engine goes before the rings, the
// simulated system, the clock and the environment map that it was handed. An engine stored beyond
// the test body would be left with dangling views and captured pointers.
class Engine : public ::testing::Test {
protected:
    Engine() {
        kxtest::addSpeakers(sim);
        sim.addProcess(4242, 1, "player", Signal::sine(440, 0.5));
        sim.addProcess(500, 1, "Live", Signal::silence());
    }
    // Passes a null device ring when the argument is false; the fixture's own device ring still
    // exists then and can be checked for staying untouched. Entries in `env` win over the process
    // environment and are looked up on each call.
    std::unique_ptr<CaptureEngine> make(bool withDeviceRing = true) {
        return std::make_unique<CaptureEngine>(
            plugin.view(), withDeviceRing ? device.view() : nullptr, sim, clock,
            [this](const std::string& n) -> std::optional<std::string> {
                auto it = env.find(n);
                // The rest (the runtime folder of the input-status block) is the isolated user's.
                return it == env.end() ? os::envVar(n) : std::optional<std::string>(it->second);
            },
            [this](uint32_t pid) {
                // A PID runs as long as the simulated system lists it, so processes on the machine
                // that runs the tests have no influence.
                for (const auto& p : sim.processes()) {
                    if (p.pid == pid) {
                        return ProcessState::Running;
                    }
                }
                return ProcessState::NotRunning;
            });
    }
    static CaptureRequest request(uint32_t rate, uint32_t channels, uint32_t bits, dsp::SampleFormat format) {
        CaptureRequest r;
        r.sampleRate = rate;
        r.channels = channels;
        r.bitsPerSample = bits;
        r.format = format;
        return r;
    }
    // Leaving the gains out means full gain: a capture started this way counts as unchanged when
    // 0.99995 is asked for later.
    static CaptureRequest chosen(std::vector<uint32_t> pids, std::vector<float> gains = {}) {
        CaptureRequest r = request(48000, 2, 32, dsp::SampleFormat::Float);
        r.chosenApps = true;
        r.appPids = std::move(pids);
        r.appGains = std::move(gains);
        return r;
    }

    // Declared first, so that the isolated folders are in place before the other members are built
    // and remain until those are gone.
    kxtest::IsolatedUser user;
    audio::sim::SimAudioSystem sim;
    // Nothing here moves this clock. sim.advance() moves the audio, while the time the engine
    // reads from its clock stands still.
    os::ManualClock clock;
    std::map<std::string, std::string> env;
    Ring plugin;
    Ring device;
    kxtest::LogCapture log;
};

// Six channels in 16-bit PCM are refused with status 2. A refused start must leave nothing behind:
// no running capture and no attached consumer, only the text in the reply and in the status.
TEST_F(Engine, AWideCaptureNeedsAFloatSession) {
    auto engine = make();
    const auto r = engine->startCapture(kTray, request(48000, 6, 16, dsp::SampleFormat::Pcm));
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(ipc::fieldText(r.message), CaptureEngine::kTextWiderNeedsFloat);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->hasConsumer(kTray));
    EXPECT_EQ(engine->status().lastMessage, CaptureEngine::kTextWiderNeedsFloat);
}

// Two conversions follow each other. The loopback runs at the requested 44100 Hz in 32-bit float
// and becomes 16-bit for the session; the device ring keeps its fixed 48000 Hz float format, so
// its branch converts the session format once more.
TEST_F(Engine, APcmSessionIsResampledForBothRings) {
    env[kCaptureAtRequestedRateVariable] = "1";
    auto engine = make();
    // Both readers are claimed before the start, so what they report covers the capture from its
    // first packet.
    auto deviceReader = ring::ShmSlotRing::claim(device.view());
    auto pluginReader = ring::ShmSlotRing::claim(plugin.view());
    const auto r = engine->startCapture(kTray, request(44100, 2, 16, dsp::SampleFormat::Pcm));
    ASSERT_EQ(r.status, 0u) << ipc::fieldText(r.message);
    EXPECT_EQ(r.sampleRate, 44100u);
    EXPECT_EQ(r.resampling, 1u);
    EXPECT_TRUE(log.contains("Resampling: 44100Hz/2ch/32bit → 44100Hz/2ch/16bit"));
    EXPECT_TRUE(log.contains("Device ring: converting 44100Hz/2ch/16bit -> 48000Hz/2ch/32bit"));
    EXPECT_EQ(ring::SharedAudioBuffer::header(device.view())->sampleRate, 48000u);

    // The device ring is written while the virtual device has a stream on it.
    sim.advance(200);
    EXPECT_EQ(deviceReader->available(), 0u) << "nobody records from the virtual device yet";
    // Stands in for a recording application that opens the virtual device. Until now the device
    // branch existed but wrote nothing.
    ring::SharedAudioBuffer::header(device.view())->streamCount = 1;
    // Empties the plug-in ring of the first 200 ms, so that the count below covers just the next
    // second.
    std::vector<uint8_t> drained(pluginReader->available());
    pluginReader->read(drained.data(), drained.size());
    sim.advance(1000);
    // One second: 44100 16-bit stereo frames in the plug-in ring, about 48000 float frames in the
    // device ring (less what the converters still hold).
    EXPECT_NEAR(static_cast<double>(pluginReader->available()) / 4, 44100, 1000);
    // A stereo frame takes 2 x 4 = 8 bytes here and 2 x 2 = 4 bytes in the plug-in ring, hence the
    // two divisors.
    EXPECT_NEAR(static_cast<double>(deviceReader->available()) / 8, 48000, 2000);
    ring::SharedAudioBuffer::header(device.view())->streamCount = 0;
    engine.reset();
    EXPECT_EQ(sim.openStreamCount(), 0u) << "the destructor stops the capture";
    // The ring was written a moment ago, so a position of 0 shows that stopping resets it.
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(device.view()), 0u);
}

// The start is accepted although the request names a rate of 0. The device ring's header must keep
// the zero rate it was initialised with, since the engine was never given that ring.
TEST_F(Engine, WithoutADeviceRingThePluginRingIsFedAlone) {
    auto engine = make(false);
    ASSERT_EQ(engine->startCapture(kTray, request(0, 2, 32, dsp::SampleFormat::Float)).status, 0u);
    EXPECT_FALSE(engine->hasDeviceBranch());
    sim.advance(200);
    EXPECT_GT(ring::SharedAudioBuffer::writePosition(plugin.view()), 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::header(device.view())->sampleRate, 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(device.view()), 0u);
}

// retargetSource() returns false both when nothing changes and when a change is carried out, so
// the log count has to tell the two apart. It returns true where the new source makes the capture
// stop, as in the next test.
TEST_F(Engine, ASourceChangeWithinTheGainToleranceOrOfAnExitedAppChangesNothing) {
    sim.addProcess(4343, 1, "other", Signal::silence());
    auto engine = make();
    ASSERT_EQ(engine->startCapture(kTray, chosen({4242})).status, 0u);

    EXPECT_FALSE(engine->retargetSource(true, {4242}, {0.99995f}, false, "", false));
    // A PID named twice collapses into one application, which leaves the same single source at
    // full gain.
    EXPECT_FALSE(engine->retargetSource(true, {4242, 4242}, {1.0f}, false, "", false));
    EXPECT_EQ(log.count("source changed while capturing"), 0);

    // A gain change beyond the tolerance is a change: the application goes through the mixer.
    EXPECT_FALSE(engine->retargetSource(true, {4242}, {0.5f}, false, "", false));
    EXPECT_TRUE(engine->isRunning());
    EXPECT_TRUE(engine->usesAppMixer());
    EXPECT_EQ(log.count("source changed while capturing"), 1);
    engine->doStop();

    // Deselecting an application that has already exited is no change.
    ASSERT_EQ(engine->startCapture(kTray, chosen({4343})).status, 0u);
    // No supervision pass runs in this test, so the engine has not acted on the exit when the
    // empty selection arrives.
    sim.processHandle(4343).exit();
    EXPECT_FALSE(engine->retargetSource(true, {}, {}, false, "", false));
    EXPECT_TRUE(engine->isRunning());
}

// Capturing an application that hosts an attached client would feed the client its own output. The
// client brings its process chain with the request, and PID 500 is in it, so the change ends the
// capture instead of switching.
TEST_F(Engine, ANewSourceThatHostsAClientStopsTheCapture) {
    auto engine = make();
    auto req = request(48000, 2, 32, dsp::SampleFormat::Float);
    req.hostChain = {600, 500};
    ASSERT_EQ(engine->startCapture(kPlugin, req).status, 0u);
    EXPECT_TRUE(engine->retargetSource(true, {500}, {}, false, "", false));
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(
        log.contains(spdlog::level::err, "CaptureEngine: new source PID 500 hosts attached client 0x20"));

    // With feedback protection off the change goes ahead, for the same consumers.
    engine->setFeedbackProtection(false);
    ASSERT_EQ(engine->startCapture(kPlugin, req).status, 0u);
    ASSERT_EQ(engine->startCapture(kTray, request(48000, 2, 32, dsp::SampleFormat::Float)).status, 0u);
    // A source change must swap what is captured without dropping anyone: both clients stay
    // attached and only the chosen PIDs differ afterwards.
    EXPECT_FALSE(engine->retargetSource(true, {4242}, {}, false, "", false));
    EXPECT_TRUE(engine->isRunning());
    EXPECT_TRUE(engine->hasConsumer(kPlugin));
    EXPECT_TRUE(engine->hasConsumer(kTray));
    EXPECT_EQ(engine->chosenPids(), std::vector<uint32_t>{4242});
}

// The value is compared as a whole, so a trailing blank or a further digit switches nothing on.
TEST_F(Engine, SwitchesAreOnOnlyForExactlyOne) {
    for (const auto& [value, on] :
         std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false},
                                                                  {"1", true},
                                                                  {"1 ", false},
                                                                  {"10", false},
                                                                  {"", false},
                                                                  {"true", false}}) {
        // The lookup ignores the name it is asked for, so both switches see the same value.
        const os::EnvLookup lookup = [&](const std::string&) { return value; };
        EXPECT_EQ(useDeviceLoopback(lookup), on) << value.value_or("<unset>");
        EXPECT_EQ(captureAtRequestedRate(lookup), on) << value.value_or("<unset>");
    }
    // Zeros are not process ids: a chain of nothing but zeros has no root, and in {600, 500, 0}
    // the root is 500, the last real entry.
    EXPECT_EQ(hostChainRoot({}), std::nullopt);
    EXPECT_EQ(hostChainRoot({0, 0}), std::nullopt);
    EXPECT_EQ(hostChainRoot({600, 500, 0}), 500u);
    // These two ask the real process table, not the fixture's simulated one.
    EXPECT_EQ(processState(0), ProcessState::NotRunning);
    EXPECT_EQ(processState(os::currentProcessId()), ProcessState::Running);
}

} // namespace
} // namespace kestrelux::daemon
