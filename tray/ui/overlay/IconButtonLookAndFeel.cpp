/*
 * Draws a button's text as a shape when it holds one of three known characters, and as text that
 * shrinks to fit when it holds none. The characters FloatingOverlay sets are what picks the shape,
 * so both have to change together.
 */
#include "tray/ui/overlay/FloatingOverlay.h"

namespace kestrelux::tray {

void FloatingOverlay::IconButtonLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool,
                                                            bool) {
    const auto text = button.getButtonText();
    // A search, not a comparison: the record and stop texts carry U+FE0E after the symbol.
    const bool record = text.containsChar(static_cast<juce::juce_wchar>(0x23FA));
    const bool stop = text.containsChar(static_cast<juce::juce_wchar>(0x23F9));
    const bool discard = text.containsChar(static_cast<juce::juce_wchar>(0x2715));
    if (!record && !stop && !discard) {
        // Plain text ("Offline", "Delete?") at the labels' size, shrinking when the button is too
        // narrow for it, down to 9 points.
        juce::Font font(13.0f);
        const auto area = button.getLocalBounds().reduced(3, 0);
        const float width = font.getStringWidthFloat(text);
        if (width > static_cast<float>(area.getWidth()) && width > 0.0f) {
            // A 40-pixel button has 34 for its text: 40 wide at 13 points gives 13 * 34 / 40 =
            // 11.05, while 50 wide would give 8.84 and stays at 9.
            font.setHeight(juce::jmax(9.0f, 13.0f * static_cast<float>(area.getWidth()) / width));
        }
        g.setFont(font);
        g.setColour(button
                        .findColour(button.getToggleState() ? juce::TextButton::textColourOnId
                                                            : juce::TextButton::textColourOffId)
                        .withMultipliedAlpha(button.isEnabled() ? 1.0f : 0.5f));
        g.drawText(text, area, juce::Justification::centred, false);
        return;
    }
    const auto centre = button.getLocalBounds().toFloat().getCentre();
    const float cx = centre.x, cy = centre.y;
    // Shapes keep the full colour when the button is disabled; only the plain text above is
    // dimmed.
    g.setColour(button.findColour(juce::TextButton::textColourOffId));
    if (record) {
        g.fillEllipse(juce::Rectangle<float>(11.0f, 11.0f).withCentre(centre));
    } else if (stop) {
        g.fillRoundedRectangle(juce::Rectangle<float>(10.0f, 10.0f).withCentre(centre), 1.5f);
    } else {
        g.drawLine(cx - 5.5f, cy - 5.5f, cx + 5.5f, cy + 5.5f, 1.8f);
        g.drawLine(cx - 5.5f, cy + 5.5f, cx + 5.5f, cy - 5.5f, 1.8f);
    }
}

} // namespace kestrelux::tray
