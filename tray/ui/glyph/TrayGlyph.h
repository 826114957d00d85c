#pragma once
// The tray's glyph: three slanted bars on a rounded backdrop.

#include <juce_graphics/juce_graphics.h>

namespace kestrelux::tray {

// Draws the glyph into `image` (cleared first): the backdrop in `secondary`, the bars in `primary`.
void renderTrayGlyph(juce::Image& image, juce::Colour primary, juce::Colour secondary);

} // namespace kestrelux::tray
