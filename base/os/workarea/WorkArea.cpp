/*
 * Answers two questions about the X desktop, whether a window can be seen and which area is free
 * for windows. Both functions open a connection of their own and close it before returning, so
 * nothing is kept between calls.
 */
#include "base/os/workarea/WorkArea.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <string>

namespace kestrelux::os {
namespace {

// Reads `count` CARDINALs of `property` on the root window; false when absent or shorter.
bool readCardinals(Display* dpy, const char* property, long offset, long count, long* out) {
    // True means look up only: a name no client has interned gives None, and the read ends here.
    const Atom atom = XInternAtom(dpy, property, True);
    if (atom == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, offset, count, False, XA_CARDINAL,
                                      &type, &format, &items, &after, &data);
    // Xlib hands 32-bit items over as an array of long, even where long has 64 bits, hence the
    // cast below. The item count is checked first so that the copy stays inside what arrived.
    const bool ok = rc == Success && type == XA_CARDINAL && format == 32 &&
                    items >= static_cast<unsigned long>(count) && data;
    if (ok) {
        const auto* values = reinterpret_cast<const long*>(data);
        for (long i = 0; i < count; ++i)
            out[i] = values[i];
    }
    if (data)
        XFree(data);
    return ok;
}

} // namespace

namespace {
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}
} // namespace

bool windowViewable(unsigned long window) {
    if (window == 0)
        return false;
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr)
        return false;
    // A window that is gone must not end the process through the default error handler.
    auto previous = XSetErrorHandler(&ignoreErrors);
    XWindowAttributes attrs{};
    const bool viewable =
        XGetWindowAttributes(dpy, static_cast<Window>(window), &attrs) != 0 && attrs.map_state == IsViewable;
    // Errors still on their way must arrive while they are ignored, so this comes before the old
    // handler returns.
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return viewable;
}

std::optional<ScreenRect> desktopWorkArea() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr)
        return std::nullopt;
    long desktop = 0;
    if (!readCardinals(dpy, "_NET_CURRENT_DESKTOP", 0, 1, &desktop) || desktop < 0 || desktop > 64)
        desktop = 0;
    long area[4] = {};
    std::optional<ScreenRect> result;
    // The offset counts 32-bit items, four per desktop: desktop 2 starts at item 8. A list too
    // short for that falls back to the first desktop's area.
    if (readCardinals(dpy, "_NET_WORKAREA", desktop * 4, 4, area) ||
        (desktop != 0 && readCardinals(dpy, "_NET_WORKAREA", 0, 4, area))) {
        if (area[2] > 0 && area[3] > 0 && area[2] < 1 << 16 && area[3] < 1 << 16) {
            result = ScreenRect{static_cast<int>(area[0]), static_cast<int>(area[1]),
                                static_cast<int>(area[2]), static_cast<int>(area[3])};
        }
    }
    XCloseDisplay(dpy);
    return result;
}

} // namespace kestrelux::os
