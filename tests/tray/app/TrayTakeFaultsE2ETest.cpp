// Every take survives, on the real tray program: the real daemon captures a counting player on a
// private PulseAudio server (every frame numbered, right channel the negative of the left), and the
// tray records it while the disk fills up for a moment or for good (a small tmpfs in a mount
// namespace of the test's own), while it is killed, while it stops fifty times in a row; a start it
// refuses, settings it does not offer, a damaged settings file, and a source choice a plug-in makes
// while the tray saves.

#include "core/identity/ObjectSecurity.h"
#include "core/identity/SourceSelection.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/PrivateMounts.h"
#include "tests/tray/app/TrayProgramFixture.h"

#include <sys/statvfs.h>
#include <thread>

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kestrelux;
using namespace kxtest::trayprogram;
using namespace std::chrono_literals;

namespace {

class TrayTakeFaults : public TrayProgramTest {
protected:
    static uint64_t freeBytes(const std::filesystem::path& dir) {
        struct statvfs s {};
        return ::statvfs(dir.c_str(), &s) == 0 ? uint64_t{s.f_bavail} * s.f_frsize : 0;
    }
    // The daemon answers and captures nothing.
    static bool daemonIdle() {
        const auto status = kxtest::runCommand(kxtest::binPath("kestrelux-capture"), {"--status"});
        return status.out.find("capturing: no") != std::string::npos;
    }
    // Fills `dir` until `leave` bytes are free (a page more or less).
    static void fillLeaving(const std::filesystem::path& dir, uint64_t leave) {
        const uint64_t free = freeBytes(dir);
        ASSERT_GT(free, leave + 65536);
        kxtest::writeFile(dir / "filler", std::string(free - leave, 'f'));
    }
};

} // namespace

// The disk has room for under a second of the take; the take goes on, then space returns (the
// filler is deleted) and the take ends as asked. Nothing is lost, nothing shifted, the header tells
// exactly what the file holds and the run reports success.
TEST_F(TrayTakeFaults, ADiskFullForAMomentLosesNothingIn16And24And32Bit) {
    startCountingDaemon();
    for (const int bits : {16, 24, 32}) {
        SCOPED_TRACE(testing::Message() << bits << " bit");
        const auto disk = out / ("disk" + std::to_string(bits));
        kxtest::TmpfsMount mount(disk, 8u << 20, 0755);
        if (!mount.available())
            GTEST_SKIP() << mount.whyNot();
        const uint64_t perSecond = 48000ull * 2 * bits / 8;
        fillLeaving(disk, perSecond * 7 / 10);
        writeSettings({{"recordingBitDepth", juce::String(bits)}});
        const int warningsBefore = loggedCount("keeping the take's audio in memory until there is space");
        auto t = tray({"--record-test=5," + (disk / "x.wav").string()});
        // Full: the tray says so (a tray that does not, does not wait for nothing).
        ASSERT_TRUE(kxtest::waitFor([&] { return freeBytes(disk) < 16384; }, 60s))
            << "the take never filled the disk";
        kxtest::waitFor(
            [&] {
                return loggedCount("keeping the take's audio in memory until there is space") >
                       warningsBefore;
            },
            10s);
        std::filesystem::remove(disk / "filler");
        const auto code = t->waitExit(90s);
        ASSERT_TRUE(code.has_value()) << "the tray did not quit by itself";
        EXPECT_EQ(*code, 0) << "a whole take";
        const auto files = takesIn(disk);
        ASSERT_EQ(files.size(), 1u);
        const auto take = readRawTake(files[0]);
        ASSERT_TRUE(take.riff);
        EXPECT_EQ(take.bits, bits);
        EXPECT_EQ(take.rate, 48000u);
        EXPECT_EQ(uint64_t{take.dataBytes} + 44, take.fileBytes) << "the header tells what the file holds";
        std::size_t frames = 0;
        KX_SKIP_ON_LOADED_PIPEWIRE(kxtest::pipewire_fault::kLateCycleSkipsAQuantum);
        EXPECT_EQ(counterProblem(take, &frames, playerRanDry()), "");
        EXPECT_GT(frames, 48000u * 4) << "the take holds the time after the disk filled";
        std::filesystem::remove(files[0]);
    }
}

// A disk that stays full: the take ends at its last whole frame, everything before plays, the
// header matches, and the run says the take was cut short. A disk full from the start: the take
// could not start, the capture it asked for is given back at once, and the run says so.
TEST_F(TrayTakeFaults, ADiskThatStaysFullCutsTheTakeShortAndSaysSo) {
    startCountingDaemon();
    struct Row {
        const char* what;
        int bits;
        double secondsOfRoom;
        bool starts;
    };
    for (const auto& r :
         {Row{"full after 0.7 s", 24, 0.7, true}, Row{"full from the start", 32, 0.0, false}}) {
        SCOPED_TRACE(r.what);
        const auto disk = out / ("full" + std::to_string(r.bits));
        kxtest::TmpfsMount mount(disk, 8u << 20, 0755);
        if (!mount.available())
            GTEST_SKIP() << mount.whyNot();
        const uint64_t perSecond = 48000ull * 2 * r.bits / 8;
        fillLeaving(disk, static_cast<uint64_t>(perSecond * r.secondsOfRoom));
        if (!r.starts) {
            // Not a page left (the test's own filler takes the last ones).
            kxtest::writeFile(disk / "filler2", std::string(freeBytes(disk), 'f'));
        }
        writeSettings({{"recordingBitDepth", juce::String(r.bits)}});
        auto t = tray({"--record-test=6," + (disk / "x.wav").string()});
        if (!r.starts) {
            ASSERT_TRUE(
                kxtest::waitFor([&] { return logged("RecordingEngine: failed to open WAV file"); }, 60s));
            // The tray is still running its test: the daemon's capture ends now, not when it quits.
            EXPECT_TRUE(kxtest::waitFor(daemonIdle, 5s)) << "the capture asked for the take stays on";
            EXPECT_TRUE(t->running());
        }
        const auto code = t->waitExit(90s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 1) << "no whole take: the run fails";
        EXPECT_TRUE(logged(r.starts ? "--record-test: failed: the take was cut short"
                                    : "--record-test: failed: the take could not start"));
        const auto files = takesIn(disk);
        if (!r.starts) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        const auto take = readRawTake(files[0]);
        ASSERT_TRUE(take.riff);
        EXPECT_EQ(uint64_t{take.dataBytes} + 44, take.fileBytes);
        EXPECT_EQ(take.dataBytes % 6, 0u) << "whole frames";
        std::size_t frames = 0;
        KX_SKIP_ON_LOADED_PIPEWIRE(kxtest::pipewire_fault::kLateCycleSkipsAQuantum);
        EXPECT_EQ(counterProblem(take, &frames, playerRanDry()), "");
        EXPECT_GT(frames, 48000u / 2);
    }
}

// Killed mid-take, the tray leaves a file that plays everything up to about the last second.
TEST_F(TrayTakeFaults, AKilledTrayLeavesAPlayableTake) {
    startCountingDaemon();
    for (const int bits : {24, 32}) {
        SCOPED_TRACE(testing::Message() << bits << " bit");
        const auto folder = out / ("killed" + std::to_string(bits));
        writeSettings({{"recordingBitDepth", juce::String(bits)}});
        auto t = tray({"--record-test=60," + (folder / "x.wav").string()});
        const uint64_t perSecond = 48000ull * 2 * bits / 8;
        // The header already tells of two seconds of audio.
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                const auto files = takesIn(folder);
                return files.size() == 1 && readRawTake(files[0]).dataBytes >= 2 * perSecond;
            },
            60s));
        t->signal(SIGKILL);
        t->waitExit(10s);
        const auto files = takesIn(folder);
        ASSERT_EQ(files.size(), 1u);
        const auto take = readRawTake(files[0]);
        ASSERT_TRUE(take.riff) << "a player opens it";
        EXPECT_EQ(take.bits, bits);
        ASSERT_LE(uint64_t{take.dataBytes} + 44, take.fileBytes);
        EXPECT_EQ(take.dataBytes % (bits / 4), 0u) << "whole frames";
        // What the header leaves out is at most the last second (and one buffer) of audio.
        EXPECT_LE(take.fileBytes - 44 - take.dataBytes, perSecond + 16384);
        KX_SKIP_ON_LOADED_PIPEWIRE(kxtest::pipewire_fault::kLateCycleSkipsAQuantum);
        EXPECT_EQ(counterProblem(take, nullptr, playerRanDry()), "");
    }
}

// Fifty takes started and stopped with the hotkey while the player counts: each take holds every
// frame up to the one the daemon had written when the stop was pressed, and no stop waits for a
// drain that cannot end.
TEST_F(TrayTakeFaults, FiftyStopsInARowLoseNoTail) {
    startCountingDaemon();
    const auto folder = out / "takes";
    writeSettings({{"recordingFolder", juce::String(folder.string())}});
    auto t = tray({});
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("GlobalHotkey: registered Ctrl+Alt+R"); }, 60s));
    ASSERT_TRUE(
        kxtest::waitFor([&] { return logged("IPCWorker: ClientHello OK") || logged("pushed FP="); }, 60s));

    Display* x = XOpenDisplay(display->name().c_str());
    ASSERT_NE(x, nullptr);
    const auto chord = [&] {
        for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_r})
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), True, 0);
        for (KeySym sym : {XK_r, XK_Alt_L, XK_Control_L})
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), False, 0);
        XSync(x, False);
    };
    const identity::ObjectSecurity security;
    constexpr int kTakes = 50;
    std::vector<int64_t> lastWritten;         // the counter the daemon had written when each stop was pressed
    std::vector<std::filesystem::path> order; // the takes in the order they were made
    for (int k = 1; k <= kTakes; ++k) {
        SCOPED_TRACE(k);
        chord();
        // Audio of this take reached its file (the log is written out every few seconds only: the
        // loop watches the files and the daemon).
        // Takes in the same second are told apart by "_2" ... "_10": the new file is the one not seen
        // before (names do not sort in the order of the takes).
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                const auto files = takesIn(folder);
                if (files.size() != static_cast<std::size_t>(k))
                    return false;
                for (const auto& f : files) {
                    if (std::find(order.begin(), order.end(), f) == order.end()) {
                        if (readRawTake(f).fileBytes <= 44 + 9600)
                            return false;
                        order.push_back(f);
                        return true;
                    }
                }
                return false;
            },
            30s));
        os::MappedFile ring = ring::openSharedMemoryReader(security, identity::kPluginRingName);
        ASSERT_TRUE(ring.valid());
        const uint64_t w = ring::SharedAudioBuffer::writePosition(ring.data());
        ASSERT_GE(w, 8u);
        float left = 0;
        std::memcpy(&left, ring::SharedAudioBuffer::data(ring.data()) + (w - 8) % ring::kRingDataSize, 4);
        lastWritten.push_back(std::llround(static_cast<double>(left) * 16777216.0));
        const auto readers = [&] {
            return __builtin_popcount(ring::SharedAudioBuffer::slotMask(ring.data()) & ~1u);
        };
        const int duringTake = readers();
        chord();
        // The take is finished once its reader has left the ring (the tray's level meter may read
        // the ring as well, so the slots are counted, not waited empty).
        ASSERT_TRUE(kxtest::waitFor([&] { return readers() < duringTake; }, 30s));
    }
    XCloseDisplay(x);
    t->signal(SIGTERM);
    ASSERT_TRUE(t->waitExit(30s).has_value());
    EXPECT_EQ(loggedCount("drain safety timeout"), 0) << "a stop waited 2 s for audio that had gone";
    EXPECT_EQ(loggedCount("drain complete via local"), kTakes);
    ASSERT_EQ(takesIn(folder).size(), static_cast<std::size_t>(kTakes));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTakes));
    for (int k = 0; k < kTakes; ++k) {
        SCOPED_TRACE(order[k].filename().string());
        const auto take = readRawTake(order[k]);
        ASSERT_TRUE(take.riff);
        KX_SKIP_ON_LOADED_PIPEWIRE(kxtest::pipewire_fault::kLateCycleSkipsAQuantum);
        EXPECT_EQ(counterProblem(take, nullptr, playerRanDry()), "");
        ASSERT_FALSE(take.left.empty());
        EXPECT_GE(take.left.back(), lastWritten[k]) << "the tail before the stop is in the take";
    }
}

// A rate the settings do not offer never reaches the engine: the tray warns once, records at Auto,
// and the run succeeds.
TEST_F(TrayTakeFaults, ARateTheSettingsDoNotOfferNeverRefusesTheTake) {
    startCountingDaemon();
    writeSettings({{"recordingSampleRate", "1000"}});
    const auto folder = out / "rate";
    auto t = tray({"--record-test=2," + (folder / "x.wav").string()});
    const auto code = t->waitExit(90s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(loggedCount("Settings: recordingSampleRate=\"1000\""), 1);
    EXPECT_FALSE(logged("refusing a take at 1000 Hz"));
    auto files = takesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readRawTake(files[0]).rate, 48000u);
}

// Every reader slot of the ring is someone else's: the take cannot start. The capture it asked for
// ends at once (the tray still runs its test), the take is not counted as started, and the run fails.
TEST_F(TrayTakeFaults, ATakeThatCannotStartGivesItsCaptureBack) {
    startCountingDaemon();
    const int startedBefore = loggedCount("Sentry funnel event: funnel.capture.started");
    os::MappedFile ring = ring::openSharedMemoryReader(identity::ObjectSecurity(), identity::kPluginRingName);
    ASSERT_TRUE(ring.valid());
    while (ring::SharedAudioBuffer::claimConsumerSlot(ring.data()) >= 0) {
    }
    const auto nowhere = out / "nowhere";
    auto t = tray({"--record-test=6," + (nowhere / "x.wav").string()});
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("no free consumer slot"); }, 60s));
    EXPECT_TRUE(kxtest::waitFor(daemonIdle, 5s)) << "the capture asked for the take stays on";
    EXPECT_TRUE(t->running());
    const auto code = t->waitExit(90s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_TRUE(logged("Tray: the take could not start"));
    EXPECT_TRUE(logged("--record-test: failed: the take could not start"));
    EXPECT_EQ(loggedCount("Sentry funnel event: funnel.capture.started"), startedBefore)
        << "not counted as started";
    EXPECT_TRUE(takesIn(nowhere).empty());
}

// Every setting the settings window does not offer comes back as its default with one warning, and
// the tray works with the defaults: the hotkey needs Ctrl or Alt, the take has the default format.
TEST_F(TrayTakeFaults, SettingsOutsideWhatTheWindowOffersFallBack) {
    startCountingDaemon();
    writeSettings({{"recordingSampleRate", "1000"},
                   {"recordingBitDepth", "20"},
                   {"hotkeyModifiers", "16"},
                   {"hotkeyKey", "82"},
                   {"recordingIndicatorStyle", "9"},
                   {"recordingIndicatorColour", "123"},
                   {"bufferSize", "0"},
                   {"daemonMode", "sometimes"}});
    const auto folder = out / "defaults";
    auto t = tray({"--record-test=1," + (folder / "x.wav").string()});
    const auto code = t->waitExit(90s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    for (const char* key :
         {"recordingSampleRate", "recordingBitDepth", "hotkeyModifiers", "recordingIndicatorStyle",
          "recordingIndicatorColour", "bufferSize", "daemonMode"}) {
        EXPECT_EQ(loggedCount(std::string("Settings: ") + key + "=\""), 1) << key;
    }
    EXPECT_TRUE(logged("GlobalHotkey: registered Ctrl+Alt+R")) << "never a bare key for the whole desktop";
    const auto files = takesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    const auto take = readRawTake(files[0]);
    EXPECT_EQ(take.rate, 48000u);
    EXPECT_EQ(take.bits, 32);
}

// A settings file cut short is kept aside, logged, and not written over.
TEST_F(TrayTakeFaults, ADamagedSettingsFileIsKeptAside) {
    writeSettings({{"recordingBitDepth", "24"}, {"daemonMode", "on-demand"}});
    const auto file = tray::settingsFilePath();
    const std::string whole = kxtest::readFile(file);
    const std::string cut = whole.substr(0, whole.size() - 30);
    kxtest::writeFile(file, cut);
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("Startup: reconciling LaunchAgents"); }, 60s));
    t->signal(SIGTERM);
    ASSERT_TRUE(t->waitExit(30s).has_value());
    EXPECT_TRUE(logged("Kestrelux.settings is damaged ("));
    EXPECT_EQ(kxtest::readFile(file.string() + ".damaged"), cut) << "what the user had is kept";
}

// A plug-in chooses its applications just before the tray saves (here: as it quits); the tray writes
// only what it changed itself, so the plug-in's choice stays.
TEST_F(TrayTakeFaults, APluginChoiceMadeWhileTheTraySavesIsKept) {
    writeSettings({{"daemonMode", "on-demand"}});
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        identity::SourceSelection start;
        ASSERT_TRUE(start.save());
        auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
        // Past the tray's first look at the shared file (its supervisor's first pass comes before it).
        ASSERT_TRUE(
            kxtest::waitFor([&] { return loggedCount("IPCWorker: on-demand mode") == attempt + 1; }, 60s));
        ASSERT_TRUE(identity::updateSourceSelection(os::processEnv(), [](identity::SourceSelection& s) {
            s.chooseApps = true;
            s.apps = {{"player.exe", "Player", 0.5f}};
        }));
        t->signal(SIGTERM);
        ASSERT_TRUE(t->waitExit(30s).has_value());
        // The daemon the tray got ready goes with it, but may still be ending: the next tray's first
        // pass would find it and not say it waits for one.
        ASSERT_TRUE(kxtest::waitFor([&] { return kxtest::daemonsOf(user.runtimeDir()).empty(); }, 30s));
        const auto now = identity::loadSourceSelection();
        EXPECT_TRUE(now.chooseApps) << "the plug-in's choice was reverted";
        ASSERT_EQ(now.apps.size(), 1u);
        EXPECT_EQ(now.apps[0].identity, "player.exe");
    }
}
