/*
 * Shows a recorder's state in a small window and passes its button clicks on as callbacks. refresh
 * copies the state into the snap fields and changes the controls only when something differs from
 * the acted fields. A timer that runs while the window is on the desktop polls the mouse for the
 * close button and calls updateLevelText, which works from the snapped peaks, so the decibel text
 * goes on falling between refreshes.
 */
#include "tray/ui/overlay/FloatingOverlay.h"

#include "base/log/Sentry.h"
#include "tray/services/GlobalHotkey.h"
#include "tray/state/AppState.h"
#include "tray/ui/LevelScale.h"
#include "tray/ui/glyph/AppIcon.h"

#include <cmath>

namespace kestrelux::tray {

namespace {

// IconButtonLookAndFeel looks for U+23FA or U+23F9 in the button's text and draws a shape for it,
// so these characters must match the ones it tests for.
const juce::String kRecordText = juce::String::fromUTF8("\xe2\x8f\xba\xef\xb8\x8e"); // U+23FA U+FE0E
const juce::String kStopText = juce::String::fromUTF8("\xe2\x8f\xb9\xef\xb8\x8e");   // U+23F9 U+FE0E

constexpr juce::uint32 kBlue = 0xff0a84ff;
constexpr juce::uint32 kRed = 0xfff44336;
constexpr juce::uint32 kGrey = 0xff888888;
constexpr juce::uint32 kOrange = 0xffff9800;

// A change counts when it is over 6% of the larger peak: 0.50 to 0.52 does not (0.020 against
// 0.031), 0.50 to 0.54 does (0.040 against 0.032). Two peaks under 0.001 count as equal, so noise
// near silence causes no redraw.
bool peakChanged(float oldPeak, float newPeak) {
    if (oldPeak < 0.001f && newPeak < 0.001f)
        return false;
    const float largest = std::max({oldPeak, newPeak, 0.001f});
    return std::fabs(newPeak - oldPeak) > 0.06f * largest;
}

} // namespace

FloatingOverlay::FloatingOverlay(AppState& state, const os::IClock& levelClock)
    : clock(levelClock), meter(state) {
    setOpaque(false);
    setSize(kWidth, kHeight);
    carryApplicationIcon(*this);

    closeButton.onClick = [this] {
        if (onClose)
            onClose();
    };
    addChildComponent(closeButton);

    recordButton.setButtonText(kRecordText);
    recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(kBlue));
    recordButton.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    recordButton.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    recordButton.setTooltip("Record");
    recordButton.setLookAndFeel(&iconLook);
    recordButton.onClick = [this] {
        if (snapRecording) {
            if (onStop)
                onStop();
        } else if (onRecord) {
            onRecord();
        }
    };
    addAndMakeVisible(recordButton);

    // Discard deletes the take: a red outline beside the filled Stop, and a second click to confirm
    // (armed, it reads "Delete?" and takes more room).
    discardButton.setLookAndFeel(&iconLook);
    // The order of the tests matters: outside a recording the click does not reach discardStep, so
    // it cannot arm it.
    discardButton.onClick = [this] {
        if (snapRecording && discardStep.click() && onDiscard)
            onDiscard();
    };
    addChildComponent(discardButton);

    for (auto* label : {&stateLabel, &levelLabel}) {
        label->setFont(juce::Font(11.0f));
        label->setColour(juce::Label::textColourId, juce::Colour(kGrey));
        label->setJustificationType(juce::Justification::centredRight);
        addAndMakeVisible(*label);
    }

    meter.setSplitChannels(true);
    meter.setActive(true);
    addAndMakeVisible(meter);
    resized();
}

// Stops the ticks first, then drops the buttons' pointers to iconLook, a member that goes away
// with this object.
FloatingOverlay::~FloatingOverlay() {
    stopTimer();
    recordButton.setLookAndFeel(nullptr);
    discardButton.setLookAndFeel(nullptr);
}

int FloatingOverlay::desktopStyleFlags() {
    return juce::ComponentPeer::windowHasDropShadow;
}

void FloatingOverlay::addToDesktopOnTop() {
    setAlwaysOnTop(true);
    addToDesktop(desktopStyleFlags());
}

void FloatingOverlay::refresh(const AppState& state) {
    snapConnected = state.daemonConnected;
    snapRecording = state.recording;
    snapPeakLeft = state.peakLeft;
    snapPeakRight = state.peakRight;
    snapSeconds = state.recordingSeconds;
    snapModifiers = state.hotkeyModifiers;
    snapKey = state.hotkeyKey;

    // Negative times count as 0 and fractions are cut, so the elapsed text changes once a second:
    // 61.9 gives 61, shown as "1:01".
    const auto wholeSeconds = static_cast<int64_t>(std::floor(std::max(0.0, snapSeconds)));
    const bool recordingChanged = snapRecording != actedRecording;
    const bool connectedChanged = snapConnected != actedConnected;
    // The acted peaks stay as they were on this early return, so slow drift adds up: after 0.50, a
    // peak of 0.52 is skipped, and 0.54 is still compared with 0.50 and acted on. The snap fields
    // are already new, since updateLevelText needs the latest peaks.
    if (refreshedOnce && !recordingChanged && !connectedChanged && wholeSeconds == actedWholeSeconds &&
        snapModifiers == actedModifiers && snapKey == actedKey && !peakChanged(actedPeakLeft, snapPeakLeft) &&
        !peakChanged(actedPeakRight, snapPeakRight)) {
        return;
    }
    // Kept before the flag is set: an offline, idle first state equals the fields' defaults and
    // would otherwise get no layout or breadcrumb.
    const bool first = !refreshedOnce;
    refreshedOnce = true;
    ++actedCount;
    actedRecording = snapRecording;
    actedConnected = snapConnected;
    actedPeakLeft = snapPeakLeft;
    actedPeakRight = snapPeakRight;
    actedWholeSeconds = wholeSeconds;
    actedModifiers = snapModifiers;
    actedKey = snapKey;

    if (first || recordingChanged || connectedChanged) {
        sentry::addBreadcrumb("overlay.state", std::string("daemon=") + (snapConnected ? "on" : "off") +
                                                   " rec=" + (snapRecording ? "on" : "off"));
    }

    updateCloseButton();
    if (snapConnected && snapRecording) {
        recordButton.setEnabled(true);
        recordButton.setButtonText(kStopText);
        recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(kRed));
        recordButton.setTooltip("Stop recording");
        discardButton.setVisible(true);
        meter.setVisible(true);
        stateLabel.setVisible(true);
        levelLabel.setVisible(true);
        stateLabel.setText(juce::String::formatted("%d:%02d", static_cast<int>(wholeSeconds / 60),
                                                   static_cast<int>(wholeSeconds % 60)),
                           juce::dontSendNotification);
    } else if (snapConnected) {
        recordButton.setEnabled(true);
        recordButton.setButtonText(kRecordText);
        recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(kBlue));
        recordButton.setTooltip("Record");
        // A first click on discard must not carry over as half a confirmation into the next
        // recording.
        discardStep.disarm();
        discardButton.setVisible(false);
        meter.setVisible(true);
        stateLabel.setVisible(true);
        levelLabel.setVisible(true);
        const auto chord = GlobalHotkey::describeChord(static_cast<int>(snapModifiers), snapKey);
        stateLabel.setText(chord.empty() ? juce::String("Ready") : juce::String(chord),
                           juce::dontSendNotification);
    } else {
        recordButton.setEnabled(false);
        recordButton.setButtonText("Offline");
        recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff555555));
        discardStep.disarm();
        discardButton.setVisible(false);
        stateLabel.setText({}, juce::dontSendNotification);
        levelLabel.setText({}, juce::dontSendNotification);
        // Nothing is captured: no bars and no empty room beside the button, which takes the pill.
        meter.setVisible(false);
        stateLabel.setVisible(false);
        levelLabel.setVisible(false);
        silentSince = -1.0;
    }
    if (first || recordingChanged || connectedChanged)
        resized();
    repaint();
}

void FloatingOverlay::updateCloseButton() {
    closeButton.setVisible(hovered && !snapRecording && snapConnected);
}

// Keeps the timer running while the overlay is on the desktop and stopped while it is not.
// Repeated calls change nothing, so several callbacks can share it.
void FloatingOverlay::checkDesktopState() {
    const bool onDesktop = isOnDesktop();
    if (onDesktop && !isTimerRunning()) {
        startTimer(kHoverPollMs);
        sentry::addBreadcrumb("overlay.lifecycle", "attached to desktop, hover-poll timer started");
    } else if (!onDesktop && isTimerRunning()) {
        stopTimer();
        // No further tick would clear the hover, and the close button would still be there when
        // the overlay came back.
        hovered = false;
        updateCloseButton();
        sentry::addBreadcrumb("overlay.lifecycle", "detached from desktop, hover-poll timer stopped");
    }
}

void FloatingOverlay::parentHierarchyChanged() {
    checkDesktopState();
}

void FloatingOverlay::visibilityChanged() {
    checkDesktopState();
}

void FloatingOverlay::timerCallback() {
    // removeFromDesktop tells the component nothing: a tick after it finds the overlay gone.
    if (!isOnDesktop()) {
        checkDesktopState();
        return;
    }
    // Children count too, or the close button would vanish as the mouse moved onto it.
    const bool over = isMouseOver(true);
    if (over != hovered) {
        hovered = over;
        updateCloseButton();
    }
    updateLevelText();
}

// Holds the loudest peak for a second, then lets it fall towards the current one; the text is
// rewritten no sooner than 200 ms after the last time.
void FloatingOverlay::updateLevelText() {
    const int64_t now = clock.nowMs();
    if (!timingStarted) {
        timingStarted = true;
        previousTickMs = now;
    }
    const float peak = std::max(snapPeakLeft, snapPeakRight);
    const int64_t dt = now - previousTickMs;
    // An equal peak restarts the wait as well, so a steady tone does not start to fall.
    if (peak >= heldLevel) {
        heldLevel = peak;
        heldWaitMs = 0;
    } else {
        heldWaitMs += dt;
        if (heldWaitMs > 1000) {
            // The fall is 19 dB a second whatever the tick length: 100 ms gives 10 to the power
            // -0.095, about 0.80, or -1.9 dB.
            heldLevel *= static_cast<float>(std::pow(10.0, -19.0 * static_cast<double>(dt) / 20000.0));
            if (heldLevel < peak)
                heldLevel = peak;
        }
    }
    previousTickMs = now;

    if (textSet && now - lastTextMs < 200)
        return;
    // Offline shows no level at all (refresh emptied it).
    if (!snapConnected)
        return;
    textSet = true;
    lastTextMs = now;

    const bool silence = snapRecording && levelToMeterFraction(peak) <= 0.0f;
    bool noSignal = false;
    if (silence) {
        // The wait runs on recorded time, with -1 for no silence: quiet from second 5.0 brings the
        // warning at 8.0.
        if (silentSince < 0.0)
            silentSince = snapSeconds;
        noSignal = silentSince >= 0.0 && snapSeconds - silentSince >= 3.0;
    } else {
        silentSince = -1.0;
    }
    if (noSignal) {
        levelLabel.setText("No signal", juce::dontSendNotification);
        levelLabel.setColour(juce::Label::textColourId, juce::Colour(kOrange));
        levelLabel.setTooltip("Recording, but nothing is playing through the capture");
    } else {
        levelLabel.setColour(juce::Label::textColourId, juce::Colour(kGrey));
        levelLabel.setTooltip("Peak level (holds the loudest level briefly, then falls)");
        // Zero has no finite logarithm, so the bottom of the meter's scale gets a fixed text; a
        // held 0.5 reads "-6.0 dB".
        if (levelToMeterFraction(heldLevel) <= 0.0f) {
            levelLabel.setText("-inf dB", juce::dontSendNotification);
        } else {
            levelLabel.setText(juce::String(20.0 * std::log10(static_cast<double>(heldLevel)), 1) + " dB",
                               juce::dontSendNotification);
        }
    }
}

void FloatingOverlay::paint(juce::Graphics& g) {
    // Leaves 8 pixels free above and to the right, so the close button's 16-pixel square is
    // centred on the pill's corner: at 360 x 48 both are at (352, 8).
    const auto pill = juce::Rectangle<float>(0.0f, 8.0f, static_cast<float>(getWidth() - 8),
                                             static_cast<float>(getHeight() - 8));
    g.setColour(juce::Colour(0xff1e1e1e).withAlpha(0.92f));
    g.fillRoundedRectangle(pill, 10.0f);
    g.setColour(juce::Colour(0xff3a3a3a));
    g.drawRoundedRectangle(pill.reduced(0.5f), 10.0f, 1.0f);
}

// Cuts the row from both ends and gives the meter what is left. At 360 x 48 the content is 340
// wide: idle, the button, labels and margins leave the meter 192; while recording, the discard
// button and its gap leave 148, or 124 once armed.
void FloatingOverlay::resized() {
    closeButton.setBounds(getWidth() - 16, 0, 16, 16);
    auto content = juce::Rectangle<int>(6, 14, getWidth() - 20, getHeight() - 20);
    const int contentTop = content.getY();
    const int contentHeight = content.getHeight();
    // Before the first refresh the snapshot's defaults read as offline, so the flag keeps the
    // normal layout until a real state arrives.
    if (refreshedOnce && !snapConnected) {
        recordButton.setBounds(content);
        return;
    }
    recordButton.setBounds(content.removeFromLeft(40));
    stateLabel.setBounds(content.removeFromRight(46));
    levelLabel.setBounds(content.removeFromRight(50));
    if (snapRecording) {
        content.removeFromLeft(4);
        discardButton.setBounds(content.removeFromLeft(discardStep.armed() ? 64 : 40));
    }
    content.removeFromLeft(6);
    content.removeFromRight(6);
    meter.setBounds(content.getX(), contentTop + 8, content.getWidth(), juce::jmax(0, contentHeight - 16));
}

void FloatingOverlay::mouseDown(const juce::MouseEvent& e) {
    // Screen positions are used because the component moves under the mouse during a drag, which
    // would shift local ones.
    dragOffset = e.getScreenPosition() - getScreenPosition();
}

void FloatingOverlay::mouseDrag(const juce::MouseEvent& e) {
    setTopLeftPosition(e.getScreenPosition() - dragOffset);
}

} // namespace kestrelux::tray
