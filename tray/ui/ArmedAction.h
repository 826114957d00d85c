#pragma once
// A destructive button that looks unlike the safe ones beside it and asks before it acts: at rest it
// is an outline in red (the safe buttons are filled); its first click arms it — filled red, with a
// question for its text ("Delete take?") — and only a second click within a few seconds confirms.
// An armed button that is not clicked again goes back to rest.

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

class ArmedAction : private juce::Timer {
public:
    static constexpr int kArmedMs = 4000;

    // `changed` runs when the button arms or goes back to rest (its owner may lay it out anew).
    ArmedAction(juce::TextButton& button, juce::String restText, juce::String armedText, juce::String restTip,
                std::function<void()> changed = {});
    ~ArmedAction() override;

    // The button's click: true when it confirms (the caller acts now), false when it only armed.
    bool click();
    bool armed() const { return armed_; }
    // Back to rest (a take that ended, a window that hides).
    void disarm();

private:
    void timerCallback() override { disarm(); }
    void show();

    juce::TextButton& button_;
    juce::String restText_, armedText_, restTip_;
    std::function<void()> changed_;
    bool armed_ = false;
};

} // namespace kestrelux::tray
