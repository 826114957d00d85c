// The floating recorder without a screen: what counts as a change for `refresh` (with the
// breadcrumbs it leaves), the held peak's hold and fall and "No signal" on a stepped clock, the three
// display states with their buttons, and the layout.

#include "tray/ui/overlay/FloatingOverlay.h"

#include "base/log/RecordingBackend.h"
#include "base/log/Sentry.h"
#include "tests/support/JuceTestSupport.h"
#include "tray/state/AppState.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// One overlay driven entirely by hand: a test edits `state`, `refresh` hands it over, and `tick`
// moves the clock and updates the level text. The overlay is not put on the desktop here, so its
// own poll does not interfere with the stepped times.
class FloatingOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sentry backend is process-wide, so it is reset before this test's recorder goes in;
        // crumbs from an earlier test would otherwise break the exact comparison of breadcrumbs.
        sentry::detail::resetForTesting();
        sentry::setBackend(crumbs);
        state.daemonConnected = true;
        state.hotkeyModifiers = 6;
        state.hotkeyKey = 'R';
        overlay = std::make_unique<FloatingOverlay>(state, clock);
        overlay->onRecord = [this] { ++records; };
        overlay->onStop = [this] { ++stops; };
        overlay->onDiscard = [this] { ++discards; };
    }
    void TearDown() override {
        // The overlay goes while the recorder is still installed and the loop, clock and state it
        // was built on are alive.
        overlay.reset();
        sentry::detail::resetForTesting();
    }
    // Keeps the order of arrival and any repeats, so comparing the whole vector also catches a
    // crumb left twice.
    std::vector<std::string> crumbMessages(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& b : crumbs->state().breadcrumbs) {
            if (b.category == category)
                out.push_back(b.message);
        }
        return out;
    }
    void refresh() { overlay->refresh(state); }
    // Steps the clock by `ms` in ticks of 100 ms, as the hover poll does.
    void tick(int ms) {
        // Rounds up to whole steps: tick(250) would advance 300 ms.
        for (int t = 0; t < ms; t += 100) {
            clock.advanceMs(100);
            overlay->updateLevelText();
        }
    }
    juce::String level() const { return overlay->getLevelLabel().getText(); }
    void click(juce::Button& b) {
        // `triggerClick` only posts a message; the button's callback runs when the loop is pumped.
        b.triggerClick();
        loop.pump();
    }

    // Declaration order matters: members are destroyed in reverse, so the overlay goes before the
    // state, the clock and the message loop that JUCE components need.
    kxtest::JuceMessageLoop loop;
    std::shared_ptr<sentry::RecordingBackend> crumbs = std::make_shared<sentry::RecordingBackend>();
    os::ManualClock clock;
    AppState state;
    std::unique_ptr<FloatingOverlay> overlay;
    int records = 0, stops = 0, discards = 0;
};

} // namespace

TEST_F(FloatingOverlayTest, WhatCountsAsAChange) {
    state.peakLeft = state.peakRight = 0.50f;
    // The steps build on each other. Peaks are compared with the last refresh acted on, not the
    // last one seen: 0.52 is 4 % above 0.50 and ignored, then 0.54 is 8 % above that same 0.50 and
    // counts, though it is less than 4 % above 0.52.
    const struct {
        const char* what;
        std::function<void(AppState&)> change;
        bool acted;
    } steps[] = {
        {"first refresh", [](AppState&) {}, true},
        {"identical", [](AppState&) {}, false},
        {"0.50 -> 0.52 is within 6 %", [](AppState& s) { s.peakLeft = 0.52f; }, false},
        {"0.50 -> 0.54 is a change", [](AppState& s) { s.peakLeft = 0.54f; }, true},
        {"right 0.50 -> 0.0005", [](AppState& s) { s.peakRight = 0.0005f; }, true},
        {"both below 0.001", [](AppState& s) { s.peakRight = 0.0009f; }, false},
        {"0.4 s", [](AppState& s) { s.recordingSeconds = 0.4; }, false},
        {"0.9 s, same whole second", [](AppState& s) { s.recordingSeconds = 0.9; }, false},
        {"1.0 s", [](AppState& s) { s.recordingSeconds = 1.0; }, true},
        {"hotkey modifiers", [](AppState& s) { s.hotkeyModifiers = 2; }, true},
        {"hotkey key", [](AppState& s) { s.hotkeyKey = 'K'; }, true},
        {"identical again", [](AppState&) {}, false},
        {"recording", [](AppState& s) { s.recording = true; }, true},
        {"offline", [](AppState& s) { s.daemonConnected = false; }, true},
    };
    int acted = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(state);
        refresh();
        if (step.acted)
            ++acted;
        // A running total, so an ignored refresh must add nothing and an acted one exactly one.
        EXPECT_EQ(overlay->refreshesActedOn(), acted);
    }
    // Eight refreshes were acted on but only three left a crumb: peaks, seconds and hotkeys redraw
    // without one.
    EXPECT_EQ(crumbMessages("overlay.state"),
              (std::vector<std::string>{"daemon=on rec=off", "daemon=on rec=on", "daemon=off rec=on"}));
}

TEST_F(FloatingOverlayTest, HeldPeakHoldsOneSecondThenFalls19DecibelsASecond) {
    state.recording = true;
    state.peakLeft = 1.0f;
    refresh();
    // Called without moving the clock, so the first text is set at time 0 and the later 200 ms
    // updates fall on the times checked below.
    overlay->updateLevelText();
    EXPECT_EQ(level(), "0.0 dB");
    EXPECT_EQ(overlay->getLevelLabel().findColour(juce::Label::textColourId).getARGB(), 0xff888888u);
    EXPECT_EQ(overlay->getLevelLabel().getTooltip(),
              "Peak level (holds the loudest level briefly, then falls)");

    state.peakLeft = 0.01f; // -40 dB now
    refresh();
    tick(1000);
    EXPECT_EQ(level(), "0.0 dB") << "held for a second";
    tick(1000);
    EXPECT_EQ(level(), "-19.0 dB");
    // At 2.1 s the held peak is already at about -20.9 dB, but the text still dates from 2.0 s.
    tick(100);
    EXPECT_EQ(level(), "-19.0 dB") << "the text changes at most every 200 ms";
    tick(900);
    EXPECT_EQ(level(), "-38.0 dB");
    // At 3.2 s the fall alone would give 2.2 x 19 = 41.8 dB, below the current level.
    tick(200);
    EXPECT_EQ(level(), "-40.0 dB") << "the fall stops at the current level";
    tick(1000);
    EXPECT_EQ(level(), "-40.0 dB");
    // The held level is a linear amplitude, not decibels: 0.01 is -40 dB.
    EXPECT_NEAR(overlay->getHeldLevel(), 0.01f, 1e-6f);

    // A louder peak takes over at once.
    state.peakRight = 0.5f;
    // The left peak is still 0.01, so the text follows the louder channel: 20 log10(0.5) is about
    // -6.0 dB.
    refresh();
    tick(200);
    EXPECT_EQ(level(), "-6.0 dB");
}

TEST_F(FloatingOverlayTest, NoSignalAfterThreeSecondsOfSilenceWhileRecording) {
    state.recording = true;
    state.recordingSeconds = 10.0;
    refresh();
    overlay->updateLevelText();
    EXPECT_EQ(level(), "-inf dB");
    // Silence began at 10.0 recorded seconds, so 12.9 is still just short of three.
    for (double s : {11.0, 12.0, 12.9}) {
        state.recordingSeconds = s;
        refresh();
        tick(200);
        EXPECT_EQ(level(), "-inf dB") << s;
    }
    // Silence is at or below -60 dB.
    state.peakLeft = 0.001f;
    // 0.001 is exactly -60 dB. Were it taken as sound, the silence would start over here and the
    // text would not appear.
    state.recordingSeconds = 13.0;
    refresh();
    tick(200);
    EXPECT_EQ(level(), "No signal");
    EXPECT_EQ(overlay->getLevelLabel().findColour(juce::Label::textColourId).getARGB(), 0xffff9800u);
    EXPECT_EQ(overlay->getLevelLabel().getTooltip(), "Recording, but nothing is playing through the capture");

    // Sound clears it at the next text update.
    state.peakLeft = 0.1f;
    state.recordingSeconds = 13.5;
    refresh();
    tick(200);
    EXPECT_EQ(level(), "-20.0 dB");
    EXPECT_EQ(overlay->getLevelLabel().findColour(juce::Label::textColourId).getARGB(), 0xff888888u);
    // Silence starts again from its own beginning.
    state.peakLeft = 0.0f;
    state.recordingSeconds = 14.0;
    refresh();
    // Five seconds pass on the clock while the recording stands at 14.0: the three seconds are
    // counted in recorded time, so they end at 17.0.
    tick(5000);
    EXPECT_NE(level(), "No signal");
    state.recordingSeconds = 17.0;
    refresh();
    tick(200);
    EXPECT_EQ(level(), "No signal");

    // Not recording: silence is never "No signal".
    state.recording = false;
    // Far more than three seconds on both clocks, so only the recording flag can hold the text
    // back.
    state.recordingSeconds = 40.0;
    refresh();
    tick(5000);
    EXPECT_EQ(level(), "-inf dB");
}

TEST_F(FloatingOverlayTest, OfflineReadyAndRecording) {
    auto& record = overlay->getRecordButton();
    auto& discard = overlay->getDiscardButton();
    const auto recordGlyph = juce::String::fromUTF8("\xe2\x8f\xba\xef\xb8\x8e");
    const auto stopGlyph = juce::String::fromUTF8("\xe2\x8f\xb9\xef\xb8\x8e");

    // Offline: nothing to press, no texts.
    state.daemonConnected = false;
    // A real level, so an empty text below comes from being offline and not from silence.
    state.peakLeft = 0.5f;
    refresh();
    tick(400);
    EXPECT_FALSE(record.isEnabled());
    EXPECT_EQ(record.getButtonText(), "Offline");
    EXPECT_EQ(record.findColour(juce::TextButton::buttonColourId).getARGB(), 0xff555555u);
    EXPECT_FALSE(discard.isVisible());
    EXPECT_EQ(overlay->getStateLabel().getText(), "");
    EXPECT_EQ(level(), "") << "offline shows no level";
    // No bars and no empty room: the disabled button takes the pill.
    EXPECT_FALSE(overlay->getMeter().isVisible());
    // The button ends at 346, where the state label ends when online.
    EXPECT_EQ(record.getBounds(), juce::Rectangle<int>(6, 14, 340, 28));
    click(record);
    click(discard);
    EXPECT_EQ(records + stops + discards, 0);

    // Ready: the hotkey, or "Ready" without one.
    state.daemonConnected = true;
    refresh();
    EXPECT_TRUE(record.isEnabled());
    EXPECT_EQ(record.getButtonText(), recordGlyph);
    EXPECT_EQ(record.findColour(juce::TextButton::buttonColourId).getARGB(), 0xff0a84ffu);
    EXPECT_EQ(record.getTooltip(), "Record");
    EXPECT_EQ(overlay->getStateLabel().getText(), "Ctrl+Alt+R");
    // The modifiers are still set; a zero key alone means there is no hotkey to show.
    state.hotkeyKey = 0;
    refresh();
    EXPECT_EQ(overlay->getStateLabel().getText(), "Ready");
    click(record);
    click(discard);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(stops + discards, 0);
    EXPECT_FALSE(overlay->getCloseButton().isVisible()) << "not hovered";

    // Recording: stop, discard and the elapsed time.
    state.recording = true;
    state.recordingSeconds = 125.7;
    refresh();
    EXPECT_EQ(record.getButtonText(), stopGlyph);
    EXPECT_EQ(record.findColour(juce::TextButton::buttonColourId).getARGB(), 0xfff44336u);
    EXPECT_EQ(record.getTooltip(), "Stop recording");
    EXPECT_TRUE(discard.isVisible());
    // 125.7 s is cut to 125, not rounded: two minutes and five seconds.
    EXPECT_EQ(overlay->getStateLabel().getText(), "2:05");
    click(record);
    // Discard deletes the take: the first click asks (and the button grows for its question).
    click(discard);
    // This also shows that the clicks on the hidden button above did not leave the question open,
    // or this one would have discarded.
    EXPECT_EQ(discards, 0);
    EXPECT_EQ(discard.getButtonText(), "Delete?");
    EXPECT_EQ(discard.getWidth(), 64);
    click(discard);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(discards, 1);
    EXPECT_EQ(records, 1);
    // The answer closes the question and shrinks the button without a refresh.
    EXPECT_EQ(discard.getWidth(), 40);
}

TEST_F(FloatingOverlayTest, LayoutMakesRoomForDiscardOnlyWhileRecording) {
    refresh();
    EXPECT_EQ(overlay->getWidth(), 360);
    EXPECT_EQ(overlay->getHeight(), 48);
    EXPECT_EQ(overlay->getCloseButton().getBounds(), juce::Rectangle<int>(344, 0, 16, 16));
    EXPECT_EQ(overlay->getRecordButton().getBounds(), juce::Rectangle<int>(6, 14, 40, 28));
    EXPECT_EQ(overlay->getStateLabel().getBounds(), juce::Rectangle<int>(300, 14, 46, 28));
    EXPECT_EQ(overlay->getLevelLabel().getBounds(), juce::Rectangle<int>(250, 14, 50, 28));
    // The meter takes what is left: from 52, six pixels after the record button, to 244, six
    // before the level text.
    EXPECT_EQ(overlay->getMeter().getBounds(), juce::Rectangle<int>(52, 22, 192, 12));
    state.recording = true;
    refresh();
    EXPECT_EQ(overlay->getDiscardButton().getBounds(), juce::Rectangle<int>(50, 14, 40, 28));
    // Only the left edge moves, to six pixels after discard; the right edge stays at 244, which
    // leaves 148.
    EXPECT_EQ(overlay->getMeter().getBounds(), juce::Rectangle<int>(96, 22, 148, 12));
    state.recording = false;
    refresh();
    EXPECT_EQ(overlay->getMeter().getBounds(), juce::Rectangle<int>(52, 22, 192, 12));
    EXPECT_FALSE(overlay->isTimerRunning()) << "no hover poll off the desktop";
}
