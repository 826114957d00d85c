/*
 * Draws a one-line update strip and turns a click anywhere on it into a call of onInstall. The
 * pill's rectangle is worked out from the current bounds, and the title takes what is left before
 * it, so painting follows a resize without stored geometry. Mouse entry and exit flip the shared
 * hover flag, which paint reads to strengthen the colours.
 */
#include "tray/ui/panel/UpdateBanner.h"

#include <algorithm>

namespace kestrelux::tray {

UpdateBanner::UpdateBanner() {
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

// Keeps a 13-pixel right margin: bounds of 300 x 40 at the origin give x = 13 + 274 - 68 = 219 and
// y = 20 - 13 = 7.
juce::Rectangle<int> UpdateBanner::pillArea() const {
    const auto b = getLocalBounds();
    const int cy = b.getY() + std::max(b.getHeight(), 0) / 2;
    return {b.getX() + 13 + std::max(b.getWidth() - 26, 0) - 68, cy - 13, 68, 26};
}

juce::Rectangle<int> UpdateBanner::titleArea() const {
    const auto b = getLocalBounds();
    const int left = b.getX() + 31;
    const int right = pillArea().getX() - 8;
    return {left, b.getY(), std::max(right - left, 0), b.getHeight()};
}

juce::String UpdateBanner::titleText() const {
    juce::String title("Update available");
    if (version.isNotEmpty())
        title << juce::String(juce::CharPointer_UTF8("  \xc2\xb7  v")) << version;
    return title;
}

void UpdateBanner::paint(juce::Graphics& g) {
    const auto b = getLocalBounds();
    const auto accent = juce::Colour(kAccent);
    // Half a pixel inward keeps the one-pixel stroke inside the bounds instead of being clipped.
    const auto outline = b.toFloat().reduced(0.5f);
    g.setColour(accent.withAlpha(hovered ? 0.16f : 0.12f));
    g.fillRoundedRectangle(outline, 9.0f);
    g.setColour(accent.withAlpha(0.3f));
    g.drawRoundedRectangle(outline, 9.0f, 1.0f);

    const int cy = b.getY() + std::max(b.getHeight(), 0) / 2;
    g.setColour(accent);
    g.fillEllipse(static_cast<float>(b.getX() + 13), static_cast<float>(cy - 4), 9.0f, 9.0f);

    const auto pill = pillArea();
    g.setColour(accent.withAlpha(hovered ? 1.0f : 0.92f));
    g.fillRoundedRectangle(pill.toFloat(), 7.0f);
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(13.0f, juce::Font::bold));
    g.drawText("Install", pill, juce::Justification::centred, false);

    g.setColour(juce::Colour(0xffe0e0e0));
    g.setFont(juce::Font(14.0f));
    g.drawText(titleText(), titleArea(), juce::Justification::centredLeft, true);
}

void UpdateBanner::mouseEnter(const juce::MouseEvent&) {
    hovered = true;
    repaint();
}

void UpdateBanner::mouseExit(const juce::MouseEvent&) {
    hovered = false;
    repaint();
}

void UpdateBanner::mouseUp(const juce::MouseEvent& event) {
    // JUCE sends the release to the component that was pressed, even outside it, so dragging off
    // cancels the click.
    if (onInstall && getLocalBounds().contains(event.getPosition()))
        onInstall();
}

} // namespace kestrelux::tray
