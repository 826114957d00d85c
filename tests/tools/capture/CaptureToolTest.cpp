// kestrelux-capture against a real KestreluxDaemon process.

#include "core/identity/NamedObjects.h"
#include "core/identity/SourceSelection.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/capture/WavTestSupport.h"

#include <cmath>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <thread>

using namespace kestrelux;
using namespace std::chrono_literals;

namespace {

// The simulated engine's player, as the capture tool names it.
const std::string kSimPlayer = std::to_string(kestrelux::audio::sim::SimAudioSystem::kDefaultPlayerPid);

const std::string kDaemon = kxtest::binPath("KestreluxDaemon");
const std::string kCapture = kxtest::binPath("kestrelux-capture");

class CaptureTool : public ::testing::Test {
protected:
    // kestrelux-capture with `args`, its standard output (and with `withErrors` its standard error)
    // going to a file of the test's tree.
    std::unique_ptr<kxtest::ChildProcess> startCapture(const std::vector<std::string>& args,
                                                       bool withErrors = false) {
        output_ = user_.root() / ("capture-" + std::to_string(++runs_) + ".out");
        std::vector<std::string> shellArgs{"-c",
                                           withErrors ? "exec \"$@\" > \"$0\" 2>&1" : "exec \"$@\" > \"$0\"",
                                           output_.string(), kCapture};
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        return std::make_unique<kxtest::ChildProcess>("/bin/sh", shellArgs);
    }
    struct Run {
        std::optional<int> exitCode;
        std::string output;
    };
    Run runCapture(const std::vector<std::string>& args, bool withErrors = false) {
        auto p = startCapture(args, withErrors);
        const auto code = p->waitExit(std::chrono::seconds(30));
        return {code, kxtest::readFile(output_)};
    }
    std::string lastOutput() const { return kxtest::readFile(output_); }

    // `audio`: the value of KESTRELUX_AUDIO ("sim": the simulated engine in real time; empty: none).
    void startDaemon(const std::string& audio = "") {
        std::map<std::string, std::string> env;
        if (!audio.empty()) {
            env["KESTRELUX_AUDIO"] = audio;
        }
        daemon_ = std::make_unique<kxtest::ChildProcess>(kDaemon, std::vector<std::string>{}, env);
        ASSERT_TRUE(kxtest::waitFor(
            [] {
                ipc::NamedPipeClient c;
                return c.connect() && c.ping();
            },
            std::chrono::seconds(20)))
            << "the daemon never answered";
    }
    void stopDaemon() {
        if (daemon_ && daemon_->running()) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->waitExit(std::chrono::seconds(20)), 0);
        }
        daemon_.reset();
    }
    void TearDown() override { stopDaemon(); }

    kxtest::IsolatedUser user_;
    std::unique_ptr<kxtest::ChildProcess> daemon_;
    std::filesystem::path output_;
    int runs_ = 0;
};

} // namespace

TEST_F(CaptureTool, PingAndStatusGoThroughThePipeClient) {
    startDaemon();
    const auto ping = runCapture({"--ping"});
    EXPECT_EQ(ping.exitCode, 0);
    EXPECT_EQ(ping.output, "pong\n");
    const auto status = runCapture({"--status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_NE(status.output.find("capturing: no\n"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("capture permission: granted\n"), std::string::npos) << status.output;
}

TEST_F(CaptureTool, WithoutADaemonItFails) {
    EXPECT_EQ(runCapture({"--ping"}).exitCode, 1);
    EXPECT_EQ(runCapture({"--read-ring", "1"}).exitCode, 1) << "no ring to read";
    for (const char* bad : {"0", "-3", "1.5", "x"}) {
        EXPECT_EQ(runCapture({"--read-ring", bad}).exitCode, 2) << bad;
    }
}

TEST_F(CaptureTool, ReadRingReportsWhatArrivesThroughItsOwnSlot) {
    startDaemon();
    // Without an audio system no capture writes, so this test plays the writer on the daemon's ring.
    auto mapping = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
    ASSERT_TRUE(mapping.valid());
    void* view = mapping.data();
    ring::SharedAudioBuffer::setFormat(view, 48000, 2);

    auto reader = startCapture({"--read-ring", "2"});
    ASSERT_TRUE(kxtest::waitFor([&] { return (ring::SharedAudioBuffer::slotMask(view) & ~1u) != 0; },
                                std::chrono::seconds(20)));
    std::vector<float> block(480 * 2);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = (i % 4 == 0) ? 0.5f : -0.25f;
    }
    uint64_t written = 0;
    while (reader->running()) { // 10 ms blocks in about real time, until the reader is done
        ring::SharedAudioBuffer::write(view, block.data(), block.size() * sizeof(float));
        written += 480;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reader->waitExit(std::chrono::seconds(30)), 0);
    const std::string out = lastOutput();
    EXPECT_NE(out.find("through slot 1"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(total: frames=(\d+) rate=48000 Hz channels=2 peak=0\.5000)")))
        << out;
    const uint64_t frames = std::stoull(m[1]);
    EXPECT_GT(frames, 0u);
    EXPECT_LE(frames, written);
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(view), 1u) << "the tool gave its slot back";
}

TEST_F(CaptureTool, RecordsThreeSecondsOfTheSimulatedPlayerIntoAWav) {
    startDaemon("sim");
    const auto wavPath = user_.root() / "take.wav";
    const auto run = runCapture({"--seconds", "3", "--out", wavPath.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("capturing the system mix at 48000 Hz, 2 channel(s)"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("rate=48000 Hz channels=2 frames=144000 (3.000 s) peak=0.5000 (-6.0 dBFS)"),
              std::string::npos)
        << run.output;

    const auto wav = kxtest::parseFloatWav(kxtest::readFile(wavPath));
    ASSERT_TRUE(wav) << "not a float WAV as written";
    EXPECT_EQ(wav->formatTag, 3u);
    EXPECT_EQ(wav->channels, 2u);
    EXPECT_EQ(wav->sampleRate, 48000u);
    EXPECT_EQ(wav->blockAlign, 8u);
    EXPECT_EQ(wav->bits, 32u);
    EXPECT_EQ(wav->factFrames, 144000u);
    EXPECT_EQ(wav->dataBytes, 144000u * 8);
    EXPECT_EQ(wav->riffSize, 50u + 144000u * 8);
    ASSERT_EQ(wav->frames(), 144000u);

    // The default scenario's player: 440 Hz at half scale, the same on both channels.
    float peak = 0;
    int rising = 0;
    bool same = true;
    for (std::size_t f = 0; f < wav->frames(); ++f) {
        const float l = wav->samples[2 * f];
        same = same && l == wav->samples[2 * f + 1];
        peak = std::max(peak, std::fabs(l));
        if (f > 0 && wav->samples[2 * (f - 1)] < 0 && l >= 0) {
            ++rising;
        }
    }
    EXPECT_TRUE(same);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_NEAR(rising, 3 * 440, 10) << "rising zero crossings in 3 s";

    // The tool stopped its capture.
    const auto status = runCapture({"--status"});
    EXPECT_NE(status.output.find("capturing: no\n"), std::string::npos) << status.output;
}

TEST_F(CaptureTool, RecordingRefusalsAndBadArguments) {
    const auto wavPath = user_.root() / "take.wav";
    EXPECT_EQ(runCapture({"--seconds", "1", "--out", wavPath.string()}).exitCode, 1) << "no daemon";
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--seconds", "0", "--out", "x.wav"},
             {"--seconds", "3601", "--out", "x.wav"},
             {"--seconds", "3"},
             {"--out", "x.wav"},
             {"--seconds", "1", "--out", "x.wav", "--source", "apps"},
             {"--seconds", "1", "--out", "x.wav", "--source", "apps", "12x"},
             {"--seconds", "1", "--out", "x.wav", "--source", "apps", "12:1.5"},
             {"--seconds", "1", "--out", "x.wav", "--source", "apps", "12:"},
             {"--seconds", "1", "--out", "x.wav", "--source", "apps", "12:loud"},
             {"--seconds", "1", "--out", "x.wav", "--mix"},
             {"--seconds", "1", "--out", "x.wav", "--source", "input", "--mix", "--mix"},
             {"--seconds", "1", "--out", "x.wav", "--source", "microphone"},
             {"--seconds", "1", "--out", "x.wav", "--seconds", "2"},
         }) {
        EXPECT_EQ(runCapture(bad).exitCode, 2) << bad.size();
    }

    // A daemon without an audio system refuses, and so does one asked for an application that
    // does not run; no file is left behind.
    startDaemon();
    EXPECT_EQ(runCapture({"--seconds", "1", "--out", wavPath.string()}).exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(wavPath));
    stopDaemon();
    startDaemon("sim");
    EXPECT_EQ(
        runCapture({"--seconds", "1", "--out", wavPath.string(), "--source", "apps", "999999"}).exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(wavPath));
    // The simulated player is an application it can record.
    const auto ok = runCapture({"--seconds", "1", "--out", wavPath.string(), "--source", "apps", kSimPlayer});
    EXPECT_EQ(ok.exitCode, 0) << ok.output;
    EXPECT_NE(ok.output.find("capturing the chosen applications"), std::string::npos) << ok.output;
    EXPECT_NE(ok.output.find("frames=48000 "), std::string::npos) << ok.output;
}

// The source-selection file mixes the (simulated) microphone into the system mix, as the user chose
// in the tray. `--source system` records the system mix alone, and `--source input` records the
// microphone alone; each run leaves the user's choice as it found it.
TEST_F(CaptureTool, ASourceOfItsOwnLeavesTheUsersChoiceAsItWas) {
    startDaemon("sim");
    identity::SourceSelection users;
    users.inputMix = true; // the default input, mixed into the system mix
    users.inputName = "Microphone (Simulated Audio)";
    users.inputGain = 0.5f;
    ASSERT_TRUE(users.save());
    const auto before = identity::loadSourceSelection();

    const auto systemTake = user_.root() / "system.wav";
    const auto run = runCapture({"--seconds", "2", "--out", systemTake.string(), "--source", "system"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto wav = kxtest::parseFloatWav(kxtest::readFile(systemTake));
    ASSERT_TRUE(wav);
    float peak = 0;
    for (float s : wav->samples)
        peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.5f, 0.01f) << "the player alone, no microphone mixed in";
    EXPECT_EQ(identity::loadSourceSelection().toText(), before.toText()) << "the user's choice is back";

    const auto inputTake = user_.root() / "input.wav";
    const auto alone = runCapture({"--seconds", "1", "--out", inputTake.string(), "--source", "input"});
    ASSERT_EQ(alone.exitCode, 0) << alone.output;
    EXPECT_EQ(identity::loadSourceSelection().toText(), before.toText()) << "the user's choice is back";

    // A run interrupted midway puts the choice back as well.
    auto p =
        startCapture({"--seconds", "30", "--out", (user_.root() / "cut.wav").string(), "--source", "input"});
    ASSERT_TRUE(kxtest::waitFor(
        [&] { return lastOutput().find("capturing the input device") != std::string::npos; }, 20s));
    EXPECT_TRUE(identity::loadSourceSelection().inputOnly) << "meanwhile the input alone";
    p->signal(SIGINT);
    ASSERT_TRUE(p->waitExit(std::chrono::seconds(20)).has_value());
    EXPECT_EQ(identity::loadSourceSelection().toText(), before.toText());
}

// The source a run asks for is that run's alone. An application chosen with a gain in one run (one
// that has gone: refused, with the daemon's reason on standard error) leaves nothing behind that a
// later `--source system` would inherit.
TEST_F(CaptureTool, ARunsChoiceOfApplicationsEndsWithTheRun) {
    startDaemon("sim");
    const auto wavPath = user_.root() / "take.wav";
    const auto gone =
        runCapture({"--seconds", "1", "--out", wavPath.string(), "--source", "apps", "999999:1"}, true);
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.output.find(ipc::kRefusedAppGone), std::string::npos) << gone.output;

    const auto player =
        runCapture({"--seconds", "1", "--out", wavPath.string(), "--source", "apps", kSimPlayer + ":0.5"});
    ASSERT_EQ(player.exitCode, 0) << player.output;
    EXPECT_NE(player.output.find("peak=0.2500"), std::string::npos)
        << "the player at its gain: " << player.output;

    const auto system = runCapture({"--seconds", "1", "--out", wavPath.string(), "--source", "system"}, true);
    ASSERT_EQ(system.exitCode, 0) << system.output;
    EXPECT_NE(system.output.find("capturing the system mix"), std::string::npos) << system.output;
    EXPECT_NE(system.output.find("peak=0.5000"), std::string::npos)
        << "the system mix at its level: " << system.output;
}
