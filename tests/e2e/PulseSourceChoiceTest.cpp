// A capture records what its client asked for: kestrelux-capture's choice of source holds for its
// own run, and a plug-in that names no source afterwards gets the user's choice, not the tool's.
// Real audio through KestreluxDaemon (its own process) on a private PulseAudio server with two
// players, 500 Hz and 1 kHz; the plug-in in kestrelux-host, a process of its own as a DAW runs it.
// The players are children of the test, so they lie outside the host's and the daemon's trees.

#include "core/ipc/NamedPipeClient.h"
#include "tests/e2e/HostRun.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/capture/WavTestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <unistd.h>

namespace kestrelux {
namespace {

using namespace std::chrono_literals;
using audio::pulse::test::Capture;
namespace probe = audio::pulse::test;

constexpr uint32_t kRate = 48000;
constexpr double kLevel = 0.3;

class PulseSourceChoice : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.log(); }
    void TearDown() override {
        if (daemon_ && daemon_->running()) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->waitExit(20s), 0);
        }
        if (HasFailure()) {
            std::printf("--- daemon log ---\n%s\n",
                        kxtest::readFile(user_.dataDir() / "Logs" / "kestrelux-daemon.log").c_str());
        }
    }

    void startDaemon() {
        daemon_ = std::make_unique<kxtest::ChildProcess>(kxtest::binPath("KestreluxDaemon"));
        ASSERT_TRUE(kxtest::waitFor(
            [] {
                ipc::NamedPipeClient c;
                return c.connect() && c.ping();
            },
            20s))
            << "the daemon never answered";
    }

    std::unique_ptr<kxtest::ChildProcess> play(double hz) {
        auto p = std::make_unique<kxtest::ChildProcess>(
            kxtest::tonePlayerPath(),
            std::vector<std::string>{"--sine", std::to_string(hz), "--amplitude", std::to_string(kLevel)});
        const std::string tag = "application.process.id = \"" + std::to_string(p->pid()) + "\"";
        EXPECT_TRUE(kxtest::waitFor(
            [&] {
                return server_.pactl({"list", "sink-inputs"}).out.find(tag) != std::string::npos;
            },
            10s))
            << "player " << p->pid() << " never showed up";
        return p;
    }

    static Capture wavCapture(const std::filesystem::path& path) {
        Capture c;
        const auto wav = kxtest::parseFloatWav(kxtest::readFile(path));
        EXPECT_TRUE(wav) << path;
        if (wav) {
            EXPECT_EQ(wav->sampleRate, kRate);
            c.channels = wav->channels;
            c.samples = wav->samples;
        }
        return c;
    }

    // A take of kestrelux-capture with `source` arguments.
    Capture record(const std::vector<std::string>& source) {
        const auto wavPath = user_.root() / ("take-" + std::to_string(++takes_) + ".wav");
        std::vector<std::string> args{"--seconds", "3", "--out", wavPath.string()};
        args.insert(args.end(), source.begin(), source.end());
        const auto run = kxtest::runCommand(kxtest::binPath("kestrelux-capture"), args, 60s);
        EXPECT_EQ(run.code, 0) << run.out;
        return wavCapture(wavPath);
    }

    // What the live-to-track plug-in plays into the track of kestrelux-host for two seconds.
    Capture pluginOutput() {
        kxtest::writeFile(user_.dataDir() / ".vst-capture-mode", "route");
        kxtest::writeFile(user_.dataDir() / ".vst-auto-output", "\n");
        kxtest::RunOptions o;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string s = *e;
            if (const auto eq = s.find('='); eq != std::string::npos) {
                o.env[s.substr(0, eq)] = s.substr(eq + 1);
            }
        }
        o.env["DISPLAY"] = kxtest::kNoDisplay;
        o.scratch = user_.root().path();
        o.limit = 60s;
        const auto out = user_.root() / "plugin.wav";
        const auto run = kxtest::runProgram(
            {kxtest::binPath("kestrelux-host"), std::string(KX_VST3_DIR) + "/Kestrelux Capture.vst3", "--out",
             out.string(), "--rate", "48000", "--seconds", "2", "--warmup", "2"},
            o);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        // The host writes its WAV through JUCE, in a layout of its own.
        Capture c;
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> r(
            wav.createReaderFor(juce::File(juce::String(out.string())).createInputStream().release(), true));
        EXPECT_TRUE(r) << "no WAV from the host";
        if (r) {
            EXPECT_EQ(r->sampleRate, kRate);
            const int n = static_cast<int>(r->lengthInSamples);
            juce::AudioBuffer<float> b(1, n);
            r->read(&b, 0, n, 0, true, false);
            c.channels = 1;
            c.samples.assign(b.getReadPointer(0), b.getReadPointer(0) + n);
        }
        return c;
    }

    // A tone's level over the last second, whatever the start left behind.
    static double level(const Capture& c, double hz) {
        return c.frames() > kRate ? probe::toneAmplitude(c, hz, 0, c.frames() - kRate) : 0.0;
    }

    // The same in the steadiest quarter of the last second: the host renders in real time beside a
    // busy machine, and a block it ran late lowers the windows it falls in, never every one.
    static double steadiestLevel(const Capture& c, double hz) {
        return c.frames() > kRate ? probe::steadiestToneAmplitude(c, hz, 0, c.frames() - kRate, kRate / 4)
                                  : 0.0;
    }

    kxtest::IsolatedUser user_;
    kxtest::PulseServer server_;
    std::unique_ptr<kxtest::ChildProcess> daemon_;
    int takes_ = 0;
};

TEST_F(PulseSourceChoice, AnApplicationsRunLeavesTheSystemMixToTheNextAndToAPluginInSystemMode) {
    auto chosen = play(500);
    auto other = play(1000);
    startDaemon();

    const auto apps = record({"--source", "apps", std::to_string(chosen->pid()) + ":1"});
    EXPECT_NEAR(level(apps, 500), kLevel, 0.03);
    EXPECT_LT(level(apps, 1000), 0.01) << "the other player is not chosen";

    const auto system = record({"--source", "system"});
    EXPECT_NEAR(level(system, 500), kLevel, 0.03);
    EXPECT_NEAR(level(system, 1000), kLevel, 0.03) << "the system mix holds both players";

    const auto plugin = pluginOutput();
    EXPECT_NEAR(steadiestLevel(plugin, 500), kLevel, 0.03) << "over the last second " << level(plugin, 500);
    EXPECT_NEAR(steadiestLevel(plugin, 1000), kLevel, 0.03)
        << "the plug-in in system mode hears the mix; over the last second " << level(plugin, 1000);
}

} // namespace
} // namespace kestrelux
