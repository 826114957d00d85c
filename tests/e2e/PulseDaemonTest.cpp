// Real audio through KestreluxDaemon on a private PulseAudio server that each test starts: tone
// players (kx-tone-player) play into the server's null sink, the daemon captures them, and the test
// reads what it wrote through the control socket and a reader slot of the plug-in ring, or through
// kestrelux-capture's WAV file. The daemon runs as its own process, so that the players, children
// of the test, are outside the daemon's process tree.

#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "core/ring/ShmSlotRing.h"
#include "platform/audio/select/AudioSelect.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadSleeps.h"
#include "tests/tools/capture/WavTestSupport.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>
#include <tuple>

namespace kestrelux {
namespace {

using namespace std::chrono_literals;
using audio::pulse::test::Capture;
namespace probe = audio::pulse::test;

constexpr uint32_t kRate = 48000;
const std::string kDaemon = kxtest::binPath("KestreluxDaemon");
const std::string kCaptureTool = kxtest::binPath("kestrelux-capture");

// The plug-in ring through a reader slot of the test's own.
class RingReader {
public:
    RingReader()
        : mapping_(ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName)) {
        if (mapping_.valid()) {
            slot_ = ring::ShmSlotRing::claim(mapping_.data());
        }
    }
    bool ok() const { return slot_ != nullptr; }
    ring::ShmSlotRing& slot() { return *slot_; }

    // Hands every whole frame that has arrived to `take(samples, frames, format)`; false when the
    // ring announces no usable format.
    template <typename Take>
    bool drain(Take&& take) {
        const auto f = slot_->format();
        if (!f) {
            slot_->refreshLease();
            return false;
        }
        const uint64_t avail = std::min<uint64_t>(slot_->available(), buffer_.size() * sizeof(float));
        const std::size_t bytes = static_cast<std::size_t>(avail - avail % f->bytesPerFrame());
        if (bytes == 0) {
            slot_->refreshLease();
            return true;
        }
        const std::size_t got = slot_->read(buffer_.data(), bytes);
        take(buffer_.data(), got / f->bytesPerFrame(), *f);
        return true;
    }

    // Reads until `frames` frames arrived or `timeout` passed; with `fromSound`, what comes before
    // the first sound is left out (an idle null sink may take up to 2 s to deliver its first audio,
    // and the ring carries silence meanwhile).
    Capture read(uint64_t frames, std::chrono::milliseconds timeout = 15s, bool fromSound = false) {
        Capture c;
        bool heard = !fromSound;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (c.frames() < frames && std::chrono::steady_clock::now() < deadline) {
            drain([&](const float* s, std::size_t n, const ring::RingFormat& f) {
                c.channels = f.channels;
                c.rate = f.sampleRate;
                std::size_t from = 0;
                while (!heard && from < n) {
                    heard = std::any_of(s + from * f.channels, s + (from + 1) * f.channels,
                                        [](float v) { return std::fabs(v) > 0.05f; });
                    from += heard ? 0 : 1;
                }
                c.samples.insert(c.samples.end(), s + from * f.channels, s + n * f.channels);
            });
            std::this_thread::sleep_for(10ms);
        }
        return c;
    }

private:
    os::MappedFile mapping_;
    std::unique_ptr<ring::ShmSlotRing> slot_;
    std::vector<float> buffer_ = std::vector<float>(ring::kRingDataSize / sizeof(float));
};

class PulseDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.log(); }
    void TearDown() override {
        stopDaemon();
        if (HasFailure()) {
            std::printf("--- daemon log ---\n%s\n", kxtest::readFile(daemonLog()).c_str());
        }
    }

    std::filesystem::path daemonLog() const { return user_.dataDir() / "Logs" / "kestrelux-daemon.log"; }

    void startDaemon(const std::map<std::string, std::string>& env = {}) {
        daemon_ = std::make_unique<kxtest::ChildProcess>(kDaemon, std::vector<std::string>{}, env);
        ASSERT_TRUE(kxtest::waitFor(
            [] {
                ipc::NamedPipeClient c;
                return c.connect() && c.ping();
            },
            20s))
            << "the daemon never answered";
    }
    void stopDaemon() {
        if (daemon_ && daemon_->running()) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->waitExit(20s), 0);
        }
        daemon_.reset();
    }

    // Starts a player and waits until the server lists its stream.
    std::unique_ptr<kxtest::ChildProcess> play(const std::vector<std::string>& args) {
        auto p = std::make_unique<kxtest::ChildProcess>(kxtest::tonePlayerPath(), args);
        const std::string tag = "application.process.id = \"" + std::to_string(p->pid()) + "\"";
        EXPECT_TRUE(kxtest::waitFor(
            [&] {
                return server_.pactl({"list", "sink-inputs"}).out.find(tag) != std::string::npos;
            },
            10s))
            << "player " << p->pid() << " never showed up";
        return p;
    }

    static ipc::StartCaptureReplyPayload start(ipc::NamedPipeClient& client,
                                               const std::vector<uint32_t>& excluded = {},
                                               const std::string& host = "", bool chooseApps = false,
                                               const std::vector<uint32_t>& apps = {}) {
        ipc::StartCaptureReplyPayload reply{};
        EXPECT_TRUE(client.startCapture(kRate, 2, 480, reply, excluded, host, chooseApps, apps));
        return reply;
    }

    // The last second of 1.5 s read from the ring from the first sound on: the level at 440 and
    // 660 Hz per channel.
    struct Tones {
        double at440[2];
        double at660[2];
    };
    static Tones lastSecond(RingReader& ring) {
        const Capture c = ring.read(kRate * 3 / 2, 15s, true);
        EXPECT_GE(c.frames(), kRate * 3 / 2);
        EXPECT_EQ(c.channels, 2u);
        Tones t{};
        if (c.frames() < kRate) {
            return t;
        }
        const size_t from = c.frames() - kRate;
        for (uint32_t ch = 0; ch < 2; ++ch) {
            t.at440[ch] = probe::toneAmplitude(c, 440.0, ch, from);
            t.at660[ch] = probe::toneAmplitude(c, 660.0, ch, from);
        }
        return t;
    }

    // Reads the plug-in ring's last second and checks both tones on both channels (0: absent).
    static void expectTones(double at440, double at660) {
        RingReader ring;
        ASSERT_TRUE(ring.ok());
        const Tones t = lastSecond(ring);
        for (int ch = 0; ch < 2; ++ch) {
            for (const auto& [heard, wanted, hz] :
                 {std::tuple{t.at440[ch], at440, 440}, {t.at660[ch], at660, 660}}) {
                if (wanted > 0) {
                    EXPECT_NEAR(heard, wanted, 0.04) << hz << " Hz, channel " << ch;
                } else {
                    EXPECT_LT(heard, 0.01) << hz << " Hz, channel " << ch;
                }
            }
        }
    }

    kxtest::IsolatedUser user_;
    kxtest::PulseServer server_;
    std::unique_ptr<kxtest::ChildProcess> daemon_;
};

TEST_F(PulseDaemon, AToneInTheSystemMixReachesTheCaptureToolsWavAtItsFrequencyAndLevel) {
    auto player = play({"--sine", "440", "--amplitude", "0.5"});
    startDaemon();
    const auto wavPath = user_.root() / "take.wav";
    // An idle null sink may take up to 2 s to deliver the first audio; the take's last second counts.
    const auto run = kxtest::runCommand(kCaptureTool, {"--seconds", "5", "--out", wavPath.string()}, 40s);
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("capturing the system mix at 48000 Hz, 2 channel(s)"), std::string::npos)
        << run.out;

    const auto wav = kxtest::parseFloatWav(kxtest::readFile(wavPath));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sampleRate, kRate);
    ASSERT_EQ(wav->channels, 2u);
    ASSERT_EQ(wav->frames(), 5u * kRate);
    Capture c;
    c.samples = wav->samples;
    const size_t from = 4 * kRate; // the last second
    EXPECT_NEAR(probe::zeroCrossingFrequency(c, 0, from), 440.0, 1.0);
    for (uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(probe::toneAmplitude(c, 440.0, ch, from), 0.5, 0.05) << "channel " << ch;
    }
    EXPECT_NEAR(probe::peakOf(c, from), 0.5, 0.02);
}

TEST_F(PulseDaemon, AChosenApplicationAloneOrTheMixWithoutTheClientsHostChain) {
    auto a = play({"--sine", "440", "--amplitude", "0.4"});
    auto b = play({"--sine", "660", "--amplitude", "0.4"});
    const auto pidA = static_cast<uint32_t>(a->pid());
    const auto pidB = static_cast<uint32_t>(b->pid());
    startDaemon();
    ipc::NamedPipeClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.setFeedbackProtection(true));

    struct Case {
        const char* what;
        std::vector<uint32_t> excluded; // the client's host chain
        std::string host;
        bool chooseApps;
        std::vector<uint32_t> apps;
    };
    const Case cases[] = {
        {"player A chosen by its process id alone", {}, "", true, {pidA}},
        {"the system mix without player B, the client's host", {pidB}, "Player B", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = start(client, c.excluded, c.host, c.chooseApps, c.apps);
        ASSERT_EQ(r.status, 0u) << ipc::fieldText(r.message);
        expectTones(0.4, 0);
        // What the status says is left out: the host, for the system mix only.
        ipc::StatusReply s{};
        ASSERT_TRUE(client.getStatus(s));
        EXPECT_EQ(s.capturing, 1u);
        EXPECT_EQ(s.excludedPidCount, c.excluded.size());
        EXPECT_EQ(ipc::fieldText(s.excludedHostName), c.host);
        uint32_t status = 99;
        ASSERT_TRUE(client.stopCapture(status));
        EXPECT_EQ(status, 0u);
    }
}

TEST_F(PulseDaemon, TheSystemMixTapsApplicationsOnlyWhenItLeavesOutAnotherProcessTree) {
    auto a = play({"--sine", "440", "--amplitude", "0.4"});
    auto b = play({"--sine", "660", "--amplitude", "0.4"});
    const auto pidB = static_cast<uint32_t>(b->pid());
    startDaemon();
    ipc::NamedPipeClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.setFeedbackProtection(true));
    // The server's record streams by name: the capture's own, and a tap per application it mixes.
    auto streams = [&](const std::string& name) {
        const std::string all = server_.pactl({"list", "source-outputs"}).out;
        const std::string key = "media.name = \"" + name + "\"";
        size_t n = 0;
        for (size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) {
            ++n;
        }
        return n;
    };

    // Without a host chain the daemon leaves out only itself, which never plays: the sink's mix is
    // the output and no application is tapped.
    // (On PipeWire the daemon records through PipeWire's own nodes, which no PulseAudio list shows;
    // there the tones alone tell.)
    const bool pulseLayer = server_.kind() == kxtest::AudioServerKind::PulseAudio;
    ASSERT_EQ(start(client).status, 0u);
    expectTones(0.4, 0.4);
    if (pulseLayer) {
        EXPECT_EQ(streams("Kestrelux application capture"), 1u);
        EXPECT_EQ(streams("Kestrelux application tap"), 0u);
    }
    uint32_t status = 99;
    ASSERT_TRUE(client.stopCapture(status));

    // Leaving out player B, which plays: player A is tapped and mixed alone.
    ASSERT_EQ(start(client, {pidB}, "Player B").status, 0u);
    expectTones(0.4, 0);
    if (pulseLayer) {
        EXPECT_EQ(streams("Kestrelux application tap"), 1u);
    }
    ASSERT_TRUE(client.stopCapture(status));
}

TEST_F(PulseDaemon, UnloadingTheCapturedDeviceEndsTheCaptureWithOneNotice) {
    // The device's loopback on a sink of its own, the default while the capture starts.
    const auto module = server_.loadModule("module-null-sink", "sink_name=kx_studio rate=48000 channels=2");
    ASSERT_TRUE(module);
    ASSERT_EQ(server_.pactl({"set-default-sink", "kx_studio"}).code, 0);
    auto player = play({"--sine", "440", "--amplitude", "0.5", "--sink", "kx_studio"});
    startDaemon({{"KESTRELUX_USE_DEVICE_LOOPBACK", "1"}});
    ipc::NamedPipeClient client;
    ASSERT_TRUE(client.connect());
    const auto r = start(client);
    ASSERT_EQ(r.status, 0u) << ipc::fieldText(r.message);
    RingReader ring;
    ASSERT_TRUE(ring.ok());
    const Capture before = ring.read(kRate / 2);
    EXPECT_NEAR(probe::peakOf(before, before.frames() / 2), 0.5, 0.02) << "the sink's tone arrives";

    ASSERT_TRUE(server_.unloadModule(*module));
    std::vector<ipc::DaemonNotificationPayload> notices;
    auto collect = [&] {
        ipc::Message m;
        while (client.pollNotification(m)) {
            if (m.type == ipc::toU32(ipc::MessageType::DaemonNotification)) {
                notices.push_back(ipc::readPayload<ipc::DaemonNotificationPayload>(m.payload, m.payloadSize));
            }
        }
        return !notices.empty();
    };
    ASSERT_TRUE(kxtest::waitFor(collect, 15s)) << "the daemon never said the capture ended";
    std::this_thread::sleep_for(1500ms); // anything more would arrive by now
    collect();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, ipc::kNotificationDaemonEndedCapture);
    EXPECT_EQ(ipc::fieldText(notices[0].message).find("Recording stopped because of an audio system error"),
              0u)
        << ipc::fieldText(notices[0].message);
    ipc::StatusReply s{};
    ASSERT_TRUE(client.getStatus(s));
    EXPECT_EQ(s.capturing, 0u);
}

TEST_F(PulseDaemon, ADaemonStartedBeforeTheAudioServerCapturesOnceItAnswers) {
    server_.stop();
    startDaemon();
    ipc::NamedPipeClient client;
    ASSERT_TRUE(client.connect());
    const auto refused = start(client);
    EXPECT_EQ(refused.status, 2u);
    EXPECT_EQ(ipc::fieldText(refused.message).find("No audio server answered: start PulseAudio"), 0u)
        << ipc::fieldText(refused.message);

    ASSERT_TRUE(server_.start()) << server_.log();
    auto player = play({"--sine", "440", "--amplitude", "0.5"});
    ipc::StartCaptureReplyPayload r{};
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            r = start(client);
            if (r.status != 0) {
                std::this_thread::sleep_for(200ms);
            }
            return r.status == 0;
        },
        20s))
        << "still refused: " << ipc::fieldText(r.message);
    RingReader ring;
    ASSERT_TRUE(ring.ok());
    const Tones t = lastSecond(ring);
    EXPECT_NEAR(t.at440[0], 0.5, 0.05);
    EXPECT_NEAR(t.at440[1], 0.5, 0.05);

    const std::string log = kxtest::readFile(daemonLog());
    EXPECT_NE(log.find("Audio: No audio server answered"), std::string::npos) << "said so at start-up";
    EXPECT_NE(log.find("StartCapture refused: No audio server answered"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Minutes of capture

constexpr int64_t kCounterModulus = (int64_t{1} << 24) - 1;

// Follows the frame numbers of `kx-tone-player --counter` in channel 0 of stereo float frames.
struct CounterCheck {
    uint64_t frames = 0;
    int64_t lastNumber = -1;
    uint64_t repeated = 0;     // a frame number seen again: duplicated audio
    uint64_t skipped = 0;      // a number that does not follow the last one: lost or reordered audio
    uint64_t silentFrames = 0; // silence after the first number (an underrun, or a hole filled)
    uint64_t silentRuns = 0;   // stretches of it
    bool inSilence = false;
    int64_t firstArrival = 0; // steady clock, 100 ns
    int64_t lastArrival = 0;
    uint64_t firstBatch = 0; // what the first read found waiting: it arrived before the clock started

    void add(const float* interleaved, uint64_t count, uint32_t channels) {
        lastArrival = os::SteadyClock::instance().now100ns();
        if (firstArrival == 0) {
            firstArrival = lastArrival;
            firstBatch = count;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const int64_t n = std::llround(static_cast<double>(interleaved[i * channels]) * (1 << 24));
            if (n == 0) {
                if (lastNumber >= 0) {
                    ++silentFrames;
                    silentRuns += inSilence ? 0 : 1;
                    inSilence = true;
                }
                continue;
            }
            inSilence = false;
            if (lastNumber >= 0) {
                if (n == lastNumber) {
                    ++repeated;
                } else if (n != lastNumber % kCounterModulus + 1) {
                    ++skipped;
                }
            }
            lastNumber = n;
        }
        frames += count;
    }

    // Whether the frames that came after the first read match the time they took to arrive (within
    // 0.1 s), over at least `seconds` less 3 (an idle null sink may take up to 2 s to deliver the
    // first ones). The first read's frames had piled up for however long the reader was held up.
    void expectRealTime(int seconds) const {
        const double span = static_cast<double>(lastArrival - firstArrival) / 1e7;
        EXPECT_GT(span, seconds - 3.0);
        EXPECT_NEAR(static_cast<double>(frames - firstBatch), span * kRate, 0.1 * kRate);
    }
};

// A capture stream of the audio layer: positions, flags and stamps besides the frame numbers.
struct StreamCheck {
    CounterCheck numbers;
    uint64_t nextPosition = 0;
    int positionBreaks = 0;
    int discontinuities = 0;
    std::vector<std::pair<uint64_t, int64_t>> stamps;
    audio::Errc error = audio::Errc::Ok;

    void add(const audio::CaptureBuffer& b) {
        positionBreaks += b.devicePosition != nextPosition ? 1 : 0;
        nextPosition = b.devicePosition + b.frames;
        discontinuities += (b.flags & audio::bufferflag::DataDiscontinuity) ? 1 : 0;
        stamps.emplace_back(b.devicePosition, b.timestamp);
        numbers.add(reinterpret_cast<const float*>(b.data), b.frames, 2);
    }

    // Largest distance (100 ns) of a stamp from the straight line through all of them after `settle`
    // frames, and that line's rate error in parts per million.
    std::pair<int64_t, double> stampFit(uint64_t settle) const {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& [p, t] : stamps) {
            if (p < settle) {
                continue;
            }
            const double x = static_cast<double>(p);
            const double y = static_cast<double>(t - stamps.front().second);
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        if (n < 2) {
            return {0, 0.0};
        }
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        const double offset = (sy - slope * sx) / n;
        double worst = 0;
        for (const auto& [p, t] : stamps) {
            if (p >= settle) {
                const double y = static_cast<double>(t - stamps.front().second);
                worst = std::max(worst, std::fabs(y - (offset + slope * static_cast<double>(p))));
            }
        }
        const double nominal = 1e7 / kRate;
        return {static_cast<int64_t>(worst), (slope / nominal - 1.0) * 1e6};
    }
};

void readStream(audio::ICaptureStream& s, StreamCheck& c, const std::atomic<bool>& stop) {
    while (!stop) {
        s.waitForData(100);
        for (;;) {
            auto size = s.nextPacketSize();
            if (!size) {
                c.error = size.error();
                return;
            }
            if (size.value() == 0) {
                break;
            }
            audio::CaptureBuffer b;
            if (const auto e = s.getBuffer(b); e != audio::Errc::Ok) {
                c.error = e;
                return;
            }
            c.add(b);
            if (const auto e = s.releaseBuffer(b.frames); e != audio::Errc::Ok) {
                c.error = e;
                return;
            }
        }
    }
}

// A counter player on the private server (its stream's underruns counted) and the audio layer's own
// two streams on it: the whole mix (everything but the silent server's tree) and the player's tree
// alone. The layer is the one the programs choose from the environment: on PipeWire its own backend.
class CounterLayer {
public:
    // `underruns`: the file the player counts its stream's underruns in.
    explicit CounterLayer(std::filesystem::path underruns)
        : underruns_(std::move(underruns)),
          player_(kxtest::tonePlayerPath(), {"--counter", "--underruns", underruns_.string()}),
          choice_(audio::audioSystemFromEnvironment()), system_(choice_.system.get()) {}

    // Whether the layer reached the server and lists the player's stream.
    bool playing() {
        if (!system_ || !choice_.answering) {
            ADD_FAILURE() << choice_.message;
            return false;
        }
        return kxtest::waitFor([&] {
            auto s = system_->sessions("sink:kx_speakers");
            return s && !s.value().empty();
        });
    }
    // Opens both streams (not started).
    bool open(int serverPid) {
        auto mix = probe::openTreeCapture(*system_, static_cast<uint32_t>(serverPid),
                                          audio::ProcessLoopbackMode::ExcludeTargetProcessTree);
        auto app = probe::openTreeCapture(*system_, static_cast<uint32_t>(player_.pid()),
                                          audio::ProcessLoopbackMode::IncludeTargetProcessTree);
        if (!mix || !app) {
            return false;
        }
        mix_ = mix.value();
        app_ = app.value();
        return true;
    }
    audio::ICaptureStream& mix() { return *mix_; }
    audio::ICaptureStream& app() { return *app_; }
    // How often the server ran out of the player's audio (it skips numbers itself afterwards).
    uint64_t sourceSkips() const { return static_cast<uint64_t>(kxtest::playerUnderruns(underruns_)); }

private:
    std::filesystem::path underruns_;
    kxtest::ChildProcess player_;
    audio::AudioSystemChoice choice_;
    audio::IAudioSystem* system_;
    std::shared_ptr<audio::ICaptureStream> mix_, app_;
};

// Frame numbers through the whole chain: the daemon's system-mix capture into the plug-in ring,
// read through a slot. Meanwhile the audio layer itself reads the same numbers twice (the whole mix
// and the player's own stream), so that the same minutes also show steady stamps.
TEST_F(PulseDaemon, MinutesThroughTheDaemonKeepEveryFrameOnceAndTheLayersStampsSteady) {
    CounterLayer layer(user_.root() / "underruns");
    ASSERT_TRUE(layer.playing());
    startDaemon();
    ipc::NamedPipeClient client;
    ASSERT_TRUE(client.connect());
    const auto r = start(client);
    ASSERT_EQ(r.status, 0u) << ipc::fieldText(r.message);
    ASSERT_EQ(r.sampleRate, kRate);
    RingReader ring;
    ASSERT_TRUE(ring.ok());

    ASSERT_TRUE(layer.open(server_.pid()));

    const char* env = std::getenv("KX_LONG_CAPTURE_SECONDS");
    const int seconds = env ? std::max(5, std::atoi(env)) : 120;
    std::atomic<bool> stop{false};
    StreamCheck mixSeen, appSeen;
    CounterCheck ringSeen;
    bool formatKept = true;
    ASSERT_EQ(layer.mix().start(), audio::Errc::Ok);
    ASSERT_EQ(layer.app().start(), audio::Errc::Ok);
    std::thread a([&] { readStream(layer.mix(), mixSeen, stop); });
    std::thread b([&] { readStream(layer.app(), appSeen, stop); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        formatKept &= ring.drain([&](const float* s, std::size_t n, const ring::RingFormat& f) {
            formatKept &= f == ring::RingFormat{kRate, 2};
            ringSeen.add(s, n, f.channels);
        });
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    a.join();
    b.join();
    // Numbers the server skipped after running out of the player's audio are skipped for every
    // recorder alike; only more than that is ours.
    const auto sourceSkips = layer.sourceSkips();
    std::printf("the player's stream ran dry %llu time(s)\n", static_cast<unsigned long long>(sourceSkips));

    std::printf("ring: %llu frames, %llu silent after the start, %lld bytes skipped\n",
                static_cast<unsigned long long>(ringSeen.frames),
                static_cast<unsigned long long>(ringSeen.silentFrames),
                static_cast<long long>(ring.slot().skippedBytes()));
    {
        SCOPED_TRACE("through the daemon's ring");
        EXPECT_TRUE(formatKept);
        ringSeen.expectRealTime(seconds);
        EXPECT_EQ(ringSeen.repeated, 0u);
        EXPECT_LE(ringSeen.skipped, sourceSkips);
        EXPECT_EQ(ring.slot().skippedBytes(), 0);
        ipc::StatusReply s{};
        ASSERT_TRUE(client.getStatus(s));
        EXPECT_EQ(s.capturing, 1u) << "the capture ran all along";
    }
    const uint64_t settle = 5 * kRate;
    for (const auto* c : {&mixSeen, &appSeen}) {
        SCOPED_TRACE(c == &mixSeen ? "the layer's whole mix" : "the layer's application stream");
        const auto [worst, ppm] = c->stampFit(settle);
        std::printf("%s: %llu frames, %llu silent after the start, stamps within %.2f ms of a line "
                    "(%+.1f ppm)\n",
                    c == &mixSeen ? "mix" : "app", static_cast<unsigned long long>(c->numbers.frames),
                    static_cast<unsigned long long>(c->numbers.silentFrames), worst / 1e4, ppm);
        EXPECT_EQ(c->error, audio::Errc::Ok);
        c->numbers.expectRealTime(seconds);
        EXPECT_EQ(c->positionBreaks, 0);
        EXPECT_EQ(c->discontinuities, 0);
        EXPECT_EQ(c->numbers.repeated, 0u);
        EXPECT_LE(c->numbers.skipped, sourceSkips);
        // A stamp says when the server played or captured a frame, as the server's timing reports tell;
        // on a machine running more work than it has cores the server itself is held up and its
        // reports jitter with it. There the stamps are shown, and judged only when the machine kept up.
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        if (load <= std::max(1u, std::thread::hardware_concurrency())) {
            EXPECT_LT(worst, 50'000) << "stamps jitter by more than 5 ms";
        } else {
            std::printf("the stamps' spread is not judged: load %.1f on %u cores\n", load,
                        std::thread::hardware_concurrency());
        }
        EXPECT_LT(std::fabs(ppm), 500.0);
    }
}

// The audio layer's own streams on a counter player: the player's tree alone (its tap) and
// everything but the server's tree (the sink's mix, with a tap per application, since that tree may
// play). Every 1.5 s both are asked for 40 ms packets, then 10 ms again: the server's deliveries
// grow and shrink, and the frame numbers run on through every change — positions without a break,
// no discontinuity, nothing repeated or skipped.
TEST_F(PulseDaemon, TheLayersStreamsKeepEveryFrameWhileTheirPacketPeriodChanges) {
    KX_SKIP_ON_PIPEWIRE(kxtest::pipewire_fault::kLateCycleSkipsAQuantum);
    CounterLayer layer(user_.root() / "underruns");
    ASSERT_TRUE(layer.playing());
    ASSERT_TRUE(layer.open(server_.pid()));
    std::atomic<bool> stop{false};
    StreamCheck mixSeen, appSeen;
    ASSERT_EQ(layer.mix().start(), audio::Errc::Ok);
    ASSERT_EQ(layer.app().start(), audio::Errc::Ok);
    std::thread a([&] { readStream(layer.mix(), mixSeen, stop); });
    std::thread b([&] { readStream(layer.app(), appSeen, stop); });
    const int seconds = 12;
    for (int i = 0; i < seconds * 2 / 3; ++i) {
        const int64_t period = i % 2 == 0 ? 400'000 : 100'000;
        EXPECT_EQ(layer.mix().setPacketPeriod(period), audio::Errc::Ok);
        EXPECT_EQ(layer.app().setPacketPeriod(period), audio::Errc::Ok);
        std::this_thread::sleep_for(1500ms);
    }
    stop = true;
    a.join();
    b.join();
    const auto sourceSkips = layer.sourceSkips();
    std::printf("the player's stream ran dry %llu time(s)\n", static_cast<unsigned long long>(sourceSkips));
    for (const auto* c : {&mixSeen, &appSeen}) {
        SCOPED_TRACE(c == &mixSeen ? "the whole mix" : "the application stream");
        uint64_t largest = 0;
        for (std::size_t i = 1; i < c->stamps.size(); ++i) {
            largest = std::max(largest, c->stamps[i].first - c->stamps[i - 1].first);
        }
        std::printf("%s: %llu frames, %llu silent after the first number, packets up to %.1f ms\n",
                    c == &mixSeen ? "mix" : "app", static_cast<unsigned long long>(c->numbers.frames),
                    static_cast<unsigned long long>(c->numbers.silentFrames), largest * 1000.0 / kRate);
        EXPECT_EQ(c->error, audio::Errc::Ok);
        c->numbers.expectRealTime(seconds);
        EXPECT_GE(largest, kRate * 30 / 1000) << "the server never sent the longer packets";
        EXPECT_EQ(c->positionBreaks, 0);
        EXPECT_EQ(c->discontinuities, 0);
        EXPECT_EQ(c->numbers.repeated, 0u);
        EXPECT_LE(c->numbers.skipped, sourceSkips);
    }
}

// ---------------------------------------------------------------------------------------------
// The period the daemon holds the server at

// kestrelux-capture (a tray-kind client: it writes a file) alone has the daemon ask the server for
// 40 ms packets; a live client (a plug-in) brings it back to 10 ms while it consumes, and its
// departure lets it go back to 40 ms. The take, recorded all through the changes, holds every frame
// number of the counter player once and in order.
TEST_F(PulseDaemon, ARecordingClientAloneRelaxesTheServersPeriodAndALiveOneBringsItBack) {
    KX_SKIP_ON_PIPEWIRE(
        "its PulseAudio server reports no configured latency for a sink (0 us) and runs the graph at a "
        "power-of-two quantum of its own, so the period a client asked for cannot be read back");
    const auto underrunFile = user_.root() / "underruns";
    kxtest::ChildProcess player(kxtest::tonePlayerPath(),
                                {"--counter", "--underruns", underrunFile.string()});
    startDaemon();
    const auto before = server_.configuredSinkLatencyUs();
    ASSERT_TRUE(before) << server_.pactl({"list", "sinks"}).out;
    std::printf("nobody records: the sink is configured for %.1f ms\n", *before / 1000.0);

    const auto wavPath = user_.root() / "take.wav";
    kxtest::ChildProcess take(kCaptureTool, {"--seconds", "20", "--out", wavPath.string()});
    std::optional<int64_t> seen;
    auto sinkAt = [&](auto wanted) {
        return kxtest::waitFor(
            [&] {
                seen = server_.configuredSinkLatencyUs();
                return seen && wanted(*seen);
            },
            8s);
    };
    EXPECT_TRUE(sinkAt([](int64_t us) { return us >= 35'000 && us <= 45'000; }))
        << "the take alone: the sink is configured for " << seen.value_or(-1) << " us";
    std::printf("the take alone: %.1f ms\n", seen.value_or(-1) / 1000.0);
    // The audio thread holds real-time priority only while a consumer needs the audio on time (where
    // the daemon may raise it at all: it says so at start, in a log written out every few seconds).
    std::string startLog;
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            startLog = kxtest::readFile(daemonLog());
            return startLog.find("PulseAudio: the audio thread runs at real-time priority") !=
                       std::string::npos ||
                   startLog.find("PulseAudio: real-time priority for the audio thread was refused") !=
                       std::string::npos;
        },
        15s));
    const bool raised =
        startLog.find("PulseAudio: the audio thread runs at real-time priority") != std::string::npos;
    int policy = -1;
    auto policyIs = [&](int wanted) {
        return kxtest::waitFor(
            [&] {
                policy = kxtest::threadPolicyOf(daemon_->pid(), "kx-pulse");
                return policy == wanted;
            },
            8s);
    };
    if (raised) {
        EXPECT_TRUE(policyIs(SCHED_OTHER)) << "the take alone: the audio thread's policy is " << policy;
    }

    {
        ipc::NamedPipeClient live;
        ASSERT_TRUE(live.connect());
        ipc::ClientHelloReply hello{};
        ASSERT_TRUE(live.clientHello(static_cast<uint32_t>(ipc::ClientKind::Plugin),
                                     ipc::daemonVersion().major, ipc::daemonVersion().minor,
                                     ipc::daemonVersion().patch, "Test Host", hello));
        ASSERT_EQ(start(live).status, 0u);
        EXPECT_TRUE(sinkAt([](int64_t us) { return us <= 12'000; }))
            << "a plug-in plays along: the sink is configured for " << seen.value_or(-1) << " us";
        std::printf("a plug-in plays along: %.1f ms\n", seen.value_or(-1) / 1000.0);
        if (raised) {
            EXPECT_TRUE(policyIs(SCHED_FIFO))
                << "a plug-in plays along: the audio thread's policy is " << policy;
        }
        std::this_thread::sleep_for(2s); // a while at 10 ms within the take
        uint32_t status = 1;
        ASSERT_TRUE(live.stopCapture(status));
        EXPECT_EQ(status, 0u);
    }
    EXPECT_TRUE(sinkAt([](int64_t us) { return us >= 35'000 && us <= 45'000; }))
        << "the plug-in left: the sink is configured for " << seen.value_or(-1) << " us";
    std::printf("the plug-in left: %.1f ms\n", seen.value_or(-1) / 1000.0);
    if (raised) {
        EXPECT_TRUE(policyIs(SCHED_OTHER)) << "the plug-in left: the audio thread's policy is " << policy;
    } else {
        std::printf("the daemon may not raise its audio thread here: its priority is not judged\n");
    }

    ASSERT_EQ(take.waitExit(40s), 0);
    const auto wav = kxtest::parseFloatWav(kxtest::readFile(wavPath));
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->channels, 2u);
    EXPECT_EQ(wav->frames(), 20u * kRate);
    CounterCheck numbers;
    numbers.add(wav->samples.data(), wav->frames(), 2);
    const auto sourceSkips = static_cast<uint64_t>(kxtest::playerUnderruns(underrunFile));
    std::printf("take: %llu frames, %llu silent after the first number, %llu skipped, %llu repeated; the "
                "player's stream ran dry %llu time(s)\n",
                static_cast<unsigned long long>(numbers.frames),
                static_cast<unsigned long long>(numbers.silentFrames),
                static_cast<unsigned long long>(numbers.skipped),
                static_cast<unsigned long long>(numbers.repeated),
                static_cast<unsigned long long>(sourceSkips));
    EXPECT_GT(numbers.lastNumber, 0) << "the take heard the player";
    EXPECT_EQ(numbers.repeated, 0u);
    EXPECT_LE(numbers.skipped, sourceSkips);
    // Silence only where the server ran out of the player's audio (it renders nothing meanwhile, for
    // every recorder alike), as often as the player says it did.
    EXPECT_LE(numbers.silentRuns, sourceSkips) << numbers.silentFrames << " silent frames";

    const std::string log = kxtest::readFile(daemonLog());
    EXPECT_NE(log.find("CaptureEngine: packets every 40 ms (0 of 1 consumer(s) live)"), std::string::npos);
    EXPECT_NE(log.find("CaptureEngine: packets every 10 ms (1 of 2 consumer(s) live)"), std::string::npos);
    if (raised) {
        EXPECT_NE(
            log.find("CaptureEngine: the audio thread runs at normal priority (the capture is only stored)"),
            std::string::npos);
        EXPECT_NE(
            log.find(
                "CaptureEngine: the audio thread runs at real-time priority (a consumer needs the audio on "
                "time)"),
            std::string::npos);
    }
}

} // namespace
} // namespace kestrelux
