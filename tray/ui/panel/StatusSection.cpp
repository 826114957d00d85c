/*
 * Shows the capture status and the Feedback Protection switch, each redrawn from AppState by its
 * update, which sets texts and visibility and then calls resized to place the rows. The status
 * part has a fixed height with room for the stop message, while the switch part grows when
 * something is excluded, so its preferred height is right only after update. A click on the switch
 * goes out through onToggle, and the stored value comes back with the next update.
 */
#include "tray/ui/panel/StatusSection.h"

#include "tray/ui/panel/PanelStyle.h"
#include "tray/ui/panel/PanelText.h"

namespace kestrelux::tray {

namespace {

using namespace panelstyle;

constexpr juce::uint32 kNote = 0xff8e8e93;

} // namespace

StatusSection::StatusSection() {
    for (auto* key : {&statusKey, &rateKey, &channelsKey, &framesKey}) {
        style(*key, 13.0f, kSecondary, juce::Justification::centredLeft);
        addAndMakeVisible(*key);
    }
    style(stopMessageLabel, 11.0f, kOrange, juce::Justification::centredLeft);
    addChildComponent(stopMessageLabel);
    for (auto* value : {&stateValue, &rateValue, &channelsValue, &framesValue}) {
        style(*value, 13.0f, kPrimary, juce::Justification::centredRight);
        addAndMakeVisible(*value);
    }
    // Overrides the colour the loop has just set, so the first "Idle" looks like the one update
    // draws.
    stateValue.setColour(juce::Label::textColourId, juce::Colour(kSecondary));
}

void StatusSection::update(const AppState& state) {
    // Any value other than 1 and 2 reads as idle. Each case sets the colour too, or the one from
    // the previous state would stay.
    switch (state.captureState) {
    case 1:
        stateValue.setText("Capturing", juce::dontSendNotification);
        stateValue.setColour(juce::Label::textColourId, juce::Colour(kAccent));
        break;
    case 2:
        stateValue.setText("Error", juce::dontSendNotification);
        stateValue.setColour(juce::Label::textColourId, juce::Colour(kRed));
        break;
    default:
        stateValue.setText("Idle", juce::dontSendNotification);
        stateValue.setColour(juce::Label::textColourId, juce::Colour(kSecondary));
        break;
    }
    // The tray:: is needed: inside the class the member rateText() hides the free function of that
    // name. The same goes for framesText below.
    rateValue.setText(utf8(tray::rateText(state.ringSampleRate, state.captureSampleRate)),
                      juce::dontSendNotification);
    // No channel count shows the dash that framesText gives in that case, so both rows agree.
    channelsValue.setText(state.captureChannels == 0 ? juce::String(juce::CharPointer_UTF8("\xe2\x80\x94"))
                                                     : juce::String(state.captureChannels),
                          juce::dontSendNotification);
    // With 2 channels a frame is 8 bytes, so 384000 bytes are 48000 frames.
    framesValue.setText(utf8(tray::framesText(state.bytesWritten, state.captureChannels)),
                        juce::dontSendNotification);
    if (!state.lastStopMessage.empty()) {
        stopMessageLabel.setText(utf8(state.lastStopMessage), juce::dontSendNotification);
        stopMessageLabel.setVisible(true);
    } else {
        stopMessageLabel.setVisible(false);
    }
    resized();
    repaint();
}

void StatusSection::resized() {
    auto r = getLocalBounds();
    const int keyWidth = getWidth() / 2;
    // The two arrays are paired by index, so their order must match; it is also the order on
    // screen.
    juce::Label* keys[] = {&statusKey, &rateKey, &channelsKey, &framesKey};
    juce::Label* values[] = {&stateValue, &rateValue, &channelsValue, &framesValue};
    for (int i = 0; i < 4; ++i) {
        auto row = r.removeFromTop(22);
        keys[i]->setBounds(row.removeFromLeft(keyWidth));
        values[i]->setBounds(row);
    }
    r.removeFromTop(4);
    // The rows end at 4 * 22 + 4 = 92 and the message at 112, inside kHeight.
    if (stopMessageLabel.isVisible()) {
        r.removeFromTop(2);
        stopMessageLabel.setBounds(r.removeFromTop(18));
    }
}

ControlSection::ControlSection() {
    fpToggle.setToggleState(true, juce::dontSendNotification);
    // JUCE flips the toggle before it calls onClick, so the state passed on is the new one.
    fpToggle.onClick = [this] {
        if (onToggle)
            onToggle(fpToggle.getToggleState());
    };
    addAndMakeVisible(fpToggle);
    style(exclusionLabel, 11.0f, kNote, juce::Justification::centredLeft);
    style(scopeLabel, 10.0f, kNote, juce::Justification::centredLeft, juce::Font::italic);
    addChildComponent(exclusionLabel);
    addChildComponent(scopeLabel);
}

void ControlSection::update(const AppState& state) {
    // Without dontSendNotification this would count as a click, and onToggle would send the
    // state's own value back.
    fpToggle.setToggleState(state.feedbackProtection, juce::dontSendNotification);
    const auto text = exclusionText(state.excludedPidCount, state.excludedHosts, state.feedbackProtection);
    exclusionLabel.setText(utf8(text), juce::dontSendNotification);
    exclusionLabel.setVisible(!text.empty());
    scopeLabel.setVisible(!text.empty());
    resized();
}

void ControlSection::resized() {
    auto r = getLocalBounds();
    fpToggle.setBounds(r.removeFromTop(26));
    // These rows add 2 + 16 + 14 = 32 to the switch's 26, the 58 of getPreferredHeight.
    if (exclusionLabel.isVisible()) {
        r.removeFromTop(2);
        exclusionLabel.setBounds(r.removeFromTop(16));
        scopeLabel.setBounds(r.removeFromTop(14));
    }
}

} // namespace kestrelux::tray
