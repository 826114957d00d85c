#pragma once
// The tray's level bar: the captured sound's peak (AppState::peakLeft/peakRight, written by the
// level monitor) with a short hold and a smooth fall, blue through yellow to red across the bar.
// One bar by default (the louder channel), or two (left above right).

#include "tray/state/AppState.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

class LevelMeter : public juce::Component, private juce::Timer {
public:
    static constexpr juce::uint32 kBackground = 0xff1e1e1e;
    static constexpr juce::uint32 kTrack = 0xff333333;
    static constexpr juce::uint32 kLow = 0xff0a84ff;
    static constexpr juce::uint32 kMid = 0xffffeb3b;
    static constexpr juce::uint32 kHigh = 0xfff44336;
    static constexpr int kTickMs = 50;

    explicit LevelMeter(AppState& state);
    ~LevelMeter() override;

    // Starts (20 Hz) or stops the meter; stopping empties the bars. An active meter ticks at 20 Hz
    // only while it is on the screen; off it (its window closed, hidden or not made yet) nothing runs
    // until it shows again (a watch on its windows and parents says when). Each tick on the screen
    // tells AppState the levels are wanted (the level monitor reads the ring only then).
    void setActive(bool on);
    bool ticking() const { return isTimerRunning(); }
    void setSplitChannels(bool split);
    bool isActive() const { return active; }
    bool splitsChannels() const { return splitChannels; }
    float heldLeftLevel() const { return heldLeft; }
    float heldRightLevel() const { return heldRight; }

    // One tick: the new peaks in, the held values follow (also what the timer runs).
    void tick() { step(); }

    // A held value after a tick that read `level`: a louder level takes over, anything else lets
    // it fall by 0.9; below 0.001 it is 0.
    static float follow(float held, float level);
    // The two bars of a split meter `height` pixels high: top (left channel) and bottom (right).
    struct Bars {
        juce::Rectangle<float> top;
        juce::Rectangle<float> bottom;
    };
    static Bars splitBars(juce::Rectangle<float> area);

    void paint(juce::Graphics& g) override;

private:
    // Ticks while active and on the screen, else not.
    void updateTicking();
    void timerCallback() override;
    void step();

    // Tells the meter when it or one of its parents is shown or hidden, or its window comes or goes.
    struct ScreenWatch : juce::ComponentMovementWatcher {
        explicit ScreenWatch(LevelMeter& m) : juce::ComponentMovementWatcher(&m), meter(m) {}
        void componentMovedOrResized(bool, bool) override {}
        void componentPeerChanged() override { meter.updateTicking(); }
        void componentVisibilityChanged() override { meter.updateTicking(); }
        using juce::ComponentMovementWatcher::componentMovedOrResized;
        using juce::ComponentMovementWatcher::componentVisibilityChanged;
        LevelMeter& meter;
    };
    static void drawBar(juce::Graphics& g, juce::Rectangle<float> bar, float level, float corner);

    AppState& state;
    float heldLeft = 0.0f;
    float heldRight = 0.0f;
    bool active = false;
    bool splitChannels = false;
    ScreenWatch screenWatch{*this};
};

} // namespace kestrelux::tray
