#pragma once
// The desktop's top-level windows and their icons, read from the X server through the window
// manager's EWMH properties (_NET_CLIENT_LIST, _NET_WM_PID, _NET_WM_NAME, _NET_WM_ICON, ...).
//
// libX11 is loaded when first needed, not linked: a program on a machine without it, or without a
// display, still runs and simply sees no windows. Window properties are set by other programs and are
// read as outside input: every length is bounded, and errors about windows that vanish while they are
// read are absorbed (never the process-ending default of Xlib).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::os {

struct DesktopWindow {
    uint64_t id = 0;
    uint32_t pid = 0;        // _NET_WM_PID; 0 when the window does not say
    std::string title;       // UTF-8 (_NET_WM_NAME, else WM_NAME); raw: not yet cleaned or cut
    std::string className;   // WM_CLASS class part, UTF-8; the application's name as it gives it
    bool visible = false;    // mapped, or minimised
    bool hasOwner = false;   // transient for another window (a dialog of it)
    bool toolWindow = false; // a utility, toolbar, menu, dock, splash or notification window, or one
                             // that asks to stay off the task bar
    bool cloaked = false;    // no X11 counterpart: always false
};

// An icon as straight-alpha RGBA, 4 bytes per pixel, rows top to bottom.
struct WindowIcon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

class DesktopSession {
public:
    static constexpr uint32_t kMaxIconSide = 1024;

    // Connects to the display named by $DISPLAY. nullptr when libX11 cannot be loaded, DISPLAY is
    // unset or no display answers.
    static std::unique_ptr<DesktopSession> open();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The window manager's client list, or the root's children when no window manager publishes
    // one. nullopt when neither can be read; *error then holds a non-zero reason code.
    std::optional<std::vector<DesktopWindow>> topLevelWindows(int* error = nullptr);

    // The window's icon (_NET_WM_ICON) nearest to `preferredSide` pixels: the smallest at least that
    // big, else the biggest. nullopt when it has none or the property is malformed.
    std::optional<WindowIcon> icon(uint64_t window, uint32_t preferredSide = 32);

    struct Impl;

private:
    explicit DesktopSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Picks the icon from the raw _NET_WM_ICON cardinals (width, height, width×height ARGB values,
// repeated). Exposed for tests; never reads past `count`.
std::optional<WindowIcon> pickNetWmIcon(const unsigned long* data, size_t count, uint32_t preferredSide);

} // namespace kestrelux::os
