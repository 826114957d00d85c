// The tray icon as a real window on a private X server: its glyph on screen, real clicks that show
// and hide a 300 × 340 panel at the work area's corner, the menu in the tray's dark look.
// Screenshots land in build/screenshots/.

#include "base/log/Sentry.h"
#include "tests/support/JuceTestSupport.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/TrayIcon.h"

#include <atomic>
#include <gtest/gtest.h>

using namespace kestrelux;
using tray::TrayIcon;

namespace {

// Opaque and unlike the glyph and menu colours, so a pixel count tells the panel from the rest of
// the picture.
constexpr uint32_t kPanelColour = 0xff2e7d32;
constexpr uint32_t kMenuBackground = 0xff2a2a2a;

// The sink is a plain function and can capture nothing, so the count lives at file scope and SetUp
// resets it for each test.
std::atomic<int> panelOpenedEvents{0};
void countFunnel(const std::string& name, const sentry::Tags&) {
    if (name == "funnel.panel_opened")
        ++panelOpenedEvents;
}

// One flat colour at the size used in the tests' arithmetic, so a fully shown panel gives exactly
// 300 × 340 = 102000 matching pixels.
struct StandInPanel : juce::Component {
    StandInPanel() { setSize(300, 340); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(kPanelColour)); }
};

class TrayIconScreenTest : public kxtest::ScreenTest<> {
protected:
    // The base SetUp can skip the test. Returning then leaves the look, icon and panel null, and
    // TearDown still runs, so it has to cope with that.
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        look = std::make_unique<tray::KestreluxLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        sentry::setFunnelEventSink(&countFunnel);
        panelOpenedEvents = 0;
    }
    // The order matters. The icon holds a raw pointer to the panel and goes first. Open menus are
    // dismissed and the loop pumped while the look they draw with still exists, and the default
    // look is unset before its object is destroyed.
    void TearDown() override {
        sentry::setFunnelEventSink(nullptr);
        icon.reset();
        panel.reset();
        if (loop) {
            juce::PopupMenu::dismissAllActiveMenus();
            loop->pumpFor(std::chrono::milliseconds(50));
        }
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        ScreenTest::TearDown();
    }

    // The empty registry selects the dark theme, hence the white bar the tests look for. The
    // icon's 44 × 44 window at (1100, 60) puts its centre, the point sampled and clicked, at
    // (1122, 82).
    void makeIcon() {
        TrayIcon::Options o;
        o.registry = os::RegistryStore{};
        o.dock = false;
        icon = std::make_unique<TrayIcon>(std::move(o));
        panel = std::make_unique<StandInPanel>();
        icon->setPanel(panel.get());
        ASSERT_TRUE(kxtest::showOnDesktop(*loop, *icon, 1100, 60, 44, 44));
    }

    kxtest::IsolatedUser user;
    std::unique_ptr<tray::KestreluxLookAndFeel> look;
    std::unique_ptr<TrayIcon> icon;
    std::unique_ptr<StandInPanel> panel;
};

} // namespace

TEST_F(TrayIconScreenTest, LeftClicksShowAndHideThePanelAtTheCorner) {
    makeIcon();
    // The glyph on screen: the middle bar white.
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return display->grab(1100 + 22, 60 + 22, 1, 1).anyNear(0, 0, 1, 1, 0xffffffff, 12); }));
    display->grab().savePng("tray-icon-idle");

    // Derived from the display's work area rather than fixed. A 1280 × 900 area at the origin
    // would give 1280 - 300 - 8 = 972 and 900 - 340 - 8 = 552.
    const auto work = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    const int px = work.getRight() - 300 - 8;
    const int py = work.getBottom() - 340 - 8;

    display->click(1100 + 22, 60 + 22);
    // Equality with the full area waits for a panel that is completely painted, in place and
    // uncovered.
    ASSERT_TRUE(loop->pumpUntil([&] {
        const auto img = display->grab(px, py, 300, 340);
        return img.countNear(0, 0, 300, 340, kPanelColour) == 300 * 340;
    })) << "panel expected at ("
        << px << ", " << py << ")";
    // Lets the screen settle, so the checks for absent pixels below don't pass on a half-drawn
    // frame.
    loop->pumpFor(std::chrono::milliseconds(100));
    const auto shot = display->grab();
    shot.savePng("tray-icon-panel-shown");
    // 8 pixels in from the corner: nothing of the panel there.
    EXPECT_FALSE(shot.anyNear(px + 300, py, 8, 340, kPanelColour));
    EXPECT_FALSE(shot.anyNear(px, py + 340, 300, 8, kPanelColour));
    EXPECT_EQ(panel->getScreenBounds(), juce::Rectangle<int>(px, py, 300, 340));
    EXPECT_EQ(panelOpenedEvents.load(), 1);

    display->click(1100 + 22, 60 + 22);
    // Hidden means that not one panel pixel is left, a stricter end than a changed centre.
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return !display->grab(px, py, 300, 340).anyNear(0, 0, 300, 340, kPanelColour); }));
    EXPECT_FALSE(panel->isVisible());

    // Shown again by the application: no second funnel event.
    icon->showPanel();
    // The panel's centre pixel is enough here, since its exact placement was checked above.
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return display->grab(px + 150, py + 170, 1, 1).anyNear(0, 0, 1, 1, kPanelColour); }));
    EXPECT_EQ(panelOpenedEvents.load(), 1);
}

TEST_F(TrayIconScreenTest, RightClickShowsTheDarkMenu) {
    makeIcon();
    // X11 numbers the right mouse button 3.
    display->click(1100 + 22, 60 + 22, 3);
    // The menu's window appears next to the pointer in the dark menu colour.
    ASSERT_TRUE(loop->pumpUntil([&] {
        // The whole screen is searched because the menu's position isn't computed here. The
        // threshold of 2000 pixels leaves room for text and highlights.
        const auto img = display->grab();
        return img.countNear(0, 0, img.width(), img.height(), kMenuBackground, 3) > 2000;
    }));
    loop->pumpFor(std::chrono::milliseconds(150));
    display->grab().savePng("tray-icon-menu");
    EXPECT_FALSE(panel->isVisible()) << "a right click does not open the panel";
}

TEST_F(TrayIconScreenTest, BlinkRepaintsTheSameWindow) {
    makeIcon();
    auto* peer = icon->getPeer();
    ASSERT_NE(peer, nullptr);
    // Kept for the comparison at the end: a blink that recreated the window would change the peer
    // or the native handle.
    const auto window = peer->getNativeHandle();
    icon->setIndicator(0, 0xFF4CAF50);
    icon->setRecording(true);
    // The recording look: the bar in the indicator colour.
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return display->grab(1100 + 22, 60 + 22, 1, 1).anyNear(0, 0, 1, 1, 0xFF4CAF50, 12); }));
    display->grab(1080, 40, 84, 84).savePng("tray-icon-recording");
    // Calling the callback directly moves the blink to its off phase without waiting for the
    // timer.
    icon->timerCallback();
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return display->grab(1100 + 22, 60 + 22, 1, 1).anyNear(0, 0, 1, 1, 0xffffffff, 12); }));
    EXPECT_EQ(icon->getPeer(), peer);
    EXPECT_EQ(icon->getPeer()->getNativeHandle(), window);
}
