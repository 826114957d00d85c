// Chosen applications mixed at their gains, a relaunched application found again, and a microphone
// recorded alone or mixed into the system mix: real audio through KestreluxDaemon (its own process)
// on a private PulseAudio server that each test starts. The players are children of the test, so
// they lie outside the daemon's process tree; the microphone is a sine source of the server.

#include "base/os/Clock.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/identity/SourceSelection.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/InputStatusBlock.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "core/ring/ShmSlotRing.h"
#include "daemon/engine/CaptureEngine.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PlainRecorder.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/capture/WavTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace kestrelux {
namespace {

using namespace std::chrono_literals;
using audio::pulse::test::Capture;
namespace probe = audio::pulse::test;

constexpr uint32_t kRate = 48000;
const std::string kDaemon = kxtest::binPath("KestreluxDaemon");
const std::string kCaptureTool = kxtest::binPath("kestrelux-capture");
const std::string kMicId = "source:kx_mic";

class PulseInputAndApps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.log(); }
    void TearDown() override {
        if (daemon_ && daemon_->running()) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->waitExit(20s), 0);
        }
        if (HasFailure()) {
            std::printf("--- daemon log ---\n%s\n", daemonLog().c_str());
        }
    }

    std::string daemonLog() const {
        return kxtest::readFile(user_.dataDir() / "Logs" / "kestrelux-daemon.log");
    }

    void startDaemon() {
        daemon_ = std::make_unique<kxtest::ChildProcess>(kDaemon);
        ASSERT_TRUE(kxtest::waitFor(
            [] {
                ipc::NamedPipeClient c;
                return c.connect() && c.ping();
            },
            20s))
            << "the daemon never answered";
    }

    std::unique_ptr<kxtest::ChildProcess> play(double hz, double amplitude,
                                               const std::string& program = kxtest::tonePlayerPath()) {
        auto p = std::make_unique<kxtest::ChildProcess>(
            program,
            std::vector<std::string>{"--sine", std::to_string(hz), "--amplitude", std::to_string(amplitude)});
        const std::string tag = "application.process.id = \"" + std::to_string(p->pid()) + "\"";
        EXPECT_TRUE(kxtest::waitFor(
            [&] {
                return server_.pactl({"list", "sink-inputs"}).out.find(tag) != std::string::npos;
            },
            10s))
            << "player " << p->pid() << " never showed up";
        return p;
    }

    // The microphone: a sine source of the server.
    std::optional<uint32_t> loadMic() {
        return server_.loadModule("module-sine-source", "source_name=kx_mic rate=48000 frequency=330");
    }

    // A microphone that answers at once: a pipe source fed in real time by a thread of the test
    // with a 330 Hz sine (the server's sine source fills two-second blocks, far from any device).
    class PipeMic {
    public:
        // `feeding` false: it delivers nothing until begin(), as a device that is slow to start.
        PipeMic(const kxtest::PulseServer& server, const std::filesystem::path& fifo, float amplitude,
                bool feeding = true)
            : amplitude_(amplitude), feeding_(feeding) {
            module_ = server.loadModule("module-pipe-source", "source_name=kx_mic file=" + fifo.string() +
                                                                  " format=float32le rate=48000 channels=1");
            if (!module_) {
                return;
            }
            fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            thread_ = std::thread([this] { feed(); });
        }
        ~PipeMic() {
            stop_ = true;
            if (thread_.joinable()) {
                thread_.join();
            }
            if (fd_ >= 0) {
                ::close(fd_);
            }
        }
        bool ok() const { return module_ && fd_ >= 0; }
        void begin() { feeding_ = true; }
        // The longest time the feeder, starved of the CPU, left the microphone without sound.
        std::chrono::milliseconds longestStall() const {
            return std::chrono::milliseconds(longestStallMs_.load());
        }
        // From now on, also measure the blocks a full pipe refuses (its server stopped reading): the
        // longest run of them is sound the microphone never had.
        void watchLosses() { lossWatched_ = true; }
        std::chrono::milliseconds longestLoss() const {
            return std::chrono::milliseconds(longestLossMs_.load());
        }

    private:
        void feed() {
            std::vector<float> block(480);
            uint64_t frame = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                if (!feeding_) {
                    next += 10ms;
                    std::this_thread::sleep_until(next);
                    continue;
                }
                for (auto& v : block) {
                    v = amplitude_ *
                        static_cast<float>(std::sin(2 * M_PI * 330.0 * static_cast<double>(frame++) / kRate));
                }
                // A full pipe (nobody records) drops the block, as a device would.
                const auto n = ::write(fd_, block.data(), block.size() * sizeof(float));
                const auto now = std::chrono::steady_clock::now();
                if (lossWatched_) {
                    if (n != static_cast<ssize_t>(block.size() * sizeof(float))) {
                        lostSince_ = lostSince_.value_or(now);
                    } else if (lostSince_) {
                        const auto lost =
                            std::chrono::duration_cast<std::chrono::milliseconds>(now - *lostSince_);
                        longestLossMs_ = std::max<int64_t>(longestLossMs_, lost.count());
                        lostSince_.reset();
                    }
                }
                if (wrote_) {
                    const auto stall =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - *wrote_) - 10ms;
                    longestStallMs_ = std::max<int64_t>(longestStallMs_, stall.count());
                }
                wrote_ = now;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        }
        float amplitude_;
        std::optional<uint32_t> module_;
        int fd_ = -1;
        std::atomic<bool> stop_{false};
        std::atomic<bool> feeding_;
        std::optional<std::chrono::steady_clock::time_point> wrote_;
        std::atomic<int64_t> longestStallMs_{0};
        std::atomic<bool> lossWatched_{false};
        std::optional<std::chrono::steady_clock::time_point> lostSince_;
        std::atomic<int64_t> longestLossMs_{0};
        std::thread thread_;
    };

    // Records `seconds` through kestrelux-capture with `source` arguments; the WAV's samples.
    Capture record(const std::vector<std::string>& source, int seconds = 3) {
        const auto wavPath = user_.root() / "take.wav";
        std::vector<std::string> args{"--seconds", std::to_string(seconds), "--out", wavPath.string()};
        args.insert(args.end(), source.begin(), source.end());
        const auto run = kxtest::runCommand(kCaptureTool, args, 60s);
        EXPECT_EQ(run.code, 0) << run.out;
        Capture c;
        const auto wav = kxtest::parseFloatWav(kxtest::readFile(wavPath));
        EXPECT_TRUE(wav);
        if (wav) {
            EXPECT_EQ(wav->sampleRate, kRate);
            EXPECT_EQ(wav->channels, 2u);
            c.samples = wav->samples;
        }
        return c;
    }

    static double level(const Capture& c, double hz, uint32_t channel = 0) {
        // The last second: whatever a start or a relaunch left behind is over by then.
        return c.frames() > kRate ? probe::toneAmplitude(c, hz, channel, c.frames() - kRate) : 0.0;
    }
    // The level in the steadiest quarter of the last second. The test's pipe microphone is fed by a
    // thread of the test in real time; on a starved machine that thread falls behind now and then,
    // the microphone's stream jumps against its own clock, and the mixer rightly fades across the
    // break. A wrong level shows in every quarter.
    static double steadiestLevel(const Capture& c, double hz, uint32_t channel = 0) {
        return c.frames() > kRate
                   ? probe::steadiestToneAmplitude(c, hz, channel, c.frames() - kRate, kRate / 4)
                   : 0.0;
    }

    // Reads the plug-in ring through a reader slot until `frames` frames arrived.
    static Capture readRing(uint64_t frames, std::chrono::milliseconds timeout = 20s) {
        Capture c;
        auto mapping = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
        if (!mapping.valid()) {
            ADD_FAILURE() << "no plug-in ring";
            return c;
        }
        auto slot = ring::ShmSlotRing::claim(mapping.data());
        std::vector<float> buffer(ring::kRingDataSize / sizeof(float));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (c.frames() < frames && std::chrono::steady_clock::now() < deadline) {
            if (const auto f = slot->format()) {
                const uint64_t avail = std::min<uint64_t>(slot->available(), buffer.size() * 4);
                const std::size_t bytes = static_cast<std::size_t>(avail - avail % f->bytesPerFrame());
                if (bytes > 0) {
                    const std::size_t got = slot->read(buffer.data(), bytes);
                    c.channels = f->channels;
                    c.samples.insert(c.samples.end(), buffer.data(), buffer.data() + got / 4);
                }
            }
            slot->refreshLease();
            std::this_thread::sleep_for(10ms);
        }
        slot->release();
        return c;
    }

    kxtest::IsolatedUser user_;
    kxtest::PulseServer server_;
    std::unique_ptr<kxtest::ChildProcess> daemon_;
};

TEST_F(PulseInputAndApps, TwoChosenPlayersArriveMixedAtTheirGainsAndAThirdIsAbsent) {
    auto a = play(440, 0.4);
    auto b = play(660, 0.4);
    auto other = play(880, 0.4);
    startDaemon();
    const auto take =
        record({"--source", "apps", std::to_string(a->pid()) + ":1.0", std::to_string(b->pid()) + ":0.5"});
    for (uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(level(take, 440, ch), 0.4, 0.04) << "channel " << ch;
        EXPECT_NEAR(level(take, 660, ch), 0.2, 0.03) << "channel " << ch;
        EXPECT_LT(level(take, 880, ch), 0.01) << "channel " << ch;
    }
    // Info lines reach the file with the next warning or flush (every 3 s).
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return daemonLog().find("ChosenApps: mixing 2 app(s) at 48000Hz/2ch") != std::string::npos; },
        10s))
        << daemonLog();
}

// A program that plays through PipeWire itself (pw-play) shows its process only on its client: it
// is chosen by that process and heard at its gain like any other.
TEST_F(PulseInputAndApps, ANativePipeWirePlayerIsChosenAndHeard) {
    if (server_.kind() != kxtest::AudioServerKind::PipeWire) {
        GTEST_SKIP() << "pw-play plays through PipeWire itself: this row needs a PipeWire session";
    }
    const auto wav = (user_.root() / "tone.wav").string();
    ASSERT_TRUE(probe::writeSineWav(wav, 440.0, 0.4, 60.0));
    kxtest::ChildProcess player("/usr/bin/pw-play", {wav});
    auto other = play(660, 0.4);
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            return server_.pactl({"list", "sink-inputs"}).out.find("\"pw-play\"") != std::string::npos;
        },
        10s));
    startDaemon();
    const auto take = record({"--source", "apps", std::to_string(player.pid()) + ":0.5"});
    // Which stream is taken, and at what gain, is what this row tests: read in the steadiest quarter
    // of the last second. The continuity of chosen applications is judged by the mixing rows.
    for (uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(steadiestLevel(take, 440, ch), 0.2, 0.03) << "channel " << ch;
        EXPECT_LT(level(take, 660, ch), 0.01) << "channel " << ch;
    }
}

// Runs of exact zeros of at least `least` frames in both channels, after the first sound: "at
// 1.234 s: 30.0 ms" each.
std::vector<std::string> zeroRuns(const Capture& c, size_t least) {
    std::vector<std::string> runs;
    size_t run = 0;
    bool heard = false;
    auto close = [&](size_t end) {
        if (run >= least) {
            runs.push_back("at " + std::to_string(static_cast<double>(end - run) / kRate) +
                           " s: " + std::to_string(static_cast<double>(run) * 1000.0 / kRate) + " ms");
        }
        run = 0;
    };
    for (size_t f = 0; f < c.frames(); ++f) {
        const bool zero = c.samples[f * c.channels] == 0.0f && c.samples[f * c.channels + 1] == 0.0f;
        if (!zero) {
            close(f);
            heard = true;
        } else if (heard) {
            ++run;
        }
    }
    close(c.frames());
    return runs;
}

// Chosen applications with gains hold every frame for ten seconds, whatever the server's timing of
// each application's own stream: no run of silence the players did not play, each tone at its gain
// in every quarter second.
class ChosenPlayers : public PulseInputAndApps {
protected:
    void takeAndJudge(const std::vector<double>& hz, const std::vector<double>& gains) {
        std::vector<std::unique_ptr<kxtest::ChildProcess>> players;
        std::vector<std::string> source{"--source", "apps"};
        for (size_t i = 0; i < hz.size(); ++i) {
            players.push_back(play(hz[i], 0.4));
            source.push_back(std::to_string(players.back()->pid()) + ":" + std::to_string(gains[i]));
        }
        startDaemon();
        const auto take = record(source, 10);
        const auto runs = zeroRuns(take, kRate / 200);
        EXPECT_TRUE(runs.empty()) << runs.size() << " run(s) of silence of 5 ms or more, the first "
                                  << runs.front();
        // Info lines reach the file with the next warning or flush (every 3 s).
        const std::string mixing = "ChosenApps: mixing " + std::to_string(hz.size()) + " app(s)";
        EXPECT_TRUE(kxtest::waitFor([&] { return daemonLog().find(mixing) != std::string::npos; }, 10s));
        // Each tone whole at its gain: on a machine loaded past its cores PipeWire itself now and then
        // skips a quantum of one application's stream for the node that captures it.
        KX_SKIP_ON_LOADED_PIPEWIRE(kxtest::pipewire_fault::kLinkedCaptureSkipsAQuantum);
        for (size_t i = 0; i < hz.size(); ++i) {
            const double want = 0.4 * gains[i];
            size_t weak = 0;
            std::string first;
            // From the first second on: the sources start one after another, and each application
            // joins the mix with its source's first packet.
            for (size_t at = kRate; at + kRate / 4 <= take.frames(); at += kRate / 4) {
                Capture window;
                window.samples.assign(take.samples.begin() + static_cast<std::ptrdiff_t>(at * take.channels),
                                      take.samples.begin() +
                                          static_cast<std::ptrdiff_t>((at + kRate / 4) * take.channels));
                const double got = probe::toneAmplitude(window, hz[i]);
                if (std::fabs(got - want) > want * 0.15) {
                    weak += 1;
                    first = first.empty() ? std::to_string(static_cast<double>(at) / kRate) +
                                                " s: " + std::to_string(got)
                                          : first;
                }
            }
            EXPECT_EQ(weak, 0u) << hz[i] << " Hz not at " << want << " in " << weak
                                << " quarter second(s), the first at " << first;
        }
    }
};

TEST_F(ChosenPlayers, TwoWithGainsHoldEveryFrame) {
    takeAndJudge({500, 1000}, {1.0, 0.5});
}

TEST_F(ChosenPlayers, ThreeWithGainsHoldEveryFrame) {
    takeAndJudge({500, 800, 1100}, {1.0, 0.5, 0.25});
}

TEST_F(PulseInputAndApps, ARelaunchedPlayerIsFoundAgainAndCaptured) {
    // An application is found again by its executable's name, on the whole machine: this test's
    // player gets a name of its own, so that players of tests running beside it are never taken.
    const auto program = user_.root() / ("kx-relaunch-player-" + std::to_string(::getpid()));
    std::filesystem::copy_file(kxtest::tonePlayerPath(), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto a = play(440, 0.4, program.string());
    auto b = play(660, 0.4);
    startDaemon();
    ipc::NamedPipeClient client;
    ASSERT_TRUE(client.connect());
    const std::vector<uint32_t> pids{static_cast<uint32_t>(a->pid()), static_cast<uint32_t>(b->pid())};
    ipc::StartCaptureReplyPayload reply{};
    ASSERT_TRUE(client.startCapture(kRate, 2, 480, reply, {}, "relaunch test", true, pids));
    ASSERT_EQ(reply.status, 0u) << ipc::fieldText(reply.message);
    // Levels are read in the steadiest quarter of the last second: on a busy PipeWire the server
    // itself now and then skips a quantum of a player's stream for the node that captures it, which
    // takes a tone out of phase; holes of silence leave no quarter whole.
    EXPECT_GT(steadiestLevel(readRing(kRate * 3 / 2), 440), 0.3);

    // The player is closed and started again: a new process of the same program.
    a->signal(SIGKILL);
    a->waitExit(10s);
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            return daemonLog().find("exited mid-capture (1 of 2 chosen app(s) now gone)") !=
                   std::string::npos;
        },
        15s));
    auto relaunched = play(440, 0.4, program.string());
    const std::string reattached = "re-attached at PID " + std::to_string(relaunched->pid()) + " on input 0";
    ASSERT_TRUE(kxtest::waitFor([&] { return daemonLog().find(reattached) != std::string::npos; }, 15s))
        << "never re-attached";
    const Capture after = readRing(kRate * 2);
    ASSERT_GE(after.frames(), kRate * 2);
    EXPECT_NEAR(steadiestLevel(after, 440), 0.4, 0.04);
    EXPECT_NEAR(steadiestLevel(after, 660), 0.4, 0.04) << "the other player went on";

    ipc::StatusReply s{};
    ASSERT_TRUE(client.getStatus(s));
    EXPECT_EQ(s.capturing, 1u);
    uint32_t status = 99;
    ASSERT_TRUE(client.stopCapture(status));
}

TEST_F(PulseInputAndApps, TheMicrophoneAloneOrMixedIntoTheSystemMixEachAtItsLevel) {
    PipeMic mic(server_, server_.dir() / "mic.fifo", 0.3f);
    ASSERT_TRUE(mic.ok());
    auto player = play(440, 0.4);
    startDaemon();

    // Input mode alone: the microphone, not the player.
    const auto alone = record({"--source", "input", kMicId});
    const double micLevel = level(alone, 330);
    EXPECT_NEAR(micLevel, 0.3, 0.03);
    EXPECT_LT(level(alone, 440), 0.01);
    EXPECT_NEAR(level(alone, 330, 1), micLevel, 0.01) << "the mono source on both channels";

    // Mixed into the system mix: both, each at its own level.
    KX_SKIP_ON_PIPEWIRE(
        std::string("the microphone mixed in: ") + kxtest::pipewire_fault::kMixedSystemSoundLosesAudio +
        "; pinned to 2 cores the microphone there read 0.24 for 0.30 in its steadiest window");
    const auto mixed = record({"--source", "input", kMicId, "--mix"});
    for (uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(level(mixed, 440, ch), 0.4, 0.04) << "channel " << ch;
        EXPECT_NEAR(steadiestLevel(mixed, 330, ch), micLevel, micLevel * 0.15)
            << "channel " << ch << "; over the whole last second " << level(mixed, 330, ch);
    }
    // Info lines reach the file with the next warning or flush (every 3 s).
    EXPECT_TRUE(kxtest::waitFor([&] { return daemonLog().find("Input: mixing") != std::string::npos; }, 10s))
        << daemonLog();
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            return daemonLog().find("Input mix ended: largest alignment correction") != std::string::npos;
        },
        10s));

    // The block says what the input did last: off, after the capture stopped.
    const auto status = kxtest::runCommand(kCaptureTool, {"--input-status"});
    EXPECT_EQ(status.code, 0) << status.out;
    EXPECT_NE(status.out.find("input state: 0 (off)"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("echo cancellation available: yes"), std::string::npos) << status.out;
}

// A microphone mixed into the system mix, taken through the plug-in ring. The system sound is the
// frame numbers of `kx-tone-player --counter` (channel 0 carries +n, channel 1 -n); the microphone is
// mono and lands equally on both channels, so half the difference of the channels is the system
// sound alone and half their sum the microphone alone.
struct MixedTake {
    static constexpr int64_t kCounterScale = int64_t{1} << 24;

    struct Seen {
        int64_t number;     // the last frame number of a batch
        uint64_t frames;    // frames of this take up to its end
        uint64_t reference; // frames another view (the sink's) had when this batch was read
        uint64_t trailing;  // silent frames of this take after `number`, up to the batch's end
        std::chrono::steady_clock::time_point at; // when the batch was read
    };

    // Where the numbers do not simply run on: a skip, silence between two numbers, or silence to the
    // end of the take (`next` -1).
    struct Break {
        int64_t after;   // the last number before it
        uint64_t silent; // silent frames in it
        int64_t next;    // the number after it
    };

    // The system sound.
    uint64_t frames = 0;
    int64_t firstNumber = -1;
    int64_t lastNumber = -1;
    uint64_t repeated = 0;     // a number seen again: audio given twice
    uint64_t skipped = 0;      // a number that does not follow the last: audio lost
    uint64_t silentFrames = 0; // no number after the first: a hole
    uint64_t pendingSilent = 0;
    std::vector<Break> breaks;
    std::vector<Seen> seen;
    // The microphone, one value per frame (when it is taken apart from the system sound).
    std::vector<float> mic;
    bool keepMic = true;

    // `judged` false: the batch says nothing about lag (the reader was held up while it read).
    void add(const float* s, uint64_t count, uint32_t channels, uint64_t reference = 0, bool judged = true) {
        for (uint64_t i = 0; i < count; ++i) {
            const double left = s[i * channels];
            const double right = s[i * channels + 1];
            const int64_t n = std::llround((left - right) / 2.0 * kCounterScale);
            if (keepMic) {
                mic.push_back(static_cast<float>((left + right) / 2.0));
            }
            if (n == 0) {
                silentFrames += lastNumber >= 0 ? 1 : 0;
                pendingSilent += lastNumber >= 0 ? 1 : 0;
                continue;
            }
            if (firstNumber < 0) {
                firstNumber = n;
            } else {
                repeated += n == lastNumber ? 1 : 0;
                skipped += n != lastNumber && n != lastNumber + 1 ? 1 : 0;
                if (n != lastNumber + 1 || pendingSilent > 0) {
                    breaks.push_back({lastNumber, pendingSilent, n});
                }
            }
            pendingSilent = 0;
            lastNumber = n;
        }
        frames += count;
        if (lastNumber >= 0 && judged) {
            seen.push_back({lastNumber, frames, reference, pendingSilent, std::chrono::steady_clock::now()});
        }
    }
    // The breaks, with the silence the take ends in.
    std::vector<Break> allBreaks() const {
        auto all = breaks;
        if (pendingSilent > 0) {
            all.push_back({lastNumber, pendingSilent, -1});
        }
        return all;
    }

    // The breaks of this take that `sink` (the same sound as the server handed a plain recorder)
    // does not have at the same number with the same silence and the same next number: the ones
    // the server did not make. Numbers are unique, so a break is found by the number before it.
    std::vector<std::string> breaksNotIn(const MixedTake& sink) const {
        std::vector<std::string> ours;
        const auto theirs = sink.allBreaks();
        for (const auto& b : allBreaks()) {
            const auto it = std::find_if(theirs.begin(), theirs.end(),
                                         [&](const Break& r) { return r.after == b.after; });
            const bool same =
                it != theirs.end() &&
                (b.next < 0 ? it->silent >= b.silent : it->silent == b.silent && it->next == b.next);
            if (same) {
                continue;
            }
            std::string line = "after " + std::to_string(b.after) + ": " + std::to_string(b.silent) +
                               " silent, then " +
                               (b.next < 0 ? std::string("the end") : std::to_string(b.next));
            if (it != theirs.end()) {
                line += "; the server's: " + std::to_string(it->silent) + " silent, then " +
                        std::to_string(it->next);
            } else if (b.after < sink.firstNumber || b.after >= sink.lastNumber) {
                line += "; the server's view does not reach it (" + std::to_string(sink.firstNumber) + ".." +
                        std::to_string(sink.lastNumber) + ")";
            } else {
                line += "; the server's view runs on there";
            }
            ours.push_back(line);
        }
        return ours;
    }

    // How far, in frames, this take was ever behind `sink` (read meanwhile): for each batch, the
    // frames the sink's view had then, less the place of the batch's last number in that view. Counted
    // in audio, not in time: a server held up holds both views back alike.
    // A batch that ends in silence the sink also has after the same number is that far further on.
    // `where`: the take's frames up to the batch that was furthest behind. `until`: only batches read
    // before it count.
    uint64_t largestLagBehind(const MixedTake& sink, uint64_t* where = nullptr,
                              std::optional<std::chrono::steady_clock::time_point> until = {}) const {
        std::map<int64_t, uint64_t> sinkSilence;
        for (const auto& b : sink.allBreaks()) {
            sinkSilence[b.after] = b.silent;
        }
        uint64_t worst = 0;
        for (const auto& s : seen) {
            const auto it = std::lower_bound(sink.seen.begin(), sink.seen.end(), s.number,
                                             [](const Seen& r, int64_t n) { return r.number < n; });
            if (it == sink.seen.end() || (until && s.at >= *until)) {
                continue;
            }
            const uint64_t behindEnd =
                static_cast<uint64_t>(std::min<int64_t>(it->number - s.number, it->frames));
            const auto silence = sinkSilence.find(s.number);
            const uint64_t place = it->frames - behindEnd +
                                   (silence == sinkSilence.end() ? 0 : std::min(s.trailing, silence->second));
            const uint64_t lag = s.reference > place ? s.reference - place : 0;
            if (lag > worst && where) {
                *where = s.frames;
            }
            worst = std::max(worst, lag);
        }
        return worst;
    }

    // How long after `sink` (read meanwhile) had a number this take had it, at most, in milliseconds:
    // for each batch, the time it was read less the time of the sink's first batch that reached its
    // last number. Counted in time: a server that hands a second over at once after a hold-up makes
    // the two views differ by much audio for a moment, though one has it only milliseconds later.
    // Time the server stood still is nobody's lateness: a number counts from the moment the server
    // went on after the last of `resumes` (the plain recorder's first batch since) before the batch
    // that took it, when that is later than the sink had it.
    // Only batches read from `from` on count.
    double largestLateness(const MixedTake& sink,
                           const std::vector<std::chrono::steady_clock::time_point>& resumes,
                           std::chrono::steady_clock::time_point from, uint64_t* where = nullptr) const {
        double worst = 0.0;
        for (const auto& s : seen) {
            const auto it = std::lower_bound(sink.seen.begin(), sink.seen.end(), s.number,
                                             [](const Seen& r, int64_t n) { return r.number < n; });
            if (it == sink.seen.end() || s.at < from) {
                continue;
            }
            auto since = it->at;
            for (const auto& r : resumes) {
                // The server goes on when the plain recorder hears from it again.
                const auto back = std::find_if(sink.seen.begin(), sink.seen.end(),
                                               [&](const Seen& b) { return b.at >= r; });
                const auto on = back == sink.seen.end() ? r : back->at;
                if (r <= s.at) {
                    since = std::max(since, std::min(on, s.at)); // the take may hear from it first
                }
            }
            const double late = std::chrono::duration<double, std::milli>(s.at - since).count();
            if (late > worst && where) {
                *where = s.frames;
            }
            worst = std::max(worst, late);
        }
        return worst;
    }

    // The microphone's level in windows of `window` frames: the first frame it is heard in, and
    // how many windows from there to the end hold less than half its steadiest level.
    struct MicPresence {
        size_t joinFrame = 0;
        double level = 0.0; // RMS of its loudest window
        size_t windows = 0;
        size_t quietWindows = 0;
        size_t quietWindowsInLastSecond = 0;
        size_t longestQuietRun = 0; // windows in a row, after the join
        bool heardInLastTwoSeconds = false;
    };
    // One character per window: '#' where the microphone is at half its level or more, '.' where not.
    std::string envelope;
    MicPresence micPresence(size_t window) {
        MicPresence p;
        std::vector<double> rms;
        for (size_t from = 0; from + window <= mic.size(); from += window) {
            double sum = 0;
            for (size_t i = from; i < from + window; ++i) {
                sum += static_cast<double>(mic[i]) * mic[i];
            }
            rms.push_back(std::sqrt(sum / window));
        }
        for (double r : rms) {
            p.level = std::max(p.level, r);
        }
        for (double r : rms) {
            envelope += r < p.level / 2 ? '.' : '#';
        }
        size_t first = 0;
        while (first < rms.size() && rms[first] < p.level / 2) {
            ++first;
        }
        p.joinFrame = first * window;
        const size_t lastSecond = rms.size() - std::min(rms.size(), static_cast<size_t>(kRate / window));
        const size_t lastTwoSeconds =
            rms.size() - std::min(rms.size(), static_cast<size_t>(2 * kRate / window));
        size_t run = 0;
        for (size_t k = first; k < rms.size(); ++k) {
            ++p.windows;
            if (rms[k] < p.level / 2) {
                ++p.quietWindows;
                p.quietWindowsInLastSecond += k >= lastSecond ? 1 : 0;
                p.longestQuietRun = std::max(p.longestQuietRun, ++run);
            } else {
                run = 0;
                p.heardInLastTwoSeconds |= k >= lastTwoSeconds;
            }
        }
        return p;
    }
};

// How a mixed take is judged beyond what every take must hold.
struct MixedJudging {
    int disturbances = 1;    // how often the `midway` step disturbs the take
    double maxLagMs = 300.0; // how far the system sound may ever be behind the plain recorder, in audio
    // How long after the plain recorder the take may have a stretch of the system sound once the
    // server went on after a hold-up; 0: not judged. Such a row judges the audio lag only before the
    // first hold-up ends: the server then hands a second over at once, and the two views differ by up
    // to that much for the moment between.
    double maxLateMs = 0.0;
};

// The system sound through the mixed capture against the same sink as a plain recorder of the server
// hears it meanwhile: every number once and in order, no break in them (a skip, a silence) that the
// server did not make itself, none later than a moment after the plain recorder has it; and the
// microphone from the moment it is first heard to the end of the take. A starved server mixes
// silence for a player that ran dry, or drops what came late: that is in both views, and the take is
// held to the server's own breaks, number by number.
class MixedMicrophone : public PulseInputAndApps {
protected:
    // Lets the held-up server go on, and notes when.
    void resumeServer(int server) {
        ::kill(server, SIGCONT);
        std::lock_guard<std::mutex> lock(resumesMu_);
        resumes_.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::chrono::steady_clock::time_point> resumes() {
        std::lock_guard<std::mutex> lock(resumesMu_);
        return resumes_;
    }

    // `micStarts`: called once the sink has brought 1.4 s more after the capture started, for a
    // microphone that starts delivering late. `micStall`: the longest time the microphone itself went
    // without sound (its feeder held up), which the mix cannot be blamed for.
    // `midway`: run on a thread of its own once the sink has brought 3 s after the capture started;
    // `judging` says how often it disturbs the take and how far behind the system sound may be.
    void takeAndJudge(float micGain, int seconds, const std::function<void()>& micStarts = {},
                      const std::function<std::chrono::milliseconds()>& micStall = {},
                      const std::function<void()>& midway = {}, MixedJudging judging = {}) {
        const auto underrunFile = user_.root() / "underruns";
        kxtest::ChildProcess player(kxtest::tonePlayerPath(),
                                    {"--counter", "--underruns", underrunFile.string()});
        MixedTake sink;
        sink.keepMic = false;
        std::atomic<uint64_t> sinkFrames{0};
        std::atomic<int64_t> sinkLastNumber{-1};
        kxtest::PlainRecorder monitor(server_.options().sinkName + ".monitor", 2,
                                      [&](const float* s, uint64_t n) {
                                          sink.add(s, n, 2);
                                          if (sink.firstNumber >= 0) {
                                              sinkFrames = sink.frames;
                                              sinkLastNumber = sink.lastNumber;
                                          }
                                      });
        ASSERT_TRUE(monitor.ok()) << monitor.error();
        ASSERT_TRUE(kxtest::waitFor([&] { return sinkFrames > 0; }, 20s))
            << "the player never reached the sink";

        startDaemon();
        identity::SourceSelection selection;
        selection.inputMix = true;
        selection.inputId = kMicId;
        selection.inputGain = micGain;
        ASSERT_TRUE(selection.save());
        ipc::NamedPipeClient client;
        ASSERT_TRUE(client.connect());
        ipc::StartCaptureReplyPayload reply{};
        ASSERT_TRUE(client.startCapture(kRate, 2, 480, reply, {}, "mixed microphone test"));
        ASSERT_EQ(reply.status, 0u) << ipc::fieldText(reply.message);
        const uint64_t micStartsAt = sinkFrames + kRate * 14 / 10;
        bool micStarted = !micStarts;
        const uint64_t midwayAt = sinkFrames + kRate * 3;
        std::thread midwayThread;
        struct Joiner {
            std::thread& thread;
            ~Joiner() {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        } joiner{midwayThread};

        MixedTake take;
        size_t unjudged = 0;
        auto mapping = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
        ASSERT_TRUE(mapping.valid());
        auto slot = ring::ShmSlotRing::claim(mapping.data());
        ASSERT_TRUE(slot);
        std::vector<float> buffer(ring::kRingDataSize / sizeof(float));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (const auto f = slot->format()) {
                const uint64_t avail = std::min<uint64_t>(slot->available(), buffer.size() * 4);
                const std::size_t bytes = static_cast<std::size_t>(avail - avail % f->bytesPerFrame());
                if (bytes > 0) {
                    // The plain recorder's count on both sides of the read: a reader held up in between
                    // (the test's own threads are starved beside busy loops) cannot tell how far the
                    // take was behind, and that batch is not judged for it.
                    const uint64_t before = sinkFrames;
                    const std::size_t got = slot->read(buffer.data(), bytes);
                    const uint64_t after = sinkFrames;
                    const bool judged = after - before <= kRate / 100;
                    unjudged += judged ? 0 : 1;
                    take.add(buffer.data(), got / f->bytesPerFrame(), f->channels, before, judged);
                }
            }
            slot->refreshLease();
            if (!micStarted && sinkFrames >= micStartsAt) {
                micStarted = true;
                micStarts();
            }
            if (midway && !midwayThread.joinable() && sinkFrames >= midwayAt) {
                midwayThread = std::thread(midway);
            }
            std::this_thread::sleep_for(5ms);
        }
        const int64_t ringSkipped = slot->skippedBytes();
        slot->release();
        uint32_t status = 99;
        EXPECT_TRUE(client.stopCapture(status));
        // The sink's view reaches past the last number taken.
        const int64_t lastTaken = take.lastNumber;
        EXPECT_TRUE(kxtest::waitFor([&] { return sinkLastNumber > lastTaken + int64_t{kRate} / 10; }, 10s))
            << "the plain recorder fell behind the take";
        monitor.stop();

        const auto underruns = kxtest::playerUnderruns(underrunFile);
        const auto stall = micStall ? micStall() : 0ms;
        const auto ours = take.breaksNotIn(sink);
        // A row that holds the server up judges the audio lag before the first hold-up ends, and from
        // then on how late the take has the system sound.
        const auto resumed = resumes();
        const std::optional<std::chrono::steady_clock::time_point> firstResume =
            resumed.empty() ? std::nullopt : std::optional(resumed.front());
        uint64_t worstAt = 0;
        const auto lagUntil = judging.maxLateMs > 0 ? firstResume : std::nullopt;
        const double delayMs =
            static_cast<double>(take.largestLagBehind(sink, &worstAt, lagUntil)) * 1000.0 / kRate;
        uint64_t latestAt = 0;
        const double lateMs = take.largestLateness(
            sink, resumed, firstResume.value_or(std::chrono::steady_clock::time_point{}), &latestAt);
        const auto mic = take.micPresence(kRate / 20);
        std::printf(
            "take: %llu frames from number %lld; %llu repeated, %llu skipped, %llu silent, %zu break(s), "
            "%zu not the server's; the sink: %zu break(s), %llu skipped, %llu silent (the player's "
            "stream ran dry %d time(s)); at most %.1f ms of audio behind the sink's plain recorder (%zu "
            "read(s) held up, not judged for it), at %.2f s of the take; at most %.1f ms after the plain "
            "recorder had it (once the server went on, where it was held up), at %.2f s\n",
            static_cast<unsigned long long>(take.frames), static_cast<long long>(take.firstNumber),
            static_cast<unsigned long long>(take.repeated), static_cast<unsigned long long>(take.skipped),
            static_cast<unsigned long long>(take.silentFrames), take.allBreaks().size(), ours.size(),
            sink.allBreaks().size(), static_cast<unsigned long long>(sink.skipped),
            static_cast<unsigned long long>(sink.silentFrames), underruns, delayMs, unjudged,
            static_cast<double>(worstAt) / kRate, lateMs, static_cast<double>(latestAt) / kRate);
        std::printf(
            "microphone heard from %.3f s at %.3f, quiet in %zu of %zu windows (%zu in the last second, "
            "longest %zu), its feeder stalled %lld ms at most\n",
            static_cast<double>(mic.joinFrame) / kRate, mic.level, mic.quietWindows, mic.windows,
            mic.quietWindowsInLastSecond, mic.longestQuietRun, static_cast<long long>(stall.count()));
        std::printf("microphone in 50 ms windows: %s\n", take.envelope.c_str());
        for (const auto& b : take.allBreaks()) {
            std::printf("take's break after %lld: %llu silent, then %lld\n", static_cast<long long>(b.after),
                        static_cast<unsigned long long>(b.silent), static_cast<long long>(b.next));
        }
        for (const auto& b : sink.allBreaks()) {
            if (b.after >= take.firstNumber && b.after <= take.lastNumber) {
                std::printf("sink's break after %lld: %llu silent, then %lld\n",
                            static_cast<long long>(b.after), static_cast<unsigned long long>(b.silent),
                            static_cast<long long>(b.next));
            }
        }

        // The system sound: continuous from its first number to the end but where the server itself
        // broke it, never held back. PulseAudio's sink renders the time a hold-up took (silence for a
        // player that ran dry); PipeWire's graph stops with its server and goes on where it was, so
        // there a hold-up's second is in neither view.
        const int heldUpSeconds = midway && kxtest::testAudioServer() == kxtest::AudioServerKind::PipeWire
                                      ? judging.disturbances
                                      : 0;
        EXPECT_GT(take.frames, static_cast<uint64_t>(seconds - 2 - heldUpSeconds) * kRate);
        EXPECT_EQ(ringSkipped, 0) << "the ring overran: audio came in a burst";
        EXPECT_EQ(monitor.holeBytes(), 0u) << "the server lost audio of the plain recorder";
        EXPECT_LT(delayMs, judging.maxLagMs) << "the system sound was held back";
        // The microphone: heard, and from its join to the end of the take. The mix never loses it for
        // longer than half a second beyond the time it had no sound itself, nor the older part of a
        // microphone's large deliveries.
        EXPECT_GT(mic.level, 0.05);
        EXPECT_LT(mic.joinFrame, 3u * kRate);
        const auto allowed = 10u + static_cast<size_t>((stall.count() + 49) / 50);
        EXPECT_LE(mic.longestQuietRun, allowed) << "the microphone was gone for a while";
        if (midway) {
            // All its quiet together is no more than what the disturbances took.
            EXPECT_LE(mic.quietWindows, allowed * static_cast<size_t>(judging.disturbances))
                << "the microphone came back only in part";
        }
        EXPECT_TRUE(mic.heardInLastTwoSeconds) << "the microphone was gone at the end";

        // Last, as PipeWire cannot hold it: every number once and no break the server did not make,
        // and the system sound on time after a hold-up.
        KX_SKIP_ON_PIPEWIRE(kxtest::pipewire_fault::kMixedSystemSoundLosesAudio);
        EXPECT_EQ(take.repeated, 0u);
        EXPECT_TRUE(ours.empty()) << ours.size()
                                  << " break(s) in the system sound the server did not make, the first: "
                                  << ours.front();
        if (judging.maxLateMs > 0) {
            EXPECT_LT(lateMs, judging.maxLateMs) << "the system sound came late";
        }
    }

private:
    std::mutex resumesMu_;
    std::vector<std::chrono::steady_clock::time_point> resumes_;
};

TEST_F(MixedMicrophone, ARealTimeMicrophoneJoinsWithoutHoldingBackTheSystemSound) {
    PipeMic mic(server_, server_.dir() / "mic.fifo", 0.3f);
    ASSERT_TRUE(mic.ok());
    takeAndJudge(1.0f, 8, {}, [&] { return mic.longestStall(); });
}

TEST_F(MixedMicrophone, AMicrophoneThatStartsLateJoinsWithoutHoldingBackTheSystemSound) {
    PipeMic mic(server_, server_.dir() / "mic.fifo", 0.3f, false);
    ASSERT_TRUE(mic.ok());
    takeAndJudge(
        1.0f, 8, [&] { mic.begin(); }, [&] { return mic.longestStall(); });
}

TEST_F(MixedMicrophone, AMicrophoneTwoSecondsLateIsMixedToTheEnd) {
    // The server's sine source delivers up to two seconds at a time, each as late as its oldest
    // frame, as some USB and Bluetooth microphones do: the microphone's stream must hold a whole
    // delivery (a smaller one lost its older part, a second of silence in every two), and the mix
    // must keep it from its join to the end of the take.
    ASSERT_TRUE(loadMic());
    takeAndJudge(0.3f, 12);
}

// The server held up for a second, as on a machine far busier than it has cores: its sink then mixes
// what its player had buffered and silence for the rest at once, and its sources deliver late. The
// take holds what the server delivered: the server's own break, none of ours, and the microphone on.
// After the hold-up the server's latency reports for the microphone settle over seconds, in steps of
// up to 300 ms: its stamps come late at first (the mix delays it) and then step ahead again, which
// must take the delay back rather than leave the microphone quiet or delayed to the end.
TEST_F(MixedMicrophone, AServerHeldUpForASecondLeavesOnlyItsOwnBreak) {
    PipeMic mic(server_, server_.dir() / "mic.fifo", 0.3f);
    ASSERT_TRUE(mic.ok());
    const int server = server_.pid();
    // While the server is stopped the pipe fills and the feeder's blocks are refused: that much of
    // the microphone is the hold-up's own loss. The take has the system sound within 100 ms of the
    // plain recorder, also what the server hands over at once when it goes on.
    takeAndJudge(
        1.0f, 8, {}, [&] { return mic.longestStall() + mic.longestLoss(); },
        [this, server, &mic] {
            mic.watchLosses();
            ::kill(server, SIGSTOP);
            std::this_thread::sleep_for(1s);
            resumeServer(server);
        },
        {.disturbances = 1, .maxLateMs = 100.0});
}

// Three hold-ups of a second in one take, two seconds apart: each costs its own break and no more.
TEST_F(MixedMicrophone, AServerHeldUpThreeTimesLeavesOnlyItsOwnBreaks) {
    PipeMic mic(server_, server_.dir() / "mic.fifo", 0.3f);
    ASSERT_TRUE(mic.ok());
    const int server = server_.pid();
    takeAndJudge(
        1.0f, 14, {}, [&] { return mic.longestStall() + mic.longestLoss(); },
        [this, server, &mic] {
            mic.watchLosses();
            for (int i = 0; i < 3; ++i) {
                ::kill(server, SIGSTOP);
                std::this_thread::sleep_for(1s);
                resumeServer(server);
                std::this_thread::sleep_for(2s);
            }
        },
        {.disturbances = 3, .maxLateMs = 100.0});
}

// The frames before the first sample either channel holds above a whisper.
size_t leadingSilence(const Capture& c) {
    for (size_t f = 0; f < c.frames(); ++f) {
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            if (std::fabs(c.samples[f * c.channels + ch]) > 0.01f) {
                return f;
            }
        }
    }
    return c.frames();
}

// A stretch where a tone fell below a quarter of its level.
struct ToneBreak {
    size_t at = 0;     // its first frame
    size_t frames = 0; // how long it lasted
};

// The breaks of at least `minFrames` in the tone at `hz` of one channel from frame `from` on, where a
// second tone at `otherHz` plays beside it. The tone's level is read in short windows that hold a
// whole number of periods of the difference of the two frequencies, so the other tone cancels out:
// a window of a few milliseconds sees a break that a 100 ms window only dims.
std::vector<ToneBreak> toneBreaks(const Capture& c, uint32_t channel, double hz, double otherHz, double level,
                                  size_t from, size_t minFrames) {
    const auto window = static_cast<size_t>(std::lround(kRate / std::fabs(hz - otherHz)));
    std::vector<ToneBreak> breaks;
    if (c.frames() < from + window) {
        return breaks;
    }
    // Running sums of the samples turned by the tone's phase: a window's sum is one difference.
    std::vector<double> re(c.frames() + 1, 0.0), im(c.frames() + 1, 0.0);
    for (size_t i = 0; i < c.frames(); ++i) {
        const double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
        const double x = c.samples[i * c.channels + channel];
        re[i + 1] = re[i] + x * std::cos(phase);
        im[i + 1] = im[i] - x * std::sin(phase);
    }
    // A window that overlaps a break by three quarters or more falls below a quarter of the level:
    // a run of low windows is the break less half a window.
    std::optional<size_t> lowFrom;
    auto close = [&](size_t end) {
        if (lowFrom) {
            const size_t length = end - *lowFrom + window / 2;
            if (length >= minFrames) {
                breaks.push_back({*lowFrom + window / 4, length});
            }
            lowFrom.reset();
        }
    };
    for (size_t start = from; start + window <= c.frames(); ++start) {
        const double a = 2.0 * std::hypot(re[start + window] - re[start], im[start + window] - im[start]) /
                         static_cast<double>(window);
        if (a < level / 4) {
            lowFrom = lowFrom.value_or(start);
        } else {
            close(start);
        }
    }
    close(c.frames() - window + 1);
    return breaks;
}

// Where the tone at `hz` is first heard in a channel from frame `from` on: the first 10 ms (a whole
// number of periods of both tones) that holds it at half its level or more.
size_t toneOnset(const Capture& c, uint32_t channel, double hz, double level, size_t from) {
    const size_t window = kRate / 100;
    for (size_t at = from; at + window <= c.frames(); at += kRate / 1000) {
        Capture part;
        part.samples.assign(c.samples.begin() + static_cast<std::ptrdiff_t>(at * 2),
                            c.samples.begin() + static_cast<std::ptrdiff_t>((at + window) * 2));
        if (probe::toneAmplitude(part, hz, channel) >= level / 2) {
            return at;
        }
    }
    return c.frames();
}

std::string describe(const std::vector<ToneBreak>& breaks) {
    std::string text;
    for (const auto& b : breaks) {
        text += " " + std::to_string(static_cast<double>(b.frames) * 1000.0 / kRate) + " ms at " +
                std::to_string(static_cast<double>(b.at) / kRate) + " s;";
    }
    return text;
}

// An input whose clock follows a sink: a virtual sink's monitor made a source of its own, fed by a
// player on that sink (as many virtual and some USB inputs are). The player plays into that sink
// alone, so the system mix (what the default output plays) never holds it: mixed in, it is heard
// once, at its level, with no break in either tone, from the first moment the system mix alone has.
TEST_F(PulseInputAndApps, AnInputFedThroughAnotherSinkIsMixedInOnceWhole) {
    ASSERT_TRUE(server_.loadModule("module-null-sink", "sink_name=kx_mic_sink rate=48000 channels=2"));
    ASSERT_TRUE(server_.loadModule("module-remap-source", "master=kx_mic_sink.monitor source_name=kx_mic"));
    auto system = play(1000, 0.5);
    kxtest::ChildProcess feeder(kxtest::tonePlayerPath(),
                                {"--sine", "700", "--amplitude", "0.5", "--sink", "kx_mic_sink"});
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            return server_.pactl({"list", "sink-inputs"})
                       .out.find("application.process.id = \"" + std::to_string(feeder.pid()) + "\"") !=
                   std::string::npos;
        },
        10s));
    startDaemon();

    // The system mix alone: the default output's sound, without the player of the other sink.
    const auto alone = record({"--source", "system"});
    EXPECT_NEAR(level(alone, 1000), 0.5, 0.05);
    EXPECT_LT(level(alone, 700), 0.01) << "a player of another sink in the system mix";
    const size_t aloneLead = leadingSilence(alone);

    const auto mixed = record({"--source", "input", kMicId, "--mix"}, 8);
    const size_t lead = leadingSilence(mixed);
    EXPECT_LE(lead, aloneLead + kRate / 10)
        << "the mixed take begins with " << static_cast<double>(lead) / kRate << " s of silence; alone "
        << static_cast<double>(aloneLead) / kRate << " s";
    // The input is re-timed through an interpolating filter: a few hundredths over the sum at most.
    EXPECT_LE(probe::peakOf(mixed), 1.05f) << "more than the sum of the two tones";
    for (uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(steadiestLevel(mixed, 1000, ch), 0.5, 0.05) << "channel " << ch;
        EXPECT_NEAR(steadiestLevel(mixed, 700, ch), 0.5, 0.05) << "the input heard once, channel " << ch;
    }
    // A stamp the server's timing moved is no hole: no silence is put in for one.
    EXPECT_EQ(daemonLog().find("hole (unflagged)"), std::string::npos);

    // On PipeWire, beside load, the server starts the system mix's audio 150-300 ms after its stream
    // (its capture fills that time with silence) while the input's sound has begun: the take may then
    // open with the input alone, as the system mix alone opens with silence. There the system sound
    // is judged from its own first sound, which comes within a third of a second of the take's.
    const bool pipeWire = kxtest::testAudioServer() == kxtest::AudioServerKind::PipeWire;
    const size_t systemFrom = pipeWire ? toneOnset(mixed, 0, 1000, 0.5, lead) : lead;
    EXPECT_LE(systemFrom, lead + kRate / 3)
        << "the system sound begins " << static_cast<double>(systemFrom - lead) / kRate
        << " s after the take's first sound";
    KX_SKIP_ON_LOADED_PIPEWIRE(kxtest::pipewire_fault::kMixedSystemSoundLosesAudio);
    // Both tones whole from the first sound to the end: no break of 5 ms in either, and each at its
    // level in every tenth of a second.
    for (const auto& [hz, otherHz] : {std::pair{1000.0, 700.0}, std::pair{700.0, 1000.0}}) {
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const size_t from = hz == 1000.0 ? systemFrom : lead;
            const auto breaks = toneBreaks(mixed, ch, hz, otherHz, 0.5, from, kRate / 200);
            EXPECT_TRUE(breaks.empty()) << hz << " Hz, channel " << ch << ", broken:" << describe(breaks);
            std::string off;
            for (size_t at = from; at + kRate / 10 <= mixed.frames(); at += kRate / 10) {
                Capture part;
                part.samples.assign(mixed.samples.begin() + static_cast<std::ptrdiff_t>(at * 2),
                                    mixed.samples.begin() +
                                        static_cast<std::ptrdiff_t>((at + kRate / 10) * 2));
                const double a = probe::toneAmplitude(part, hz, ch);
                if (std::fabs(a - 0.5) > 0.1) {
                    off += " " + std::to_string(a) + " at " +
                           std::to_string(static_cast<double>(at) / kRate) + " s;";
                }
            }
            EXPECT_TRUE(off.empty()) << hz << " Hz, channel " << ch << ", off its level of 0.5:" << off;
        }
    }
}

TEST_F(PulseInputAndApps, UnloadingTheMicrophoneShowsTheOutageAndEndsInputModeAfter8s) {
    const auto module = loadMic();
    ASSERT_TRUE(module);
    startDaemon();
    // The block exists from start-up.
    auto before = kxtest::runCommand(kCaptureTool, {"--input-status"});
    EXPECT_EQ(before.code, 0) << before.out;
    EXPECT_NE(before.out.find("input state: 0 (off)"), std::string::npos) << before.out;

    // Input mode on the sine source, chosen by id in the source-selection file.
    identity::SourceSelection selection;
    selection.inputOnly = true;
    selection.inputId = kMicId;
    ASSERT_TRUE(selection.save());
    ipc::NamedPipeClient client;
    ASSERT_TRUE(client.connect());
    ipc::StartCaptureReplyPayload reply{};
    ASSERT_TRUE(client.startCapture(kRate, 2, 480, reply, {}, "outage test", false, {}, true));
    ASSERT_EQ(reply.status, 0u) << ipc::fieldText(reply.message);
    const identity::ObjectSecurity security;
    auto state = [&] {
        const auto s = ring::readInputStatus(security);
        return s ? s->state : ring::InputState::Off;
    };
    ASSERT_TRUE(kxtest::waitFor([&] { return state() == ring::InputState::Recording; }, 10s));
    const auto recording = ring::readInputStatus(security);
    ASSERT_TRUE(recording);
    EXPECT_FALSE(recording->deviceName.empty());
    EXPECT_TRUE(kxtest::waitFor([&] { return ring::readInputStatus(security)->level > 0.1f; }, 10s))
        << "the level follows the microphone";

    ASSERT_TRUE(server_.unloadModule(*module));
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(kxtest::waitFor([&] { return state() == ring::InputState::Reconnecting; }, 10s));
    const auto during = kxtest::runCommand(kCaptureTool, {"--input-status"});
    EXPECT_NE(during.out.find("input state: 2 (reconnecting)"), std::string::npos) << during.out;

    // The notice comes after 8 s without the microphone.
    std::string notice;
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            ipc::Message m;
            while (client.pollNotification(m)) {
                if (m.type == ipc::toU32(ipc::MessageType::DaemonNotification)) {
                    notice = ipc::fieldText(
                        ipc::readPayload<ipc::DaemonNotificationPayload>(m.payload, m.payloadSize).message);
                }
            }
            return !notice.empty();
        },
        30s));
    EXPECT_GE(std::chrono::steady_clock::now() - unplugged, 8s);
    EXPECT_EQ(notice, daemon::CaptureEngine::kTextMicLost);
    EXPECT_EQ(state(), ring::InputState::NoDevice);
    ipc::StatusReply s{};
    ASSERT_TRUE(client.getStatus(s));
    EXPECT_EQ(s.capturing, 0u);
    EXPECT_EQ(ipc::fieldText(s.lastMessage), daemon::CaptureEngine::kTextMicLost);
}

} // namespace
} // namespace kestrelux
