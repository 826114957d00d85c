// The tray's dark look (its toggle switch, drawn into an image) and the notifier hook.

#include "tests/support/JuceTestSupport.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/TrayNotifier.h"

#include <gtest/gtest.h>
#include <memory>

using namespace kestrelux;

namespace {

bool near(juce::Colour c, juce::uint32 argb, int tol = 10) {
    const juce::Colour e(argb);
    return std::abs(c.getRed() - e.getRed()) <= tol && std::abs(c.getGreen() - e.getGreen()) <= tol &&
           std::abs(c.getBlue() - e.getBlue()) <= tol;
}

// Draws a toggle of `w` × 30 on the window background and returns the picture.
juce::Image drawToggle(tray::KestreluxLookAndFeel& lf, int w, bool on, const juce::String& text) {
    juce::ToggleButton button(text);
    button.setLookAndFeel(&lf);
    button.setSize(w, 30);
    button.setToggleState(on, juce::dontSendNotification);
    juce::Image image(juce::Image::RGB, w, 30, true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colour(0xff1e1e1e));
        lf.drawToggleButton(g, button, false, false);
    }
    button.setLookAndFeel(nullptr);
    return image;
}

int countNear(const juce::Image& image, int x0, int x1, juce::uint32 argb, int tol) {
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = std::max(0, x0); x < std::min(x1, image.getWidth()); ++x)
            if (near(image.getPixelAt(x, y), argb, tol))
                ++n;
    return n;
}

} // namespace

TEST(KestreluxLookAndFeel, SetsTheDarkDefaults) {
    kxtest::JuceMessageLoop loop;
    tray::KestreluxLookAndFeel lf;
    EXPECT_EQ(lf.findColour(juce::ResizableWindow::backgroundColourId).getARGB(), 0xff1e1e1eu);
    EXPECT_EQ(lf.findColour(juce::PopupMenu::highlightedBackgroundColourId).getARGB(), 0xff0a84ffu);
    EXPECT_EQ(lf.findColour(juce::PopupMenu::highlightedTextColourId).getARGB(), 0xffffffffu);
    EXPECT_EQ(lf.findColour(juce::ComboBox::outlineColourId).getARGB(), 0xff3a3a3au);
    EXPECT_EQ(lf.findColour(juce::TextButton::textColourOffId).getARGB(), 0xffe0e0e0u);
}

// The knob sits at the track's left end when off and at its right end when on; the track is grey
// when off and blue when on.
TEST(KestreluxLookAndFeel, ToggleKnobAndTrackFollowTheState) {
    kxtest::JuceMessageLoop loop;
    tray::KestreluxLookAndFeel lf;
    constexpr int w = 200;
    const int trackX = w - 44; // track 40 × 22, top at 4 for a 30 px button
    const int centreY = 15;
    struct Case {
        bool on;
        int knobX;
        int bareX;
        juce::uint32 track;
    };
    for (const auto& c : {Case{false, trackX + 11, trackX + 31, 0xff555555},
                          Case{true, trackX + 29, trackX + 9, 0xff0a84ff}}) {
        SCOPED_TRACE(c.on ? "on" : "off");
        const auto image = drawToggle(lf, w, c.on, "Feedback Protection");
        EXPECT_TRUE(near(image.getPixelAt(c.knobX, centreY), 0xffffffff, 4))
            << image.getPixelAt(c.knobX, centreY).toDisplayString(true);
        EXPECT_TRUE(near(image.getPixelAt(c.bareX, centreY), c.track, 6))
            << image.getPixelAt(c.bareX, centreY).toDisplayString(true);
        // Outside the track: the window's background.
        EXPECT_TRUE(near(image.getPixelAt(w - 2, centreY), 0xff1e1e1e, 2));
        // The label is drawn left of the track.
        EXPECT_GT(countNear(image, 0, trackX - 4, 0xffe0e0e0, 40), 5);
    }
}

TEST(KestreluxLookAndFeel, NarrowToggleDrawsTheSwitchOnly) {
    kxtest::JuceMessageLoop loop;
    tray::KestreluxLookAndFeel lf;
    for (int w : {48, 44}) {
        SCOPED_TRACE(w);
        const auto image = drawToggle(lf, w, false, "Some long label");
        // Nothing but the background left of the track.
        EXPECT_EQ(countNear(image, 0, w - 44, 0xff1e1e1e, 2), (w - 44) * 30);
        EXPECT_TRUE(near(image.getPixelAt(w - 44 + 11, 15), 0xffffffff, 4));
    }
}

TEST(TrayNotifier, ReplacementDestroysTheOldHandlerAndEmptyClears) {
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    int seen = 0;
    traynotifier::setActionHandler([first, &seen](traynotifier::Action) { seen = *first; });
    EXPECT_EQ(first.use_count(), 2);
    traynotifier::setActionHandler(
        [second, &seen](traynotifier::Action a) { seen = *second * 10 + static_cast<int>(a); });
    EXPECT_EQ(first.use_count(), 1) << "the replaced handler must be destroyed inside the call";
    EXPECT_TRUE(traynotifier::raise(traynotifier::Action::UseSystemAudio));
    EXPECT_EQ(seen, 21);

    traynotifier::setActionHandler({});
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_FALSE(traynotifier::raise(traynotifier::Action::OpenPanel));
}

// A handler whose destructor sets the hook again must not deadlock.
TEST(TrayNotifier, OldHandlerMayCallBackWhileDestroyed) {
    struct Reenter {
        ~Reenter() { traynotifier::setActionHandler({}); }
    };
    auto guard = std::make_shared<Reenter>();
    traynotifier::setActionHandler([guard](traynotifier::Action) {});
    guard.reset();
    traynotifier::setActionHandler([](traynotifier::Action) {});
    // The destructor's call came after the replacement, so it is the one that holds.
    EXPECT_FALSE(traynotifier::raise(traynotifier::Action::OpenPanel));
}
