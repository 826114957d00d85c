// The tray application's dialogs and first run on a private X server: the JUCE alert windows it
// builds ("Switch to On-Demand Mode?", "Recording stopped") as screenshots, their title, text and
// tick box checked and probed, answered with real clicks; the welcome window of a first start.

#include "core/identity/DataFolder.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TextProbe.h"
#include "tests/tray/app/TrayHarness.h"
#include "tray/app/TrayRules.h"
#include "tray/app/TraySettings.h"
#include "tray/ui/KestreluxLookAndFeel.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;
using kxtest::tray::TrayHarness;

namespace {

// Searches the top-level windows by component name, which JUCE sets to an alert's title. A window
// that exists but is not showing does not count, so the same call serves to wait for a dialog to
// appear and to go away. The pointer is good only while that dialog is open.
juce::AlertWindow* alertOnScreen(const std::string& title) {
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i) {
        if (auto* a = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i))) {
            if (a->getName().toStdString() == title && a->isShowing())
                return a;
        }
    }
    return nullptr;
}

// Looks at direct children only and returns the first of type T that the predicate accepts. An
// empty predicate accepts any, and null means there was no match.
template <typename T>
T* childOf(juce::Component& parent, const std::function<bool(T&)>& pred = {}) {
    for (auto* c : parent.getChildren()) {
        if (auto* t = dynamic_cast<T*>(c)) {
            if (!pred || pred(*t))
                return t;
        }
    }
    return nullptr;
}

// The members are built in order: the isolated user, a home path inside it, then HOME pointing
// there. A harness made in a test body therefore starts with HOME already redirected, and is gone
// before HOME is restored.
class TrayAppScreen : public kxtest::ScreenTest<> {
protected:
    TrayAppScreen() : ScreenTest(1280, 900, false) {}
    void SetUp() override {
        ScreenTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before going on.
        if (IsSkipped())
            return;
        std::filesystem::create_directories(home);
    }

    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    kxtest::LogCapture log;
};

} // namespace

TEST_F(TrayAppScreen, OnDemandDialog) {
    TrayHarness::Options o;
    o.realDialogs = true;
    TrayHarness h(o);
    h.start();
    // Asks for the mode as the panel does. The request only opens the dialog; the mode changes
    // once it is confirmed.
    h.app().popupPanel()->onDaemonModeChanged("on-demand");
    const std::string title = "Switch to On-Demand Mode?";
    juce::AlertWindow* alert = nullptr;
    // The lambda stores the pointer as it tests it, so alert is set when the wait succeeds.
    ASSERT_TRUE(h.pumpUntil([&] { return (alert = alertOnScreen(title)) != nullptr; }));
    ASSERT_EQ(h.dialogs.withTitle(title).size(), 1u);
    EXPECT_EQ(h.dialogs.withTitle(title)[0]->alert.text, onDemandDialogText());

    const std::string tickText =
        "I understand the trade-off and accept the risk of silent recordings when Kestrelux is closed";
    // Found by its full label, so a changed wording fails here as a missing tick box.
    auto* tick = childOf<juce::ToggleButton>(
        *alert, [&](juce::ToggleButton& t) { return t.getButtonText() == juce::String(tickText); });
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->getWidth(), 550);
    EXPECT_EQ(tick->getHeight(), 28);
    auto* link = childOf<juce::HyperlinkButton>(*alert);
    ASSERT_NE(link, nullptr);
    // The arrow is not ASCII, so its UTF-8 bytes go through fromUTF8 instead of the plain char
    // constructor.
    EXPECT_EQ(link->getButtonText(), juce::String::fromUTF8("Learn more about On-Demand mode \xe2\x86\x97"));
    auto* cancel =
        childOf<juce::TextButton>(*alert, [](juce::TextButton& b) { return b.getButtonText() == "Cancel"; });
    auto* confirm = childOf<juce::TextButton>(
        *alert, [](juce::TextButton& b) { return b.getButtonText() == "Switch to On-Demand"; });
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(confirm, nullptr);

    // The tick box: empty until a real click ticks it.
    const auto box = tick->getScreenBounds().withWidth(24);
    // The window drawn in its own colour with its text in light letters, then the empty box.
    const auto r = alert->getScreenBounds();
    const auto background = alert->findColour(juce::AlertWindow::backgroundColourId).getARGB();
    kxtest::ScreenImage shot;
    // A window counts as showing before it has been painted, so the screen is grabbed until more
    // than half of the window is within 4 of the background colour and its upper half holds over
    // 200 nearly white pixels of text.
    ASSERT_TRUE(h.pumpUntil([&] {
        shot = display->grab();
        return shot.countNear(r.getX(), r.getY(), r.getWidth(), r.getHeight(), background, 4) >
                   r.getWidth() * r.getHeight() / 2 &&
               shot.countNear(r.getX(), r.getY(), r.getWidth(), r.getHeight() / 2, 0xffffffff, 60) > 200;
    }));
    // Ink is whatever differs from the background. The strip is 24 wide and 28 high, 672 pixels,
    // so fewer than 652 of them may match the background.
    const int boxInk = box.getWidth() * box.getHeight() -
                       shot.countNear(box.getX(), box.getY(), box.getWidth(), box.getHeight(), background, 4);
    EXPECT_GT(boxInk, 20) << "the empty box is drawn";
    // The picture before the click, against which changed() counts the pixels that differ by more
    // than the tolerance of 40.
    const auto emptyBox = display->grab(box.getX(), box.getY(), box.getWidth(), box.getHeight());
    auto changed = [&] {
        const auto now = display->grab(box.getX(), box.getY(), box.getWidth(), box.getHeight());
        int n = 0;
        for (int y = 0; y < now.height(); ++y) {
            for (int x = 0; x < now.width(); ++x)
                n += kxtest::colourNear(now.pixel(x, y), emptyBox.pixel(x, y), 40) ? 0 : 1;
        }
        return n;
    };
    grabOf(*alert).savePng("tray-on-demand-dialog");

    // Ten pixels from the left edge lies inside the 24 pixel strip that is compared, so the click
    // goes to the box and not to its label.
    const auto inBox = juce::Point<int>(10, tick->getHeight() / 2);
    kxtest::clickComponent(h.loop(), *display, *tick, inBox, [&] { return tick->getToggleState(); });
    ASSERT_TRUE(tick->getToggleState());
    // The toggle state flips before the repaint reaches the screen, so the drawn tick is waited
    // for separately.
    ASSERT_TRUE(h.pumpUntil([&] { return changed() > 15; })) << "the tick is drawn";
    grabOf(*alert).savePng("tray-on-demand-dialog-ticked");

    // Cancel, ticked or not, keeps "always".
    kxtest::clickComponent(h.loop(), *display, *cancel, cancel->getLocalBounds().getCentre(),
                           [&] { return alertOnScreen(title) == nullptr; });
    // Once the dialog has closed, alert, tick, cancel and confirm point into a window that is
    // gone. They must be looked up again before further use.
    ASSERT_TRUE(h.pumpUntil([&] { return alertOnScreen(title) == nullptr; }));
    {
        // The lock is confined to this block so that the application can take it when the loop is
        // pumped again.
        std::lock_guard lock(h.app().appState().lock);
        EXPECT_EQ(h.app().appState().daemonMode, "always");
    }

    // Again, ticked and confirmed: on-demand.
    h.app().popupPanel()->onDaemonModeChanged("on-demand");
    ASSERT_TRUE(h.pumpUntil([&] { return (alert = alertOnScreen(title)) != nullptr; }));
    // The second dialog is a new window with its own buttons. It has a single tick box, so no
    // label is needed to find it.
    tick = childOf<juce::ToggleButton>(*alert);
    confirm = childOf<juce::TextButton>(
        *alert, [](juce::TextButton& b) { return b.getButtonText() == "Switch to On-Demand"; });
    kxtest::clickComponent(h.loop(), *display, *tick, inBox, [&] { return tick->getToggleState(); });
    kxtest::clickComponent(h.loop(), *display, *confirm, confirm->getLocalBounds().getCentre(),
                           [&] { return alertOnScreen(title) == nullptr; });
    // The mode may be set after the window has disappeared, so it is polled, with the lock taken
    // afresh on each try and released between them.
    ASSERT_TRUE(h.pumpUntil([&] {
        std::lock_guard lock(h.app().appState().lock);
        return h.app().appState().daemonMode == "on-demand";
    }));
}

TEST_F(TrayAppScreen, RecordingStoppedDialog) {
    TrayHarness::Options o;
    o.realDialogs = true;
    TrayHarness h(o);
    h.start();
    auto& s = h.app().appState();
    {
        // All the fields are set under one lock, so the handler cannot see the pending flag
        // without the message that belongs to it.
        std::lock_guard lock(s.lock);
        s.captureEndedPending = true;
        s.captureEndedMidTake = false;
        s.recording = true; // the dialog is the tray's when a take of its own ended
        s.captureEndedMessage = "Capture ended: the output device was removed";
    }
    // This only posts the update to the message thread; the dialog appears when the loop is pumped
    // below.
    h.app().triggerAsyncUpdate();
    juce::AlertWindow* alert = nullptr;
    ASSERT_TRUE(h.pumpUntil([&] { return (alert = alertOnScreen("Recording stopped")) != nullptr; }));
    EXPECT_EQ(h.dialogs.last()->alert.text, "Capture ended: the output device was removed");
    EXPECT_EQ(childOf<juce::ToggleButton>(*alert), nullptr) << "a message box has no tick box";
    auto* ok =
        childOf<juce::TextButton>(*alert, [](juce::TextButton& b) { return b.getButtonText() == "OK"; });
    ASSERT_NE(ok, nullptr);
    kxtest::ScreenImage shot;
    const auto r = alert->getScreenBounds();
    ASSERT_TRUE(h.pumpUntil([&] {
        // Only the window's area is grabbed, so the coordinates used on shot from here on count
        // from the window's own corner.
        shot = display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
        return shot.countNear(0, 0, shot.width(), shot.height(), 0xffffffff, 60) > 100;
    }));
    // The warning icon: a red triangle in the window's left part, none in its right part.
    auto reddish = [&](int x0, int x1) {
        // Counts pixels whose red exceeds their green by more than 50. White, with 255 in both,
        // does not count, nor does any grey; a red of 192 with a green of 48 does, since 192 is
        // above 98.
        int n = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = x0; x < x1; ++x) {
                const auto p = shot.pixel(x, y);
                const int red = (p >> 16) & 0xff, green = (p >> 8) & 0xff;
                n += red > green + 50 ? 1 : 0;
            }
        }
        return n;
    };
    // The left quarter must hold the bulk of the icon, while the right half and the first six
    // columns must hold no red at all.
    EXPECT_GT(reddish(0, shot.width() / 4), 500);
    EXPECT_EQ(reddish(shot.width() / 2, shot.width()), 0);
    EXPECT_EQ(reddish(0, 6), 0) << "the icon stays whole inside the window, clear of its left edge";
    // The same colour test over the top six rows of the left quarter, which reddish() cannot do
    // because it always scans the full height.
    int atTop = 0;
    for (int x = 0; x < shot.width() / 4; ++x) {
        for (int y = 0; y < 6; ++y) {
            const auto p = shot.pixel(x, y);
            atTop += ((p >> 16) & 0xff) > ((p >> 8) & 0xff) + 50 ? 1 : 0;
        }
    }
    EXPECT_EQ(atTop, 0) << "and clear of its top edge";
    shot.savePng("tray-recording-stopped");
    kxtest::clickComponent(h.loop(), *display, *ok, ok->getLocalBounds().getCentre(),
                           [&] { return alertOnScreen("Recording stopped") == nullptr; });
    EXPECT_TRUE(h.dialogs.last()->answered);
    // The take was set by hand, so it is ended by hand before the harness shuts down. The lock is
    // declared after the harness and so is released before the harness is destroyed.
    std::lock_guard lock(s.lock);
    s.recording = false;
}

// Export Logs clicked in the settings window: the archive lands in the desktop folder and a window
// says where, its texts whole.
TEST_F(TrayAppScreen, ExportLogsClickedTellsWhereTheArchiveWent) {
    TrayHarness::Options o;
    o.realDialogs = true;
    TrayHarness h(o);
    h.start();
    const auto logs = identity::logDirectory();
    std::filesystem::create_directories(logs);
    // Two files with content, so that the export has something to pack.
    kxtest::writeFile(logs / "kestrelux-tray.log", "tray lines\n");
    kxtest::writeFile(logs / "kestrelux-driver.log", "driver lines\n");
    auto* panel = h.app().popupPanel();
    ASSERT_NE(panel, nullptr);
    panel->openSettings();
    auto& settings = panel->settings();
    settings.selectPage(3);
    auto& button = settings.exportLogsButton();
    ASSERT_TRUE(h.pumpUntil([&] { return button.isShowing(); }));
    // Lets the newly selected page settle before the button's place on the screen is used for the
    // click.
    h.loop().pumpFor(std::chrono::milliseconds(200));
    juce::AlertWindow* alert = nullptr;
    kxtest::clickComponent(h.loop(), *display, button, button.getLocalBounds().getCentre(),
                           [&] { return (alert = alertOnScreen("Logs exported")) != nullptr; });
    ASSERT_TRUE(h.pumpUntil([&] { return (alert = alertOnScreen("Logs exported")) != nullptr; }));
    // The harness records the path to be revealed, and exactly one entry shows that a single click
    // made a single export.
    ASSERT_EQ(h.revealed.size(), 1u);
    const auto archive = h.revealed[0];
    EXPECT_EQ(archive.parent_path(), home / "Desktop");
    EXPECT_TRUE(std::filesystem::is_regular_file(archive));
    // The message shortens the folder to ~/Desktop, while the recorded path is the full one below
    // the test's HOME.
    EXPECT_EQ(h.dialogs.last()->alert.text,
              archive.filename().string() + " is in ~/Desktop. Attach it to your message to support.");
    // Time for the window to be painted and laid out before the screenshot and the text check.
    h.loop().pumpFor(std::chrono::milliseconds(300));
    grabOf(*alert).savePng("tray-export-logs-done");
    // Each problem is added as a failure of its own, so one run lists them all and still goes on
    // to close the window.
    for (const auto& p : kxtest::textProblems(*alert))
        ADD_FAILURE() << p;
    auto* ok =
        childOf<juce::TextButton>(*alert, [](juce::TextButton& b) { return b.getButtonText() == "OK"; });
    ASSERT_NE(ok, nullptr);
    kxtest::clickComponent(h.loop(), *display, *ok, ok->getLocalBounds().getCentre(),
                           [&] { return alertOnScreen("Logs exported") == nullptr; });
}

// Three starts share one settings file: the first closes the welcome window, the second answers
// it, and the third must not show it. The first two harnesses live in blocks of their own, so each
// application has ended before the next one starts.
TEST_F(TrayAppScreen, FirstRunWelcome) {
    TrayHarness::Options o;
    o.welcome = true;
    {
        TrayHarness h(o);
        h.start();
        auto* welcome = h.app().firstRun().welcome();
        ASSERT_NE(welcome, nullptr);
        kxtest::ScreenImage shot;
        // Showing is not enough for a screenshot: the window counts as painted when less than a
        // quarter of its area still has the bare desktop's colour.
        ASSERT_TRUE(h.pumpUntil([&] {
            if (!welcome->isShowing())
                return false;
            shot = grabOf(*welcome);
            return shot.countNear(0, 0, shot.width(), shot.height(), kxtest::XvfbDisplay::kDesktopColour, 4) <
                   shot.width() * shot.height() / 4;
        }));
        shot.savePng("tray-first-run-welcome");
        // The close button: the cues come, the window will come back next time.
        welcome->closeButtonPressed();
        // Both conditions are needed: the window has to be gone and the cues have to be shown in
        // its place.
        ASSERT_TRUE(h.pumpUntil(
            [&] { return h.app().firstRun().cuesShown() && h.app().firstRun().welcome() == nullptr; }));
        // The default is false, so this holds whether the key is absent or stored as false.
        EXPECT_FALSE(h.app().settingsFile()->getBoolValue("audioPermissionGranted", false));
        EXPECT_TRUE(log.contains("Welcome: dismissed without Get Started"));
    }
    {
        TrayHarness h(o);
        h.start();
        auto* welcome = h.app().firstRun().welcome();
        ASSERT_NE(welcome, nullptr);
        ASSERT_TRUE(h.pumpUntil([&] { return welcome->isShowing(); }));
        auto& skip = welcome->content().skipButton();
        kxtest::clickComponent(h.loop(), *display, skip, skip.getLocalBounds().getCentre(),
                               [&] { return h.app().firstRun().welcome() == nullptr; });
        ASSERT_TRUE(h.pumpUntil(
            [&] { return h.app().firstRun().welcome() == nullptr && h.app().firstRun().cuesShown(); }));
        // Unlike closing the window, this button stores the setting, and that is what keeps the
        // window away on the third start.
        EXPECT_TRUE(h.app().settingsFile()->getBoolValue("audioPermissionGranted", false));
        EXPECT_FALSE(
            log.contains("Welcome: dismissed without Get Started — showing first-run cues anyway\n"));
    }
    TrayHarness again(o);
    again.start();
    EXPECT_EQ(again.app().firstRun().welcome(), nullptr) << "Get Started is remembered";
}

TEST_F(TrayAppScreen, OverlayIsAnAlwaysOnTopWindowPlacedOnItsDisplay) {
    TrayHarness h;
    h.start();
    auto& app = h.app();
    auto* overlay = app.floatingOverlay();
    ASSERT_NE(overlay, nullptr);
    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(primary, nullptr);
    // The work area is the display without the space kept for docks and bars. The expected places
    // are computed from it, so they hold wherever it begins.
    const auto work = primary->userArea;

    // No stored place: centred, its top 80 pixels above the bottom of the work area.
    app.setOverlayEnabled(true);
    ASSERT_TRUE(h.pumpUntil([&] { return overlay->isShowing(); }));
    // The overlay is 360 wide. On a work area of 1280 by 900 starting at 0,0 that gives x = (1280
    // - 360) / 2 = 460 and y = 900 - 80 = 820.
    EXPECT_EQ(overlay->getScreenPosition(),
              juce::Point<int>(work.getX() + (work.getWidth() - 360) / 2, work.getBottom() - 80));
    auto* peer = overlay->getPeer();
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(overlay->isAlwaysOnTop());
    // The style flags are bits in one number, so each is masked out and must be zero.
    EXPECT_EQ(peer->getStyleFlags() & juce::ComponentPeer::windowIsTemporary, 0) << "not a temporary window";
    EXPECT_EQ(peer->getStyleFlags() & juce::ComponentPeer::windowHasTitleBar, 0) << "no title bar";
    kxtest::ScreenImage shot;
    // The strip is 300 by 4, so 1200 pixels, and more than half of them must be near the pill's
    // dark colour before the screenshot is taken.
    ASSERT_TRUE(h.pumpUntil([&] {
        shot = grabOf(*overlay);
        // The pill's band above its content (offline, the grey button takes the content).
        return shot.countNear(0, 9, 300, 4, 0xff1e1e1e, 24) > 600;
    }));
    shot.savePng("tray-overlay");

    // Moved partly beyond the right edge and hidden: the place is kept, and the next show moves it
    // left until it fits.
    overlay->setTopLeftPosition(work.getRight() - 100, work.getY() + 100);
    app.setOverlayEnabled(false);
    EXPECT_FALSE(overlay->isOnDesktop());
    // The place is stored as it was, not corrected: with a right edge at 1280 that is 1180, which
    // leaves 260 of the 360 pixels outside.
    EXPECT_EQ(app.settingsFile()->getIntValue("overlayX"), work.getRight() - 100);
    app.setOverlayEnabled(true);
    ASSERT_TRUE(h.pumpUntil([&] { return overlay->isShowing(); }));
    // Only x is corrected, to 1280 - 360 = 920 in the same example. The height on the screen
    // already fits and stays.
    EXPECT_EQ(overlay->getScreenPosition(), juce::Point<int>(work.getRight() - 360, work.getY() + 100));
    // Shown at quit: the place is stored.
    overlay->setTopLeftPosition(work.getX() + 10, work.getY() + 20);
    // Ends the application, so app, overlay and peer must not be used after this.
    h.stop();
    // The harness's loop ended with it, and JUCE's settings file relies on timers and messages, so
    // a new loop is set up before the file is opened.
    kxtest::JuceMessageLoop loop;
    // Opened anew from disk, so the values below are those that quitting wrote and not ones left
    // in memory.
    auto f = openSettingsFile(settingsFilePath());
    EXPECT_EQ(f->getIntValue("overlayX"), work.getX() + 10);
    EXPECT_EQ(f->getIntValue("overlayY"), work.getY() + 20);
    EXPECT_TRUE(f->getBoolValue("showOverlay"));
}

// A desktop with no tray of either kind (no session bus, no X11 system tray): the panel comes up at
// start, and a notice says why nothing else shows and how to bring the panel back.
TEST_F(TrayAppScreen, WithNoTrayOfEitherKindThePanelOpensWithANotice) {
    // The address names a socket that does not exist, so connecting to the bus fails. It is set
    // before the harness is built because the application looks for a tray as it starts.
    kxtest::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-test-bus"};
    TrayHarness::Options o;
    o.dockIcon = true;
    TrayHarness h(o);
    h.start();
    auto* panel = h.app().popupPanel();
    ASSERT_NE(panel, nullptr);
    // Waits for the panel and the notice together, as either may come first.
    ASSERT_TRUE(h.pumpUntil([&] { return panel->isShowing() && !h.notices.shown.empty(); }));
    EXPECT_EQ(h.app().icon()->transport(), TrayIcon::Transport::NoTray);
    ASSERT_EQ(h.notices.shown.size(), 1u);
    EXPECT_EQ(h.notices.shown[0].title, "No tray icon on this desktop");
    // Only key phrases are looked for, so the rest of the wording can change. A failure prints the
    // whole text.
    EXPECT_NE(h.notices.shown[0].text.find("shows no tray icons"), std::string::npos)
        << h.notices.shown[0].text;
    EXPECT_NE(h.notices.shown[0].text.find("applications menu"), std::string::npos)
        << h.notices.shown[0].text;
    // The panel at the screen's bottom-right corner (no window manager: the work area is the screen).
    const auto bounds = panel->getScreenBounds();
    // The panel keeps 8 pixels from both edges: on the 1280 by 900 screen its right edge is at
    // 1272 and its bottom at 892.
    EXPECT_EQ(bounds.getRight(), display->width() - 8);
    EXPECT_EQ(bounds.getBottom(), display->height() - 8);
}
