// The native PipeWire backend against a private PipeWire session that each test starts: capture of
// a sink, its monitor and a source with every frame, process trees linked in PipeWire's graph, a
// device that goes away, and the choice of the backend from the environment. Its capture nodes
// exist only on PipeWire: on PulseAudio every row skips.

#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/audio/select/AudioSelect.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace kestrelux::audio::pipewire {
namespace {

using namespace std::chrono_literals;
using pulse::test::Capture;
namespace probe = pulse::test;

constexpr uint32_t kRate = 48000;
const std::string kSink = "sink:kx_speakers";

#define KX_ONLY_ON_PIPEWIRE()                                                                                \
    do {                                                                                                     \
        if (::kxtest::testAudioServer() != ::kxtest::AudioServerKind::PipeWire) {                            \
            GTEST_SKIP()                                                                                     \
                << "the native PipeWire backend needs a PipeWire server (KX_TEST_AUDIO_SERVER=pipewire)";    \
        }                                                                                                    \
    } while (0)

class SessionRecorder final : public ISessionEvents {
public:
    void onStateChanged(SessionState s) override {
        std::lock_guard<std::mutex> lock(mu);
        states.push_back(s);
    }
    void onSessionDisconnected(DisconnectReason r) override {
        std::lock_guard<std::mutex> lock(mu);
        reasons.push_back(r);
    }
    size_t disconnects() {
        std::lock_guard<std::mutex> lock(mu);
        return reasons.size();
    }
    std::mutex mu;
    std::vector<SessionState> states;
    std::vector<DisconnectReason> reasons;
};

// Every packet follows the one before it (positions without a gap) and none says audio was lost.
// Stamps run with the frames within a few ms of jitter; where the graph ran a cycle late and caught
// up, the audio after it is heard later and the stamps move on once by that much (a few times at most
// on a busy machine), never back.
void expectEveryFrame(const Capture& c) {
    ASSERT_FALSE(c.packets.empty());
    int moves = 0;
    for (size_t i = 1; i < c.packets.size(); ++i) {
        const auto& prev = c.packets[i - 1];
        const auto& p = c.packets[i];
        ASSERT_EQ(p.position, prev.position + prev.frames)
            << "packet " << i << " of " << p.frames << " frames after " << prev.frames;
        ASSERT_EQ(p.flags & bufferflag::DataDiscontinuity, 0u)
            << "packet " << i << " of " << p.frames << " frames after " << prev.frames << ", a hole of "
            << (p.position - prev.position - prev.frames) << " frames";
        if (prev.flags & bufferflag::TimestampError) {
            continue; // a stamp made up before the graph's timing was known
        }
        const double expectMs = prev.frames * 1000.0 / c.rate;
        const double stepMs = (p.stamp - prev.stamp) / 10'000.0;
        ASSERT_GT(stepMs, 0.0) << "packet " << i;
        if (std::fabs(stepMs - expectMs) > 3.0) {
            ++moves;
        }
    }
    EXPECT_LE(moves, 3) << "stamps that do not run with the frames";
}

// The longest run of exact zeros in channel `channel` from frame `from` on, in frames.
size_t longestZeroRun(const Capture& c, uint32_t channel, size_t from) {
    size_t longest = 0;
    size_t run = 0;
    for (size_t f = from; f < c.frames(); ++f) {
        run = c.samples[f * c.channels + channel] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class PipeWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        KX_ONLY_ON_PIPEWIRE();
        ASSERT_TRUE(server_.ok()) << server_.log();
        auto pulse = pulse::PulseAudioSystem::create();
        ASSERT_TRUE(pulse->connected()) << pulse->statusMessage();
        std::string why;
        system_ = PipeWireAudioSystem::create(std::move(pulse), {}, &why);
        ASSERT_NE(system_, nullptr) << why;
    }

    // Starts a player and waits until the server lists its stream.
    std::unique_ptr<kxtest::ChildProcess> play(std::vector<std::string> args) {
        auto p = std::make_unique<kxtest::ChildProcess>(kxtest::tonePlayerPath(), args);
        const auto pid = static_cast<uint32_t>(p->pid());
        const bool listed = kxtest::waitFor(
            [&] {
                auto s = system_->sessions(kSink);
                return s && std::any_of(s.value().begin(), s.value().end(),
                                        [&](const AudioSessionInfo& i) { return i.processId == pid; });
            },
            10s);
        EXPECT_TRUE(listed) << "player " << pid << " never showed up";
        return p;
    }

    // Sets the volume of the application stream of process `pid` with pactl.
    bool setVolumeOfProcess(uint32_t pid, const std::string& volume) {
        const auto list = server_.pactl({"list", "sink-inputs"});
        std::string index;
        std::istringstream in(list.out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Sink Input #", 0) == 0) {
                index = line.substr(12);
            } else if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") !=
                       std::string::npos) {
                return server_.pactl({"set-sink-input-volume", index, volume}).code == 0;
            }
        }
        return false;
    }

    Capture capture(ICaptureStream& s, double seconds, uint32_t channels = 2) {
        EXPECT_EQ(s.start(), Errc::Ok);
        Capture c = probe::readFrames(s, channels, kRate, static_cast<uint64_t>(seconds * kRate));
        EXPECT_EQ(c.error, Errc::Ok);
        s.stop();
        return c;
    }

    kxtest::IsolatedUser user_;
    kxtest::PulseServer server_;
    std::unique_ptr<PipeWireAudioSystem> system_;
};

TEST_F(PipeWireTest, CapturesASinkItsMonitorAndASourceWithEveryFrame) {
    auto player = play({"--sine", "440", "--amplitude", "0.5"});
    ASSERT_TRUE(server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000 frequency=330"));
    struct Case {
        const char* endpoint;
        double frequency;
        double level; // what a sine source puts out: a tenth of full scale
    };
    const Case cases[] = {
        {"sink:kx_speakers", 440.0, 0.5},
        {"source:kx_speakers.monitor", 440.0, 0.5},
        {"source:kx_mic", 330.0, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto stream = probe::openDeviceCapture(*system_, c.endpoint);
        ASSERT_TRUE(stream) << errcName(stream.error());
        const Capture got = capture(*stream.value(), 3.0);
        ASSERT_GE(got.frames(), 3 * kRate);
        const size_t from = got.frames() - kRate;
        EXPECT_NEAR(probe::zeroCrossingFrequency(got, 0, from), c.frequency, 1.0);
        if (c.level > 0) {
            EXPECT_NEAR(probe::toneAmplitude(got, c.frequency, 0, from), c.level, 0.05);
            EXPECT_NEAR(probe::toneAmplitude(got, c.frequency, 1, from), c.level, 0.05);
        }
        EXPECT_EQ(got.packets.front().position, 0u);
        expectEveryFrame(got);
        // Stamps on the system's clock: the last packet was heard moments ago.
        const int64_t age = system_->clock().now100ns() - got.packets.back().stamp;
        EXPECT_GT(age, -1'000'000);
        EXPECT_LT(age, 10'000'000);
    }
}

// A tone's level in a capture of applications, read in its steadiest quarter second from frame `from`
// on: a busy PipeWire now and then skips or repeats a quantum of a stream linked to a capture node
// (any recorder's: kxtest::pipewire_fault::kLinkedCaptureSkipsAQuantum), which breaks the tone's
// phase in the window it falls in, while a wrong level shows in every window.
double appLevel(const Capture& c, double frequency, uint32_t channel, size_t from) {
    return probe::steadiestToneAmplitude(c, frequency, channel, from, kRate / 4);
}

TEST_F(PipeWireTest, CapturesOneProcessTreeAloneOrEverythingButAnother) {
    auto a = play({"--sine", "440", "--amplitude", "0.4"});
    auto b = play({"--sine", "660", "--amplitude", "0.4"});
    const auto pidA = static_cast<uint32_t>(a->pid());
    const auto pidB = static_cast<uint32_t>(b->pid());
    const auto self = static_cast<uint32_t>(::getpid());
    struct Case {
        const char* name;
        uint32_t pid;
        ProcessLoopbackMode mode;
        double at440;
        double at660;
    };
    const Case cases[] = {
        {"only A's tree", pidA, ProcessLoopbackMode::IncludeTargetProcessTree, 0.4, 0.0},
        {"all but B's tree", pidB, ProcessLoopbackMode::ExcludeTargetProcessTree, 0.4, 0.0},
        {"our tree holds both players", self, ProcessLoopbackMode::IncludeTargetProcessTree, 0.4, 0.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = probe::openTreeCapture(*system_, c.pid, c.mode);
        ASSERT_TRUE(stream) << errcName(stream.error());
        const Capture got = capture(*stream.value(), 3.0);
        ASSERT_GE(got.frames(), 3 * kRate);
        const size_t from = got.frames() - kRate;
        for (uint32_t channel : {0u, 1u}) {
            EXPECT_NEAR(appLevel(got, 440.0, channel, from), c.at440, 0.04);
            EXPECT_NEAR(appLevel(got, 660.0, channel, from), c.at660, 0.04);
        }
        expectEveryFrame(got);
        EXPECT_LT(longestZeroRun(got, 0, kRate / 10), kRate / 200) << "no hole of 5 ms or more";
    }
}

TEST_F(PipeWireTest, EachApplicationIsMixedAfterItsOwnVolume) {
    auto a = play({"--sine", "440", "--amplitude", "0.4"});
    auto b = play({"--sine", "660", "--amplitude", "0.4"});
    // B at 50 % on the server's cubic scale: an eighth of its amplitude.
    ASSERT_TRUE(setVolumeOfProcess(static_cast<uint32_t>(b->pid()), "50%"));
    auto stream = probe::openTreeCapture(*system_, static_cast<uint32_t>(::getpid()),
                                         ProcessLoopbackMode::IncludeTargetProcessTree);
    ASSERT_TRUE(stream);
    const Capture got = capture(*stream.value(), 3.0);
    const size_t from = got.frames() - kRate;
    EXPECT_NEAR(appLevel(got, 440.0, 0, from), 0.4, 0.04);
    EXPECT_NEAR(appLevel(got, 660.0, 0, from), 0.05, 0.01);
    expectEveryFrame(got);
}

// The largest sample of a capture, from frame `from` on.
float peakFrom(const Capture& c, size_t from) {
    float peak = 0.0f;
    for (size_t i = from * c.channels; i < c.samples.size(); ++i) {
        peak = std::max(peak, std::fabs(c.samples[i]));
    }
    return peak;
}

// A tree that has played nothing owes nothing (the reader fills the time, and a capture begins with
// the tree's first sound rather than with the cycles before its links stood); once heard, it runs on
// in the graph's cycles and is heard as silence when its application ends, as PulseAudio's monitor
// of it would be, so a reader that mixes it with other applications is never held up waiting for it.
TEST_F(PipeWireTest, ATreeOwesNothingUntilItPlaysAndIsHeardAsSilenceOnceItEnds) {
    auto stream = probe::openTreeCapture(*system_, static_cast<uint32_t>(::getpid()),
                                         ProcessLoopbackMode::IncludeTargetProcessTree);
    ASSERT_TRUE(stream);
    ICaptureStream& s = *stream.value();
    ASSERT_EQ(s.start(), Errc::Ok);
    // Nothing of the tree plays: nothing comes, and the reader is told to fill the time.
    EXPECT_FALSE(s.audioOwed());
    EXPECT_EQ(s.nextPacketSize().value(), 0u);

    auto player = play({"--sine", "440", "--amplitude", "0.5"});
    const Capture first = probe::readFrames(s, 2, kRate, kRate / 4); // linked and heard
    ASSERT_GE(first.frames(), kRate / 4);
    // The first cycle the capture takes is one that holds sound (the stream may begin within it).
    size_t silent = 0;
    while (silent < first.samples.size() && first.samples[silent] == 0.0f) {
        ++silent;
    }
    EXPECT_LT(silent / 2, 2048u) << "the capture begins with silence from before the tree played";
    const Capture during = probe::readFrames(s, 2, kRate, kRate);
    EXPECT_EQ(during.error, Errc::Ok);
    EXPECT_NEAR(appLevel(during, 440.0, 0, 0), 0.5, 0.05);
    EXPECT_TRUE(s.audioOwed());

    player.reset(); // killed: its stream ends
    ASSERT_TRUE(kxtest::waitFor([&] { return system_->sessions(kSink).value().empty(); }));
    probe::readFrames(s, 2, kRate, kRate / 4); // what was queued meanwhile
    const Capture after = probe::readFrames(s, 2, kRate, kRate);
    EXPECT_EQ(after.error, Errc::Ok);
    ASSERT_GE(after.frames(), kRate) << "the capture stopped with its application";
    EXPECT_EQ(peakFrom(after, 0), 0.0f);
    expectEveryFrame(after);
    EXPECT_TRUE(s.audioOwed());
    EXPECT_EQ(s.stop(), Errc::Ok);
}

TEST_F(PipeWireTest, AnotherApplicationThatEndsLeavesACaptureWhole) {
    auto a = play({"--sine", "440", "--amplitude", "0.4"});
    auto b = play({"--sine", "660", "--amplitude", "0.4"});
    auto ofA = probe::openTreeCapture(*system_, static_cast<uint32_t>(a->pid()),
                                      ProcessLoopbackMode::IncludeTargetProcessTree);
    auto ofB = probe::openTreeCapture(*system_, static_cast<uint32_t>(b->pid()),
                                      ProcessLoopbackMode::IncludeTargetProcessTree);
    ASSERT_TRUE(ofA && ofB);
    ASSERT_EQ(ofA.value()->start(), Errc::Ok);
    ASSERT_EQ(ofB.value()->start(), Errc::Ok);
    probe::readFrames(*ofB.value(), 2, kRate, kRate / 2);
    a.reset(); // killed: its stream and the links to A's capture go
    Capture got = probe::readFrames(*ofB.value(), 2, kRate, 2 * kRate);
    EXPECT_EQ(got.error, Errc::Ok);
    ASSERT_GE(got.frames(), 2 * kRate);
    EXPECT_NEAR(appLevel(got, 660.0, 0, kRate), 0.4, 0.04);
    expectEveryFrame(got);
    const int64_t age = system_->clock().now100ns() - got.packets.back().stamp;
    EXPECT_LT(age, 5'000'000) << "stamps run with the clock";
}

TEST_F(PipeWireTest, RemovingTheCapturedDeviceInvalidatesTheStreamOnce) {
    const auto module =
        server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000 frequency=330");
    ASSERT_TRUE(module);
    auto stream = probe::openDeviceCapture(*system_, "source:kx_mic");
    ASSERT_TRUE(stream);
    auto session = stream.value()->session();
    ASSERT_TRUE(session);
    auto events = std::make_shared<SessionRecorder>();
    ASSERT_EQ(session.value()->registerEvents(events), Errc::Ok);
    ASSERT_EQ(stream.value()->start(), Errc::Ok);
    EXPECT_EQ(session.value()->state(), SessionState::Active);
    EXPECT_EQ(probe::readFrames(*stream.value(), 2, kRate, kRate / 4).error, Errc::Ok);

    ASSERT_TRUE(server_.unloadModule(*module));
    const Capture rest = probe::readFrames(*stream.value(), 2, kRate, 10 * kRate, 10s);
    EXPECT_EQ(rest.error, Errc::DeviceInvalidated);
    ASSERT_TRUE(kxtest::waitFor([&] { return events->disconnects() == 1; }));
    EXPECT_EQ(events->reasons.front(), DisconnectReason::DeviceRemoval);
    EXPECT_EQ(stream.value()->start(), Errc::DeviceInvalidated);
    EXPECT_EQ(stream.value()->stop(), Errc::Ok) << "stopping a broken stream is harmless";
    EXPECT_EQ(system_->openStream("source:kx_mic").error(), Errc::NotFound);
    ASSERT_EQ(session.value()->unregisterEvents(events), Errc::Ok);
}

TEST_F(PipeWireTest, TheEnvironmentChoosesTheNativeBackendWherePipeWireServes) {
    struct Case {
        std::optional<std::string> value;
        const char* backend;
    };
    const Case cases[] = {
        {std::nullopt, "pipewire"}, {"", "pipewire"}, {"pipewire", "pipewire"}, {"pulse", "pulse"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        auto choice = audioSystemFromEnvironment([&](const std::string& name) -> std::optional<std::string> {
            return name == kAudioBackendVariable ? c.value : os::processEnv()(name);
        });
        ASSERT_NE(choice.system, nullptr) << choice.message;
        EXPECT_TRUE(choice.answering);
        EXPECT_STREQ(choice.system->backendName(), c.backend);
        EXPECT_TRUE(choice.system->endpoint(kSink).ok());
    }
}

} // namespace
} // namespace kestrelux::audio::pipewire
