// A tray that records nothing is idle: a private X server with icewm's system tray, the whole tray
// application (TrayHarness, always mode) with the real supervisor and daemon, and a private
// PulseAudio server that suspends a sink nothing plays to or records from. While no take runs and
// no other client captures:
//   - no recording stream of ours is on the server, pass after pass of the supervisor;
//   - the docked icon shows its idle glyph, never the recording look (read from the screen);
//   - the sink is let go (it suspends);
//   - the daemon's threads wake only for its own housekeeping, not for audio.
// A take shows the recording look and holds a stream only while it runs; so does a capture that
// another client (a plug-in, through the control pipe) runs. Each ends back at idle.

#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"
#include "tray/core/IPCWorker.h"
#include "tray/ui/TrayIcon.h"
#include "tray/ui/panel/TrayPopupPanel.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kIdleGlyph = 0xffffffff; // the dark theme's idle bars

// Context switches of all of a process's threads so far: the times they went to sleep of their
// own accord (each wait of a loop that wakes is one: the wake-ups) and the times the scheduler took
// the processor from them (preemptions, as many as the machine's other work makes).
struct Switches {
    int64_t wakeUps = 0;
    int64_t preemptions = 0;
};

Switches switchesOf(int pid) {
    Switches total;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return {-1, -1};
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total.wakeUps += std::stoll(line.substr(line.find(':') + 1));
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total.preemptions += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    closedir(dir);
    return total;
}

int64_t wakeUps(int pid) {
    return switchesOf(pid).wakeUps;
}

class TrayIdle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable())
            GTEST_SKIP() << "Xvfb or icewm missing (scripts/setup installs them)";
        std::filesystem::create_directories(home);
        server = std::make_unique<kxtest::PulseServer>();
        ASSERT_TRUE(server->ok()) << server->log();
        // A sink nothing plays to or records from is suspended a second later.
        ASSERT_TRUE(server->loadModule("module-suspend-on-idle", "timeout=1").has_value());
        display = std::make_unique<kxtest::XvfbDisplay>(1280, 900);
        desktop = std::make_unique<kxtest::TrayHostDesktop>(*display);
        ASSERT_TRUE(desktop->ready()) << "icewm's tray never came up";
    }
    void TearDown() override {
        if (HasFailure()) {
            if (display)
                display->grab().savePng("tray-idle-failed");
            std::printf("--- tray log ---\n%s\n--- daemon log ---\n%s\n", log.dump().c_str(),
                        kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-daemon.log").c_str());
        }
    }

    // Recording streams on the server (ours are the only recorders here).
    std::string recordingStreams() const { return server->pactl({"list", "short", "source-outputs"}).out; }
    bool sinkSuspended() const {
        return server->pactl({"list", "short", "sinks"}).out.find("SUSPENDED") != std::string::npos;
    }
    // The daemon's process id, from its connection to the server.
    int daemonPid() const {
        std::istringstream clients(server->pactl({"list", "clients"}).out);
        std::string line;
        int pid = 0;
        while (std::getline(clients, line)) {
            const auto at = line.find("application.process.id = \"");
            if (at != std::string::npos)
                pid = std::atoi(line.c_str() + at + 26);
            if (line.find("application.process.binary = \"KestreluxDaemon\"") != std::string::npos && pid > 0)
                return pid;
        }
        return 0;
    }

    // The docked icon's pixels: how many show the recording look's colour and the idle glyph.
    struct IconPixels {
        int recording = 0;
        int idle = 0;
    };
    IconPixels iconPixels(const TrayIcon& icon, uint32_t indicator) const {
        int x = 0, y = 0;
        if (!display->windowOrigin(icon.trayWindow(), x, y))
            return {};
        const auto shot = display->grab(x, y, icon.getWidth(), icon.getHeight());
        return {shot.countNear(0, 0, shot.width(), shot.height(), indicator, 40),
                shot.countNear(0, 0, shot.width(), shot.height(), kIdleGlyph, 40)};
    }
    bool iconShowsRecording(const TrayIcon& icon, uint32_t indicator) const {
        return iconPixels(icon, indicator).recording >= 3;
    }
    bool iconShowsIdle(const TrayIcon& icon, uint32_t indicator) const {
        const auto p = iconPixels(icon, indicator);
        return p.recording == 0 && p.idle >= 6;
    }

    // Pumps through `passes` supervisor passes; every pass the server must list no recording stream
    // and every look at the icon must find it idle. What was seen otherwise is returned.
    std::string staysIdle(kxtest::tray::TrayHarness& h, int passes, uint32_t indicator) {
        auto& app = h.app();
        const int64_t until = app.supervisor()->passesDone() + passes;
        int64_t seen = -1;
        int looks = 0;
        std::string wrong;
        const bool done = h.pumpUntil(
            [&] {
                ++looks;
                if (const auto p = iconPixels(*app.icon(), indicator);
                    wrong.empty() && !(p.recording == 0 && p.idle >= 6))
                    wrong = "the icon was not idle (look " + std::to_string(looks) + ": " +
                            std::to_string(p.recording) + " pixels of the recording look, " +
                            std::to_string(p.idle) + " of the idle glyph)";
                const int64_t now = app.supervisor()->passesDone();
                if (now != seen) {
                    seen = now;
                    const auto streams = recordingStreams();
                    if (wrong.empty() && !streams.empty())
                        wrong = "recording streams on the server: " + streams;
                }
                return now >= until;
            },
            std::chrono::seconds(10 + 3 * passes));
        if (!done)
            return "the supervisor made no " + std::to_string(passes) + " passes";
        return wrong;
    }

    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    kxtest::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-test-bus"};
    kxtest::LogCapture log;
    kxtest::TempDir out;
    std::unique_ptr<kxtest::PulseServer> server;
    std::unique_ptr<kxtest::XvfbDisplay> display;
    std::unique_ptr<kxtest::TrayHostDesktop> desktop;
};

} // namespace

TEST_F(TrayIdle, HoldsNoStreamAndShowsNoRecordingUntilSomeoneCaptures) {
    kxtest::tray::TrayHarness::Options o;
    o.daemon = true;
    o.dockIcon = true;
    kxtest::tray::TrayHarness h(o);
    h.start();
    ASSERT_TRUE(h.waitForDaemon(60s));
    auto& app = h.app();
    auto* icon = app.icon();
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(app.supervisor(), nullptr);
    app.popupPanel()->onRecordingFolderChanged(juce::File(out.path().string()));
    uint32_t indicator = 0;
    {
        std::lock_guard lock(app.appState().lock);
        indicator = app.appState().recordingIndicatorColour;
    }
    ASSERT_TRUE(h.pumpUntil([&] { return icon->docked() && iconPixels(*icon, indicator).idle >= 6; }, 60s))
        << "the icon never docked";
    const int daemon = daemonPid();
    ASSERT_GT(daemon, 0) << server->pactl({"list", "clients"}).out;

    // Idle, as all day long: every pass of the supervisor finds the daemon up and nothing to do.
    const auto before = switchesOf(daemon);
    const auto idleFrom = std::chrono::steady_clock::now();
    EXPECT_EQ(staysIdle(h, 6, indicator), "");
    const double idleSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - idleFrom).count();
    const auto after = switchesOf(daemon);
    const double wakesPerSecond = static_cast<double>(after.wakeUps - before.wakeUps) / idleSeconds;
    std::printf("idle daemon: %.1f wake-ups/s (and %.1f preemptions/s) over %.1f s\n", wakesPerSecond,
                static_cast<double>(after.preemptions - before.preemptions) / idleSeconds, idleSeconds);
    // Its main loop looks at the pipe a few times a second (about 12 wake-ups); a capture nobody reads,
    // in the 40 ms packets of a tray's capture, wakes it about 27 times a second. Preemptions are not
    // the daemon's doing: on a busy machine they come on top of any figure, so they are not counted.
    EXPECT_LT(wakesPerSecond, 15.0) << "the idle daemon's threads keep waking";
    EXPECT_TRUE(h.pumpUntil([&] { return sinkSuspended(); }, 30s))
        << "the sink is kept awake: " << server->pactl({"list", "sinks"}).out;

    // A take holds a stream and shows the recording look while it runs, and only then.
    kxtest::ChildProcess player(kxtest::tonePlayerPath(), {"--sine", "440"});
    ASSERT_TRUE(h.pumpUntil([&] { return !sinkSuspended(); }, 30s));
    app.popupPanel()->onStartRecording();
    EXPECT_TRUE(h.pumpUntil([&] { return !recordingStreams().empty(); }, 30s)) << "the take holds no stream";
    EXPECT_TRUE(h.pumpUntil([&] { return iconShowsRecording(*icon, indicator); }, 30s))
        << "the take does not show";
    ASSERT_TRUE(h.pumpUntil([&] {
        std::lock_guard lock(app.appState().lock);
        return app.appState().recording && app.appState().recordingSeconds >= 1.0;
    }));
    app.popupPanel()->onStopRecording();
    ASSERT_TRUE(h.pumpUntil([&] {
        std::lock_guard lock(app.appState().lock);
        return !app.appState().recording && !app.appState().lastTakeFile.empty();
    }));
    EXPECT_TRUE(h.pumpUntil([&] { return recordingStreams().empty(); }, 30s))
        << "the take's stream outlived it: " << recordingStreams();
    // The recording look blinks, and its "off" phase shows the idle glyph: the icon counts as idle
    // once the tray has let go of the look, not at the first idle frame.
    EXPECT_TRUE(h.pumpUntil([&] { return !icon->recording() && iconShowsIdle(*icon, indicator); }, 30s));
    EXPECT_EQ(staysIdle(h, 3, indicator), "") << "after the take";

    // A plug-in's capture is a capture for someone: the icon shows it while it runs.
    ipc::NamedPipeClient plugin;
    ASSERT_TRUE(plugin.connect());
    ipc::StartCaptureReplyPayload reply{};
    ASSERT_TRUE(plugin.startCapture(48000, 2, 512, reply));
    ASSERT_EQ(reply.status, 0u);
    EXPECT_TRUE(h.pumpUntil([&] { return iconShowsRecording(*icon, indicator); }, 30s))
        << "another client's capture does not show";
    // For comparison with the idle figure: the daemon capturing for a reader.
    const int64_t capturingWakes = wakeUps(daemon);
    const auto capturingFrom = std::chrono::steady_clock::now();
    const int64_t capturingUntil = app.supervisor()->passesDone() + 3;
    EXPECT_TRUE(h.pumpUntil([&] { return app.supervisor()->passesDone() >= capturingUntil; }, 30s));
    std::printf("capturing daemon: %.1f wake-ups/s\n",
                static_cast<double>(wakeUps(daemon) - capturingWakes) /
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - capturingFrom).count());
    uint32_t status = 1;
    ASSERT_TRUE(plugin.stopCapture(status));
    // The stream goes at once; the tray learns of the stop at its next pass.
    EXPECT_TRUE(h.pumpUntil(
        [&] { return recordingStreams().empty() && !icon->recording() && iconShowsIdle(*icon, indicator); },
        30s));
    EXPECT_EQ(staysIdle(h, 3, indicator), "") << "after the plug-in's capture";
}
