// The program Kestrelux end to end under a private X server: a test recording on a private
// PulseAudio server with a tone, quitting in either daemon mode, a second launch handing over an
// update link, the crash self-test, and the global hotkey pressed through XTest.

#include "base/os/Autostart.h"
#include "base/os/RuntimeDir.h"
#include "core/identity/DataFolder.h"
#include "core/identity/NamedObjects.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThreadSleeps.h"
#include "tests/tray/app/TrayHarness.h"
#include "tests/tray/recording/RingFixture.h"
#include "tray/app/TraySettings.h"
#include "tray/core/DaemonControl.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace std::chrono_literals;

namespace {

class TrayProgram : public kxtest::ScreenTest<> {
protected:
    TrayProgram() : ScreenTest(1280, 900, false) {}
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(out.path());
    }
    void TearDown() override {
        // Whatever this test started ends with it: asked to quit first, killed when it does not.
        signalDaemonQuit();
        kxtest::waitFor([&] { return ourDaemons().empty(); }, 10s);
        for (int pid : kxtest::programsOf(user.runtimeDir()))
            ::kill(pid, SIGKILL);
        if (HasFailure()) {
            const auto text = trayLog();
            std::printf("--- tray log (%zu bytes) ---\n%s\n", text.size(), text.c_str());
        }
    }

    std::string trayLog() const { return kxtest::readFile(identity::logDirectory() / "kestrelux-tray.log"); }
    bool logged(const std::string& text) const { return trayLog().find(text) != std::string::npos; }
    int loggedCount(const std::string& text) const {
        const auto log = trayLog();
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++n;
        return n;
    }

    // Daemons that run for this test's user (its runtime folder in their environment).
    std::vector<int> ourDaemons() const { return kxtest::daemonsOf(user.runtimeDir()); }
    // An on-demand tray, asked for its daemon by a plug-in: the daemon it starts is held (SIGSTOP)
    // before it listens. Nothing when the daemon made its quit flag before it could be held (it then
    // runs on).
    struct HeldStart {
        std::unique_ptr<kxtest::ChildProcess> tray;
        std::vector<int> daemons;
    };
    std::optional<HeldStart> startTrayAndHoldItsDaemon() {
        writeSettings({{"daemonMode", "on-demand"}, {"audioPermissionGranted", "1"}});
        HeldStart held{tray({}, {{"KESTRELUX_AUDIO", "sim"}}), {}};
        if (!kxtest::waitFor([&] { return logged("Tray: start-up complete"); }, 30s))
            return held;
        kxtest::writeFile(startDaemonMarkerPath(), "");
        if (!kxtest::waitFor([&] { return !(held.daemons = ourDaemons()).empty(); }, 30s))
            return held;
        for (int pid : held.daemons)
            ::kill(pid, SIGSTOP);
        if (std::filesystem::exists(daemonObject(identity::kDaemonQuitName))) {
            for (int pid : held.daemons)
                ::kill(pid, SIGCONT);
            return std::nullopt;
        }
        return held;
    }
    // One of the daemon's named objects in this test's runtime folder.
    static std::filesystem::path daemonObject(const char* name) {
        return identity::namedObjectPath(os::runtimeDirectoryPath(os::processEnv()), name);
    }
    // A daemon answers once its quit flag and its control socket exist.
    static bool daemonAnswers() {
        return std::filesystem::exists(daemonObject(identity::kDaemonQuitName)) &&
               std::filesystem::exists(daemonObject(identity::kControlSocketName));
    }

    std::unique_ptr<kxtest::ChildProcess> tray(const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env = {}) {
        return std::make_unique<kxtest::ChildProcess>(kxtest::binPath("Kestrelux"), args, env);
    }

    std::vector<std::filesystem::path> takes() const {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(out.path())) {
            const auto n = e.path().filename().string();
            if (n.rfind("recording_", 0) == 0 && e.path().extension() == ".wav")
                found.push_back(e.path());
        }
        return found;
    }

    void writeSettings(const std::vector<std::pair<const char*, juce::String>>& values) {
        kxtest::JuceMessageLoop loop;
        auto f = openSettingsFile(settingsFilePath());
        for (const auto& [k, v] : values)
            f->setValue(k, v);
        ASSERT_TRUE(f->saveIfNeeded());
    }

    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    // No session bus: notices are dropped, nothing reaches the desktop of whoever runs the tests.
    kxtest::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-test-bus"};
    kxtest::TempDir out;
};

} // namespace

TEST_F(TrayProgram, RecordTestOnPulseAudioWithATone) {
    kxtest::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    kxtest::ChildProcess tone(kxtest::tonePlayerPath(), {"--sine", "1000"});
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            return server.pactl({"list", "sink-inputs"}).out.find("application.process.id") !=
                   std::string::npos;
        },
        15s));
    // The daemon answers before the run's fixed schedule starts (on a starved machine a daemon the
    // tray starts itself can still be starting when the take ends); the tray finds it running.
    kxtest::ChildProcess daemon(kxtest::binPath("KestreluxDaemon"));
    ASSERT_TRUE(kxtest::waitFor(daemonAnswers, 60s));

    auto t = tray({"--record-test=3," + (out.path() / "x.wav").string()});
    const auto code = t->waitExit(90s);
    ASSERT_TRUE(code.has_value()) << "the tray did not quit by itself";
    EXPECT_EQ(*code, 0);

    const auto files = takes();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(out.path() / "x.wav"))
        << "the take has the usual name, not the one given";
    const auto take = kxrec::readTake(files[0]);
    ASSERT_TRUE(take.ok);
    ASSERT_GT(take.channels, 0);
    const double seconds = static_cast<double>(take.samples.size()) / take.channels / take.rate;
    EXPECT_NEAR(seconds, 3.0, 0.5);
    EXPECT_NEAR(kxrec::toneFrequency(take), 1000.0, 15.0);
    EXPECT_TRUE(logged("--record-test: quitting"));
    EXPECT_TRUE(logged("Kestrelux tray app exited cleanly"));

    // "always": the daemon lives on, both programs start at login.
    EXPECT_FALSE(ourDaemons().empty());
    const auto autostart = os::AutostartStore::forUser();
    EXPECT_TRUE(std::filesystem::exists(autostart.entryFile("Kestrelux")));
    EXPECT_TRUE(std::filesystem::exists(autostart.entryFile("KestreluxDaemon")));
}

// An idle tray with its icon in the system tray and no window open makes no JUCE timer thread
// (it would wake ten times a second for as long as the program runs): its timers run on the
// event loop and none runs while nothing changes.
TEST_F(TrayProgram, AnIdleDockedTrayHasNoJuceTimerThread) {
    std::unique_ptr<kxtest::TrayHostDesktop> desktop;
    if (kxtest::trayHostAvailable()) {
        desktop = std::make_unique<kxtest::TrayHostDesktop>(*display);
        ASSERT_TRUE(desktop->ready());
    }
    // A returning user: no welcome window.
    writeSettings({{"audioPermissionGranted", "1"}, {"audioCapturePermissionOk", "1"}});
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("Tray: start-up complete"); }, 60s));
    if (desktop) {
        ASSERT_TRUE(kxtest::waitFor([&] { return logged("TrayIcon: in the system tray"); }, 60s));
    }
    std::this_thread::sleep_for(1s); // idle a while: nothing may start one later either
    const auto threads = kxtest::threadNamesOf(t->pid());
    EXPECT_FALSE(threads.empty());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "JUCE Timer"), 0)
        << ::testing::PrintToString(threads);
    t->signal(SIGTERM);
    EXPECT_TRUE(t->waitExit(20s).has_value());
}

TEST_F(TrayProgram, QuittingInOnDemandModeEndsTheDaemon) {
    writeSettings({{"daemonMode", "on-demand"}});
    // The daemon (as a plug-in would have asked for it) answers before the tray's timed test run
    // begins: the run's schedule is fixed from start-up, and on a busy machine a daemon the tray
    // starts itself may still be starting when the run ends. The tray starting an on-demand daemon
    // is the termination test's and the supervisor's suites' concern.
    kxtest::ChildProcess daemon(kxtest::binPath("KestreluxDaemon"), {}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(kxtest::waitFor(daemonAnswers, 60s));
    auto t = tray({"--record-test=1," + (out.path() / "x.wav").string()}, {{"KESTRELUX_AUDIO", "sim"}});
    const auto code = t->waitExit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(daemon.waitExit(20s).has_value()) << "the daemon ends with the tray";
    EXPECT_TRUE(logged("on-demand mode: signalling daemon to shut down"));
    const auto autostart = os::AutostartStore::forUser();
    EXPECT_FALSE(std::filesystem::exists(autostart.entryFile("Kestrelux")));
    EXPECT_FALSE(std::filesystem::exists(autostart.entryFile("KestreluxDaemon")));
    EXPECT_EQ(takes().size(), 1u);
}

TEST_F(TrayProgram, SecondLaunchHandsTheUpdateLinkToTheFirst) {
    auto first = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("Startup: reconciling LaunchAgents"); }, 30s));
    ASSERT_TRUE(kxtest::waitFor(
        [&] { return std::filesystem::exists(user.runtimeDir() / "com.kestrelux.tray.singleton.sock"); },
        30s));

    const auto started = std::chrono::steady_clock::now();
    auto second = tray({"kestrelux://update"}, {{"KESTRELUX_AUDIO", "sim"}});
    const auto code = second->waitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return logged("Update link received (plug-in update bar), opening the install"); }, 15s));
    EXPECT_TRUE(logged("Another Kestrelux instance already running — exiting this one"));
    EXPECT_TRUE(first->running());

    // A plain second launch surfaces the panel of the first.
    auto third = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    EXPECT_TRUE(third->waitExit(30s).has_value());
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return logged("Second Kestrelux launch — surfacing the existing window"); }, 15s));

    first->signal(SIGTERM);
    first->waitExit(20s);
}

TEST_F(TrayProgram, CrashSelfTestDiesOfSigsegvAndLeavesAReport) {
    const auto started = std::chrono::steady_clock::now();
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}, {"KESTRELUX_CRASHTEST", "1"}});
    const auto code = t->waitExit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 128 + SIGSEGV);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_TRUE(logged("KESTRELUX_CRASHTEST set — will deliberately crash in 3 s"));
    EXPECT_TRUE(logged("KESTRELUX_CRASHTEST: firing null-deref now"));
    bool report = false;
    for (const auto& e : std::filesystem::directory_iterator(identity::appDataDirectory() / "Sentry")) {
        const auto text = kxtest::readFile(e.path());
        report = report || (text.find("\"level\":\"fatal\"") != std::string::npos &&
                            text.find("SIGSEGV") != std::string::npos);
    }
    EXPECT_TRUE(report) << "a crash report in the Sentry folder";
}

TEST_F(TrayProgram, HotkeyStartsAndStopsATake) {
    writeSettings({{"recordingFolder", juce::String(out.path().string())}, {"audioPermissionGranted", "1"}});
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("GlobalHotkey: registered Ctrl+Alt+R"); }, 30s));
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("IPCWorker: connected") || logged("pushed FP="); }, 30s));

    Display* x = XOpenDisplay(display->name().c_str());
    ASSERT_NE(x, nullptr);
    auto key = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down ? True : False, 0);
        XSync(x, False);
    };
    auto chord = [&] {
        key(XK_Control_L, true);
        key(XK_Alt_L, true);
        key(XK_r, true);
        key(XK_r, false);
        key(XK_Alt_L, false);
        key(XK_Control_L, false);
    };
    chord();
    EXPECT_TRUE(kxtest::waitFor([&] { return logged("RecordingEngine: starting recording"); }, 15s));
    std::this_thread::sleep_for(
        1500ms); // a take of some length (the take itself, not a wait for a condition)
    chord();
    EXPECT_TRUE(kxtest::waitFor([&] { return logged("RecordingEngine: stopped"); }, 15s));
    XCloseDisplay(x);
    const auto files = takes();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(kxrec::readTake(files[0]).ok);
    t->signal(SIGTERM);
    t->waitExit(20s);
}

TEST_F(TrayProgram, TerminationQuitsInOrder) {
    writeSettings({{"daemonMode", "on-demand"}, {"audioPermissionGranted", "1"}});
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    // On demand: the daemon comes when something asks for it (here a plug-in's request).
    kxtest::writeFile(startDaemonMarkerPath(), "");
    ASSERT_TRUE(kxtest::waitFor([&] { return !ourDaemons().empty(); }, 30s));
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("Startup: reconciling LaunchAgents"); }, 30s));
    // The daemon answers (its quit flag exists from before it serves): a daemon still starting
    // when the tray goes has no flag to be told by, and is not what this checks.
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("IPCWorker: ClientHello OK"); }, 60s));
    ASSERT_TRUE(kxtest::waitFor(
        [] { return std::filesystem::exists(daemonObject(identity::kDaemonQuitName)); }, 30s));
    t->signal(SIGTERM);
    const auto code = t->waitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(logged("Tray: asked to terminate — quitting in order"));
    EXPECT_TRUE(logged("Kestrelux tray app exited cleanly"));
    EXPECT_TRUE(kxtest::waitFor([&] { return ourDaemons().empty(); }, 20s))
        << "on-demand: the daemon ends with the tray";
}

TEST_F(TrayProgram, ADaemonStillStartingWhenTheTrayQuitsEndsWithIt) {
    // A signal during start-up ends the tray at once; the wait for its daemon is a quit in order.
    // A plug-in asks for the daemon; the tray starts it, and the test holds it before it listens.
    auto held = startTrayAndHoldItsDaemon();
    if (!held)
        GTEST_SKIP() << "the daemon made its quit flag before the test could hold it";
    auto& [t, daemons] = *held;
    ASSERT_FALSE(daemons.empty()) << "the tray started no daemon";
    t->signal(SIGTERM);
    const bool waiting = kxtest::waitFor([&] { return logged("has no quit flag yet — waiting up to"); }, 30s);
    for (int pid : daemons)
        ::kill(pid, SIGCONT);
    ASSERT_TRUE(waiting) << "the tray did not wait for the daemon it started";
    const auto code = t->waitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(logged("daemon quit event not present"));
    EXPECT_TRUE(kxtest::waitFor([&] { return ourDaemons().empty(); }, 30s))
        << "the daemon ends with the tray";
}

// A daemon slower to start than the tray's wait for its quit flag (held here until the tray is gone,
// as a busy machine can) is ended by the tray that started it: it does not outlive the tray.
TEST_F(TrayProgram, ADaemonThatOutlastsTheTraysWaitIsEndedByIt) {
    auto held = startTrayAndHoldItsDaemon();
    if (!held)
        GTEST_SKIP() << "the daemon made its quit flag before the test could hold it";
    auto& [t, daemons] = *held;
    ASSERT_FALSE(daemons.empty()) << "the tray started no daemon";
    t->signal(SIGTERM);
    const auto code = t->waitExit(30s);
    for (int pid : daemons)
        ::kill(pid, SIGCONT);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(logged("made no quit flag; ended it"));
    EXPECT_TRUE(kxtest::waitFor([&] { return ourDaemons().empty(); }, 30s))
        << "the daemon outlived the tray that started it";
}

TEST_F(TrayProgram, FirstRunShowsTheWelcomeUntilGetStarted) {
    auto xdotool = [](const std::vector<std::string>& args) { return kxtest::runCommand("xdotool", args); };
    auto welcomeWindow = [&]() -> std::string {
        const auto r = xdotool({"search", "--onlyvisible", "--name", "Welcome to Kestrelux"});
        const auto id = r.out.substr(0, r.out.find('\n'));
        return r.code == 0 ? id : std::string();
    };
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    std::string window;
    ASSERT_TRUE(kxtest::waitFor([&] { return !(window = welcomeWindow()).empty(); }, 30s))
        << "the welcome window shows";
    EXPECT_TRUE(kxtest::waitFor([&] { return logged("First launch: showing welcome window"); }, 15s));
    int x = 0, y = 0;
    // "Skip" at the bottom left of its 520 x 580 content: the window's answer is Get Started.
    kxtest::ScreenImage shot;
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            // The window is placed (centred) after it first shows: its origin is read each time.
            if (!display->windowOrigin(std::stoul(window), x, y))
                return false;
            shot = display->grab(x, y, 520, 580);
            return shot.countNear(0, 0, 520, 580, kxtest::XvfbDisplay::kDesktopColour, 4) < 520 * 580 / 4;
        },
        15s))
        << x << "," << y << " " << display->grab().savePng("tray-program-first-run-failed").string();
    shot.savePng("tray-program-first-run");
    display->click(x + 62, y + 544);
    ASSERT_TRUE(kxtest::waitFor([&] { return logged("Welcome: user clicked Get Started"); }, 15s));
    EXPECT_TRUE(kxtest::waitFor([&] { return welcomeWindow().empty(); }, 15s)) << "the window goes";
    t->signal(SIGTERM);
    ASSERT_TRUE(t->waitExit(30s).has_value());

    // The next start shows none.
    auto again = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(kxtest::waitFor([&] { return loggedCount("GlobalHotkey: registered") == 2; }, 30s));
    std::this_thread::sleep_for(1s); // a window that would come, would come now
    EXPECT_TRUE(welcomeWindow().empty());
    EXPECT_EQ(loggedCount("First launch: showing welcome window"), 1);
    again->signal(SIGTERM);
    again->waitExit(30s);
}

// The harness against the real daemon (simulated audio): what the user-interface suites build on.
TEST(TrayHarnessWithDaemon, RecordsATakeThroughThePanel) {
    kxtest::IsolatedUser user;
    kxtest::ScopedEnv home("HOME", (user.root() / "home").string());
    kxtest::ScopedEnv audio("KESTRELUX_AUDIO", "sim");
    kxtest::LogCapture log;
    kxtest::TempDir out;
    kxtest::tray::TrayHarness::Options o;
    o.daemon = true;
    kxtest::tray::TrayHarness h(o);
    h.start();
    ASSERT_TRUE(h.waitForDaemon()) << log.dump();
    auto& app = h.app();
    app.popupPanel()->onRecordingFolderChanged(juce::File(out.path().string()));
    app.popupPanel()->onStartRecording();
    ASSERT_TRUE(h.pumpUntil([&] {
        std::lock_guard lock(app.appState().lock);
        return app.appState().recording && app.appState().recordingSeconds >= 1.0;
    }));
    app.popupPanel()->onStopRecording();
    ASSERT_TRUE(h.pumpUntil([&] {
        std::lock_guard lock(app.appState().lock);
        return !app.appState().recording && !app.appState().lastTakeFile.empty();
    }));
    std::filesystem::path take;
    {
        std::lock_guard lock(app.appState().lock);
        take = app.appState().lastTakeFile;
    }
    EXPECT_EQ(take.parent_path(), out.path());
    const auto t = kxrec::readTake(take);
    ASSERT_TRUE(t.ok);
    EXPECT_GT(t.samples.size(), 48000u);
    // The capture ends with the take: nobody else asked for it, and the next press starts its own.
    EXPECT_TRUE(h.pumpUntil([&] {
        std::lock_guard lock(app.appState().lock);
        return app.appState().captureState == 0 && app.appState().daemonConnected;
    }));
}
