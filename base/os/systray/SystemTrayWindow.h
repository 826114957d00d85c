#pragma once
// An icon in the desktop's system tray on X11: a small window of our own, on a connection of our
// own, handed to the tray that owns the _NET_SYSTEM_TRAY_Sn selection (SYSTEM_TRAY_REQUEST_DOCK;
// the tray embeds it with XEmbed). It shows a picture it is given, redraws it from memory when the
// X server asks, and reports clicks. A tray that starts later announces itself (MANAGER on the
// root window) and is asked at once; a tray that goes away gives the window back and it is hidden
// until the next one comes.
//
// Nothing here wakes on its own: the owner watches `fd()` on its event loop and calls `dispatch()`
// when it is readable. Everything runs on the thread that owns the object.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrelux::os {

class SystemTrayWindow {
public:
    struct Click {
        int button = 0; // X button: 1 left, 2 middle, 3 right
        int rootX = 0;  // where on the screen
        int rootY = 0;
    };
    struct Events {
        std::vector<Click> clicks;
        bool dockChanged = false; // docked() changed (taken in or given back)
        bool resized = false;     // the tray gave the window another size: set a picture for it
        bool trayArrived = false; // a tray started (asked already)
    };

    // Connects to $DISPLAY and creates the window (`width` × `height`, not yet docked), titled
    // `title`; nullptr (with *error saying why) when there is no display.
    static std::unique_ptr<SystemTrayWindow> open(int width, int height, const std::string& title,
                                                  std::string* error = nullptr);
    ~SystemTrayWindow();
    SystemTrayWindow(const SystemTrayWindow&) = delete;
    SystemTrayWindow& operator=(const SystemTrayWindow&) = delete;

    // The connection's descriptor, to watch for input.
    int fd() const;
    // The window's id on the X server.
    unsigned long window() const;
    int width() const;
    int height() const;

    // Whether a tray runs on this screen now.
    bool trayPresent();
    // Asks the tray that runs now to take the window in; false when there is none.
    bool requestDock();
    // Whether a tray holds the window (it sits in a tray's window and is mapped there).
    bool docked() const;
    // Whether it can be seen: mapped, and every window it sits in too (asks the X server).
    bool viewable();

    // The picture: `width` × `height` premultiplied ARGB pixels (0xAARRGGBB), row by row. Kept and
    // drawn now and whenever the X server asks; scaled by nothing (set one of the window's size).
    void setPicture(const std::uint32_t* argb, int width, int height);

    // Handles every event that has arrived.
    Events dispatch();

private:
    struct Impl;
    explicit SystemTrayWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrelux::os
