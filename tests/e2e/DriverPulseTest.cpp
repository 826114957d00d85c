// The virtual input device end to end on a private PulseAudio server: the real install helper
// writes a device store, KestreluxDriver publishes "Kestrelux Input" from it, KestreluxDaemon
// captures what kx-tone-player plays, and parecord records from the virtual source.

#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kestrelux {
namespace {

using namespace std::chrono_literals;

namespace probe = audio::pulse::test;

const std::string kInstall = kxtest::binPath("KestreluxDriverInstall");
const std::string kDriver = kxtest::binPath("KestreluxDriver");
const std::string kDaemon = kxtest::binPath("KestreluxDaemon");
const std::string kInf = kxtest::binPath("kestrelux.inf");
constexpr uint32_t kFrameBytes = 8;

// The raw 32-bit words of a recording so far.
std::vector<int32_t> readRaw(const std::filesystem::path& file) {
    const std::string bytes = kxtest::readFile(file);
    std::vector<int32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}
// The first frame whose left sample is not 0.
std::size_t firstAudio(const std::vector<int32_t>& w) {
    std::size_t f = 0;
    while (2 * f + 1 < w.size() && w[2 * f] == 0)
        ++f;
    return f;
}

// Whether every whole frame recorded so far is silent. The recorder is still writing: one read,
// judged as a whole (its length and its contents from the same moment).
bool silentSoFar(const std::filesystem::path& file) {
    const auto words = readRaw(file);
    return firstAudio(words) == words.size() / 2;
}

class DriverPulseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }

    int install() { return kxtest::runCommand(kInstall, {"install", kInf}).code; }
    int remove() { return kxtest::runCommand(kInstall, {"remove"}).code; }

    // The "Kestrelux Input" block of `pactl list sources`, empty when there is none.
    std::string sourceBlock() const {
        const std::string all = server.pactl({"list", "sources"}).out;
        const auto at = all.find("Description: Kestrelux Input");
        if (at == std::string::npos)
            return "";
        const auto end = all.find("\nSource #", at);
        return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    bool listed() const { return !sourceBlock().empty(); }

    std::string driverLog() const {
        return kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-driver.log");
    }
    // How many recordings the host has logged as ended.
    std::size_t stops() const {
        const std::string log = driverLog();
        std::size_t n = 0;
        for (auto at = log.find("\" stopped:"); at != std::string::npos; at = log.find("\" stopped:", at + 1))
            ++n;
        return n;
    }
    std::string daemonLog() const {
        return kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-daemon.log");
    }

    // When the machine runs more work than it has cores, this path's threads can be kept from the
    // CPU past their deadlines: the host then counts what it could not deliver in time (missed
    // packets, reader underruns, cuts). Such a run cannot judge the sound it produced; a run with
    // those counts on a machine that is not overloaded is a failure as before.
    std::optional<std::string> starvedBy() const {
        // The last recording's counters.
        const std::string log = driverLog();
        const std::regex counters(
            "(\\d+) missed, \\d+ refused; reader skips \\d+, repeats \\d+, underruns (\\d+), cuts (\\d+)");
        std::smatch m;
        bool found = false;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), counters); it != std::sregex_iterator();
             ++it) {
            m = *it;
            found = true;
        }
        if (!found) {
            return std::nullopt;
        }
        const uint64_t late = std::stoull(m[1]) + std::stoull(m[2]) + std::stoull(m[3]);
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        if (late == 0 || load <= cores) {
            return std::nullopt;
        }
        return "the machine is overloaded (load " + std::to_string(load) + " on " + std::to_string(cores) +
               " cores) and the host counted " + std::to_string(late) +
               " late deliveries (missed packets, underruns, cuts): this run cannot judge the sound";
    }

    // The silence, in ms, our PipeWire node handed over in its last recording that ended (its log's
    // end-of-recording line); nullopt when there is none (not the node, or none ended yet).
    std::optional<double> nodeSilenceOfLastRecording() const {
        const std::string log = driverLog();
        const std::regex ended("ended: .* ([0-9.]+) ms of silence handed over");
        std::optional<double> ms;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), ended); it != std::sregex_iterator();
             ++it)
            ms = std::stod((*it)[1]);
        return ms;
    }

    static bool overloaded() {
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        return load > std::max(1u, std::thread::hardware_concurrency());
    }

    std::unique_ptr<kxtest::ChildProcess> startDriver() {
        auto p = std::make_unique<kxtest::ChildProcess>(kDriver);
        EXPECT_TRUE(kxtest::waitFor([&] { return listed(); }, 30s)) << driverLog();
        return p;
    }
    std::unique_ptr<kxtest::ChildProcess> startDaemon() {
        auto p = std::make_unique<kxtest::ChildProcess>(kDaemon);
        EXPECT_TRUE(kxtest::waitFor(
            [&] { return std::filesystem::exists(user.runtimeDir() / identity::kDeviceRingName); }, 30s));
        return p;
    }
    // The player and the recorder stand in for a user's audio programs, which a desktop runs with
    // the priority audio needs; on a machine loaded past its cores a plain one underruns at the
    // server, before anything of ours sees its sound. Our own programs ask for real-time threads.
    static std::unique_ptr<kxtest::ChildProcess> audioProgram(const std::string& program,
                                                              const std::vector<std::string>& args) {
        if (::geteuid() != 0) {
            return std::make_unique<kxtest::ChildProcess>(program, args);
        }
        std::vector<std::string> niced{"-n", "-10", program};
        niced.insert(niced.end(), args.begin(), args.end());
        return std::make_unique<kxtest::ChildProcess>("/usr/bin/nice", niced);
    }
    static std::unique_ptr<kxtest::ChildProcess> player(const std::vector<std::string>& args) {
        return audioProgram(kxtest::tonePlayerPath(), args);
    }
    std::unique_ptr<kxtest::ChildProcess> record(const std::filesystem::path& out) {
        return audioProgram("/usr/bin/parecord",
                            {"--raw", "--format=s32le", "--rate=48000", "--channels=2",
                             "--device=kestrelux_input", "--latency-msec=50", out.string()});
    }
    static uintmax_t sizeOf(const std::filesystem::path& file) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(file, ec);
        return ec ? 0 : n;
    }
    // Indices of the loaded module-pipe-source modules.
    std::vector<std::string> pipeModules() const {
        std::vector<std::string> out;
        std::istringstream lines(server.pactl({"list", "short", "modules"}).out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("module-pipe-source") != std::string::npos)
                out.push_back(line.substr(0, line.find('\t')));
        }
        return out;
    }
    uint32_t deviceStreamCount() {
        os::MappedFile ring =
            ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kDeviceRingName);
        return ring.valid() ? ring::SharedAudioBuffer::streamCount(ring.data()) : 999;
    }

    kxtest::IsolatedUser user; // first: it points PULSE_SERVER at nothing, the server then at itself
    kxtest::PulseServer server;
    kxtest::TempDir store;
    kxtest::ScopedEnv storeEnv{"KESTRELUX_DEVSIM_ROOT", store.path().string()};
    kxtest::ScopedEnv audioEnv{"KESTRELUX_AUDIO", std::nullopt};
};

TEST_F(DriverPulseTest, InstallingAndRemovingTheDeviceBringsTheSourceAndTakesItAway) {
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    const std::string block = sourceBlock();
    EXPECT_NE(block.find("kestrelux.driver.version = \"1.3.2.0\""), std::string::npos) << block;
    EXPECT_NE(block.find("s32le 2ch 48000Hz"), std::string::npos) << block;

    ASSERT_EQ(remove(), 0);
    EXPECT_TRUE(kxtest::waitFor([&] { return !listed(); }, 20s)) << driverLog();
    ASSERT_EQ(install(), 0);
    EXPECT_TRUE(kxtest::waitFor([&] { return listed(); }, 20s)) << driverLog();

    // A second host for the same user refuses to run.
    kxtest::ChildProcess second(kDriver);
    EXPECT_EQ(second.waitExit(20s), 1);

    driver->signal(SIGTERM);
    EXPECT_EQ(driver->waitExit(20s), 0);
    // Its module goes with it; PipeWire's PulseAudio server takes the source away a moment after.
    EXPECT_TRUE(kxtest::waitFor([&] { return !listed(); }, 20s));
    // The FIFO stayed in the private runtime folder and went with its module.
    for (const auto& e : std::filesystem::directory_iterator(user.runtimeDir())) {
        EXPECT_EQ(e.path().filename().string().find("kestrelux-input-"), std::string::npos) << e.path();
    }
}

// "Kestrelux Input" is an input for those who choose it: publishing it leaves the user's default
// input as it was. PulseAudio prefers any source to a sink's monitor and makes a new one the default
// as it appears; WirePlumber picks the input of the highest session priority a while later.
TEST_F(DriverPulseTest, TheUsersDefaultInputIsUnchangedAfterTheHostStarts) {
    const auto defaultInput = [&] {
        std::string out = server.pactl({"get-default-source"}).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    };
    const std::string before = defaultInput();
    ASSERT_EQ(before, server.options().sinkName + ".monitor");
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    if (server.kind() == kxtest::AudioServerKind::PipeWire) {
        // The session manager weighs the inputs a while after one appears. A probe input of the
        // highest priority shows when it has (it becomes the default); once the probe is gone again
        // the manager has chosen among what is left, our source among them.
        const auto probe = server.loadModule(
            "module-null-sink", "sink_name=kx_probe sink_properties='media.class=Audio/Source/Virtual "
                                "priority.session=100000'");
        ASSERT_TRUE(probe);
        ASSERT_TRUE(kxtest::waitFor([&] { return defaultInput() == "kx_probe"; }, 20s)) << defaultInput();
        ASSERT_TRUE(server.unloadModule(*probe));
        ASSERT_TRUE(kxtest::waitFor([&] { return defaultInput() != "kx_probe"; }, 20s));
    }
    EXPECT_TRUE(kxtest::waitFor([&] { return defaultInput() == before; }, 10s))
        << "the default input is " << defaultInput() << "\n"
        << driverLog();
}

TEST_F(DriverPulseTest, AKilledHostsModuleIsUnloadedByTheNext) {
    KX_SKIP_ON_PIPEWIRE(
        "its PulseAudio server gives a new module the index of the one just unloaded, so the row cannot "
        "tell the next host's module from the one left behind");
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    const auto left = pipeModules();
    ASSERT_EQ(left.size(), 1u) << server.pactl({"list", "short", "modules"}).out;
    driver->signal(SIGKILL);
    driver->waitExit(10s);
    EXPECT_TRUE(listed()); // left behind
    auto next = std::make_unique<kxtest::ChildProcess>(kDriver);
    // The old module goes and exactly one new one serves "Kestrelux Input".
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            const auto now = pipeModules();
            return now.size() == 1 && now[0] != left[0] && listed();
        },
        30s))
        << server.pactl({"list", "short", "modules"}).out << server.pactl({"list", "short", "sources"}).out;
    EXPECT_NE(driverLog().find("left by a host that did not end cleanly"), std::string::npos);
    next->signal(SIGTERM);
    EXPECT_EQ(next->waitExit(20s), 0);
    EXPECT_TRUE(pipeModules().empty());
}

// On PipeWire "Kestrelux Input" is a node of the host's own connection: a killed host's node goes with
// it, and the next host publishes exactly one again.
TEST_F(DriverPulseTest, AKilledHostsNodeGoesWithItAndTheNextPublishesOne) {
    if (server.kind() != kxtest::AudioServerKind::PipeWire) {
        GTEST_SKIP() << "on PulseAudio: the pipe source is a module of the server, which outlives the host "
                        "(AKilledHostsModuleIsUnloadedByTheNext)";
    }
    kxtest::ScopedEnv native{"KESTRELUX_VIRTUAL_INPUT", "native"};
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    driver->signal(SIGKILL);
    driver->waitExit(10s);
    EXPECT_TRUE(kxtest::waitFor([&] { return !listed(); }, 20s));
    auto next = std::make_unique<kxtest::ChildProcess>(kDriver);
    ASSERT_TRUE(kxtest::waitFor([&] { return listed(); }, 30s)) << driverLog();
    const std::string all = server.pactl({"list", "short", "sources"}).out;
    std::size_t published = 0;
    for (auto at = all.find("kestrelux_input"); at != std::string::npos;
         at = all.find("kestrelux_input", at + 1))
        ++published;
    EXPECT_EQ(published, 1u) << all;
    next->signal(SIGTERM);
    EXPECT_EQ(next->waitExit(20s), 0);
    EXPECT_TRUE(kxtest::waitFor([&] { return !listed(); }, 20s));
}

TEST_F(DriverPulseTest, TheSourceComesBackAfterTheServerRestarts) {
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    server.stop();
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_TRUE(kxtest::waitFor([&] { return listed(); }, 30s)) << driverLog();
    EXPECT_EQ(pipeModules().size(), server.kind() == kxtest::AudioServerKind::PipeWire ? 0u : 1u);
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->waitExit(20s), 0);
    EXPECT_TRUE(pipeModules().empty());
}

// Someone unloads the host's module: the host publishes the source again, once. (PipeWire's server
// answers a load before the source exists; a host that took the source not yet listed for one that
// disappeared loaded module after module.)
TEST_F(DriverPulseTest, AnUnloadedSourceIsPublishedAgainOnce) {
    kxtest::ScopedEnv pipe{"KESTRELUX_VIRTUAL_INPUT", "pipe"}; // on PipeWire the node is the default
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    ASSERT_TRUE(kxtest::waitFor([&] { return pipeModules().size() == 1; }, 30s));
    ASSERT_TRUE(server.unloadModule(static_cast<uint32_t>(std::stoul(pipeModules().front()))));
    const auto publishedCount = [&] {
        const std::string log = driverLog();
        std::size_t n = 0;
        for (auto at = log.find("published as"); at != std::string::npos;
             at = log.find("published as", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(
        kxtest::waitFor([&] { return publishedCount() >= 2 && listed() && pipeModules().size() == 1; }, 30s))
        << driverLog();
    const std::string log = driverLog();
    EXPECT_EQ(publishedCount(), 2u) << "published at the start and once after the unload:\n" << log;
    EXPECT_EQ(pipeModules().size(), 1u) << log;
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->waitExit(20s), 0);
    EXPECT_TRUE(kxtest::waitFor([&] { return pipeModules().empty(); }, 20s));
}

TEST_F(DriverPulseTest, ParecordGetsEveryCounterFrameThroughTheDaemon) {
    KX_SKIP_ON_PIPEWIRE(
        "the graph carries 32-bit float, so the 32-bit integer counter frames of Kestrelux Input lose their "
        "low "
        "bits between the pipe source and parecord; nor does its PulseAudio server report the sink's "
        "configured latency");
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    auto daemon = startDaemon();
    auto tone = player({"--counter"});
    const auto file = user.root().path() / "counter.raw";
    auto parecord = record(file);
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            const auto w = readRaw(file);
            const std::size_t first = firstAudio(w);
            return w.size() / 2 > first + 48000 * 10 + 4800;
        },
        60s))
        << driverLog();
    // Only the virtual input's recorder reads: the daemon asks the server for 30 ms packets, and the
    // sink runs at that (nothing else of this server asks for less).
    const auto sinkLatency = server.configuredSinkLatencyUs();
    EXPECT_TRUE(sinkLatency && *sinkLatency >= 25'000 && *sinkLatency <= 35'000)
        << "the sink is configured for " << sinkLatency.value_or(-1) << " us";
    parecord->signal(SIGINT);
    parecord->waitExit(10s);
    EXPECT_TRUE(kxtest::waitFor([&] { return driverLog().find("stopped:") != std::string::npos; }, 20s));
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return daemonLog().find("Kernel consumer sleep: capture stopped") != std::string::npos; }, 20s))
        << daemonLog();
    EXPECT_NE(daemonLog().find("Kernel consumer wake: capture started"), std::string::npos);
    EXPECT_NE(daemonLog().find(
                  "CaptureEngine: packets every 30 ms (0 of 1 consumer(s) live, the virtual input recorded)"),
              std::string::npos);
    EXPECT_TRUE(kxtest::waitFor([&] { return deviceStreamCount() == 0; }, 10s));

    // The host's log: "reader skips S, repeats R, underruns U, cuts C".
    std::smatch m;
    const std::string log = driverLog();
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex("reader skips (\\d+), repeats (\\d+), underruns (\\d+), cuts (\\d+)")))
        << log;
    if (const auto why = starvedBy()) {
        GTEST_SKIP() << *why;
    }
    const uint64_t corrections = std::stoull(m[1]) + std::stoull(m[2]);
    EXPECT_EQ(std::stoull(m[3]), 0u) << "underruns";
    EXPECT_EQ(std::stoull(m[4]), 0u) << "cuts";

    const auto w = readRaw(file);
    const std::size_t first = firstAudio(w);
    const std::size_t frames = 48000 * 10;
    ASSERT_GE(w.size() / 2, first + frames + 1);
    uint64_t skips = 0, repeats = 0, other = 0;
    std::size_t firstBad = 0;
    std::vector<uint64_t> perWindow(frames / 24000 + 1, 0); // corrections per 500 ms
    for (std::size_t f = first + 1; f <= first + frames; ++f) {
        const int64_t l = w[2 * f], r = w[2 * f + 1];
        const int64_t previous = w[2 * (f - 1)];
        if (r != -l) {
            if (other++ == 0)
                firstBad = f;
            continue;
        }
        const int64_t step = l - previous;
        if (step == 128)
            continue;
        if (step == 256) {
            ++skips;
            ++perWindow[(f - first) / 24000];
        } else if (step == 0) {
            ++repeats;
            ++perWindow[(f - first) / 24000];
        } else if (other++ == 0) {
            firstBad = f;
        }
    }
    EXPECT_EQ(other, 0u) << "first at frame " << firstBad << " of " << w.size() / 2 << " (audio from "
                         << first << "): " << w[2 * firstBad] << " after " << w[2 * firstBad - 2];
    EXPECT_LE(skips + repeats, corrections);
    EXPECT_LE(*std::max_element(perWindow.begin(), perWindow.end()),
              240u); // single frames, 240 per 500 ms at most
    EXPECT_EQ(w[2 * first] % 128, 0);
}

TEST_F(DriverPulseTest, AToneRecordedToWavReadsItsFrequencyAndLevel) {
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    auto daemon = startDaemon();
    auto tone = player({"--sine", "440", "--amplitude", "0.5"});
    const auto wav = user.root().path() / "tone.wav";
    auto parecord =
        audioProgram("/usr/bin/parecord", {"--file-format=wav", "--format=s32le", "--rate=48000",
                                           "--channels=2", "--device=kestrelux_input", wav.string()});
    // Well past the priming and the daemon's start: the last three seconds of seven.
    ASSERT_TRUE(kxtest::waitFor([&] { return sizeOf(wav) > 44 + 48000u * kFrameBytes * 7; }, 60s))
        << driverLog();
    parecord->signal(SIGINT);
    parecord->waitExit(10s);
    EXPECT_TRUE(kxtest::waitFor([&] { return driverLog().find("stopped:") != std::string::npos; }, 20s));
    if (const auto why = starvedBy()) {
        GTEST_SKIP() << *why;
    }
    const std::string bytes = kxtest::readFile(wav);
    ASSERT_GT(bytes.size(), 44u);
    ASSERT_EQ(bytes.substr(0, 4), "RIFF");
    const auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    probe::Capture c;
    for (std::size_t at = data + 8; at + 4 <= bytes.size(); at += 4) {
        int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        c.samples.push_back(static_cast<float>(v / 2147483648.0));
    }
    // The steadiest half second of the last three: a player or server starved of the CPU breaks the
    // tone now and then, which lowers the level and the crossings of the stretch it falls in, while a
    // wrong rate or gain shows in every stretch.
    const std::size_t from = c.frames() - 48000 * 3;
    const probe::Capture steady = probe::steadiestWindow(c, 440.0, 0, from, 48000 / 2);
    ASSERT_GT(steady.frames(), 0u);
    EXPECT_NEAR(probe::zeroCrossingFrequency(steady, 0), 440.0, 0.5);
    EXPECT_NEAR(20 * std::log10(probe::toneAmplitude(steady, 440.0, 0)), -6.02, 0.5);
    EXPECT_NEAR(20 * std::log10(probe::toneAmplitude(steady, 440.0, 1)), -6.02, 0.5);
}

TEST_F(DriverPulseTest, ARecordingStartedBeforeTheDaemonGetsTheToneOnceItIsUp) {
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    auto tone = player({"--sine", "440", "--amplitude", "0.5"});
    const auto file = user.root().path() / "early.raw";
    auto parecord = record(file);
    ASSERT_TRUE(kxtest::waitFor([&] { return sizeOf(file) > 48000u * kFrameBytes; }, 30s));
    EXPECT_TRUE(silentSoFar(file)) << "the device delivered sound before the daemon ran";
    auto daemon = startDaemon();
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            const auto w = readRaw(file);
            return firstAudio(w) + 48000 * 2 < w.size() / 2;
        },
        60s))
        << driverLog() << daemonLog();
    parecord->signal(SIGINT);
    parecord->waitExit(10s);
    const auto w = readRaw(file);
    probe::Capture c;
    for (int32_t v : w)
        c.samples.push_back(static_cast<float>(v / 2147483648.0));
    // The steadiest quarter second of the last second (see the tone test above).
    const std::size_t from = c.frames() - 48000;
    const probe::Capture steady = probe::steadiestWindow(c, 440.0, 0, from, 48000 / 4);
    ASSERT_GT(steady.frames(), 0u);
    EXPECT_NEAR(probe::zeroCrossingFrequency(steady, 0), 440.0, 1.0);
    EXPECT_GT(probe::peakOf(steady), 0.4f);
}

// A recorder that opens "Kestrelux Input" while the daemon runs gets the sound of its open at the
// start of its file, measured against a plain recorder of the sink's monitor opened at the same
// moment (with a counter player, so both files say which frame they begin with):
//   - the file never begins with silence the desktop did not make (at most 50 ms);
//   - with a capture already running for another client (the tray's or a plug-in's: a warm
//     capture), the device's audio follows within a capture period: the file begins no later than
//     50 ms after the frame the monitor's recorder begins with (judged where the machine is not
//     overloaded);
//   - with nothing running the daemon first starts a capture for the device; the file then begins
//     with that capture's first sound, which on a busy machine comes 0.03-0.3 s after the open
//     (the daemon's stream set-up and the server's next render), printed, not judged.
TEST_F(DriverPulseTest, ARecordingOpenedWhileTheDaemonRunsStartsWithTheSoundOfItsOpen) {
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    auto daemon = startDaemon();
    auto counter = player({"--counter"});
    // The recorders open while the player is heard: once a recorder of the monitor gets its sound.
    {
        const auto probeFile = user.root().path() / "probe.raw";
        auto probe = audioProgram("/usr/bin/parecord",
                                  {"--raw", "--format=s32le", "--rate=48000", "--channels=2",
                                   "--device=" + server.options().sinkName + ".monitor", probeFile.string()});
        ASSERT_TRUE(kxtest::waitFor([&] { return !silentSoFar(probeFile); }, 30s));
        probe->signal(SIGINT);
        probe->waitExit(10s);
    }
    struct Row {
        const char* what;
        bool warm; // another client's capture runs
    };
    for (const Row row :
         {Row{"a capture runs for another client", true}, Row{"nothing captures yet", false}}) {
        SCOPED_TRACE(row.what);
        ipc::NamedPipeClient client;
        if (row.warm) {
            ipc::StartCaptureReplyPayload reply{};
            ASSERT_TRUE(kxtest::waitFor([&] { return client.connect() && client.ping(); }, 20s));
            ASSERT_TRUE(client.startCapture(48000, 2, 480, reply));
            ASSERT_EQ(reply.status, 0u);
        }
        const std::string name = row.warm ? "warm" : "cold";
        const auto file = user.root().path() / (name + "-input.raw");
        const auto reference = user.root().path() / (name + "-monitor.raw");
        const std::size_t stopsBefore = stops();
        auto viaMonitor =
            audioProgram("/usr/bin/parecord", {"--raw", "--format=s32le", "--rate=48000", "--channels=2",
                                               "--device=" + server.options().sinkName + ".monitor",
                                               "--latency-msec=10", reference.string()});
        auto viaInput = audioProgram("/usr/bin/parecord",
                                     {"--raw", "--format=s32le", "--rate=48000", "--channels=2",
                                      "--device=kestrelux_input", "--latency-msec=10", file.string()});
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                const auto w = readRaw(file);
                return w.size() / 2 > firstAudio(w) + 48000 && sizeOf(reference) > 48000u * kFrameBytes;
            },
            60s))
            << driverLog() << daemonLog();
        viaInput->signal(SIGINT);
        viaMonitor->signal(SIGINT);
        viaInput->waitExit(10s);
        viaMonitor->waitExit(10s);
        EXPECT_TRUE(kxtest::waitFor([&] { return stops() > stopsBefore; }, 20s));
        if (row.warm) {
            uint32_t stopped = 0;
            client.stopCapture(stopped);
        }
        client.close();
        // Frame numbers: a counter sample is (1 + n) * 128 as s32.
        const auto ref = readRaw(reference);
        const auto got = readRaw(file);
        const std::size_t refFirst = firstAudio(ref);
        const std::size_t gotFirst = firstAudio(got);
        ASSERT_LT(refFirst, ref.size() / 2);
        ASSERT_LT(gotFirst + 1, got.size() / 2);
        const int64_t atOpen = ref[2 * refFirst] / 128 - 1;     // what the monitor's recorder began with
        const int64_t firstHeard = got[2 * gotFirst] / 128 - 1; // what "Kestrelux Input" began with
        const double lateMs = static_cast<double>(firstHeard - atOpen) / 48.0;
        const double silentMs = static_cast<double>(gotFirst) / 48.0;
        std::printf(
            "recorder opened (%s): monitor begins with frame %lld; \"Kestrelux Input\" begins with frame "
            "%lld (%.1f ms later) after %.1f ms of silence\n",
            row.what, static_cast<long long>(atOpen), static_cast<long long>(firstHeard), lateMs, silentMs);
        EXPECT_LE(silentMs, 50.0) << "the file begins with " << silentMs << " ms of silence";
        // The monitor's recorder is a process of its own: on a machine running more work than it has
        // cores, its start alone varies by tens of milliseconds, so the comparison says nothing there.
        if (row.warm && !overloaded()) {
            EXPECT_LE(lateMs, 50.0) << "the sound of the first " << lateMs << " ms after the open is missing";
        }
        // And it plays on, frame after frame (single-frame corrections aside), for the second recorded;
        // not judged where the machine kept this path's threads from running in time.
        if (const auto why = starvedBy()) {
            std::printf("continuity not judged: %s\n", why->c_str());
            continue;
        }
        // On a machine loaded past its cores PipeWire now and then leaves silence or a skipped
        // quantum on the path around a node that handed over every frame written to it (seen: a
        // hole at 0.94 s with the node's log saying 0 ms of silence handed over, pinned to 2 cores
        // beside other work): there only our node's own part is judged.
        if (server.kind() == kxtest::AudioServerKind::PipeWire && overloaded()) {
            const auto silence = nodeSilenceOfLastRecording();
            ASSERT_TRUE(silence) << driverLog();
            EXPECT_EQ(*silence, 0.0) << driverLog();
            std::printf("continuity: PipeWire on a machine loaded past its cores: only the node judged\n");
            continue;
        }
        // Frames the monitor's recorder lacks too are the server's or the player's (PipeWire's
        // PulseAudio server drops a quantum of the player's stream when its graph catches up after a
        // late cycle), not a break of ours. PipeWire converts with 24 bits: compared two frames at a
        // time.
        std::vector<int64_t> monitorPairs;
        for (std::size_t f = 0; 2 * f + 1 < ref.size(); ++f) {
            if (ref[2 * f] != 0)
                monitorPairs.push_back(ref[2 * f] / 256);
        }
        std::sort(monitorPairs.begin(), monitorPairs.end());
        monitorPairs.erase(std::unique(monitorPairs.begin(), monitorPairs.end()), monitorPairs.end());
        const auto monitorHasAll = [&](int64_t from, int64_t to) { // every pair of [from, to)
            const auto a = std::lower_bound(monitorPairs.begin(), monitorPairs.end(), from);
            const auto b = std::lower_bound(monitorPairs.begin(), monitorPairs.end(), to);
            return to <= from || b - a == to - from;
        };
        uint64_t breaks = 0;
        std::string where;
        for (std::size_t f = gotFirst + 1; f < std::min(got.size() / 2, gotFirst + 48000); ++f) {
            const int64_t step = (got[2 * f] - got[2 * (f - 1)]) / 128;
            const bool ours = step < 0 || monitorHasAll(got[2 * (f - 1)] / 256 + 1, got[2 * f] / 256);
            if ((step < 0 || step > 2) && ours && ++breaks <= 5) {
                where += " frame " + std::to_string(f) + ": " + std::to_string(got[2 * (f - 1)] / 128 - 1) +
                         " -> " + std::to_string(got[2 * f] / 128 - 1) + ";";
            }
        }
        EXPECT_EQ(breaks, 0u) << where << "\n" << driverLog();
    }
}

// "Kestrelux Input" recorded three times in a row, each time from a fresh open: no recording has a
// hole. PipeWire reads the pipe source a graph quantum per cycle and makes a cycle that finds the
// FIFO short silence; each recording used to get one such hole (and more on a busy machine). A
// plain recorder of the sink's monitor runs beside each: a stretch of frames the monitor lacks too
// is the server's or the player's, not ours.
TEST_F(DriverPulseTest, ThreeRecordingsInARowHaveNoHole) {
    ASSERT_EQ(install(), 0);
    auto driver = startDriver();
    auto daemon = startDaemon();
    const auto underruns = user.root().path() / "player-underruns";
    auto counter = player({"--counter", "--underruns", underruns.string()});
    for (int take = 1; take <= 3; ++take) {
        SCOPED_TRACE("recording " + std::to_string(take));
        const auto file = user.root().path() / ("take" + std::to_string(take) + ".raw");
        const auto reference = user.root().path() / ("monitor" + std::to_string(take) + ".raw");
        const int underrunsBefore = kxtest::playerUnderruns(underruns);
        const std::size_t stopsBefore = stops();
        auto viaMonitor =
            audioProgram("/usr/bin/parecord", {"--raw", "--format=s32le", "--rate=48000", "--channels=2",
                                               "--device=" + server.options().sinkName + ".monitor",
                                               "--latency-msec=50", reference.string()});
        auto viaInput = record(file);
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                const auto w = readRaw(file);
                return w.size() / 2 > firstAudio(w) + 48000 * 2;
            },
            60s))
            << driverLog() << daemonLog();
        viaInput->signal(SIGINT);
        viaMonitor->signal(SIGINT);
        viaInput->waitExit(10s);
        viaMonitor->waitExit(10s);
        EXPECT_TRUE(kxtest::waitFor([&] { return stops() > stopsBefore; }, 20s));
        if (const auto why = starvedBy()) {
            std::printf("recording %d not judged: %s\n", take, why->c_str());
            continue;
        }
        if (kxtest::playerUnderruns(underruns) != underrunsBefore) {
            std::printf("recording %d not judged: the server ran out of the player's audio\n", take);
            continue;
        }
        // On a machine loaded past its cores PipeWire now and then leaves a hole on the path around
        // a node that handed over every frame written to it (seen: a 1024-frame hole with the node's
        // log saying 0 ms of silence handed over, load 25 on 8 cores; the daemon's capture logged
        // that the graph caught up after a late cycle). There only our node's own part is judged:
        // it handed over no silence.
        if (server.kind() == kxtest::AudioServerKind::PipeWire && overloaded()) {
            const auto silence = nodeSilenceOfLastRecording();
            ASSERT_TRUE(silence) << driverLog();
            EXPECT_EQ(*silence, 0.0) << driverLog();
            std::printf("recording %d: PipeWire on a machine loaded past its cores: only the node judged\n",
                        take);
            continue;
        }
        // Counter steps the monitor's recorder got. A counter sample is (1 + n) * 128 as s32;
        // PipeWire converts with 24 bits, so a step of 256 (two frames) is what both servers keep.
        const auto stepOf = [](int32_t sample) { return static_cast<int64_t>(sample) / 256; };
        const auto ref = readRaw(reference);
        std::vector<int64_t> heard;
        for (std::size_t f = 0; 2 * f + 1 < ref.size(); ++f) {
            if (ref[2 * f] != 0)
                heard.push_back(stepOf(ref[2 * f]));
        }
        std::sort(heard.begin(), heard.end());
        heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
        const auto monitorHas = [&](int64_t from, int64_t to) { // every step of [from, to)
            if (to <= from)
                return true;
            const auto a = std::lower_bound(heard.begin(), heard.end(), from);
            const auto b = std::lower_bound(heard.begin(), heard.end(), to);
            return b - a == to - from;
        };
        // The counter is never 0: every silent frame after the first audio is a hole, unless the
        // monitor's recorder lacks the sound around it too.
        const auto got = readRaw(file);
        const std::size_t first = firstAudio(got);
        std::string holes;
        for (std::size_t f = first; 2 * f + 1 < got.size();) {
            if (got[2 * f] != 0) {
                ++f;
                continue;
            }
            std::size_t end = f;
            while (2 * end + 1 < got.size() && got[2 * end] == 0)
                ++end;
            if (2 * end + 1 >= got.size())
                break; // the recorder's last, partly written frames
            if (monitorHas(stepOf(got[2 * (f - 1)]) + 1, stepOf(got[2 * end]))) {
                holes += " " + std::to_string(end - f) + " frames at " + std::to_string(f - first) + ";";
            }
            f = end;
        }
        EXPECT_TRUE(holes.empty()) << "holes after the first audio:" << holes << "\n" << driverLog();
    }
}

// The check a test makes while parecord is still writing its file: a writer that appends silence in
// bursts of odd sizes (part frames among them) beside it never makes it see sound. Judged on two
// reads (the length from one, the contents from another) it would, whenever a burst lands between
// them.
TEST(DriverPulseRecordingFile, SilenceSoFarIsJudgedOnOneReadWhileTheFileGrows) {
    kxtest::TempDir dir;
    const auto file = dir.path() / "growing.raw";
    kxtest::writeFile(file, "");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const std::string burst(1024 + 12, '\0');
        for (int i = 0; i < 2000; ++i) { // 2 MB
            out.write(burst.data(), static_cast<std::streamsize>(burst.size()));
            out.flush();
            std::this_thread::sleep_for(100us); // a recorder's pace, not a wait
        }
        done = true;
    });
    int judged = 0, wrong = 0;
    while (!done || judged == 0) {
        wrong += silentSoFar(file) ? 0 : 1;
        ++judged;
    }
    writer.join();
    EXPECT_EQ(wrong, 0) << "of " << judged << " judgements";
}

} // namespace
} // namespace kestrelux
