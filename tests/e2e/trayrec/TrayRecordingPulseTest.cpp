// The tray's recording path end to end on a private PulseAudio server: the real daemon captures tone
// players, the test drives the tray's supervisor (IPCWorker) and recording engine, and the level
// monitor and the playback census watch meanwhile.
#include "core/devices/PlaybackCensus.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/recording/RingFixture.h"
#include "tray/core/IPCWorker.h"
#include "tray/recording/LevelMonitor.h"
#include "tray/recording/RecordingEngine.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace std::chrono_literals;

class NullUpdater : public IAsyncUpdater {
public:
    void triggerAsyncUpdate() override {}
};

class TrayRecordingPulse : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }
    void TearDown() override {
        engine.reset();
        worker.reset();
        if (daemon && daemon->running()) {
            daemon->signal(SIGTERM);
            daemon->waitExit(20s);
        }
        if (HasFailure()) {
            std::printf("--- daemon log ---\n%s\n",
                        kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-daemon.log").c_str());
        }
    }

    std::unique_ptr<kxtest::ChildProcess> play(const std::string& program,
                                               const std::vector<std::string>& args) {
        auto p = std::make_unique<kxtest::ChildProcess>(program, args);
        const std::string tag = "application.process.id = \"" + std::to_string(p->pid()) + "\"";
        EXPECT_TRUE(kxtest::waitFor(
            [&] {
                return server.pactl({"list", "sink-inputs"}).out.find(tag) != std::string::npos;
            },
            15s))
            << "player " << p->pid() << " never showed up";
        return p;
    }

    // `ownAppList`: the supervisor lists the applications itself, as in the tray.
    void startDaemonAndWorker(bool ownAppList = false) {
        daemon = std::make_unique<kxtest::ChildProcess>(kxtest::binPath("KestreluxDaemon"));
        IPCWorkerOptions o;
        o.daemonProgram = kxtest::binPath("KestreluxDaemon");
        o.spawnDaemon = [](const std::filesystem::path&) { return false; };
        if (!ownAppList)
            o.listApps = [] { return std::vector<apps::AudioApp>{}; };
        o.passIntervalMs = 100;
        worker = std::make_unique<IPCWorker>(state, updater, o);
        worker->start();
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                std::lock_guard<std::recursive_mutex> lock(state.lock);
                return state.daemonConnected;
            },
            30s));
        RecordingEngineOptions eo;
        eo.scan = [] { return devices::PlaybackScan{true, 0, {}}; };
        engine = std::make_unique<RecordingEngine>(state, updater, eo);
    }

    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    kxtest::PulseServer server;
    kxtest::TempDir out;
    AppState state;
    NullUpdater updater;
    std::unique_ptr<kxtest::ChildProcess> daemon;
    std::unique_ptr<IPCWorker> worker;
    std::unique_ptr<RecordingEngine> engine;
};

} // namespace

TEST_F(TrayRecordingPulse, CounterAtAutoRateHasEveryFrameOnceAndInOrder) {
    const auto underrunFile = user.root() / "player-underruns";
    auto player = play(kxtest::tonePlayerPath(), {"--counter", "--underruns", underrunFile.string()});
    startDaemonAndWorker();
    const auto file = out / "counter.wav";
    // Auto rate: the daemon captures at the device's rate (48 kHz here) and the take keeps it.
    ASSERT_TRUE(engine->startRecording(file, 48000, 2, 32));
    worker->requestStart(0, 2, 480, false, {});
    // The time recorded runs from the daemon's first frame in the ring.
    os::MappedFile ring = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
    ASSERT_TRUE(ring.valid());
    ASSERT_TRUE(
        kxtest::waitFor([&] { return ring::SharedAudioBuffer::writePosition(ring.data()) > 0; }, 20s));
    // The clock starts here, and what the daemon wrote before (the test thread may see the first
    // frames late on a busy machine) is counted from the ring (32-bit float samples).
    const auto started = std::chrono::steady_clock::now();
    const uint64_t writtenBefore = ring::SharedAudioBuffer::writePosition(ring.data());
    const uint32_t ringChannels = std::max(1u, ring::SharedAudioBuffer::header(ring.data())->channels);
    std::this_thread::sleep_for(5s);
    // What the daemon had written when Stop was pressed, and once the stop returned: the take ends
    // between the two (the stop drains to the position written at its press).
    const uint64_t framesAtStop = ring::SharedAudioBuffer::writePosition(ring.data()) / (4 * ringChannels);
    engine->stopRecording();
    const uint64_t framesAfterStop = ring::SharedAudioBuffer::writePosition(ring.data()) / (4 * ringChannels);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() +
                           static_cast<double>(writtenBefore / (4 * ringChannels)) / 48000.0;
    ASSERT_TRUE(log.contains("drain complete via local")) << log.dump();

    const kxrec::Take t = kxrec::readTake(file);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.format, 3);
    EXPECT_EQ(t.rate, 48000u);
    // Skip the silence before the capture started; from the first counted frame on every frame
    // follows its predecessor.
    std::size_t first = 0;
    while (first + 1 < t.samples.size() && t.samples[first] == 0.0f) {
        first += 2;
    }
    ASSERT_LT(first, t.samples.size());
    KX_SKIP_ON_LOADED_PIPEWIRE(kxtest::pipewire_fault::kLateCycleSkipsAQuantum);
    // Silence and then a later number is the server playing nothing while the player had run dry
    // (a starved player on a busy machine) and dropping what the player wrote for the time gone,
    // for every recorder alike: allowed as often as the player says it happened.
    const int ranDry = kxtest::playerUnderruns(underrunFile);
    int gaps = 0;
    const auto index = [](float v) { return static_cast<int64_t>(std::lround(v * 16777216.0)) - 1; };
    int64_t previous = index(t.samples[first]);
    std::size_t frames = 1;
    bool inGap = false;
    for (std::size_t i = first + 2; i + 1 < t.samples.size(); i += 2, ++frames) {
        ASSERT_EQ(t.samples[i + 1], -t.samples[i]);
        if (t.samples[i] == 0.0f) {
            if (!inGap)
                ++gaps;
            inGap = true;
            continue;
        }
        const int64_t n = index(t.samples[i]);
        if (inGap) {
            ASSERT_GT(n, previous) << "frame " << frames << ": a repeat after silence";
        } else {
            ASSERT_EQ(n, previous + 1) << "frame " << frames;
        }
        inGap = false;
        previous = n;
    }
    EXPECT_LE(gaps, ranDry) << "silence inside the take the player did not cause";
    // The take holds the time recorded, from the daemon's first frame to the stop: to the frame what
    // the ring held at the press of Stop. Against the clock it may fall short by what the server
    // had not yet delivered at the press, which a busy machine stretches.
    const uint64_t takeFrames = t.samples.size() / 2;
    const double recorded = static_cast<double>(takeFrames) / 48000.0;
    std::printf("%zu counted frames; take %.3f s of %.3f s; ring at the stop %llu..%llu frames\n", frames,
                recorded, elapsed, static_cast<unsigned long long>(framesAtStop),
                static_cast<unsigned long long>(framesAfterStop));
    EXPECT_GE(takeFrames, framesAtStop);
    EXPECT_LE(takeFrames, framesAfterStop);
    EXPECT_NEAR(recorded, elapsed, 1.0);
}

TEST_F(TrayRecordingPulse, SineAt44100In24BitWhileTheMeterFollows) {
    auto player = play(kxtest::tonePlayerPath(), {"--sine", "1000", "--amplitude", "0.5"});
    startDaemonAndWorker();
    state.levelsWantedUntil = std::chrono::steady_clock::time_point::max(); // the meter on the screen
    LevelMonitor monitor(state);
    const auto file = out / "sine.wav";
    ASSERT_TRUE(engine->startRecording(file, 44100, 2, 24));
    worker->requestStart(0, 2, 480, false, {});
    const auto level = [&] {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        return std::max(state.peakLeft, state.peakRight);
    };
    ASSERT_TRUE(kxtest::waitFor([&] { return std::fabs(level() - 0.5f) < 0.02f; }, 20s)) << level();
    std::this_thread::sleep_for(3s);
    engine->stopRecording();

    player->signal(SIGKILL);
    player->waitExit(10s);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(kxtest::waitFor([&] { return level() == 0.0f; }, 10s));
    const auto fell =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    std::printf("meters fell to 0 %lld ms after the player ended\n", static_cast<long long>(fell.count()));

    const kxrec::Take t = kxrec::readTake(file);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.format, 1);
    EXPECT_EQ(t.bits, 24);
    EXPECT_EQ(t.rate, 44100u);
    std::size_t first = 0;
    while (first < t.samples.size() && t.samples[first] == 0.0f) {
        first += 2;
    }
    ASSERT_GT(t.samples.size() - first, 44100u * 2);
    // The steady tone only: where the sound starts (and where the take ends) the resampler's filter
    // rings past the tone's level for a few milliseconds, as any band-limited step does.
    const std::size_t edge = 4410 * 2;
    first += edge;
    const std::size_t end = t.samples.size() - edge;
    float peak = 0.0f;
    int crossings = 0;
    std::size_t a = 0, b = 0;
    // A cycle lasts 44.1 frames: one much longer or shorter is where the tone broke (frames lost or
    // silence put in), told with the take's log so a failure says which side of the take did it.
    std::string breaks;
    for (std::size_t i = first + 2; i + 1 < end; i += 2) {
        peak = std::max(peak, std::fabs(t.samples[i]));
        if (t.samples[i - 2] < 0.0f && t.samples[i] >= 0.0f) {
            const std::size_t at = i / 2;
            if (crossings > 0 && (at - b < 42 || at - b > 47) && breaks.size() < 400) {
                breaks += " a cycle of " + std::to_string(at - b) + " frames at " + std::to_string(at) + ";";
            }
            if (crossings == 0)
                a = at;
            b = at;
            ++crossings;
        }
    }
    const double frequency = (crossings - 1) * 44100.0 / static_cast<double>(b - a);
    EXPECT_NEAR(frequency, 1000.0, 1.0) << "breaks:" << breaks << "\n" << log.dump();
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(TrayRecordingPulse, ACopyOfThePlayerNamedSpotifyIsInTheCensus) {
    const auto copy = out / "spotify";
    std::filesystem::copy_file(kxtest::tonePlayerPath(), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    auto player = play(copy.string(), {"--sine", "440"});
    auto audio = audio::pulse::PulseAudioSystem::create();
    ASSERT_TRUE(audio->waitConnected(10000));
    devices::PlaybackScan scan;
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            scan = devices::scanPlayback(*audio);
            return !scan.labels.empty();
        },
        15s));
    EXPECT_TRUE(scan.enumerated);
    EXPECT_EQ(scan.labels, std::vector<std::string>{"Spotify"});
    EXPECT_GE(scan.audibleSessions, 1u);
    // Silenced (corked), it is no longer audible.
    player->signal(SIGUSR1);
    EXPECT_TRUE(kxtest::waitFor([&] { return devices::scanPlayback(*audio).audibleSessions == 0; }, 15s));
}

// A player without a window (a terminal player, a background service), chosen in the picker by its
// sound: the supervisor finds it the same way, and the take holds it and nothing else.
TEST_F(TrayRecordingPulse, AChosenPlayerWithoutAWindowIsFoundByItsStream) {
    const std::string name = "kx-windowless-" + std::to_string(::getpid());
    const auto program = out / name;
    std::filesystem::copy_file(kxtest::tonePlayerPath(), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto chosen = play(program.string(), {"--sine", "440"});
    auto other = play(kxtest::tonePlayerPath(), {"--sine", "1000"});
    startDaemonAndWorker(true);
    const auto file = out / "chosen.wav";
    ASSERT_TRUE(engine->startRecording(file, 48000, 2, 32));
    worker->requestStart(0, 2, 480, true, {name});
    ASSERT_TRUE(kxtest::waitFor([&] { return log.contains("mode=chosen pids=1"); }, 30s)) << log.dump();
    EXPECT_FALSE(log.contains("resolved to a PID")) << log.dump();
    os::MappedFile ring = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
    ASSERT_TRUE(ring.valid());
    ASSERT_TRUE(
        kxtest::waitFor([&] { return ring::SharedAudioBuffer::writePosition(ring.data()) > 0; }, 20s));
    std::this_thread::sleep_for(2s); // the take itself
    engine->stopRecording();

    const kxrec::Take t = kxrec::readTake(file);
    ASSERT_TRUE(t.ok);
    std::size_t first = 0;
    while (first < t.samples.size() && t.samples[first] == 0.0f) {
        first += 2;
    }
    ASSERT_GT(t.samples.size() - first, 48000u * 2) << "less than a second of sound";
    // The spacing of rising zero crossings is the chosen tone's period alone; the other player's
    // tone would crowd them. The median spacing holds where a busy server dropped a quantum.
    std::vector<std::size_t> periods;
    std::size_t lastCrossing = 0;
    float peak = 0.0f;
    for (std::size_t i = first + 2; i + 1 < t.samples.size(); i += 2) {
        peak = std::max(peak, std::fabs(t.samples[i]));
        if (t.samples[i - 2] < 0.0f && t.samples[i] >= 0.0f) {
            if (lastCrossing != 0)
                periods.push_back(i / 2 - lastCrossing);
            lastCrossing = i / 2;
        }
    }
    ASSERT_GT(periods.size(), 100u);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    EXPECT_NEAR(48000.0 / static_cast<double>(periods[periods.size() / 2]), 440.0, 2.0);
    EXPECT_NEAR(peak, 0.5f, 0.05f);
}
