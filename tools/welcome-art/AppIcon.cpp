/*
 * Draws the tray's glyph in two fixed colours onto a square image that starts fully transparent.
 */
#include "tools/welcome-art/AppIcon.h"

#include "tray/ui/glyph/TrayGlyph.h"

namespace kestrelux::art {

juce::Image appIcon(int size) {
    juce::Image image(juce::Image::ARGB, size, size, true);
    tray::renderTrayGlyph(image, juce::Colours::white, juce::Colour(0xff0a84ff));
    return image;
}

} // namespace kestrelux::art
