// Every tray window in each of its states on a private X server: a screenshot per state in
// build/screenshots/ ("tray-text-<window>-<state>.png") and a probe of where its texts land — no two
// texts overprint or touch, and none is clipped or ellipsised unless a tooltip shows it whole.

#include "tests/support/JuceTestSupport.h"
#include "tests/support/TextProbe.h"
#include "tests/tray/ui/panel/PanelFixture.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/WelcomeWindow.h"
#include "tray/ui/overlay/FloatingOverlay.h"
#include "tray/ui/panel/TrayPopupPanel.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// Puts the tray's windows on an X display, steps each one through its states, and lets check save
// a picture and turn every problem the text probe finds into a test failure. SetUp makes the
// tray's look the JUCE default before a test builds its windows, and TearDown takes it away once
// they are gone. The states come from tables whose steps run in order and build on one another, so
// moving or dropping a step changes those after it.
class TrayWindowsTextTest : public kxtest::ScreenTest<> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before going on.
        if (IsSkipped())
            return;
        std::filesystem::create_directories(user.root() / "home" / "Music" / "Kestrelux");
        look = std::make_unique<KestreluxLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped SetUp too, when there may be no loop to pump.
        if (loop)
            loop->pumpFor(std::chrono::milliseconds(50));
        // The default must be cleared before the object goes, or JUCE would keep a pointer to a
        // destroyed look.
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        ScreenTest::TearDown();
    }

    // Shows `c` at its size, waits until it is drawn, saves the shot and reports what the probe finds.
    void check(juce::Component& c, const std::string& name, bool alreadyShown = false, size_t minRuns = 2) {
        // A failed ASSERT here ends check only; the calling test goes on with its next state.
        if (!alreadyShown) {
            ASSERT_TRUE(kxtest::showOnDesktop(*loop, c, 60, 60, c.getWidth(), c.getHeight()));
        }
        loop->pumpFor(std::chrono::milliseconds(250));
        const auto r = c.getScreenBounds();
        display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight()).savePng("tray-text-" + name);
        const auto runs = kxtest::probeTexts(c);
        // Without a least number of texts, a window the probe cannot read would have no problems
        // to report and would pass.
        EXPECT_GE(runs.size(), minRuns) << name << ": the probe sees the window's texts";
        for (const auto& p : kxtest::textProblems(c))
            ADD_FAILURE() << name << ": " << p;
    }

    kxtest::IsolatedUser user;
    kxtest::ScopedEnv home{"HOME", (user.root() / "home").string()};
    std::unique_ptr<KestreluxLookAndFeel> look;
};

TEST_F(TrayWindowsTextTest, PanelInEveryView) {
    AppState state;
    paneltest::FakeServices services;
    std::vector<std::string> opened;
    auto panel = std::make_unique<TrayPopupPanel>(state, paneltest::panelOptions(&services, &opened));
    auto refresh = [&] {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        panel->refreshStatus(state);
    };
    struct View {
        const char* name;
        std::function<void()> set;
    };
    // The long name is deliberate load for the file row, as are the long error, version and stop
    // message below: these tests look for texts that do not fit.
    const auto take = user.root() / "home" / "Music" / "Kestrelux" / "recording_2025-03-14_09-05-07.wav";
    const View views[] = {
        {"offline",
         [&] {
             state.daemonConnected = false;
             state.daemonError =
                 "The Kestrelux daemon could not start: its program is missing from the installation";
         }},
        {"offline-update",
         [&] {
             services.update = true;
             services.updateVersion = "1.4.0-beta.12+build.3456";
         }},
        {"idle-last-take-silent",
         [&] {
             services.update = false;
             state.daemonConnected = true;
             state.captureState = 1;
             state.ringSampleRate = 48000;
             state.captureSampleRate = 44100;
             state.captureChannels = 2;
             state.bytesWritten = 1500000;
             state.feedbackProtection = true;
             state.excludedPidCount = 3;
             state.excludedHosts = "Bitwig Studio";
             state.hotkeyModifiers = 6;
             state.hotkeyKey = 'R';
             kxtest::writeFile(take, std::string(100, '\0'));
             state.lastTakeFile = take;
             state.silentTakeWarning = true;
             state.lastTakePeakDb = -96.3f;
             state.lastStopMessage = "Recording stopped because the app you were recording has closed.";
         }},
        {"recording",
         [&] {
             state.recording = true;
             state.recordingSeconds = 4321.0;
             state.recordingBytes = 812345678;
             state.peakLeft = state.peakRight = 0.5f;
         }},
        {"recording-discard-asks", [&] { panel->record().discard().onClick(); }},
    };
    // Each step sets only what changes. The recording view still has the hotkey and last take of
    // the one before, and the discard question needs the recording already shown. Only the first
    // view puts the panel on the desktop; the later ones redraw it there.
    for (const auto& v : views) {
        SCOPED_TRACE(v.name);
        v.set();
        refresh();
        check(*panel, std::string("panel-") + v.name, panel->isOnDesktop());
    }
    // The source page over the panel, with the chosen application and the input on.
    state.recording = false;
    // A recording closes the source page, so the panel must see that it has ended before the page
    // is opened.
    refresh();
    panel->showSourcePicker(true);
    ASSERT_TRUE(loop->pumpUntil([&] { return panel->getWidth() == 600; }));
    check(*panel, "panel-source-page", true);
    panel->showSourcePicker(false);

    // The settings window's four pages.
    panel->openSettings();
    auto& settings = panel->settings();
    ASSERT_TRUE(loop->pumpUntil([&] { return settings.isShowing(); }));
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        settings.selectPage(page);
        loop->pumpFor(std::chrono::milliseconds(100));
        check(settings, "settings-page-" + std::to_string(page), true);
    }
    // The settings reference above is not valid after this, since the panel they were reached
    // through is gone.
    panel.reset();

    // Narrower than the window's least size, texts are cut or overlap: why the window keeps its size.
    SettingsSection narrow;
    // The counter-check for the pages above: at 330 by 340 the same probe must find something, or
    // its silence at the normal size would prove nothing.
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, narrow, 60, 60, 330, 340));
    std::vector<std::string> problems;
    for (int page = 0; page < 4; ++page) {
        narrow.selectPage(page);
        loop->pumpFor(std::chrono::milliseconds(100));
        for (const auto& p : kxtest::textProblems(narrow))
            problems.push_back(p);
    }
    EXPECT_FALSE(problems.empty()) << "the probe sees nothing cut at 330 pixels";
    narrow.removeFromDesktop();
}

TEST_F(TrayWindowsTextTest, FloatingRecorderInEveryState) {
    AppState state;
    FloatingOverlay overlay(state);
    auto refresh = [&] {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        overlay.refresh(state);
    };
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, overlay, 60, 60, overlay.getWidth(), overlay.getHeight()));
    // A window switcher shows the application's icon for it, not a generic one.
    const std::string icon = kxtest::windowProperty(overlay, "_NET_WM_ICON");
    EXPECT_NE(icon.find("Icon (64 x 64)"), std::string::npos) << icon.substr(0, 200);
    struct Step {
        const char* name;
        std::function<void()> set;
    };
    const Step steps[] = {
        {"offline", [&] { state.daemonConnected = false; }},
        {"ready",
         [&] {
             state.daemonConnected = true;
             state.hotkeyModifiers = 6;
             state.hotkeyKey = 'R';
         }},
        {"recording",
         [&] {
             state.recording = true;
             state.recordingSeconds = 3725.0;
             state.peakLeft = state.peakRight = 0.5f;
         }},
        {"recording-discard-asks", [&] { overlay.getDiscardButton().triggerClick(); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.set();
        refresh();
        // The discard step's triggerClick only posts its message, so it is this pump, after the
        // refresh, that delivers the click. In the panel test the handler runs directly, before
        // the refresh.
        loop->pump();
        // The overlay is on the desktop already, and one text is enough for it instead of the
        // usual two.
        check(overlay, std::string("overlay-") + s.name, true, 1);
    }
}

TEST_F(TrayWindowsTextTest, WelcomeWindowPages) {
    auto saved = WelcomeWindow::opener();
    WelcomeWindow::opener() = [](const std::string&) { return true; };
    auto window = std::make_unique<WelcomeWindow>();
    ASSERT_TRUE(loop->pumpUntil([&] { return window->isShowing(); }));
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        window->content().showPage(page);
        // The probe gets the content component, not the window around it.
        check(window->content(), "welcome-page-" + std::to_string(page), true);
    }
    window.reset();
    WelcomeWindow::opener() = saved;
}

} // namespace
