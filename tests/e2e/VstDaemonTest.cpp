// The built VST3 bundle loaded through JUCE's VST3 hosting, as a DAW loads it, against a real
// KestreluxDaemon on the simulated audio engine (its player plays 440 Hz at half scale): preparing an
// instance starts a capture with the host's own process excluded, its output carries the signal at
// the host's rate, releasing it stops the capture, and a second instance without the lease stays
// silent while the lease names the one that captures.

#include "core/ipc/NamedPipeClient.h"
#include "plugin/processor/CaptureIdentity.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

constexpr double kHostRate = 44100.0;
constexpr int kBlock = 512;

struct VstDaemon : ::testing::Test {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    std::unique_ptr<kxtest::ChildProcess> daemon;

    void SetUp() override {
        // Live to track with the output on, as the editor leaves it.
        kxtest::writeFile(user.dataDir() / ".vst-capture-mode", "route");
        kxtest::writeFile(user.dataDir() / ".vst-auto-output", "\n");
        daemon = std::make_unique<kxtest::ChildProcess>(
            kxtest::binPath("KestreluxDaemon"), std::vector<std::string>{},
            std::map<std::string, std::string>{{"KESTRELUX_AUDIO", "sim"}});
        ASSERT_TRUE(kxtest::waitFor([&] { return status().has_value(); }, std::chrono::seconds(20)));
    }
    void TearDown() override {
        if (daemon) {
            daemon->signal(SIGTERM);
            daemon->waitExit();
        }
    }

    std::optional<ipc::StatusReply> status() {
        ipc::NamedPipeClient client;
        ipc::StatusReply s{};
        if (!client.connect() || !client.getStatus(s)) {
            return std::nullopt;
        }
        return s;
    }
    bool daemonCapturing(bool want) {
        return kxtest::waitFor(
            [&] {
                auto s = status();
                return s && (s->capturing == 1) == want;
            },
            std::chrono::seconds(15));
    }
    std::string daemonLog() { return kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-daemon.log"); }

    std::unique_ptr<juce::AudioPluginInstance> load() {
        const juce::File bundle =
            juce::File(KX_VST3_DIR).getChildFile(juce::String(kInstrumentIdentity.pluginName) + ".vst3");
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, bundle.getFullPathName());
        EXPECT_EQ(found.size(), 1);
        if (found.isEmpty()) {
            return nullptr;
        }
        juce::String error;
        auto p = format.createInstanceFromDescription(*found[0], kHostRate, kBlock, error);
        EXPECT_NE(p, nullptr) << error;
        return p;
    }

    // Renders `seconds` of every plug-in in real time (a live plug-in delivers what arrives while the
    // host plays); returns the left channel of each.
    std::vector<std::vector<float>> render(const std::vector<juce::AudioPluginInstance*>& plugins,
                                           double seconds) {
        std::vector<std::vector<float>> out(plugins.size());
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        const int blocks = static_cast<int>(seconds * kHostRate / kBlock);
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b) {
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(static_cast<int64_t>(b * kBlock * 1e6 / kHostRate)));
            for (std::size_t i = 0; i < plugins.size(); ++i) {
                buffer.clear();
                plugins[i]->processBlock(buffer, midi);
                const float* l = buffer.getReadPointer(0);
                out[i].insert(out[i].end(), l, l + kBlock);
            }
        }
        return out;
    }
};

float peakOf(const std::vector<float>& x, std::size_t from) {
    float p = 0.0f;
    for (std::size_t i = from; i < x.size(); ++i) {
        p = std::max(p, std::abs(x[i]));
    }
    return p;
}

// The frequency of the tone from sample `from` on: the median of the frequencies (upward zero
// crossings per second) of its quarter-second stretches. The test host renders on an ordinary thread;
// on a machine short of CPU it falls behind now and then and catches up in a burst, and the stretch
// where the plug-in ran dry holds fewer crossings. A wrong rate shows in every stretch.
double frequencyOf(const std::vector<float>& x, std::size_t from, double rate) {
    const std::size_t window = static_cast<std::size_t>(rate / 4);
    std::vector<double> found;
    for (std::size_t start = from; start + window <= x.size(); start += window) {
        int crossings = 0;
        for (std::size_t i = start + 1; i < start + window; ++i) {
            if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
                ++crossings;
            }
        }
        found.push_back(crossings * rate / static_cast<double>(window));
    }
    if (found.empty()) {
        return 0.0;
    }
    std::sort(found.begin(), found.end());
    return found[found.size() / 2];
}

} // namespace

TEST_F(VstDaemon, PreparingCapturesTheSignalAtTheHostsRateWithTheHostExcludedAndReleasingStops) {
    auto plugin = load();
    ASSERT_TRUE(plugin);
    plugin->prepareToPlay(kHostRate, kBlock);
    ASSERT_TRUE(daemonCapturing(true)) << daemonLog();

    const auto out = render({plugin.get()}, 3.0);
    // The last two seconds: the simulated player's 440 Hz at half scale, at 44.1 kHz.
    const std::size_t from = out[0].size() - static_cast<std::size_t>(2 * kHostRate);
    EXPECT_NEAR(peakOf(out[0], from), 0.5f, 0.05f);
    EXPECT_NEAR(frequencyOf(out[0], from, kHostRate), 440.0, 5.0);

    // The host's own process is the tree the system mix leaves out.
    const std::string excluded = "tree-excluding PID " + std::to_string(::getpid());
    // Info lines reach the file with the next warning or flush (every 3 s).
    EXPECT_TRUE(kxtest::waitFor([&] { return daemonLog().find(excluded) != std::string::npos; },
                                std::chrono::seconds(10)))
        << daemonLog();
    const auto s = status();
    ASSERT_TRUE(s);
    EXPECT_GE(s->excludedPidCount, 1u);

    plugin->releaseResources();
    EXPECT_TRUE(daemonCapturing(false));
}

TEST_F(VstDaemon, ASecondInstanceWithoutTheLeaseStaysSilentAndTheLeaseNamesTheOwner) {
    auto first = load();
    auto second = load();
    ASSERT_TRUE(first && second);
    first->prepareToPlay(kHostRate, kBlock);
    ASSERT_TRUE(daemonCapturing(true));
    render({first.get()}, 1.5);
    // The first instance's session thread takes the lease on one of its passes; on a busy machine
    // that can come after the render above. The second arrives only once the lease is the first's.
    ASSERT_TRUE(
        kxtest::waitFor([&] { return std::filesystem::exists(user.dataDir() / ".vst-capture-lease"); },
                        std::chrono::seconds(30)));
    second->prepareToPlay(kHostRate, kBlock);

    const auto out = render({first.get(), second.get()}, 3.0);
    const std::size_t from = static_cast<std::size_t>(kHostRate);
    EXPECT_GT(peakOf(out[0], from), 0.4f);
    EXPECT_EQ(peakOf(out[1], 0), 0.0f);

    // Who captures, as the second instance's editor shows it: this test host is no known DAW.
    const std::string lease = kxtest::readFile(user.dataDir() / ".vst-capture-lease");
    EXPECT_NE(lease.find(" another DAW"), std::string::npos) << lease;
    // The plug-in's log reaches its file at the logger's next flush (every few seconds).
    const auto pluginLog =
        user.dataDir() / "Logs" / ("kestrelux-plugin-" + std::to_string(::getpid()) + ".log");
    EXPECT_TRUE(
        kxtest::waitFor([&] { return kxtest::readFile(pluginLog).find("owner=0") != std::string::npos; },
                        std::chrono::seconds(20)));

    second->releaseResources();
    first->releaseResources();
    EXPECT_TRUE(daemonCapturing(false));
}
