/*
 * Draws a round button that brightens under the mouse and raises its callback when pressed.
 */
#include "tray/ui/overlay/FloatingOverlay.h"

namespace kestrelux::tray {

FloatingOverlay::CloseXButton::CloseXButton() {
    setTooltip("Hide overlay (re-enable via tray icon menu)");
}

void FloatingOverlay::CloseXButton::paint(juce::Graphics& g) {
    const bool over = isMouseOver();
    // The half-pixel inset keeps the outline, one pixel wide and centred on the ellipse's edge,
    // inside the component.
    const auto circle = getLocalBounds().toFloat().reduced(0.5f);
    g.setColour(over ? juce::Colour(0xff5a5a5a).withAlpha(0.98f) : juce::Colour(0xff333333).withAlpha(0.9f));
    g.fillEllipse(circle);
    g.setColour(juce::Colour(over ? 0xff9a9a9a : 0xff5a5a5a));
    g.drawEllipse(circle, 1.0f);
    const auto cross = circle.reduced(4.5f);
    g.setColour(juce::Colours::white.withAlpha(over ? 1.0f : 0.85f));
    g.drawLine(cross.getX(), cross.getY(), cross.getRight(), cross.getBottom(), 1.4f);
    g.drawLine(cross.getX(), cross.getBottom(), cross.getRight(), cross.getY(), 1.4f);
}

// Acts on the press, not the release; with no callback assigned the press does nothing.
void FloatingOverlay::CloseXButton::mouseDown(const juce::MouseEvent&) {
    if (onClick)
        onClick();
}

} // namespace kestrelux::tray
