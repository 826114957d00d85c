#pragma once
// The work area of the desktop: the screen without the taskbars and docks, as the window manager
// publishes it (_NET_WORKAREA of the current desktop on the X server in $DISPLAY).

#include <optional>

namespace kestrelux::os {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Whether the X window `window` is mapped and all its ancestors too (so it can be seen); false
// when there is no X server or no such window.
bool windowViewable(unsigned long window);

// Nothing when there is no X server, no window manager that publishes it, or a malformed value.
std::optional<ScreenRect> desktopWorkArea();

} // namespace kestrelux::os
