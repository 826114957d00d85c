/*
 * Records one hotkey chord from the keyboard. A click toggles listening; while it is on,
 * keyPressed() stores a chord, clears it, cancels or refuses the key, and while it is off, keys
 * are left to the parent component. Each way out of listening clears the flag before it calls
 * onListeningChanged, so a handler that asks isListening() gets the new state. A refused key
 * changes only the text, which showRejection() puts back after a delay.
 */
#include "tray/ui/settings/HotkeyCaptureButton.h"

#include "tray/services/GlobalHotkey.h"

namespace kestrelux::tray {

namespace {
// Bits of the modifiers value that describeChord() and onChordChosen receive: Ctrl+Alt is 2 + 4 =
// 6.
constexpr unsigned kShiftBit = 1;
constexpr unsigned kCtrlBit = 2;
constexpr unsigned kAltBit = 4;
} // namespace

juce::String HotkeyCaptureButton::promptText() {
    return "Ctrl / Alt + a key";
}
juce::String HotkeyCaptureButton::noneText() {
    return juce::String::fromUTF8("None \xc2\xb7 click to set");
}

HotkeyCaptureButton::HotkeyCaptureButton() {
    setWantsKeyboardFocus(true);
    setColour(juce::TextButton::buttonColourId, juce::Colour(kButtonColour));
    setColour(juce::TextButton::textColourOffId, juce::Colour(kTextColour));
    setColour(juce::TextButton::textColourOnId, juce::Colour(kTextColour));
    setButtonText(idleText());
}

juce::String HotkeyCaptureButton::idleText() const {
    if (key == 0)
        return noneText();
    return juce::String(GlobalHotkey::describeChord(static_cast<int>(modifiers), key));
}

void HotkeyCaptureButton::setChord(unsigned newModifiers, int newKey) {
    modifiers = newModifiers;
    key = newKey;
    // While listening, the chord is only stored and the prompt stays; stopListening() then shows
    // it through idleText().
    if (!listening) {
        setButtonText(idleText());
        repaint();
    }
}

void HotkeyCaptureButton::clicked() {
    if (listening) {
        stopListening();
    } else {
        startListening();
    }
}

void HotkeyCaptureButton::startListening() {
    listening = true;
    if (onListeningChanged)
        onListeningChanged(true);
    setButtonText(promptText());
    if (isShowing())
        grabKeyboardFocus();
    repaint();
}

void HotkeyCaptureButton::stopListening() {
    listening = false;
    if (onListeningChanged)
        onListeningChanged(false);
    setButtonText(idleText());
    repaint();
}

bool HotkeyCaptureButton::keyPressed(const juce::KeyPress& press) {
    if (!listening)
        return false;

    const int code = press.getKeyCode();
    if (code == juce::KeyPress::escapeKey) {
        stopListening();
        return true;
    }
    if (code == juce::KeyPress::backspaceKey || code == juce::KeyPress::deleteKey) {
        modifiers = 0;
        key = 0;
        listening = false;
        if (onListeningChanged)
            onListeningChanged(false);
        setButtonText(noneText());
        repaint();
        // Called last, when fields and text are settled, so a handler may call setChord() without
        // being overwritten here.
        if (onChordChosen)
            onChordChosen(0, 0);
        return true;
    }

    const auto mods = press.getModifiers();
    unsigned bits = 0;
    if (mods.isShiftDown())
        bits |= kShiftBit;
    if (mods.isCtrlDown())
        bits |= kCtrlBit;
    if (mods.isAltDown())
        bits |= kAltBit;
    // Shift alone is not enough: Shift+A gives 1 & 6 = 0 and is refused, Ctrl+Shift+A gives 3 & 6
    // = 2 and passes. A refused key still returns true, so it does not reach the parent.
    if ((bits & (kCtrlBit | kAltBit)) == 0) {
        showRejection("Add Ctrl or Alt");
        return true;
    }

    int k = code;
    // One key has one value whatever its case: 'r' (114) is stored as 'R' (82).
    if (k >= 'a' && k <= 'z')
        k = k - 'a' + 'A';
    if (!((k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9'))) {
        showRejection("Letters and numbers only");
        return true;
    }

    modifiers = bits;
    key = k;
    listening = false;
    if (onListeningChanged)
        onListeningChanged(false);
    setButtonText(idleText());
    repaint();
    if (onChordChosen)
        onChordChosen(modifiers, key);
    return true;
}

void HotkeyCaptureButton::focusLost(FocusChangeType cause) {
    juce::TextButton::focusLost(cause);
    // Without focus no key arrives here, so the prompt would stay up for nothing.
    if (listening)
        stopListening();
}

void HotkeyCaptureButton::showRejection(const juce::String& text) {
    setButtonText(text);
    repaint();
    // The button may be deleted before the delay is over.
    juce::Component::SafePointer<HotkeyCaptureButton> self(this);
    auto reset = [self] {
        if (auto* b = self.getComponent()) {
            // Chosen when the delay ends: a chord accepted in the meantime is shown, not the
            // prompt.
            b->setButtonText(b->listening ? promptText() : b->idleText());
            b->repaint();
        }
    };
    if (scheduler) {
        scheduler(kRejectionMs, std::move(reset));
    } else {
        juce::Timer::callAfterDelay(kRejectionMs, std::move(reset));
    }
}

void HotkeyCaptureButton::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    auto& lf = getLookAndFeel();
    lf.drawButtonBackground(g, *this, findColour(getToggleState() ? buttonOnColourId : buttonColourId),
                            highlighted, down);
    lf.drawButtonText(g, *this, highlighted, down);
    if (listening) {
        g.setColour(juce::Colour(kListeningOutline));
        g.drawRoundedRectangle(getLocalBounds().toFloat().reduced(0.5f), 4.0f, 1.5f);
    }
}

} // namespace kestrelux::tray
