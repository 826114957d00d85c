#include "base/os/systray/SystemTrayWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace kestrelux::os {
namespace {

constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kXEmbedMapped = 1; // XEMBED_MAPPED in _XEMBED_INFO's flags

// Xlib's error handler is one per process. Around the calls that name another client's window
// (the tray may be gone by then) ours is installed: errors of our connection are noted, errors of
// any other connection go to the handler that was there.
Display* g_trapped = nullptr;
int g_trappedError = 0;
XErrorHandler g_before = nullptr;

int onTrappedError(Display* display, XErrorEvent* event) {
    if (display == g_trapped) {
        if (g_trappedError == 0)
            g_trappedError = event->error_code;
        return 0;
    }
    return g_before ? g_before(display, event) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display), outer_(g_trapped), outerError_(g_trappedError) {
        XSync(display_, False);
        g_trapped = display_;
        g_trappedError = 0;
        previous_ = XSetErrorHandler(&onTrappedError);
        if (previous_ != &onTrappedError)
            g_before = previous_;
    }
    // The first error since the trap was set (0: none); the server has answered everything by then.
    int error() {
        XSync(display_, False);
        return g_trappedError;
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
        g_trapped = outer_;
        g_trappedError = outerError_;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    Display* display_;
    Display* outer_;
    int outerError_;
    XErrorHandler previous_ = nullptr;
};

// A colour component (0..255) placed where `mask` keeps it in a pixel.
unsigned long place(std::uint32_t value, unsigned long mask) {
    if (mask == 0)
        return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const unsigned long v = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
    return (v << shift) & mask;
}

} // namespace

struct SystemTrayWindow::Impl {
    Display* display = nullptr;
    int screen = 0;
    Window root = 0;
    Window window = 0;
    Window parent = 0;
    Window tray = 0; // the tray asked last (watched for its end)
    bool mapped = false;
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = 0;
    bool ownColormap = false;
    GC gc = nullptr;
    int width = 0;
    int height = 0;
    Atom selection = None;
    Atom opcode = None;
    Atom manager = None;
    std::vector<std::uint32_t> picture;
    int pictureWidth = 0;
    int pictureHeight = 0;

    bool docked() const { return parent != 0 && parent != root && mapped; }

    void draw() {
        if (picture.empty()) {
            XClearWindow(display, window);
            XFlush(display);
            return;
        }
        if (pictureWidth != width || pictureHeight != height)
            XClearWindow(display, window);
        auto* data = static_cast<char*>(std::calloc(static_cast<size_t>(pictureWidth) * pictureHeight, 4));
        if (data == nullptr)
            return;
        XImage* image =
            XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, data,
                         static_cast<unsigned>(pictureWidth), static_cast<unsigned>(pictureHeight), 32, 0);
        if (image == nullptr) {
            std::free(data);
            return;
        }
        // The premultiplied colours as they are: over black where the window cannot be see-through.
        const unsigned long alphaMask =
            depth == 32 ? ~(visual->red_mask | visual->green_mask | visual->blue_mask) & 0xFFFFFFFFul : 0;
        for (int y = 0; y < pictureHeight; ++y) {
            for (int x = 0; x < pictureWidth; ++x) {
                const std::uint32_t p = picture[static_cast<size_t>(y) * pictureWidth + x];
                const unsigned long pixel = place((p >> 16) & 0xFF, visual->red_mask) |
                                            place((p >> 8) & 0xFF, visual->green_mask) |
                                            place(p & 0xFF, visual->blue_mask) | place(p >> 24, alphaMask);
                XPutPixel(image, x, y, pixel);
            }
        }
        XPutImage(display, window, gc, image, 0, 0, (width - pictureWidth) / 2, (height - pictureHeight) / 2,
                  static_cast<unsigned>(pictureWidth), static_cast<unsigned>(pictureHeight));
        XDestroyImage(image); // frees `data`
        XFlush(display);
    }

    // Off the screen until a tray takes it: a window given back (the tray ended) is not left on the
    // desktop as a window of its own.
    void withdraw() {
        if (mapped)
            XWithdrawWindow(display, window, screen);
    }

    bool requestDock() {
        ErrorTrap trap(display);
        const Window owner = XGetSelectionOwner(display, selection);
        if (owner == None) {
            tray = 0;
            return false;
        }
        if (owner != tray)
            XSelectInput(display, owner, StructureNotifyMask);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = owner;
        ev.xclient.message_type = opcode;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = CurrentTime;
        ev.xclient.data.l[1] = kRequestDock;
        ev.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, owner, False, NoEventMask, &ev);
        if (trap.error() != 0) { // it ended just now; its successor announces itself
            tray = 0;
            return false;
        }
        tray = owner;
        return true;
    }
};

std::unique_ptr<SystemTrayWindow> SystemTrayWindow::open(int width, int height, const std::string& title,
                                                         std::string* error) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        if (error)
            *error = "no X display";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->screen = DefaultScreen(display);
    impl->root = RootWindow(display, impl->screen);
    impl->width = width;
    impl->height = height;

    // See-through where the tray composes its icons; over black (as every window is drawn) where not.
    XVisualInfo info{};
    if (XMatchVisualInfo(display, impl->screen, 32, TrueColor, &info) != 0) {
        impl->visual = info.visual;
        impl->depth = 32;
        impl->colormap = XCreateColormap(display, impl->root, info.visual, AllocNone);
        impl->ownColormap = true;
    } else {
        impl->visual = DefaultVisual(display, impl->screen);
        impl->depth = DefaultDepth(display, impl->screen);
        impl->colormap = DefaultColormap(display, impl->screen);
    }
    XSetWindowAttributes attrs{};
    attrs.colormap = impl->colormap;
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask;
    impl->window = XCreateWindow(display, impl->root, 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, impl->depth, InputOutput, impl->visual,
                                 CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
    impl->parent = impl->root;
    impl->gc = XCreateGC(display, impl->window, 0, nullptr);

    XStoreName(display, impl->window, title.c_str());
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, impl->window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XClassHint classHint{};
    std::string resName = "kestrelux", resClass = "Kestrelux";
    classHint.res_name = resName.data();
    classHint.res_class = resClass.data();
    XSetClassHint(display, impl->window, &classHint);
    // Some trays lay an icon out at its smallest size: never under the size asked for.
    if (XSizeHints* hints = XAllocSizeHints()) {
        hints->flags = PMinSize;
        hints->min_width = width;
        hints->min_height = height;
        XSetWMNormalHints(display, impl->window, hints);
        XFree(hints);
    }
    // XEmbed: protocol version 0, and the tray maps the window once it holds it.
    const long embedInfo[2] = {0, kXEmbedMapped};
    const Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    XChangeProperty(display, impl->window, xembedInfo, xembedInfo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(embedInfo), 2);

    impl->selection =
        XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(impl->screen)).c_str(), False);
    impl->opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    impl->manager = XInternAtom(display, "MANAGER", False);
    // A tray that starts announces itself to the root window's structure listeners.
    XSelectInput(display, impl->root, StructureNotifyMask);
    XFlush(display);
    return std::unique_ptr<SystemTrayWindow>(new SystemTrayWindow(std::move(impl)));
}

SystemTrayWindow::SystemTrayWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SystemTrayWindow::~SystemTrayWindow() {
    auto* d = impl_->display;
    {
        ErrorTrap trap(d);
        if (impl_->tray != 0)
            XSelectInput(d, impl_->tray, NoEventMask);
        XFreeGC(d, impl_->gc);
        XDestroyWindow(d, impl_->window);
        if (impl_->ownColormap)
            XFreeColormap(d, impl_->colormap);
    }
    XCloseDisplay(d);
}

int SystemTrayWindow::fd() const {
    return ConnectionNumber(impl_->display);
}
unsigned long SystemTrayWindow::window() const {
    return impl_->window;
}
int SystemTrayWindow::width() const {
    return impl_->width;
}
int SystemTrayWindow::height() const {
    return impl_->height;
}

bool SystemTrayWindow::trayPresent() {
    return XGetSelectionOwner(impl_->display, impl_->selection) != None;
}
bool SystemTrayWindow::requestDock() {
    return impl_->requestDock();
}
bool SystemTrayWindow::docked() const {
    return impl_->docked();
}

bool SystemTrayWindow::viewable() {
    XWindowAttributes attrs{};
    return XGetWindowAttributes(impl_->display, impl_->window, &attrs) != 0 && attrs.map_state == IsViewable;
}

void SystemTrayWindow::setPicture(const std::uint32_t* argb, int width, int height) {
    if (argb == nullptr || width <= 0 || height <= 0) {
        impl_->picture.clear();
        impl_->pictureWidth = impl_->pictureHeight = 0;
    } else {
        impl_->picture.assign(argb, argb + static_cast<size_t>(width) * height);
        impl_->pictureWidth = width;
        impl_->pictureHeight = height;
    }
    impl_->draw();
}

SystemTrayWindow::Events SystemTrayWindow::dispatch() {
    Events out;
    auto& s = *impl_;
    const bool wasDocked = s.docked();
    while (XPending(s.display) > 0) {
        XEvent ev;
        XNextEvent(s.display, &ev);
        switch (ev.type) {
        case Expose:
            if (ev.xexpose.window == s.window && ev.xexpose.count == 0)
                s.draw();
            break;
        case ButtonPress:
            if (ev.xbutton.window == s.window && ev.xbutton.button >= Button1 && ev.xbutton.button <= Button3)
                out.clicks.push_back(
                    {static_cast<int>(ev.xbutton.button), ev.xbutton.x_root, ev.xbutton.y_root});
            break;
        case ConfigureNotify:
            if (ev.xconfigure.window == s.window &&
                (ev.xconfigure.width != s.width || ev.xconfigure.height != s.height)) {
                s.width = ev.xconfigure.width;
                s.height = ev.xconfigure.height;
                out.resized = true;
            }
            break;
        case ReparentNotify:
            if (ev.xreparent.window != s.window)
                break;
            s.parent = ev.xreparent.parent;
            // Given back (the tray ended or let it go): off the screen. Taken in: the tray maps it
            // (the mapped flag of _XEMBED_INFO); mapping it here could race a tray that gives it back
            // at once, and a window mapped on the root is one the window manager frames.
            if (s.parent == s.root)
                s.withdraw();
            break;
        case MapNotify:
            if (ev.xmap.window != s.window)
                break;
            s.mapped = true;
            if (s.parent == s.root)
                s.withdraw();
            break;
        case UnmapNotify:
            if (ev.xunmap.window == s.window)
                s.mapped = false;
            break;
        case DestroyNotify:
            if (ev.xdestroywindow.window == s.tray && s.tray != 0)
                s.tray = 0;
            break;
        case ClientMessage:
            if (ev.xclient.window == s.root && ev.xclient.message_type == s.manager &&
                static_cast<Atom>(ev.xclient.data.l[1]) == s.selection) {
                out.trayArrived = true;
                s.requestDock();
            }
            break;
        default:
            break;
        }
    }
    out.dockChanged = s.docked() != wasDocked;
    XFlush(s.display);
    return out;
}

} // namespace kestrelux::os
