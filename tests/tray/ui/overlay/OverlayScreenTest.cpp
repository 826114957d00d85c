// The floating recorder as a real window on a private X server: its three states on screen with
// pixel probes (screenshots in build/screenshots/), the × on hover, a real drag, the hover poll
// that starts once however often the overlay is put on the desktop and stops when it is taken off,
// and, under a real window manager, the overlay staying above a window raised after it.

#include "base/log/RecordingBackend.h"
#include "base/log/Sentry.h"
#include "tests/support/JuceTestSupport.h"
#include "tray/state/AppState.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/overlay/FloatingOverlay.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

constexpr uint32_t kPill = 0xff1e1e1e;

struct Plain : juce::Component {
    explicit Plain(uint32_t c) : colour(c) { setOpaque(true); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(colour)); }
    uint32_t colour;
};

class OverlayScreenTest : public kxtest::ScreenTest<> {
protected:
    OverlayScreenTest() : ScreenTest(1024, 768) {}
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        sentry::detail::resetForTesting();
        sentry::setBackend(crumbs);
        look = std::make_unique<KestreluxLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        state.daemonConnected = true;
        state.hotkeyModifiers = 6;
        state.hotkeyKey = 'R';
        overlay = std::make_unique<FloatingOverlay>(state);
        overlay->refresh(state);
    }
    void TearDown() override {
        overlay.reset();
        others.clear();
        if (loop)
            loop->pumpFor(std::chrono::milliseconds(50));
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        ScreenTest::TearDown();
        sentry::detail::resetForTesting();
    }
    void show(int x, int y) {
        overlay->setTopLeftPosition(x, y);
        overlay->addToDesktopOnTop();
        overlay->setVisible(true);
        ASSERT_TRUE(loop->pumpUntil([&] {
            return overlay->isShowing() &&
                   display->grab(x + 100, y + 10, 1, 1).anyNear(0, 0, 1, 1, kPill, 10);
        }));
    }
    kxtest::ScreenImage grabOverlay() {
        const auto p = overlay->getScreenPosition();
        return display->grab(p.x, p.y, FloatingOverlay::kWidth, FloatingOverlay::kHeight);
    }
    int count(const kxtest::ScreenImage& img, juce::Rectangle<int> r, uint32_t colour, int tol = 8) {
        return img.countNear(r.getX(), r.getY(), r.getWidth(), r.getHeight(), colour, tol);
    }
    int crumbCount(const std::string& message) const {
        int n = 0;
        for (const auto& b : crumbs->state().breadcrumbs)
            n += b.message == message ? 1 : 0;
        return n;
    }
    void refresh() {
        overlay->refresh(state);
        loop->pumpFor(std::chrono::milliseconds(30));
    }

    std::shared_ptr<sentry::RecordingBackend> crumbs = std::make_shared<sentry::RecordingBackend>();
    kxtest::IsolatedUser user;
    std::unique_ptr<KestreluxLookAndFeel> look;
    AppState state;
    std::unique_ptr<FloatingOverlay> overlay;
    std::vector<std::unique_ptr<juce::Component>> others;
};

} // namespace

TEST_F(OverlayScreenTest, ThreeStatesOnScreen) {
    show(300, 300);
    const auto record = overlay->getRecordButton().getBounds();
    const auto meter = overlay->getMeter().getBounds();

    // Ready: a blue record button, the meter's two tracks, the hotkey.
    auto img = grabOverlay();
    ASSERT_TRUE(loop->pumpUntil([&] {
        img = grabOverlay();
        return count(img, record, 0xff0a84ff, 40) > 400;
    }));
    img.savePng("overlay-ready");
    EXPECT_GT(count(img, {meter.getX(), meter.getY(), meter.getWidth(), 5}, 0xff333333, 6),
              meter.getWidth() * 3)
        << "left track";
    EXPECT_GT(count(img, {meter.getX(), meter.getY() + 7, meter.getWidth(), 5}, 0xff333333, 6),
              meter.getWidth() * 3)
        << "right track";
    EXPECT_EQ(count(img, {meter.getX(), meter.getY() + 5, meter.getWidth(), 2}, 0xff333333, 6), 0)
        << "the gap";
    EXPECT_GT(count(img, overlay->getStateLabel().getBounds(), 0xff888888, 60), 5) << "the chord text";
    EXPECT_FALSE(img.anyNear(352, 0, 8, 48, kPill, 6)) << "the right 8 pixels are not pill";

    // Recording: red stop, discard beside it as a red outline, a level on the bars.
    state.recording = true;
    state.recordingSeconds = 65.0;
    state.peakLeft = 0.8f;
    state.peakRight = 0.05f;
    refresh();
    const auto discard = overlay->getDiscardButton().getBounds();
    ASSERT_TRUE(loop->pumpUntil([&] {
        img = grabOverlay();
        const auto m = overlay->getMeter().getBounds();
        return count(img, record, 0xfff44336, 40) > 400 && count(img, discard, 0xfff44336, 40) > 60 &&
               count(img, discard, 0xfff44336, 40) < 400 &&
               count(img, {m.getX(), m.getY(), 6, 5}, 0xff0a84ff, 40) > 10 &&
               overlay->getLevelLabel().getText() == "-1.9 dB";
    })) << "red stop, discard outlined in red, the bars filling from blue, the held peak";
    loop->pumpFor(std::chrono::milliseconds(50));
    img = grabOverlay();
    img.savePng("overlay-recording");
    EXPECT_EQ(count(img, record, 0xff0a84ff, 40), 0);
    const auto meterNow = overlay->getMeter().getBounds();
    // The left bar (0.8) fills most of its track, the right one (0.05) less.
    const int leftFill =
        count(img, {meterNow.getX(), meterNow.getY() + 2, meterNow.getWidth(), 1}, 0xff333333, 6);
    const int rightFill =
        count(img, {meterNow.getX(), meterNow.getY() + 9, meterNow.getWidth(), 1}, 0xff333333, 6);
    EXPECT_LT(leftFill, rightFill) << "less empty track on the louder left bar";
    EXPECT_EQ(overlay->getStateLabel().getText(), "1:05");

    // Offline: no blue, no red, no discard.
    state.daemonConnected = false;
    refresh();
    ASSERT_TRUE(loop->pumpUntil([&] {
        img = grabOverlay();
        return count(img, record, 0xfff44336, 40) == 0 && count(img, discard, 0xfff44336, 40) == 0;
    }));
    loop->pumpFor(std::chrono::milliseconds(50));
    img = grabOverlay();
    img.savePng("overlay-offline");
    EXPECT_EQ(count(img, record, 0xff0a84ff, 40), 0);
    // The grey button takes the pill: no level bars and no empty room beside it.
    const auto offline = overlay->getRecordButton().getBounds();
    EXPECT_EQ(offline.getWidth(), 340);
    EXPECT_FALSE(overlay->getMeter().isVisible());
    EXPECT_GT(img.countNear(offline.getX(), offline.getY(), offline.getWidth(), offline.getHeight(),
                            0xff555555, 40),
              offline.getWidth() * 10)
        << "the grey offline button";
    EXPECT_EQ(overlay->getLevelLabel().getText(), "");
    // "Offline" is written out, not squeezed to "...": its letters span its width.
    int left = offline.getRight(), right = offline.getX();
    for (int y = offline.getY(); y < offline.getBottom(); ++y) {
        for (int x = offline.getX(); x < offline.getRight(); ++x) {
            if ((img.pixel(x, y) & 0xff) > 0x90) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    EXPECT_GT(right - left, 26) << "the text spans " << right - left << " pixels";
}

TEST_F(OverlayScreenTest, HoverShowsTheCloseButtonOnlyWhenReady) {
    show(300, 300);
    int hides = 0;
    overlay->onClose = [&] { ++hides; };
    display->moveMouse(300 + 150, 300 + 30);
    ASSERT_TRUE(
        loop->pumpUntil([&] { return overlay->isHovered() && overlay->getCloseButton().isVisible(); }));
    const auto x = overlay->getCloseButton().getBounds();
    kxtest::ScreenImage img;
    ASSERT_TRUE(loop->pumpUntil([&] {
        img = grabOverlay();
        return count(img, x, 0xffffffff, 60) > 4;
    }));
    img.savePng("overlay-hover");

    // Leaving hides it; recording or offline never show it.
    display->moveMouse(20, 20);
    ASSERT_TRUE(loop->pumpUntil([&] { return !overlay->getCloseButton().isVisible(); }));
    state.recording = true;
    refresh();
    display->moveMouse(300 + 150, 300 + 30);
    ASSERT_TRUE(loop->pumpUntil([&] { return overlay->isHovered(); }));
    loop->pumpFor(std::chrono::milliseconds(250));
    EXPECT_FALSE(overlay->getCloseButton().isVisible());
    state.recording = false;
    state.daemonConnected = false;
    refresh();
    loop->pumpFor(std::chrono::milliseconds(250));
    EXPECT_FALSE(overlay->getCloseButton().isVisible());
    state.daemonConnected = true;
    refresh();
    EXPECT_TRUE(overlay->getCloseButton().isVisible());

    // A click on the × asks to hide. The pointer goes there first, and the click follows once the
    // overlay has seen it arrive (a busy machine may otherwise deliver both in one go).
    display->moveMouse(300 + x.getCentreX(), 300 + x.getCentreY());
    ASSERT_TRUE(loop->pumpUntil([&] {
        return overlay->getCloseButton().isVisible() && overlay->getCloseButton().isMouseOver();
    })) << "hovered "
        << overlay->isHovered() << ", overlay at " << overlay->getScreenPosition().toString();
    display->click(300 + x.getCentreX(), 300 + x.getCentreY());
    ASSERT_TRUE(loop->pumpUntil([&] { return hides == 1; }));
}

TEST_F(OverlayScreenTest, DragMovesByTheMouseOffset) {
    show(200, 200);
    display->moveMouse(200 + 200, 200 + 10);
    display->mouseButton(true);
    display->moveMouse(200 + 230, 200 + 30);
    loop->pumpFor(std::chrono::milliseconds(50));
    display->moveMouse(200 + 260, 200 + 60);
    loop->pumpFor(std::chrono::milliseconds(50));
    display->moveMouse(200 + 320, 200 + 90);
    display->mouseButton(false);
    ASSERT_TRUE(loop->pumpUntil([&] { return overlay->getScreenPosition() == juce::Point<int>(320, 280); }))
        << overlay->getScreenPosition().toString();
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return display->grab(320 + 100, 280 + 10, 1, 1).anyNear(0, 0, 1, 1, kPill, 10); }));
    display->grab().savePng("overlay-dragged");
    EXPECT_FALSE(display->grab(200 + 100, 200 + 10, 1, 1).anyNear(0, 0, 1, 1, kPill, 10))
        << "gone from the old place";
}

TEST_F(OverlayScreenTest, HoverPollRunsExactlyWhileOnTheDesktop) {
    const std::string attached = "attached to desktop, hover-poll timer started";
    const std::string detached = "detached from desktop, hover-poll timer stopped";
    show(300, 300);
    overlay->addToDesktopOnTop();
    overlay->setVisible(true);
    loop->pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(overlay->isTimerRunning());
    EXPECT_EQ(crumbCount(attached), 1) << "added twice, started once";

    display->moveMouse(300 + 150, 300 + 30);
    ASSERT_TRUE(
        loop->pumpUntil([&] { return overlay->isHovered() && overlay->getCloseButton().isVisible(); }));

    // Taken off the desktop while hovered: removeFromDesktop tells the component nothing, the
    // next tick finds it gone.
    overlay->removeFromDesktop();
    ASSERT_TRUE(loop->pumpUntil([&] { return !overlay->isTimerRunning(); }));
    EXPECT_FALSE(overlay->isHovered());
    EXPECT_FALSE(overlay->getCloseButton().isVisible());
    EXPECT_EQ(crumbCount(detached), 1);

    // Shown again away from the mouse: no × until the mouse comes.
    display->moveMouse(20, 20);
    show(300, 300);
    EXPECT_TRUE(overlay->isTimerRunning());
    EXPECT_EQ(crumbCount(attached), 2);
    loop->pumpFor(std::chrono::milliseconds(250));
    EXPECT_FALSE(overlay->getCloseButton().isVisible());

    // Hidden as the application hides it: taken off and made invisible.
    overlay->removeFromDesktop();
    overlay->setVisible(false);
    EXPECT_FALSE(overlay->isTimerRunning());
    EXPECT_EQ(crumbCount(detached), 2);
}

TEST_F(OverlayScreenTest, StaysAboveAWindowRaisedAfterIt) {
    if (!kxtest::trayHostAvailable())
        GTEST_SKIP() << "icewm missing (scripts/setup installs it)";
    kxtest::TrayHostDesktop desktop(*display);
    ASSERT_TRUE(desktop.ready());
    show(300, 200);
    // The same window without "always on top", as a control.
    auto plain = std::make_unique<Plain>(0xff6a1b9a);
    plain->setBounds(300, 400, 360, 48);
    plain->addToDesktop(FloatingOverlay::desktopStyleFlags());
    plain->setVisible(true);
    ASSERT_TRUE(loop->pumpUntil(
        [&] { return display->grab(300 + 100, 400 + 20, 1, 1).anyNear(0, 0, 1, 1, 0xff6a1b9a); }));

    // A window covering both, raised last.
    constexpr uint32_t kCover = 0xff2e7d32;
    auto cover = std::make_unique<Plain>(kCover);
    cover->setBounds(250, 150, 500, 350);
    cover->addToDesktop(juce::ComponentPeer::windowHasDropShadow);
    cover->setVisible(true);
    cover->toFront(true);
    ASSERT_TRUE(loop->pumpUntil([&] {
        return display->grab(300 + 100, 400 + 20, 1, 1).anyNear(0, 0, 1, 1, kCover);
    })) << "the cover window is raised over the plain one";
    loop->pumpFor(std::chrono::milliseconds(200));
    const auto img = display->grab();
    img.savePng("overlay-above-raised-window");
    EXPECT_TRUE(img.anyNear(300 + 100, 200 + 10, 1, 1, kPill, 10)) << "the overlay stays on top";
    EXPECT_EQ(img.countNear(300 + 60, 200 + 10, 200, 4, kCover), 0);
    others.push_back(std::move(plain));
    others.push_back(std::move(cover));
}
