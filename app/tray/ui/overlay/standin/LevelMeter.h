#pragma once
// Stand-in for the tray's level bar while it is built elsewhere: the same class name and members,
// so the floating recorder builds and shows its bars. It reads the peaks of AppState under its lock
// every 50 ms while active, holds a peak and lets it fall by 0.9 per tick, and draws one bar or
// two (left channel above right) on the shared level scale.

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

struct AppState;

class LevelMeter : public juce::Component, private juce::Timer {
public:
    explicit LevelMeter(AppState& state);
    ~LevelMeter() override;

    void setActive(bool on);
    void setSplitChannels(bool split);

    void timerCallback() override;
    void paint(juce::Graphics& g) override;

private:
    void drawBar(juce::Graphics& g, juce::Rectangle<float> bar, float level, float radius);

    AppState& state;
    float heldLeft = 0.0f;
    float heldRight = 0.0f;
    bool active = false;
    bool splitChannels = false;
};

} // namespace kestrelux::tray
