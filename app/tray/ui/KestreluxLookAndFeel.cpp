/*
 * Gives the tray windows a dark colour scheme and draws toggle buttons as sliding switches with
 * the label on their left. The constructor sets the shared colours once, and drawToggleButton
 * takes the switch's place from trackBounds, on which the knob and the text area both depend.
 */
#include "app/tray/ui/KestreluxLookAndFeel.h"

namespace kestrelux::tray {

KestreluxLookAndFeel::KestreluxLookAndFeel() : juce::LookAndFeel_V4(juce::LookAndFeel_V4::getDarkColourScheme()) {
    setColour(juce::ResizableWindow::backgroundColourId, juce::Colour(0xff1e1e1e));
    setColour(juce::Label::textColourId, juce::Colour(kText));
    setColour(juce::TextButton::buttonColourId, juce::Colour(0xff2a2a2a));
    setColour(juce::TextButton::textColourOffId, juce::Colour(kText));
    setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff2a2a2a));
    setColour(juce::ComboBox::textColourId, juce::Colour(kText));
    setColour(juce::ComboBox::outlineColourId, juce::Colour(0xff3a3a3a));
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xff2a2a2a));
    setColour(juce::PopupMenu::textColourId, juce::Colour(kText));
    setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(kAccent));
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
}

juce::Rectangle<float> KestreluxLookAndFeel::trackBounds(juce::Rectangle<int> b) {
    // The track is 40 by 22, 4 pixels from the right edge and centred in height: a 200 by 30
    // button at the origin gets x 156 to 196 and y 4 to 26.
    return {static_cast<float>(b.getRight() - 44), static_cast<float>(b.getY()) + static_cast<float>(b.getHeight()) / 2.0f - 11.0f,
            40.0f, 22.0f};
}

void KestreluxLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool, bool) {
    const auto bounds = button.getLocalBounds();
    const auto track = trackBounds(bounds);
    const bool on = button.getToggleState();
    g.setColour(juce::Colour(on ? kAccent : kTrackOff));
    g.fillRoundedRectangle(track, 11.0f);

    // The 18-pixel knob keeps a 2-pixel margin at either end: when on, 20 + 18 = 38 of the 40
    // pixels.
    const float knobX = on ? track.getX() + 20.0f : track.getX() + 2.0f;
    g.setColour(juce::Colours::white);
    g.fillEllipse(knobX, track.getY() + 2.0f, 18.0f, 18.0f);

    const int textRight = static_cast<int>(track.getX()) - 4;
    const auto textArea = juce::Rectangle<int>(bounds.getX(), bounds.getY(), textRight - bounds.getX(), bounds.getHeight());
    // A button too narrow for both shows the switch alone; otherwise text that does not fit ends
    // in an ellipsis.
    if (textArea.getWidth() > 0) {
        g.setColour(juce::Colour(kText));
        g.setFont(juce::Font(14.0f));
        g.drawText(button.getButtonText(), textArea, juce::Justification::centredLeft, true);
    }
}

} // namespace kestrelux::tray
