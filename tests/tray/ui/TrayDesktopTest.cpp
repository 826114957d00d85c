// The tray on a real test desktop: the icon docked in icewm's system tray (clicked through the X
// server), and notices shown by dunst on a private session bus (clicked the same way). Screenshots
// land in build/screenshots/.

#include "base/os/workarea/WorkArea.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/ThreadSleeps.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/TrayIcon.h"
#include "tray/ui/TrayNotices.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

using namespace kestrelux;
using tray::TrayIcon;

namespace {

constexpr uint32_t kPanelColour = 0xff2e7d32;
constexpr uint32_t kNoticeColour = 0xff7a3b9c;
constexpr uint32_t kMenuBackground = 0xff2a2a2a;

struct StandInPanel : juce::Component {
    StandInPanel() { setSize(300, 340); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(kPanelColour)); }
};

// Whether the icon's window sits in the taskbar at the bottom with the glyph's white bars drawn
// there; `onScreen` gets where the window was found.
bool dockedGlyphShows(const kxtest::XvfbDisplay& display, TrayIcon& icon, juce::Rectangle<int>& onScreen) {
    if (!icon.docked())
        return false;
    int x = 0, y = 0;
    if (!display.windowOrigin(icon.trayWindow(), x, y))
        return false;
    onScreen = {x, y, icon.getWidth(), icon.getHeight()};
    if (y < display.height() / 2 || onScreen.isEmpty())
        return false;
    const auto img = display.grab(x, y, onScreen.getWidth(), onScreen.getHeight());
    return img.countNear(0, 0, img.width(), img.height(), 0xffffffff, 40) >= 6;
}

// What a failed docking looked like, for the failure message.
std::string describeIcon(const kxtest::XvfbDisplay& display, TrayIcon& icon) {
    std::ostringstream out;
    const auto window = icon.trayWindow();
    out << "docked " << icon.docked() << ", window " << window;
    if (window == 0)
        return out.str();
    int x = 0, y = 0;
    out << ", viewable " << os::windowViewable(window);
    if (display.windowOrigin(window, x, y)) {
        const auto img = display.grab(x, y, icon.getWidth(), icon.getHeight());
        out << ", near-white pixels " << img.countNear(0, 0, img.width(), img.height(), 0xffffffff, 40)
            << ", centre pixel " << std::hex << img.pixel(img.width() / 2, img.height() / 2) << std::dec;
    }
    return out.str();
}

} // namespace

TEST(TrayDesktop, IconDocksAndClicksToggleThePanel) {
    if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable())
        GTEST_SKIP() << "Xvfb, xdotool or icewm missing";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display;
    kxtest::TrayHostDesktop desktop(display);
    ASSERT_TRUE(desktop.ready()) << "icewm's tray never came up";
    kxtest::JuceMessageLoop loop;
    tray::KestreluxLookAndFeel look;
    juce::LookAndFeel::setDefaultLookAndFeel(&look);
    {
        TrayIcon::Options o;
        o.registry = os::RegistryStore{};
        TrayIcon icon(std::move(o));
        StandInPanel panel;
        icon.setPanel(&panel);

        // Docked: the window sits in the taskbar at the bottom and the glyph's white bars show there.
        juce::Rectangle<int> onScreen;
        auto glyphShows = [&] { return dockedGlyphShows(display, icon, onScreen); };
        const bool docked = loop.pumpUntil(glyphShows, std::chrono::seconds(30));
        if (!docked)
            display.grab().savePng("tray-desktop-not-docked");
        ASSERT_TRUE(docked) << "icon at " << onScreen.toString() << "; " << describeIcon(display, icon);
        const auto window = icon.trayWindow();
        ASSERT_NE(window, 0u);
        display.grab().savePng("tray-desktop-docked");

        const auto work = os::desktopWorkArea();
        ASSERT_TRUE(work.has_value());
        EXPECT_LT(work->y + work->height, display.height()) << "the taskbar is outside the work area";
        // The panel's place at the work area's corner, as the window manager publishes it now.
        juce::Rectangle<int> expected(work->x + work->width - 308, work->y + work->height - 348, 300, 340);
        auto expectedNow = [&] {
            if (const auto w = os::desktopWorkArea())
                expected = {w->x + w->width - 308, w->y + w->height - 348, 300, 340};
            return expected;
        };
        // Where the icon is now: the tray may lay its icons out again after taking this one in.
        auto iconCentre = [&] {
            int x = onScreen.getX(), y = onScreen.getY();
            display.windowOrigin(window, x, y);
            return juce::Point<int>(x + icon.getWidth() / 2, y + icon.getHeight() / 2);
        };

        auto centre = iconCentre();
        display.click(centre.x, centre.y);
        const bool panelShows = loop.pumpUntil([&] {
            const auto e = expectedNow();
            return display.grab(e.getX(), e.getY(), 300, 340).countNear(0, 0, 300, 340, kPanelColour) ==
                   300 * 340;
        });
        if (!panelShows)
            display.grab().savePng("tray-desktop-panel-missing");
        const auto workNow = os::desktopWorkArea();
        ASSERT_TRUE(panelShows)
            << "panel expected at " << expected.toString() << ", is at " << panel.getScreenBounds().toString()
            << " (visible " << panel.isVisible() << ", on desktop " << panel.isOnDesktop()
            << "); work area now "
            << (workNow
                    ? juce::Rectangle<int>(workNow->x, workNow->y, workNow->width, workNow->height).toString()
                    : juce::String("none"))
            << "; panel-coloured pixels there "
            << display.grab(expected.getX(), expected.getY(), 300, 340)
                   .countNear(0, 0, 300, 340, kPanelColour)
            << "; icon clicked at " << centre.toString() << ", docked at " << onScreen.toString();
        EXPECT_EQ(panel.getScreenBounds(), expected);
        loop.pumpFor(std::chrono::milliseconds(100));
        display.grab().savePng("tray-desktop-panel");

        centre = iconCentre();
        display.click(centre.x, centre.y);
        ASSERT_TRUE(loop.pumpUntil([&] { return !panel.isVisible(); }));

        centre = iconCentre();
        display.click(centre.x, centre.y, 3);
        ASSERT_TRUE(loop.pumpUntil([&] {
            const auto img = display.grab();
            return img.countNear(0, 0, img.width(), img.height(), kMenuBackground, 3) > 2000;
        }));
        loop.pumpFor(std::chrono::milliseconds(150));
        display.grab().savePng("tray-desktop-menu");
        juce::PopupMenu::dismissAllActiveMenus();
        loop.pumpFor(std::chrono::milliseconds(100));

        // Blinking repaints the docked window; it is never docked anew.
        icon.setIndicator(0, 0xFF4CAF50);
        icon.setRecording(true);
        for (int i = 0; i < 3; ++i) {
            icon.timerCallback();
            loop.pumpFor(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(icon.trayWindow(), window);
        EXPECT_TRUE(loop.pumpUntil(glyphShows));
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

// A window manager too busy to answer at once: the icon asks again while its first request still
// waits, and all of them arrive together. It ends docked and drawn, once.
TEST(TrayDesktop, ATrayThatAnswersLateStillDocksTheIcon) {
    if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable())
        GTEST_SKIP() << "Xvfb, xdotool or icewm missing";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display;
    kxtest::TrayHostDesktop desktop(display);
    ASSERT_TRUE(desktop.ready()) << "icewm's tray never came up";
    kxtest::JuceMessageLoop loop;
    {
        desktop.suspend(true);
        TrayIcon::Options o;
        o.registry = os::RegistryStore{};
        o.dockCheckMs = 150;
        TrayIcon icon(std::move(o));
        loop.pumpFor(std::chrono::milliseconds(1000));
        desktop.suspend(false);

        juce::Rectangle<int> onScreen;
        auto glyphShows = [&] { return dockedGlyphShows(display, icon, onScreen); };
        const bool docked = loop.pumpUntil(glyphShows, std::chrono::seconds(30));
        if (!docked)
            display.grab().savePng("tray-desktop-late-not-docked");
        ASSERT_TRUE(docked) << "icon at " << onScreen.toString() << "; " << describeIcon(display, icon);
        // It stays docked: later checks find it in place and ask nothing more.
        loop.pumpFor(std::chrono::milliseconds(600));
        EXPECT_TRUE(glyphShows());
    }
}

// No tray when the icon starts: it waits without asking; the tray that starts announces itself and
// takes the icon. When that tray ends the icon is not left on the desktop as a window of its own,
// and the next tray takes it again.
TEST(TrayDesktop, ATrayThatStartsLaterOrAgainTakesTheIcon) {
    if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable())
        GTEST_SKIP() << "Xvfb, xdotool or icewm missing";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display;
    kxtest::JuceMessageLoop loop;
    {
        TrayIcon::Options o;
        o.registry = os::RegistryStore{};
        TrayIcon icon(std::move(o));
        loop.pumpFor(std::chrono::milliseconds(300));
        ASSERT_NE(icon.trayWindow(), 0u);
        EXPECT_FALSE(icon.docked());
        EXPECT_FALSE(os::windowViewable(icon.trayWindow())) << "the icon shows as a window of its own";

        juce::Rectangle<int> onScreen;
        auto glyphShows = [&] { return dockedGlyphShows(display, icon, onScreen); };
        {
            kxtest::TrayHostDesktop desktop(display);
            ASSERT_TRUE(desktop.ready()) << "icewm's tray never came up";
            ASSERT_TRUE(loop.pumpUntil(glyphShows, std::chrono::seconds(30))) << describeIcon(display, icon);
        }
        ASSERT_TRUE(loop.pumpUntil([&] { return !icon.docked(); }, std::chrono::seconds(30)))
            << "the tray ended, the icon still counts as docked";
        loop.pumpFor(std::chrono::milliseconds(300));
        EXPECT_FALSE(os::windowViewable(icon.trayWindow())) << "the icon was left on the desktop";

        kxtest::TrayHostDesktop again(display);
        ASSERT_TRUE(again.ready()) << "icewm's tray never came up again";
        ASSERT_TRUE(loop.pumpUntil(glyphShows, std::chrono::seconds(30))) << describeIcon(display, icon);
        display.grab().savePng("tray-desktop-docked-again");
    }
}

// A docked icon with nothing to show does nothing: no timer runs for it (JUCE 7's window as shipped
// runs a repaint timer at the display's rate, 100 Hz here, for its whole life) and no picture is
// handed over. The bound is an upper one over the time waited, as loose as JUCE's timer thread as
// shipped allows (it looked every 100 ms whatever ran; ours sleeps while no timer runs).
TEST(TrayDesktop, ADockedIconIdlesWithoutATimer) {
    if (!kxtest::guiToolsAvailable() || !kxtest::trayHostAvailable())
        GTEST_SKIP() << "Xvfb, xdotool or icewm missing";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display;
    kxtest::TrayHostDesktop desktop(display);
    ASSERT_TRUE(desktop.ready()) << "icewm's tray never came up";
    kxtest::JuceMessageLoop loop;
    {
        TrayIcon::Options o;
        o.registry = os::RegistryStore{};
        TrayIcon icon(std::move(o));
        juce::Rectangle<int> onScreen;
        ASSERT_TRUE(loop.pumpUntil([&] { return dockedGlyphShows(display, icon, onScreen); },
                                   std::chrono::seconds(30)))
            << describeIcon(display, icon);
        loop.pumpFor(std::chrono::milliseconds(300));

        const double sleeps0 = kxtest::threadSleeps("JUCE Timer");
        const int pictures0 = icon.picturesHanded();
        const auto t0 = std::chrono::steady_clock::now();
        loop.pumpFor(std::chrono::seconds(1));
        const double sleeps = kxtest::threadSleeps("JUCE Timer") - sleeps0;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("idle docked icon: JUCE Timer slept %.0f times in %.0f ms\n", sleeps, ms);
        EXPECT_LE(sleeps, ms / 100.0 * 2 + 5) << "a timer runs for the idle icon";
        EXPECT_EQ(icon.picturesHanded(), pictures0);
        EXPECT_TRUE(dockedGlyphShows(display, icon, onScreen)) << "the icon left the tray";

        // A change of look hands one picture over, and the tray shows it.
        icon.setIndicator(0, 0xFF4CAF50);
        icon.setRecording(true);
        EXPECT_EQ(icon.picturesHanded(), pictures0 + 1);
        ASSERT_TRUE(loop.pumpUntil([&] {
            const auto img =
                display.grab(onScreen.getX(), onScreen.getY(), onScreen.getWidth(), onScreen.getHeight());
            return img.countNear(0, 0, img.width(), img.height(), 0xFF4CAF50, 40) >= 6;
        })) << "the recording look never showed in the tray";
        display.grab().savePng("tray-desktop-recording");
        icon.setRecording(false);
    }
}

TEST(TrayDesktop, DunstShowsTheNoticeAndAClickRunsItsAction) {
    if (!kxtest::guiToolsAvailable() || !kxtest::sessionBusAvailable() ||
        !kxtest::notificationDaemonAvailable()) {
        GTEST_SKIP() << "Xvfb, xdotool, dbus-daemon or dunst missing";
    }
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display;
    kxtest::SessionBus bus;
    ASSERT_TRUE(bus.ready());
    kxtest::NotificationDaemon dunst;
    ASSERT_TRUE(dunst.started());
    kxtest::JuceMessageLoop loop;

    // dunst may still be starting: the notice waits for it to take the notification name.
    auto notices = tray::BusTrayNotices::create();
    ASSERT_NE(dynamic_cast<tray::BusTrayNotices*>(notices.get()), nullptr);

    int installs = 0;
    notices->show("Update available", "Kestrelux 1.4.0 is ready to install.", [&] { ++installs; });
    // dunst draws it at the top right.
    const int x0 = display.width() - 10 - 300;
    ASSERT_TRUE(loop.pumpUntil(
        [&] { return display.grab(x0, 40, 300, 80).countNear(0, 0, 300, 80, kNoticeColour, 6) > 3000; },
        std::chrono::seconds(20)));
    display.grab().savePng("tray-desktop-notice");
    EXPECT_EQ(installs, 0);

    display.click(x0 + 150, 40 + 20);
    ASSERT_TRUE(loop.pumpUntil([&] { return installs == 1; }, std::chrono::seconds(20)));
    // The notice is gone from the screen after its click.
    EXPECT_TRUE(loop.pumpUntil(
        [&] { return display.grab(x0, 40, 300, 80).countNear(0, 0, 300, 80, kNoticeColour, 6) == 0; }));
    notices.reset();
}
