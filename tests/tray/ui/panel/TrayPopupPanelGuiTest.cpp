// The panel as a real window on a private X server, shown by the tray icon as the application
// shows it: where it stays as it grows, the source page clamped to the screen, hiding when the
// focus goes to another window (also after a click inside it), the settings window, and screenshots
// (build/screenshots/) of its views, probed.

#include "tests/support/JuceTestSupport.h"
#include "tests/tray/ui/panel/PanelFixture.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/TrayIcon.h"
#include "tray/ui/panel/LevelMeter.h"
#include "tray/ui/panel/TrayPopupPanel.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

constexpr uint32_t kPanelBackground = 0xff1e1e1e;
constexpr uint32_t kOtherColour = 0xff6d4c41;
constexpr uint32_t kRed = 0xfff44336;
constexpr uint32_t kAccent = 0xff0a84ff;
constexpr uint32_t kOrange = 0xffff9800;
constexpr uint32_t kIdleButton = 0xff2a2a2a;

// Another program's window: a click on it takes the keyboard focus, as a real window does.
struct OtherWindow : juce::Component {
    OtherWindow() { setWantsKeyboardFocus(true); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(kOtherColour)); }
};

bool bright(uint32_t argb) {
    return ((argb >> 16) & 0xff) > 150 && ((argb >> 8) & 0xff) > 150 && (argb & 0xff) > 150;
}

class PanelScreenTest : public kxtest::ScreenTest<> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(user.root() / "home" / "Music" / "Kestrelux");
        look = std::make_unique<KestreluxLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        TrayIcon::Options o;
        o.registry = os::RegistryStore{};
        o.dock = false;
        icon = std::make_unique<TrayIcon>(std::move(o));
        ASSERT_TRUE(kxtest::showOnDesktop(*loop, *icon, 1200, 20, 44, 44));
        panel = std::make_unique<TrayPopupPanel>(state, paneltest::panelOptions(&services, &opened));
        panel->onHidden = [this] {
            hiddenAt = std::chrono::steady_clock::now();
            ++hides;
        };
        icon->setPanel(panel.get());
        other = std::make_unique<OtherWindow>();
        ASSERT_TRUE(kxtest::showOnDesktop(*loop, *other, 40, 40, 200, 150));
    }
    void TearDown() override {
        if (icon)
            icon->setPanel(nullptr);
        panel.reset();
        icon.reset();
        other.reset();
        if (loop)
            loop->pumpFor(std::chrono::milliseconds(50));
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        ScreenTest::TearDown();
    }

    void refresh() {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        panel->refreshStatus(state);
    }
    // Shown by the icon as the application does, holding the keyboard focus, drawn.
    void showPanel() {
        icon->showPanel();
        ASSERT_TRUE(loop->pumpUntil([&] { return panel->isShowing() && panel->hasKeyboardFocus(true); }))
            << "the panel never took the keyboard focus";
        waitDrawn();
    }
    void waitDrawn() {
        ASSERT_TRUE(loop->pumpUntil([&] {
            const auto b = panel->getScreenBounds();
            return display->grab(b.getX() + 3, b.getY() + 45, 1, 1).anyNear(0, 0, 1, 1, kPanelBackground, 4);
        }));
        loop->pumpFor(std::chrono::milliseconds(150));
    }
    juce::Rectangle<int> onScreen(juce::Component& c) const { return c.getScreenBounds(); }
    kxtest::ScreenImage grab(juce::Rectangle<int> r) const {
        return display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
    }
    void connectedState() {
        state.daemonConnected = true;
        state.captureState = 1;
        state.ringSampleRate = 48000;
        state.captureSampleRate = 44100;
        state.captureChannels = 2;
        state.bytesWritten = 8ull * 2400000;
        state.feedbackProtection = true;
        state.excludedPidCount = 3;
        state.excludedHosts = "Ardour";
        state.hotkeyModifiers = 6;
        state.hotkeyKey = 'R';
    }

    kxtest::IsolatedUser user;
    kxtest::ScopedEnv audio{"KESTRELUX_AUDIO", "sim"};
    kxtest::ScopedEnv home{"HOME", (user.root() / "home").string()};
    std::unique_ptr<KestreluxLookAndFeel> look;
    std::unique_ptr<TrayIcon> icon;
    std::unique_ptr<TrayPopupPanel> panel;
    std::unique_ptr<OtherWindow> other;
    AppState state;
    paneltest::FakeServices services;
    std::vector<std::string> opened;
    std::chrono::steady_clock::time_point hiddenAt;
    int hides = 0;
};

} // namespace

TEST_F(PanelScreenTest, IdleWithALastFileAndRecording) {
    connectedState();
    const auto take = user.root() / "home" / "Music" / "Kestrelux" / "Kestrelux 2026-12-16 12-00-00.wav";
    kxtest::writeFile(take, "RIFF");
    state.lastTakeFile = take;
    refresh();
    showPanel();
    auto shot = display->grab();
    shot.savePng("tray-panel-idle-last-file");
    const auto b = panel->getScreenBounds();
    EXPECT_EQ(b.getHeight(), 264 + 58 + 26 + 56);
    // The corner the icon chose: 8 pixels in from the work area's bottom right.
    const auto area = displayUserArea(*juce::Desktop::getInstance().getDisplays().getPrimaryDisplay());
    EXPECT_EQ(b.getBottomRight(), area.getBottomRight() - juce::Point<int>(8, 8));
    // "Record to File" in the idle grey, the reveal button's text in the accent, the header's status
    // in the accent ("Connected"), the exclusion line present.
    auto& rs = panel->record();
    const auto button = onScreen(rs.record());
    EXPECT_GT(grab(button).countNear(0, 0, button.getWidth(), button.getHeight(), kIdleButton, 6),
              button.getWidth() * 10);
    const auto reveal = onScreen(rs.reveal());
    EXPECT_GT(grab(reveal).countNear(0, 0, reveal.getWidth(), reveal.getHeight(), kAccent, 60), 20);
    const auto status = onScreen(*panel->child("statusLabel"));
    EXPECT_GT(grab(status).countNear(0, 0, status.getWidth(), status.getHeight(), kAccent, 60), 20);
    const auto file = onScreen(const_cast<juce::Label&>(rs.file()));
    int text = 0;
    const auto fileShot = grab(file);
    for (int y = 0; y < file.getHeight(); ++y)
        for (int x = 0; x < file.getWidth(); ++x)
            text += fileShot.pixel(x, y) != kPanelBackground;
    EXPECT_GT(text, 30) << "the file name is drawn";

    // Recording: Stop in red, the level bar filling from the left in blue.
    state.recording = true;
    state.recordingSeconds = 75.0;
    state.recordingBytes = 3 * 1048576;
    state.peakLeft = state.peakRight = 0.5f;
    refresh();
    EXPECT_EQ(panel->getScreenBounds().getBottomRight(), b.getBottomRight());
    const auto meter = onScreen(rs.levelMeter());
    ASSERT_TRUE(loop->pumpUntil([&] {
        return grab(meter).countNear(0, 0, meter.getWidth() / 4, meter.getHeight(), LevelMeter::kLow, 40) >
               10;
    }));
    shot = display->grab();
    shot.savePng("tray-panel-recording");
    const auto stop = onScreen(rs.record());
    EXPECT_GT(grab(stop).countNear(0, 0, stop.getWidth(), stop.getHeight(), kRed, 40), stop.getWidth() * 10);
    // Discard is an outline in red, Stop a red fill: far fewer red pixels, and the two apart.
    const auto discard = onScreen(rs.discard());
    const int discardRed = grab(discard).countNear(0, 0, discard.getWidth(), discard.getHeight(), kRed, 40);
    EXPECT_GT(discardRed, discard.getWidth());
    EXPECT_LT(discardRed, discard.getWidth() * discard.getHeight() / 3);
    EXPECT_GT(stop.getX() - discard.getRight(), 40);
    EXPECT_EQ(rs.time().getText(), "1:15");
    EXPECT_EQ(rs.size().getText(), "3.0 MB");
    // The bar's right end is still the track: 0.5 (-6 dB) fills about 82 %.
    EXPECT_TRUE(grab(meter).anyNear(meter.getWidth() - 4, 0, 3, meter.getHeight(), LevelMeter::kTrack, 6));
}

TEST_F(PanelScreenTest, OfflineWithTheBannerGrowsUpwardAndCutsALongVersion) {
    state.daemonConnected = false;
    state.daemonError = "Background process is not running";
    refresh();
    showPanel();
    const auto before = panel->getScreenBounds();
    EXPECT_EQ(before.getHeight(), 290);

    services.update = true;
    services.updateVersion = "10.20.30-beta.4+build.20261216.77";
    refresh();
    const auto after = panel->getScreenBounds();
    EXPECT_EQ(after.getHeight(), 290 + 46);
    EXPECT_EQ(after.getBottomRight(), before.getBottomRight());
    EXPECT_EQ(after.getY(), before.getY() - 46);
    waitDrawn();
    ASSERT_TRUE(loop->pumpUntil([&] {
        return display->grab(after.getX() + 150, after.getY() + 2, 1, 1)
            .anyNear(0, 0, 1, 1, kPanelBackground, 4);
    }));
    const auto shot = display->grab();
    shot.savePng("tray-panel-offline-banner");
    // Grown and moved in one step: every part of the window is drawn (no unpainted black).
    EXPECT_EQ(shot.countNear(after.getX() + 2, after.getY() + 2, after.getWidth() - 4, after.getHeight() - 4,
                             0xff000000, 6),
              0);
    // The desktop above the old top is now the panel; the offline title in orange moved down 46.
    EXPECT_TRUE(shot.anyNear(after.getX() + 150, after.getY() + 2, 1, 1, kPanelBackground, 4));
    const auto title = onScreen(*panel->child("offlineTitle"));
    EXPECT_EQ(title.getY(), after.getY() + 40 + 46 + 30);
    EXPECT_GT(shot.countNear(title.getX(), title.getY(), title.getWidth(), title.getHeight(), kOrange, 40),
              30);

    // The banner: its pill in the accent, the title cut with an ellipsis before it.
    auto& banner = panel->banner();
    const auto origin = onScreen(banner).getPosition();
    const auto pill = banner.pillArea() + origin;
    EXPECT_GT(shot.countNear(pill.getX(), pill.getY(), pill.getWidth(), pill.getHeight(), kAccent, 30),
              68 * 26 / 2);
    const auto titleArea = banner.titleArea() + origin;
    int rightmost = -1;
    for (int x = titleArea.getX(); x < pill.getX(); ++x)
        for (int y = titleArea.getY(); y < titleArea.getBottom(); ++y)
            if (bright(shot.pixel(x, y)))
                rightmost = x;
    ASSERT_GE(rightmost, 0);
    EXPECT_LT(rightmost, titleArea.getRight()) << "text ran into the gap before the pill";
    EXPECT_GT(rightmost, titleArea.getRight() - 12) << "a cut title fills its area";
    // The last glyphs are dots: the bright pixels in the title's last 8 columns span at most 3 rows.
    int top = 1 << 30, bottom = -1;
    for (int x = rightmost - 7; x <= rightmost; ++x)
        for (int y = titleArea.getY(); y < titleArea.getBottom(); ++y)
            if (bright(shot.pixel(x, y))) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    EXPECT_LE(bottom - top, 3) << "no ellipsis at the end of the title";

    // Without a version the title ends well before the pill.
    services.updateVersion = "";
    refresh();
    loop->pumpFor(std::chrono::milliseconds(200));
    const auto shortShot = display->grab();
    for (int x = titleArea.getRight() - 40; x < pill.getX(); ++x)
        for (int y = titleArea.getY(); y < titleArea.getBottom(); ++y)
            ASSERT_FALSE(bright(shortShot.pixel(x, y))) << x << "," << y;
}

TEST_F(PanelScreenTest, TheSourcePageIsClampedNearTheTopAndClosingRestoresThePlace) {
    connectedState();
    refresh();
    showPanel();
    panel->setTopLeftPosition(500, 30);
    loop->pumpFor(std::chrono::milliseconds(50));
    const auto before = panel->getScreenBounds();

    clickComponent(*loop, *display, panel->source(), {100, 13}, [&] { return panel->isSourcePageOpen(); });
    ASSERT_TRUE(panel->isSourcePageOpen());
    const auto area = displayUserArea(*juce::Desktop::getInstance().getDisplays().getPrimaryDisplay());
    const auto page = panel->getScreenBounds();
    EXPECT_EQ(page.getWidth(), 600);
    EXPECT_EQ(page.getHeight(), 640);
    EXPECT_EQ(page.getX(), before.getRight() - 600);
    EXPECT_EQ(page.getY(), area.getY()); // it would have gone above the screen
    ASSERT_TRUE(loop->pumpUntil([&] { return panel->picker().findRow("kx-tone-player") != nullptr; }));
    loop->pumpFor(std::chrono::milliseconds(300));
    const auto shot = display->grab();
    shot.savePng("tray-panel-source-page");
    EXPECT_FALSE(
        shot.anyNear(page.getX() + 4, page.getY() + 4, 592, 632, kxtest::XvfbDisplay::kDesktopColour, 0));
    const auto row = panel->picker().findRow("kx-tone-player")->getScreenBounds();
    EXPECT_TRUE(page.contains(row.getCentre()));
    EXPECT_TRUE(panel->hasKeyboardFocus(true)) << "the page stays in the focused panel";
    EXPECT_TRUE(panel->isVisible());

    panel->showSourcePicker(false); // the page's Done
    EXPECT_EQ(panel->getScreenBounds().getPosition(), before.getPosition());
    EXPECT_EQ(panel->getScreenBounds(), before);
}

TEST_F(PanelScreenTest, AClickOnAnotherWindowHidesThePanelAlsoAfterAClickInside) {
    connectedState();
    refresh();
    showPanel();
    const int hidesBefore = hides;
    auto clickedAt = std::chrono::steady_clock::now();
    display->click(100, 100);
    ASSERT_TRUE(loop->pumpUntil([&] { return !panel->isVisible(); }, std::chrono::seconds(10)));
    EXPECT_GE(hiddenAt - clickedAt, std::chrono::milliseconds(45)) << "hidden before the 50 ms";
    EXPECT_EQ(hides, hidesBefore + 1);

    // Again, after a click on the Feedback Protection switch inside: the switch holds the focus.
    showPanel();
    bool fp = true;
    panel->onFeedbackProtectionChanged = [&](bool on) { fp = on; };
    auto& toggle = panel->control().toggle();
    clickComponent(*loop, *display, toggle, {toggle.getWidth() - 20, 13}, [&] { return !fp; });
    EXPECT_FALSE(fp);
    EXPECT_TRUE(toggle.hasKeyboardFocus(false));
    loop->pumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(panel->isVisible()) << "a click inside keeps the panel";
    clickedAt = std::chrono::steady_clock::now();
    display->click(100, 100);
    ASSERT_TRUE(loop->pumpUntil([&] { return !panel->isVisible(); }, std::chrono::seconds(10)))
        << "focus left from a child and the panel stayed open";
    EXPECT_GE(hiddenAt - clickedAt, std::chrono::milliseconds(45));
}

TEST_F(PanelScreenTest, APanelDeletedWithinTheDelayIsUntouched) {
    connectedState();
    refresh();
    showPanel();
    display->click(100, 100);
    ASSERT_TRUE(loop->pumpUntil([&] { return !panel->hasKeyboardFocus(true); }, std::chrono::seconds(10)));
    EXPECT_TRUE(panel->isVisible()); // the hide is due in 50 ms
    icon->setPanel(nullptr);
    panel.reset();
    const int hidesAfterDeletion = hides;
    loop->pumpFor(std::chrono::milliseconds(300)); // an ASan build reports any touch of the freed panel
    EXPECT_EQ(hides, hidesAfterDeletion);
}

TEST_F(PanelScreenTest, SettingsOpenOnTheirPageAndHideOnlyThePanel) {
    connectedState();
    refresh();
    showPanel();
    auto* settingsButton = panel->child("settingsButton");
    clickComponent(*loop, *display, *settingsButton, settingsButton->getLocalBounds().getCentre(),
                   [&] { return panel->settingsWindowIfOpen() != nullptr; });
    auto* window = panel->settingsWindowIfOpen();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(loop->pumpUntil([&] { return !panel->isVisible(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(loop->pumpUntil([&] { return window->isShowing(); }));
    EXPECT_EQ(window->getName(), "Kestrelux Settings");
    EXPECT_EQ(panel->settings().getWidth(), 480);
    EXPECT_EQ(panel->settings().getHeight(), 340);
    // The content's size is the least (and the most) the window may have: smaller, its texts are cut
    // (TrayWindowsTextTest); asked for less, it keeps that size. It carries the application's icon
    // (read until the X server has it: requests reach it when the program's loop flushes them).
    auto* limits = window->getConstrainer();
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(limits->getMinimumWidth(), 480);
    EXPECT_EQ(limits->getMinimumHeight(), 340);
    window->setBoundsConstrained(window->getBounds().withSize(330, 200));
    EXPECT_EQ(window->getWidth(), 480);
    EXPECT_EQ(window->getHeight(), 340);
    EXPECT_TRUE(loop->pumpUntil([&] {
        return kxtest::windowProperty(*window, "_NET_WM_ICON").find("Icon (64 x 64)") != std::string::npos;
    }));
    EXPECT_EQ(window->getContentComponent(), &panel->settings());
    EXPECT_EQ(panel->settings().getCurrentPage(), 0);
    panel->settings().selectPage(1);
    loop->pumpFor(std::chrono::milliseconds(100));
    display->grab().savePng("tray-panel-settings");

    // The hotkey label opens the same window on page 3, also when it shows another page.
    showPanel();
    auto& hotkey = panel->hotkey();
    ASSERT_TRUE(hotkey.isShowing());
    clickComponent(*loop, *display, hotkey, hotkey.getLocalBounds().getCentre(),
                   [&] { return panel->settings().getCurrentPage() == 3; });
    EXPECT_EQ(panel->settings().getCurrentPage(), 3);
    EXPECT_EQ(panel->settingsWindowIfOpen(), window);
    ASSERT_TRUE(loop->pumpUntil([&] { return !panel->isVisible(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(window->isVisible());

    // Its close button hides it; it stays for the next time.
    window->closeButtonPressed();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(panel->settingsWindowIfOpen(), window);
}

// A meter runs no timer while it is off the screen: switched on before its window exists, in a
// hidden window, or in a window taken off the desktop; it ticks (and wants the levels) only while
// it shows. The watch on its parents starts it again without any polling.
TEST(LevelMeterOnScreen, TicksOnlyWhileItShows) {
    if (!kxtest::guiToolsAvailable())
        GTEST_SKIP() << "Xvfb or xdotool missing (scripts/setup installs them)";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display;
    kxtest::JuceMessageLoop loop;
    AppState state;
    juce::Component window;
    juce::Component holder; // a parent between the window and the meter
    LevelMeter meter(state);
    window.setBounds(100, 100, 200, 40);
    holder.setBounds(0, 0, 200, 40);
    meter.setBounds(10, 10, 180, 20);
    holder.addAndMakeVisible(meter);
    window.addAndMakeVisible(holder);

    meter.setActive(true);
    EXPECT_FALSE(meter.ticking()) << "a meter without a window ticks";

    const auto levelsWanted = [&] { return state.levelsWanted(); };
    window.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    window.setVisible(true);
    ASSERT_TRUE(loop.pumpUntil([&] { return meter.isShowing() && meter.ticking() && levelsWanted(); }))
        << "the meter did not start when its window showed";

    window.setVisible(false);
    loop.pumpFor(std::chrono::milliseconds(120));
    EXPECT_FALSE(meter.ticking()) << "a meter in a hidden window ticks";
    window.setVisible(true);
    ASSERT_TRUE(loop.pumpUntil([&] { return meter.ticking(); })) << "the meter did not start again";

    holder.setVisible(false);
    loop.pumpFor(std::chrono::milliseconds(120));
    EXPECT_FALSE(meter.ticking()) << "a meter whose parent is hidden ticks";
    holder.setVisible(true);
    ASSERT_TRUE(loop.pumpUntil([&] { return meter.ticking(); }));

    window.removeFromDesktop();
    loop.pumpFor(std::chrono::milliseconds(120));
    EXPECT_FALSE(meter.ticking()) << "a meter whose window is gone ticks";
    EXPECT_TRUE(loop.pumpUntil([&] { return !levelsWanted(); }, std::chrono::seconds(5)))
        << "the levels are still wanted with no meter on the screen";
    window.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    ASSERT_TRUE(loop.pumpUntil([&] { return meter.ticking(); }))
        << "the meter did not start in its new window";
}
