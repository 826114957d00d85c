#pragma once
// Placeholder of the floating overlay until it lands: the members the application calls and sets,
// with the overlay's names and signatures. It draws a plain pill so that it can be seen on screen.

#include "app/tray/state/AppState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrelux::tray {

class FloatingOverlay : public juce::Component {
public:
    std::function<void()> onRecord;
    std::function<void()> onStop;
    std::function<void()> onDiscard;
    std::function<void()> onClose;

    explicit FloatingOverlay(AppState&) { setSize(360, 48); }

    void refresh(const AppState& s) {
        ++refreshCount;
        recording = s.recording;
        connected = s.daemonConnected;
    }

    void paint(juce::Graphics& g) override {
        g.setColour(juce::Colour(0xff1e1e1e).withAlpha(0.92f));
        g.fillRoundedRectangle(getLocalBounds().toFloat().withTrimmedTop(8).withTrimmedRight(8), 10.0f);
    }

    // What the application asked (placeholder only).
    int refreshCount = 0;
    bool recording = false;
    bool connected = false;
};

} // namespace kestrelux::tray
