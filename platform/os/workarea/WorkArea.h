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

// Nothing when there is no X server, no window manager that publishes it, or a malformed value.
std::optional<ScreenRect> desktopWorkArea();

} // namespace kestrelux::os
