#pragma once
// The application icon (the tray's glyph, white bars on the accent blue) and every window carrying
// it: a desktop's task bar and window switcher show a window's own icon (_NET_WM_ICON on X11), or a
// generic one when it has none.

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

// The application icon at `size` x `size` pixels.
juce::Image applicationIcon(int size);

// Gives `window` (a top-level component) the application icon now when it is on the desktop, and
// again whenever it is put there. Message thread only.
void carryApplicationIcon(juce::Component& window);

} // namespace kestrelux::tray
