// The welcome window on a private X server: its pages as screenshots (page dots and the tray
// highlight probed), the guide row, and the order of its two callbacks.

#include "tests/support/JuceTestSupport.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/WelcomeWindow.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using tray::WelcomeWindow;

namespace {

constexpr uint32_t kAccent = 0xff0a84ff;
constexpr uint32_t kDotOff = 0xff444466;

class WelcomeScreenTest : public kxtest::ScreenTest<> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        look = std::make_unique<tray::KestreluxLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
        savedOpener = WelcomeWindow::opener();
        WelcomeWindow::opener() = [this](const std::string& uri) {
            opened.push_back(uri);
            return true;
        };
        window = std::make_unique<WelcomeWindow>();
        window->onFinished = [this] { events.push_back("finished"); };
        window->onClosed = [this] { events.push_back("closed"); };
        ASSERT_TRUE(loop->pumpUntil([&] { return window->content().isShowing(); }));
    }
    void TearDown() override {
        window.reset();
        if (loop) {
            WelcomeWindow::opener() = savedOpener;
            juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
            look.reset();
            ScreenTest::TearDown();
        }
    }

    WelcomeWindow::Content& content() { return window->content(); }
    kxtest::ScreenImage grabContent() {
        const auto r = content().getScreenBounds();
        return display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
    }
    // Waits until page `page`'s dot is blue and the others are not, then saves a screenshot.
    kxtest::ScreenImage showPage(int page, const std::string& shot) {
        kxtest::ScreenImage image;
        const bool ok = loop->pumpUntil([&] {
            image = grabContent();
            for (int i = 0; i < 3; ++i) {
                const int cx = (520 - 64) / 2 + 11 + 14 * i;
                if (!image.anyNear(cx - 1, 23, 3, 3, i == page ? kAccent : kDotOff, 10))
                    return false;
            }
            return true;
        });
        EXPECT_TRUE(ok) << "page " << page << " dots";
        image.savePng(shot);
        return image;
    }
    void click(juce::Button& b) {
        kxtest::clickComponent(*loop, *display, b, b.getLocalBounds().getCentre());
    }

    kxtest::IsolatedUser user;
    std::unique_ptr<tray::KestreluxLookAndFeel> look;
    std::unique_ptr<WelcomeWindow> window;
    std::function<bool(const std::string&)> savedOpener;
    std::vector<std::string> events;
    std::vector<std::string> opened;
};

} // namespace

TEST_F(WelcomeScreenTest, PagesGuidesAndGetStarted) {
    EXPECT_EQ(window->getName(), "Welcome to Kestrelux");
    // The task bar shows the application's icon for it, not a generic one.
    EXPECT_TRUE(loop->pumpUntil([&] {
        return kxtest::windowProperty(*window, "_NET_WM_ICON").find("Icon (64 x 64)") != std::string::npos;
    })) << kxtest::windowProperty(*window, "_NET_WM_ICON").substr(0, 200);
    EXPECT_EQ(content().getWidth(), 520);
    EXPECT_EQ(content().getHeight(), 580);

    // Page 0: no Back; the highlight ring (held still at its strongest) around the picture's spot.
    EXPECT_FALSE(content().backButton().isVisible());
    EXPECT_EQ(content().nextButton().getButtonText(), "Next");
    content().stopTimer();
    content().setPulsePhase(0.5f); // radius 14 × scale, alpha 0.4
    auto page0 = showPage(0, "welcome-page-0");
    const auto centre = content().highlightCentre().roundToInt();
    const int r = juce::roundToInt(14.0f * content().pictureScale());
    // The held phase may reach the screen a repaint after the page's dots: grabbed again until it does.
    loop->pumpUntil([&] {
        page0 = grabContent();
        return kxtest::colourNear(page0.pixel(centre.x, centre.y - r), 0xff17487e, 12);
    });
    // On the ring (above the spot, over the taskbar 0xff202028): 40 % of the accent over it. Beside
    // the ring on the same row: the taskbar itself.
    const uint32_t onRing = page0.pixel(centre.x, centre.y - r);
    const uint32_t beside = page0.pixel(centre.x - r - 6, centre.y - r);
    EXPECT_TRUE(kxtest::colourNear(onRing, 0xff17487e, 12)) << kxtest::hexColour(onRing);
    EXPECT_TRUE(kxtest::colourNear(beside, 0xff202028, 6)) << kxtest::hexColour(beside);
    // The pulse moves on with the timer.
    content().startTimerHz(30);
    const float before = content().pulsePhase();
    ASSERT_TRUE(loop->pumpUntil([&] { return content().pulsePhase() != before; }));

    click(content().nextButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return content().page() == 1; }));
    EXPECT_TRUE(content().backButton().isVisible());
    showPage(1, "welcome-page-1");
    // The guides of the DAWs that run on this desktop, one row of equal buttons 8 px apart.
    ASSERT_EQ(content().guideCount(), 3);
    const char* names[] = {"REAPER", "Bitwig Studio", "Ardour"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(content().guideButton(i).isVisible());
        EXPECT_EQ(content().guideButton(i).getButtonText(), names[i]);
        const auto b = content().guideButton(i).getBounds();
        EXPECT_EQ(b.getY(), 426);
        EXPECT_EQ(b.getBottom(), 456);
        EXPECT_EQ(b.getWidth(), (520 - 144 - 16) / 3);
    }
    EXPECT_EQ(content().moreGuidesButton().getBounds().getY(), 478);
    click(content().guideButton(2));
    click(content().moreGuidesButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
    EXPECT_NE(opened[0].find("/guides/record-system-audio-in-ardour"), std::string::npos);
    EXPECT_EQ(opened[1].substr(opened[1].size() - 7), "/guides");

    click(content().nextButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return content().page() == 2; }));
    EXPECT_EQ(content().nextButton().getButtonText(), "Get Started");
    EXPECT_FALSE(content().guideButton(1).isVisible());
    auto page2 = showPage(2, "welcome-page-2");
    EXPECT_TRUE(page2.anyNear(200, 150, 120, 200, kAccent, 12)) << "the tick badge";

    click(content().backButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return content().page() == 1; }));
    click(content().nextButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return content().page() == 2; }));
    click(content().nextButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"finished", "closed"}));
    EXPECT_FALSE(window->isVisible());
}

// A window left open does not animate for ever: the ring pulses a few times, then rests at its
// strongest (and its timer stops), and pulses again when the first page is shown again.
TEST_F(WelcomeScreenTest, ThePulseRestsAtItsStrongestAfterAFewCycles) {
    ASSERT_TRUE(content().isTimerRunning());
    ASSERT_TRUE(loop->pumpUntil([&] { return !content().isTimerRunning(); }, std::chrono::seconds(60)))
        << "the pulse never stopped";
    EXPECT_EQ(content().pulsePhase(), WelcomeWindow::Content::kRestingPhase);
    const auto centre = content().highlightCentre().roundToInt();
    const int r = juce::roundToInt(14.0f * content().pictureScale());
    uint32_t onRing = 0;
    EXPECT_TRUE(loop->pumpUntil([&] {
        onRing = grabContent().pixel(centre.x, centre.y - r);
        return kxtest::colourNear(onRing, 0xff17487e, 12);
    })) << kxtest::hexColour(onRing);
    grabContent().savePng("welcome-page-0-resting");

    click(content().nextButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return content().page() == 1; }));
    EXPECT_FALSE(content().isTimerRunning());
    click(content().backButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return content().page() == 0; }));
    EXPECT_TRUE(content().isTimerRunning());
}

// A window left open at rest (a first start leaves it open while the tray records) costs no CPU:
// nothing wakes the program while nothing changes, and a change still reaches the screen at once.
// JUCE's Linux window used to paint from a display-rate timer that never stopped (100 Hz here, as
// Xvfb reports no rate): each tick woke the timer thread several times and the message thread once.
TEST_F(WelcomeScreenTest, AWindowAtRestDoesNotWakeTheProgramAndStillPaints) {
    content().stopTimer();
    content().setPulsePhase(WelcomeWindow::Content::kRestingPhase);
    const auto centre = content().highlightCentre().roundToInt();
    const int r = juce::roundToInt(14.0f * content().pictureScale());
    // The ring's colour at phase `phase` is on the screen (its look is tested above).
    auto ringShows = [&](uint32_t colour) {
        uint32_t onRing = 0;
        const bool shown = loop->pumpUntil([&] {
            onRing = grabContent().pixel(centre.x, centre.y - r);
            return kxtest::colourNear(onRing, colour, 12);
        });
        EXPECT_TRUE(shown) << "ring " << kxtest::hexColour(onRing) << ", expected "
                           << kxtest::hexColour(colour);
    };
    constexpr uint32_t kStrongest = 0xff17487e; // 40 % of the accent over the taskbar
    constexpr uint32_t kFaintest = 0xff1e2a3d;  // 10 %
    ringShows(kStrongest);

    // Three seconds at rest, twice: right after a paint (the window's buffer is still held, and
    // released after 3 s) and then. What is left is JUCE's own timers (the top-level windows' focus
    // check, about twice a second): a few wake-ups a second of each thread. The old window woke the
    // message thread ~100 and the timer thread ~450 times a second (its display timer at 100 Hz,
    // Xvfb reporting no rate), and JUCE's timer thread woke every 100 ms even with no timer due.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto woke = loop->runIdleFor(std::chrono::seconds(3));
        EXPECT_LE(woke.messageThread, 30.0)
            << "the message thread woke " << woke.messageThread << " times in 3 s";
        EXPECT_LE(woke.timerThread, 45.0)
            << "JUCE's timer thread woke " << woke.timerThread << " times in 3 s";
    }

    // A change after the rest is painted without anything else happening on the screen.
    content().setPulsePhase(0.0f);
    ringShows(kFaintest);
    grabContent().savePng("welcome-page-0-after-rest");
    content().setPulsePhase(WelcomeWindow::Content::kRestingPhase);
    ringShows(kStrongest);
}

// Once the window is gone, nothing of it keeps the program awake: JUCE's timer thread (made for the
// window) falls asleep once JUCE's own timers end (the image cache lets the pictures go after a few
// seconds). It used to wake every 100 ms for the rest of the tray's life.
TEST_F(WelcomeScreenTest, OnceClosedItsTimersEndAndJucesTimerThreadSleeps) {
    window.reset();
    double woke = -1;
    for (int i = 0; i < 15 && woke != 0; ++i)
        woke = loop->runIdleFor(std::chrono::seconds(2)).timerThread;
    EXPECT_EQ(woke, 0) << "JUCE's timer thread still woke " << woke
                       << " times in 2 s, 30 s after the window closed";
}

TEST_F(WelcomeScreenTest, SkipFinishesThenCloses) {
    click(content().skipButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"finished", "closed"}));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WelcomeScreenTest, CloseButtonOnlyCloses) {
    window->closeButtonPressed();
    EXPECT_EQ(events, (std::vector<std::string>{"closed"}));
    EXPECT_FALSE(window->isVisible());
}

// The owner may delete the window from onClosed, as the tray does.
TEST_F(WelcomeScreenTest, OwnerMayDeleteTheWindowWhenClosed) {
    window->onClosed = [this] {
        events.push_back("closed");
        window.reset();
    };
    click(content().skipButton());
    ASSERT_TRUE(loop->pumpUntil([&] { return window == nullptr; }));
    EXPECT_EQ(events, (std::vector<std::string>{"finished", "closed"}));
}
