// The hotkey capture button with synthesised key presses: accepted chords, refusals that keep it
// listening, Escape, clearing, focus loss, and the stored chord changing while it listens. The
// refusal's reset is stepped by hand.

#include "tray/ui/settings/HotkeyCaptureButton.h"

#include "tests/support/JuceTestSupport.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using tray::HotkeyCaptureButton;

namespace {

// Plain ints, so the tables can combine modifiers with `|`; press() turns the result back into
// juce::ModifierKeys.
constexpr int kCtrl = juce::ModifierKeys::ctrlModifier;
constexpr int kAlt = juce::ModifierKeys::altModifier;
constexpr int kShift = juce::ModifierKeys::shiftModifier;

// Drives one button without a window. Keys go straight into keyPressed, and the reset that follows
// a refusal lands in `pending` instead of on a timer, so a test decides when, or whether, it runs.
// Both callbacks append to vectors, which lets a test check the order and the number of reports as
// well as their values.
class HotkeyCaptureButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        button = std::make_unique<HotkeyCaptureButton>();
        button->setSchedulerForTesting([this](int ms, std::function<void()> call) {
            EXPECT_EQ(ms, 1200);
            pending.push_back(std::move(call));
        });
        button->onChordChosen = [this](unsigned m, int k) { chosen.emplace_back(m, k); };
        button->onListeningChanged = [this](bool on) { listening.push_back(on); };
    }
    // triggerClick only posts the click, so the loop has to run before the button can be
    // listening. A failed ASSERT leaves this helper, not the test that called it.
    void startListening() {
        button->triggerClick();
        loop.pump();
        ASSERT_TRUE(button->isListening());
    }
    // Gives back keyPressed's answer: true for a key the button used up, refused ones included,
    // and false while it is idle. The text character is 0, so the result rests on the key code and
    // the modifiers.
    bool press(int key, int mods) {
        return button->keyPressed(juce::KeyPress(key, juce::ModifierKeys(mods), 0));
    }
    juce::String text() const { return button->getButtonText(); }

    kxtest::JuceMessageLoop loop;
    // Held by pointer so that a test can destroy the button while a reset is still pending.
    std::unique_ptr<HotkeyCaptureButton> button;
    std::vector<std::function<void()>> pending;
    std::vector<std::pair<unsigned, int>> chosen;
    std::vector<bool> listening;
};

} // namespace

TEST_F(HotkeyCaptureButtonTest, AcceptedChordsReportModifiersAndTheUpperCaseKey) {
    // `modifiers` is a sum of bits: Shift 1, Ctrl 2, Alt 4. Ctrl+Shift is therefore 3 and Ctrl+Alt
    // 6.
    struct Case {
        int key;
        int mods;
        unsigned modifiers;
        int chordKey;
        const char* shown;
    };
    const Case cases[] = {
        {'k', kCtrl | kShift, 3, 'K', "Ctrl+Shift+K"},
        {'r', kCtrl | kAlt, 6, 'R', "Ctrl+Alt+R"},
        {'7', kAlt, 4, '7', "Alt+7"},
        {'Z', kCtrl, 2, 'Z', "Ctrl+Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // One button serves all rows, so the records are emptied before each; the chord of the row
        // before is still set when listening starts again.
        chosen.clear();
        listening.clear();
        startListening();
        EXPECT_EQ(text(), "Ctrl / Alt + a key");
        EXPECT_TRUE(press(c.key, c.mods));
        EXPECT_FALSE(button->isListening());
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_EQ(chosen[0], std::make_pair(c.modifiers, c.chordKey));
        EXPECT_EQ(listening, (std::vector<bool>{true, false}));
        EXPECT_EQ(text(), c.shown);
    }
}

TEST_F(HotkeyCaptureButtonTest, RefusalsKeepListeningAndResetToThePrompt) {
    startListening();
    // Shift alone is not enough; on X11 Shift+1 arrives as '!', not a digit.
    const struct {
        int key;
        int mods;
        const char* refusal;
    } cases[] = {
        {'R', kShift, "Add Ctrl or Alt"},
        {'r', 0, "Add Ctrl or Alt"},
        {juce::KeyPress::F5Key, kCtrl, "Letters and numbers only"},
        {'!', kCtrl | kShift, "Letters and numbers only"},
        {' ', kAlt, "Letters and numbers only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        // Emptied per row, so a size of 1 below means that this refusal scheduled exactly one
        // reset.
        pending.clear();
        EXPECT_TRUE(press(c.key, c.mods));
        EXPECT_EQ(text(), c.refusal);
        EXPECT_TRUE(button->isListening());
        ASSERT_EQ(pending.size(), 1u);
        pending[0]();
        EXPECT_EQ(text(), "Ctrl / Alt + a key");
    }
    EXPECT_TRUE(chosen.empty());
    // Five refusals and five resets later there is still just the first `true`: a refusal is no
    // change of the listening state.
    EXPECT_EQ(listening, std::vector<bool>{true});
}

TEST_F(HotkeyCaptureButtonTest, TwoRefusalsTheFirstResetShowsThePromptWhileListening) {
    startListening();
    press('R', kShift);
    press(juce::KeyPress::F5Key, kCtrl);
    EXPECT_EQ(text(), "Letters and numbers only");
    // A new refusal does not cancel the reset of the one before. Both stay queued, and the first
    // to run replaces the second refusal's text early.
    ASSERT_EQ(pending.size(), 2u);
    pending[0]();
    EXPECT_EQ(text(), "Ctrl / Alt + a key");
    EXPECT_TRUE(button->isListening());
    // A chord accepted before the second reset runs: the reset shows the chord, not the prompt.
    press('k', kCtrl);
    pending[1]();
    EXPECT_EQ(text(), "Ctrl+K");
}

TEST_F(HotkeyCaptureButtonTest, TheRefusalResetSkipsADestroyedButton) {
    startListening();
    press('x', 0);
    ASSERT_EQ(pending.size(), 1u);
    // The queued call now outlives the button it was made for, so it has to notice that by itself.
    button.reset();
    pending[0](); // nothing to touch any more
    SUCCEED();
}

TEST_F(HotkeyCaptureButtonTest, EscapeClickAndFocusLossEndListeningWithThePreviousChord) {
    button->setChord(6, 'R');
    EXPECT_EQ(text(), "Ctrl+Alt+R");
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        listening.clear();
        startListening();
        if (way == 0) {
            EXPECT_TRUE(press(juce::KeyPress::escapeKey, 0));
        }
        if (way == 1) {
            // A second click while listening stops it, where the first one started it.
            button->triggerClick();
            loop.pump();
        }
        if (way == 2)
            button->focusLost(juce::Component::focusChangedByMouseClick);
        EXPECT_FALSE(button->isListening());
        EXPECT_EQ(listening, (std::vector<bool>{true, false}));
        EXPECT_EQ(text(), "Ctrl+Alt+R");
    }
    EXPECT_TRUE(chosen.empty());
}

TEST_F(HotkeyCaptureButtonTest, BackspaceOrDeleteClearsTheHotkey) {
    for (int key :
         {static_cast<int>(juce::KeyPress::backspaceKey), static_cast<int>(juce::KeyPress::deleteKey)}) {
        chosen.clear();
        listening.clear();
        button->setChord(6, 'R');
        startListening();
        EXPECT_TRUE(press(key, 0));
        EXPECT_FALSE(button->isListening());
        // Clearing is reported as the chord {0, 0}, and the button takes it over at once, without
        // a setChord from outside.
        EXPECT_EQ(chosen, (std::vector<std::pair<unsigned, int>>{{0u, 0}}));
        EXPECT_EQ(listening, (std::vector<bool>{true, false}));
        EXPECT_EQ(text(), juce::String::fromUTF8("None \xc2\xb7 click to set"));
        EXPECT_EQ(button->chordKey(), 0);
    }
}

// The false matters: JUCE offers a key that a component did not use to its parents, so an idle
// button must not swallow it.
TEST_F(HotkeyCaptureButtonTest, IdleButtonIgnoresKeys) {
    button->setChord(6, 'R');
    EXPECT_FALSE(press('k', kCtrl));
    EXPECT_FALSE(press(juce::KeyPress::backspaceKey, 0));
    EXPECT_FALSE(press(juce::KeyPress::escapeKey, 0));
    EXPECT_TRUE(chosen.empty());
    EXPECT_TRUE(listening.empty());
    EXPECT_EQ(text(), "Ctrl+Alt+R");
    // A focus loss while idle says nothing either.
    button->focusLost(juce::Component::focusChangedByMouseClick);
    EXPECT_TRUE(listening.empty());
}

TEST_F(HotkeyCaptureButtonTest, SetChordWhileListeningShowsOnlyWhenListeningEnds) {
    EXPECT_EQ(text(), juce::String::fromUTF8("None \xc2\xb7 click to set"));
    startListening();
    // 5 is Alt 4 + Shift 1. Escape then shows this chord, not the one that was set when listening
    // began.
    button->setChord(5, '9');
    EXPECT_EQ(text(), "Ctrl / Alt + a key");
    press(juce::KeyPress::escapeKey, 0);
    EXPECT_EQ(text(), "Alt+Shift+9");
}

// Stays outside the fixture because SetUp there replaces the scheduler; here the button's own
// delay runs on the message loop.
TEST(HotkeyCaptureButtonTimerTest, TheRefusalResetsOnItsOwnTimer) {
    kxtest::JuceMessageLoop loop;
    HotkeyCaptureButton button;
    button.triggerClick();
    loop.pump();
    ASSERT_TRUE(button.isListening());
    button.keyPressed(juce::KeyPress('r', juce::ModifierKeys::shiftModifier, 0));
    EXPECT_EQ(button.getButtonText(), "Add Ctrl or Alt");
    EXPECT_TRUE(loop.pumpUntil([&] { return button.getButtonText() == "Ctrl / Alt + a key"; }));
    EXPECT_TRUE(button.isListening());
}
