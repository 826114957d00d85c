// The status and control sections from AppState, and the update banner's click.

#include "tests/support/JuceTestSupport.h"
#include "tests/tray/ui/panel/PanelFixture.h"
#include "tray/ui/panel/StatusSection.h"
#include "tray/ui/panel/UpdateBanner.h"

#include <gtest/gtest.h>

using namespace kestrelux::tray;

namespace {

// Each test gets its own message loop and a default AppState. The loop is declared first, so it
// exists before the test body builds any JUCE component and outlives them all. Tests fill in the
// state by hand, pass it to a section's update() and read the result from the child components, so
// no daemon or window takes part.
class SectionsTest : public ::testing::Test {
protected:
    kxtest::JuceMessageLoop loop;
    AppState state;
};

} // namespace

TEST_F(SectionsTest, StatusRowsFromTheDaemonsCounters) {
    StatusSection section;
    section.setSize(276, StatusSection::kHeight);
    state.captureState = 1;
    state.ringSampleRate = 48000;
    state.captureSampleRate = 44100;
    state.captureChannels = 2;
    state.bytesWritten = 8000 * 1500; // 1.5 million stereo float frames
    section.update(state);
    EXPECT_EQ(section.stateText().getText(), "Capturing");
    EXPECT_EQ(section.stateText().findColour(juce::Label::textColourId).getARGB(), 0xff0a84ffu);
    EXPECT_EQ(section.rateText().getText(), "48000 Hz  (device 44100)");
    EXPECT_EQ(section.channelsText().getText(), "2");
    EXPECT_EQ(section.framesText().getText(), "1.5M");
    EXPECT_FALSE(section.stopMessage().isVisible());

    // The same section is updated again, so this also checks that texts from the capturing state
    // are replaced. bytesWritten still holds 12,000,000 here, but with zero channels there is no
    // frame size to divide by, and both the channel and the frame text fall back to the dash.
    state.captureState = 2;
    state.captureChannels = 0;
    state.lastStopMessage = "Capture stopped: the device went away";
    section.update(state);
    EXPECT_EQ(section.stateText().getText(), "Error");
    EXPECT_EQ(section.channelsText().getText(), juce::String(juce::CharPointer_UTF8("\xe2\x80\x94")));
    EXPECT_EQ(section.framesText().getText(), juce::String(juce::CharPointer_UTF8("\xe2\x80\x94")));
    ASSERT_TRUE(section.stopMessage().isVisible());
    // Four rows of 22 end at 88, and the message starts 6 pixels below them.
    EXPECT_EQ(section.stopMessage().getBounds(), juce::Rectangle<int>(0, 94, 276, 18));
    // Rows of 22, keys on the left half.
    EXPECT_EQ(section.rateText().getBounds(), juce::Rectangle<int>(138, 22, 138, 22));

    // A state number other than the two used above reads as Idle, and clearing the message hides
    // its label again.
    state.captureState = 7;
    state.lastStopMessage.clear();
    section.update(state);
    EXPECT_EQ(section.stateText().getText(), "Idle");
    EXPECT_FALSE(section.stopMessage().isVisible());
}

// One section goes through all 20 combinations, so each case also has to undo what the previous
// one left visible. The line needs both the switch on and a count above zero; the host name alone
// changes neither visibility nor height.
TEST_F(SectionsTest, ControlLineAndHeightForEveryCountHostAndSwitch) {
    ControlSection section;
    section.setSize(276, 58);
    int toggles = 0;
    section.onToggle = [&](bool) { ++toggles; };
    for (bool on : {true, false}) {
        for (const std::string hosts : {"", "Bitwig Studio"}) {
            for (int count = 0; count <= 4; ++count) {
                state.feedbackProtection = on;
                state.excludedHosts = hosts;
                state.excludedPidCount = count;
                section.update(state);
                const bool line = on && count > 0;
                SCOPED_TRACE(std::to_string(on) + " '" + hosts + "' " + std::to_string(count));
                EXPECT_EQ(section.exclusion().isVisible(), line);
                EXPECT_EQ(section.scope().isVisible(), line);
                // With the line, the height ends at the scope text's bottom, 44 + 14 = 58. Without
                // it, 26 remain for the switch.
                EXPECT_EQ(section.getPreferredHeight(), line ? 58 : 26);
                EXPECT_EQ(section.toggle().getToggleState(), on);
                if (line) {
                    EXPECT_TRUE(section.exclusion().getText().startsWith("Excluding "));
                    EXPECT_EQ(section.exclusion().getBounds(), juce::Rectangle<int>(0, 28, 276, 16));
                    EXPECT_EQ(section.scope().getBounds(), juce::Rectangle<int>(0, 44, 276, 14));
                }
            }
        }
    }
    EXPECT_EQ(toggles, 0); // updates never report
    state.excludedHosts = "Bitwig Studio";
    state.excludedPidCount = 3;
    state.feedbackProtection = true;
    section.update(state);
    // The count includes the host itself, so 3 processes are the host and 2 helpers.
    EXPECT_EQ(section.exclusion().getText(), "Excluding Bitwig Studio and 2 helpers");

    bool reported = true;
    section.onToggle = [&](bool on) { reported = on; };
    // The switch is set silently and its handler then called by hand, which takes the place of a
    // real click. The handler has to pass on the switch's new state, hence the flip of `reported`
    // from true to false.
    section.toggle().setToggleState(false, juce::dontSendNotification);
    section.toggle().onClick();
    EXPECT_FALSE(reported);
}

TEST_F(SectionsTest, BannerInstallsOnlyOnAReleaseInsideIt) {
    UpdateBanner banner;
    banner.setSize(276, UpdateBanner::kHeight);
    int installs = 0;
    banner.onInstall = [&] { ++installs; };
    // mouseAt takes the release point first and the press point second. The banner is 276 wide, so
    // x = 300 lies past its right edge; in the next call y = -5 lies above its top.
    banner.mouseUp(paneltest::mouseAt(banner, {300, 20}, {100, 20})); // pressed inside, released outside
    banner.mouseUp(paneltest::mouseAt(banner, {100, -5}, {100, 20}));
    EXPECT_EQ(installs, 0);
    banner.mouseUp(paneltest::mouseAt(banner, {100, 20}, {100, 20}));
    EXPECT_EQ(installs, 1);
    banner.onInstall = nullptr;
    banner.mouseUp(paneltest::mouseAt(banner, {100, 20}, {100, 20})); // nobody listening: nothing

    // The pill's right edge 13 pixels inside, the title ends 8 pixels before it.
    EXPECT_EQ(banner.pillArea(), juce::Rectangle<int>(276 - 13 - 68, 7, 68, 26));
    // In numbers: the pill starts at 276 - 13 - 68 = 195, so the title ends at 187.
    EXPECT_EQ(banner.titleArea().getRight(), banner.pillArea().getX() - 8);
    EXPECT_EQ(banner.titleText(), "Update available");
    banner.version = "2.0.1";
    // The separator is a middle dot written as UTF-8 bytes. CharPointer_UTF8 is needed because
    // juce::String takes a plain char pointer as ASCII.
    EXPECT_EQ(banner.titleText(), juce::String(juce::CharPointer_UTF8("Update available  \xc2\xb7  v2.0.1")));
}
