// Chosen applications on the simulated engine: one source or the application mixer, the format
// check, the relaunch search with its re-attachment, and the exit checks with their notices.

#include "tests/daemon/engine/EngineFixture.h"

#include <algorithm>
#include <cmath>

namespace kestrelux::daemon {
namespace {

using audio::sim::Signal;
using kxtest::kTrayClient;
using kxtest::recordedEvents;

class ChosenApps : public kxtest::SimEngine {
protected:
    ChosenApps() {
        sim.addProcess(4242, 1, "Player.exe", Signal::sine(440, 0.5));
        sim.addProcess(4343, 1, "other", Signal::sine(660, 0.5));
    }
    // The level of a tone in one channel of interleaved stereo frames (a DFT bin).
    static double toneLevel(const std::vector<float>& frames, double hz, uint32_t channel = 0) {
        const std::size_t n = frames.size() / 2;
        double re = 0;
        double im = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double phase = 2 * M_PI * hz * static_cast<double>(i) / 48000.0;
            re += frames[i * 2 + channel] * std::cos(phase);
            im += frames[i * 2 + channel] * std::sin(phase);
        }
        return 2 * std::sqrt(re * re + im * im) / static_cast<double>(n);
    }
};

TEST_F(ChosenApps, OneAppAtFullGainUsesOneSourceOtherwiseTheMixer) {
    struct Case {
        std::vector<uint32_t> pids;
        std::vector<float> gains;
        bool mixer;
        std::size_t sources;
    };
    for (const auto& c : std::vector<Case>{{{4242}, {}, false, 1},
                                           {{4242}, {1.0f}, false, 1},
                                           {{4242}, {0.5f}, true, 1},
                                           {{4242, 4343}, {}, true, 2},
                                           {{4242, 4343, 4242}, {1.0f, 0.5f}, true, 2}}) {
        auto& engine = make();
        const auto r = engine.startCapture(kTrayClient, chosen(c.pids, c.gains));
        ASSERT_EQ(r.status, 0u) << ipc::fieldText(r.message);
        EXPECT_EQ(engine.usesAppMixer(), c.mixer) << c.pids.size() << " app(s)";
        EXPECT_EQ(engine.sourceCount(), c.sources);
        EXPECT_EQ(engine.chosenSlots().size(), c.sources);
        EXPECT_EQ(engine.chosenSlots().front().mixerIndex, c.mixer ? 0 : -1);
        EXPECT_EQ(engine.chosenSlots().front().identity, "player.exe") << "lower-cased executable name";
    }
}

TEST_F(ChosenApps, TwoAppsArriveMixedAtTheirGains) {
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4242, 4343}, {1.0f, 0.5f})).status, 0u);
    EXPECT_TRUE(log.contains("ChosenApps: mixing 2 app(s) at 48000Hz/2ch"));
    const auto frames = readRing(1500);
    ASSERT_GT(frames.size(), 48000u * 2);
    const std::vector<float> last(frames.end() - 48000 * 2, frames.end());
    EXPECT_NEAR(toneLevel(last, 440), 0.5, 0.02);
    EXPECT_NEAR(toneLevel(last, 660), 0.25, 0.02);
}

TEST_F(ChosenApps, SourcesThatDisagreeOnTheFormatRefuseToMix) {
    // The first application's loopback refuses 44100 Hz and runs at the device's 48000 Hz; the
    // second delivers the 44100 Hz that was asked for.
    env[kCaptureAtRequestedRateVariable] = "1";
    auto& engine = make();
    sim.failNext(audio::sim::SimOp::Initialize, audio::Errc::FormatRefused);
    auto req = chosen({4242, 4343});
    req.sampleRate = 44100;
    const auto r = engine.startCapture(kTrayClient, req);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(ipc::fieldText(r.message), CaptureEngine::kTextMixedFormats);
    EXPECT_FALSE(engine.isRunning());
    EXPECT_FALSE(engine.usesAppMixer());
    sim.advance(100);
    EXPECT_EQ(sim.openStreamCount(), 0u) << "both sources were released";
}

TEST_F(ChosenApps, ARelaunchedAppIsReattachedWithItsGainAndTheOldInputsPacketsAreDropped) {
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4242, 4343}, {1.0f, 0.5f})).status, 0u);
    run(300);
    const auto oldInput = engine.chosenSlots()[0].mixerInput;

    sim.processHandle(4242).exit();
    EXPECT_TRUE(run(500).empty()) << "one of two closed: the take goes on";
    EXPECT_TRUE(log.contains("ChosenApps: PID 4242 exited mid-capture (1 of 2 chosen app(s) now gone)"));
    sim.addProcess(5151, 1, "player.EXE", Signal::sine(440, 0.5));
    // Looked for at most every 2 s: found by the next search.
    run(2100);
    ASSERT_TRUE(log.contains("ChosenApps: 'player.exe' was reopened - re-attached at PID 5151 on input 0"));
    EXPECT_EQ(engine.chosenPids(), (std::vector<uint32_t>{5151, 4343}));
    const auto& slot = engine.chosenSlots()[0];
    EXPECT_EQ(slot.pid, 5151u);
    EXPECT_EQ(slot.generation, 1u);
    EXPECT_EQ(slot.generationCell->load(), 1u);
    EXPECT_NE(slot.mixerInput, oldInput);
    EXPECT_EQ(engine.sourceCount(), 2u);

    // What the old input still gets (a loud marker) never reaches the ring.
    std::vector<float> marker(480 * 2, 8.0f);
    oldInput->push(0, dsp::makePacket(sim.now100ns(), reinterpret_cast<const uint8_t*>(marker.data()),
                                      marker.size() * sizeof(float)));
    const auto frames = readRing(1500);
    ASSERT_GT(frames.size(), 48000u * 2);
    EXPECT_LT(*std::max_element(frames.begin(), frames.end()), 1.0f);
    // The relaunched player is in the mix at its gain (1.0), the other at 0.5.
    const std::vector<float> last(frames.end() - 48000 * 2, frames.end());
    EXPECT_NEAR(toneLevel(last, 440), 0.5, 0.02);
    EXPECT_NEAR(toneLevel(last, 660), 0.25, 0.02);

    // A single application without the mixer is re-attached into the same node.
    engine.doStop();
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4343})).status, 0u);
    sim.processHandle(4343).exit();
    sim.addProcess(6000, 1, "other", Signal::sine(660, 0.5));
    EXPECT_TRUE(run(2100).empty());
    EXPECT_EQ(engine.chosenPids(), std::vector<uint32_t>{6000});
    EXPECT_NEAR(toneLevel(std::vector<float>(readRing(1000)), 660), 0.5, 0.05);
}

TEST_F(ChosenApps, TheRootOfARelaunchedTreeIsChosen) {
    using Table = std::vector<os::ProcessEntry>;
    struct Case {
        const char* what;
        Table table;
        std::vector<uint32_t> skip;
        uint32_t expected;
    };
    const std::vector<Case> cases{
        {"the child is listed first",
         {{7001, 7000, "App.exe"}, {7000, 1, "app.exe"}, {7002, 7000, "APP.EXE"}},
         {},
         7000},
        {"every parent is a candidate", {{8001, 8002, "app.exe"}, {8002, 8001, "app.exe"}}, {}, 8001},
        {"ids to skip are no candidates", {{7000, 1, "app.exe"}, {7001, 7000, "app.exe"}}, {7000}, 7001},
        {"another program", {{7000, 1, "apps.exe"}}, {}, 0},
        {"no process", {}, {}, 0},
    };
    for (const auto& c : cases) {
        const ProcessSnapshot snapshot = [&] { return std::optional<Table>(c.table); };
        EXPECT_EQ(findLivePidForIdentity("app.exe", c.skip, snapshot), c.expected) << c.what;
    }
    EXPECT_EQ(findLivePidForIdentity("", {}, [] { return std::optional<Table>(Table{{1, 0, ""}}); }), 0u);
    EXPECT_EQ(findLivePidForIdentity("app.exe", {}, [] { return std::optional<Table>(); }), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ChosenApps: process snapshot failed"));

    // Through the engine: a relaunched application's helper listed before its root.
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4242, 4343})).status, 0u);
    sim.processHandle(4242).exit();
    // An earlier instance that has exited but is still listed is never taken.
    zombies = {{8999, 1, "player.exe"}};
    run(2100);
    EXPECT_EQ(engine.chosenPids(), (std::vector<uint32_t>{4242, 4343}));
    sim.addProcess(9001, 9000, "player.exe", Signal::silence());
    sim.addProcess(9000, 1, "player.exe", Signal::sine(440, 0.5));
    run(2100);
    EXPECT_EQ(engine.chosenPids(), (std::vector<uint32_t>{9000, 4343}));
}

TEST_F(ChosenApps, ARelaunchThatCannotJoinTheTakeIsNotReattachedAndASnapshotFailureSkipsTheSearch) {
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4242, 4343})).status, 0u);
    sim.processHandle(4242).exit();
    snapshotFails = true;
    run(2100);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ChosenApps: process snapshot failed"));
    snapshotFails = false;

    // The relaunch's loopback cannot be opened at all: looked for again 2 s later.
    sim.addProcess(5151, 1, "player.exe", Signal::sine(440, 0.5));
    sim.refuseLoopbackRate(48000);
    run(2100);
    EXPECT_TRUE(log.contains("ChosenApps: could not open the relaunched 'player.exe' (PID 5151)"));
    EXPECT_EQ(engine.chosenPids(), (std::vector<uint32_t>{4242, 4343}));
    EXPECT_TRUE(engine.isRunning());
}

TEST_F(ChosenApps, ARelaunchThatOpensAtAnotherRateThanTheTakeIsNotReattached) {
    env[kCaptureAtRequestedRateVariable] = "1";
    auto& engine = make();
    auto req = chosen({4242, 4343});
    req.sampleRate = 44100;
    ASSERT_EQ(engine.startCapture(kTrayClient, req).status, 0u);
    sim.processHandle(4242).exit();
    sim.addProcess(5151, 1, "player.exe", Signal::sine(440, 0.5));
    sim.refuseLoopbackRate(44100); // the relaunch falls back to the device's 48000 Hz
    run(2100);
    EXPECT_TRUE(
        log.contains("ChosenApps: the relaunched 'player.exe' (PID 5151) opened at 48000Hz/2ch but the take "
                     "is 44100Hz/2ch - not re-attaching"));
    EXPECT_EQ(engine.chosenPids(), (std::vector<uint32_t>{4242, 4343}));
    EXPECT_TRUE(engine.isRunning());
}

TEST_F(ChosenApps, ClosingOneOfTwoGoesOnClosingBothEndsTheTakeWithItsText) {
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4242, 4343})).status, 0u);
    sim.processHandle(4343).exit();
    EXPECT_TRUE(run(300).empty());
    EXPECT_EQ(log.count("exited mid-capture"), 1) << "an exit is logged once";
    EXPECT_TRUE(engine.isRunning());
    // The remaining application is not held up by the closed one.
    const auto frames = readRing(1500);
    ASSERT_GT(frames.size(), 48000u * 2);
    EXPECT_NEAR(toneLevel(std::vector<float>(frames.end() - 48000 * 2, frames.end()), 440), 0.5, 0.02);

    sim.processHandle(4242).exit();
    const auto notices = run(100);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, CaptureEngine::kTextAllAppsClosed);
    EXPECT_EQ(engine.status().lastMessage, CaptureEngine::kTextAllAppsClosed);
    EXPECT_FALSE(engine.isRunning());
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "ChosenApps: every chosen app has exited - stopping the take"));

    // One application at a lower gain (through the mixer) that closes: the one-app text.
    sim.addProcess(4444, 1, "solo", Signal::sine(440, 0.5));
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4444}, {0.5f})).status, 0u);
    sim.processHandle(4444).exit();
    const auto one = run(100);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].text, CaptureEngine::kTextAppClosed);
}

// An application that delivers nothing at all (its stream stalls) does not stall the other.
TEST_F(ChosenApps, AnAppThatDeliversNothingDoesNotHoldUpTheOther) {
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, chosen({4242, 4343}, {1.0f, 1.0f})).status, 0u);
    run(200);
    // The second source's stream goes quiet for good.
    for (auto& s : sim.streams()) {
        const auto loopback = s.processLoopback();
        if (loopback && loopback->targetProcessId == 4343 && !s.closed()) {
            s.stall(600'000);
        }
    }
    const auto frames = readRing(3000);
    ASSERT_GT(frames.size(), 48000u * 2 * 2) << "two seconds of the other application arrived";
    EXPECT_NEAR(toneLevel(std::vector<float>(frames.end() - 48000 * 2, frames.end()), 440), 0.5, 0.02);
}

} // namespace
} // namespace kestrelux::daemon
