#pragma once
// The tray's dark look: the default colours of its windows, buttons, combo boxes, labels and menus,
// and every toggle button drawn as a label with a switch at its right end.

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

class KestreluxLookAndFeel : public juce::LookAndFeel_V4 {
public:
    static constexpr juce::uint32 kAccent = 0xff0a84ff;
    static constexpr juce::uint32 kTrackOff = 0xff555555;
    static constexpr juce::uint32 kText = 0xffe0e0e0;

    KestreluxLookAndFeel();

    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted,
                          bool down) override;
    // The alert windows' icon whole inside the window (JUCE's own runs off its top-left corner).
    void drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                      juce::TextLayout& textLayout) override;

    // JUCE's alert windows, carrying the application icon.
    juce::AlertWindow* createAlertWindow(const juce::String& title, const juce::String& message,
                                         const juce::String& button1, const juce::String& button2,
                                         const juce::String& button3, juce::MessageBoxIconType iconType,
                                         int numButtons, juce::Component* associatedComponent) override;

    // The switch's track in a toggle of `bounds`.
    static juce::Rectangle<float> trackBounds(juce::Rectangle<int> bounds);
};

} // namespace kestrelux::tray
