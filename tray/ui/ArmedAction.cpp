/*
 * Runs a two-click confirmation on a button the caller owns. The owner forwards each press to
 * click(), which arms on the first and returns true on the second; the timer or disarm() ends the
 * armed state in between. show() derives text, tooltip and colours from armed_ alone, so it runs
 * after each change of that flag.
 */
#include "tray/ui/ArmedAction.h"

namespace kestrelux::tray {

namespace {
constexpr juce::uint32 kRed = 0xfff44336;
} // namespace

ArmedAction::ArmedAction(juce::TextButton& button, juce::String restText, juce::String armedText,
                         juce::String restTip, std::function<void()> changed)
    : button_(button), restText_(std::move(restText)), armedText_(std::move(armedText)),
      restTip_(std::move(restTip)), changed_(std::move(changed)) {
    show();
}

ArmedAction::~ArmedAction() {
    stopTimer();
}

bool ArmedAction::click() {
    if (armed_) {
        // Back to rest before the caller acts, so the next press arms again instead of confirming.
        disarm();
        return true;
    }
    armed_ = true;
    startTimer(kArmedMs);
    show();
    if (changed_)
        changed_();
    return false;
}

void ArmedAction::disarm() {
    // JUCE timers repeat, so the timeout must stop its own timer too.
    stopTimer();
    if (!armed_)
        return;
    armed_ = false;
    show();
    if (changed_)
        changed_();
}

void ArmedAction::show() {
    const juce::Colour red(kRed);
    button_.setButtonText(armed_ ? armedText_ : restText_);
    button_.setTooltip(armed_ ? juce::String("Click again to delete the recording (no undo)") : restTip_);
    button_.setColour(juce::TextButton::buttonColourId, armed_ ? red : juce::Colours::transparentBlack);
    button_.setColour(juce::TextButton::buttonOnColourId, armed_ ? red : juce::Colours::transparentBlack);
    button_.setColour(juce::TextButton::textColourOffId, armed_ ? juce::Colours::white : red);
    button_.setColour(juce::TextButton::textColourOnId, armed_ ? juce::Colours::white : red);
    button_.setColour(juce::ComboBox::outlineColourId, red);
    button_.repaint();
}

} // namespace kestrelux::tray
