#pragma once
// Two sections of the popup panel: the daemon's capture status as key/value rows (StatusSection)
// and the Feedback Protection switch with what it leaves out (ControlSection). Both read AppState
// only in update, which the panel calls with AppState::lock held.

#include "tray/state/AppState.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

class StatusSection : public juce::Component {
public:
    static constexpr int kHeight = 120;

    StatusSection();
    void update(const AppState& state);
    void resized() override;

    const juce::Label& stateText() const { return stateValue; }
    const juce::Label& rateText() const { return rateValue; }
    const juce::Label& channelsText() const { return channelsValue; }
    const juce::Label& framesText() const { return framesValue; }
    const juce::Label& stopMessage() const { return stopMessageLabel; }

private:
    juce::Label statusKey{{}, "Status"};
    juce::Label rateKey{{}, "Rate"};
    juce::Label channelsKey{{}, "Channels"};
    juce::Label framesKey{{}, "Frames"};
    juce::Label stopMessageLabel;
    juce::Label stateValue{{}, "Idle"};
    juce::Label rateValue{{}, juce::CharPointer_UTF8("\xe2\x80\x94")};
    juce::Label channelsValue{{}, juce::CharPointer_UTF8("\xe2\x80\x94")};
    juce::Label framesValue{{}, juce::CharPointer_UTF8("\xe2\x80\x94")};
};

class ControlSection : public juce::Component {
public:
    std::function<void(bool)> onToggle;

    ControlSection();
    void update(const AppState& state);
    int getPreferredHeight() const { return exclusionLabel.isVisible() ? 58 : 26; }
    void resized() override;

    juce::ToggleButton& toggle() { return fpToggle; }
    const juce::Label& exclusion() const { return exclusionLabel; }
    const juce::Label& scope() const { return scopeLabel; }

private:
    juce::ToggleButton fpToggle{"Feedback Protection"};
    juce::Label exclusionLabel;
    juce::Label scopeLabel{{}, "Applies to every consumer (plug-in, virtual device, ...)"};
};

} // namespace kestrelux::tray
