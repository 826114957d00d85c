#pragma once
// The application icon: the tray's glyph, white bars on the accent blue, at any size.

#include <juce_graphics/juce_graphics.h>

namespace kestrelux::art {

juce::Image appIcon(int size);

} // namespace kestrelux::art
