/*
 * Lists the top-level windows of the X display named by DISPLAY and fetches their icons, with
 * libX11 loaded at run time so that a system without it gets a null session. DesktopSession::open
 * comes first: it connects, registers the connection with the error handler and looks up the atoms
 * that later calls use. topLevelWindows collects window ids and has Impl::describe build a record
 * for each from several property reads. A window can vanish between two requests, so a failed read
 * leaves a field empty and the listing goes on. The library table, the list of own connections and
 * the previous error handler are shared by the whole process.
 */
#include "base/os/DesktopWindows.h"

#include "base/os/Utf8.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string_view>

namespace kestrelux::os {

namespace {

// The libX11 entry points we use, resolved at run time.
struct XLib {
    decltype(&::XInitThreads) initThreads = nullptr;
    decltype(&::XOpenDisplay) openDisplay = nullptr;
    decltype(&::XCloseDisplay) closeDisplay = nullptr;
    decltype(&::XDefaultRootWindow) defaultRootWindow = nullptr;
    decltype(&::XInternAtom) internAtom = nullptr;
    decltype(&::XGetWindowProperty) getWindowProperty = nullptr;
    decltype(&::XGetWindowAttributes) getWindowAttributes = nullptr;
    decltype(&::XQueryTree) queryTree = nullptr;
    decltype(&::XFree) free = nullptr;
    decltype(&::XSetErrorHandler) setErrorHandler = nullptr;
    decltype(&::XSync) sync = nullptr;
    // True when every entry point above was found; open() checks it before it calls through the
    // table.
    bool ok = false;
};

const XLib& xlib() {
    // Filled once, on first use, and the outcome is final: after a failed load, later calls get
    // the same table with `ok` false.
    static const XLib lib = [] {
        XLib l;
        void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            return l;
        }
        bool all = true;
        auto load = [&](auto& fn, const char* name) {
            // The pointer type comes from the field being filled, so the name must be that of the
            // function the field was declared from; the compiler cannot check this.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
            all = all && fn != nullptr;
        };
        load(l.initThreads, "XInitThreads");
        load(l.openDisplay, "XOpenDisplay");
        load(l.closeDisplay, "XCloseDisplay");
        load(l.defaultRootWindow, "XDefaultRootWindow");
        load(l.internAtom, "XInternAtom");
        load(l.getWindowProperty, "XGetWindowProperty");
        load(l.getWindowAttributes, "XGetWindowAttributes");
        load(l.queryTree, "XQueryTree");
        load(l.free, "XFree");
        load(l.setErrorHandler, "XSetErrorHandler");
        load(l.sync, "XSync");
        l.ok = all;
        if (l.ok) {
            // XInitThreads has to come before other Xlib calls for connections to be usable from
            // several threads, so it runs while the table is still being built.
            l.initThreads();
        }
        // The library stays loaded for the life of the process.
        return l;
    }();
    return lib;
}

// Errors on our own connections (a window that vanished between listing and reading it) are
// absorbed; errors on anybody else's connection go to the handler that was there before.
constexpr int kMaxOwnDisplays = 16;
// A null slot is free. The slots are atomic because the error handler reads them without a lock,
// on whichever thread Xlib reports the error.
std::atomic<Display*> ownDisplays[kMaxOwnDisplays];
std::atomic<XErrorHandler> previousHandler{nullptr};

// Xlib has one error handler for the whole process, and its default one ends the program.
// Returning here lets the failed request simply report failure to its caller.
int absorbOwnErrors(Display* display, XErrorEvent* event) {
    for (auto& d : ownDisplays) {
        if (d.load() == display) {
            return 0;
        }
    }
    if (XErrorHandler previous = previousHandler.load()) {
        return previous(display, event);
    }
    return 0;
}

void registerDisplay(Display* display) {
    // The slot is claimed before the handler is installed, so the handler already knows this
    // connection when it first runs.
    for (auto& d : ownDisplays) {
        Display* expected = nullptr;
        if (d.compare_exchange_strong(expected, display)) {
            break;
        }
    }
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    // Installed again for each connection, so a handler that other code set in the meantime is
    // picked up as the previous one. If ours was still in place it must not be stored, or
    // absorbOwnErrors would call itself without end.
    const XErrorHandler before = xlib().setErrorHandler(absorbOwnErrors);
    if (before != absorbOwnErrors) {
        previousHandler.store(before);
    }
}

void unregisterDisplay(Display* display) {
    for (auto& d : ownDisplays) {
        Display* expected = display;
        if (d.compare_exchange_strong(expected, nullptr)) {
            break;
        }
    }
}

// A Latin-1 byte has the same value as its code point, 0xE9 being U+00E9, so each byte can be
// appended as one character.
std::string latin1ToUtf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        appendUtf8(out, c);
    }
    return out;
}

} // namespace

// Holds the connection and the atoms looked up once by open(). The destructor closes the
// connection if `display` was set.
struct DesktopSession::Impl {
    Display* display = nullptr;
    Window root = 0;
    Atom clientList = 0, wmPid = 0, netWmName = 0, utf8 = 0, wmName = 0, wmClass = 0, transientFor = 0,
         wmState = 0, netWmState = 0, stateHidden = 0, skipTaskbar = 0, windowType = 0, netWmIcon = 0;
    std::vector<Atom> toolTypes;

    ~Impl() {
        if (display) {
            // Closing comes first because XCloseDisplay can still deliver pending errors, which
            // the handler must recognise as ours.
            xlib().closeDisplay(display);
            unregisterDisplay(display);
        }
    }

    // False creates an atom the server does not know yet, so a name that no program has used still
    // gives a valid atom.
    Atom atom(const char* name) { return xlib().internAtom(display, name, False); }

    // One property as 8-, 16- or 32-bit items; `items` receives their count. Bounded to `maxItems`.
    struct Property {
        // Owns the buffer that Xlib allocated. One object serves one read, since a second would
        // overwrite `data` without freeing it.
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned char* data = nullptr;
        ~Property() {
            if (data) {
                xlib().free(data);
            }
        }
    };

    // `maxItems` counts 32-bit units, so 4096 allows 16384 bytes of text. When the property has
    // another type than the one asked for, Xlib reports the real type with zero items, so callers
    // also check format and count before they use the data.
    bool read(Window w, Atom property, Atom type, long maxItems, Property& p) {
        unsigned long after = 0;
        const int rc = xlib().getWindowProperty(display, w, property, 0, maxItems, False, type, &p.type,
                                                &p.format, &p.items, &after, &p.data);
        return rc == Success && p.data != nullptr && p.type != None;
    }

    std::vector<Atom> atoms(Window w, Atom property) {
        Property p;
        std::vector<Atom> out;
        if (read(w, property, XA_ATOM, 256, p) && p.format == 32) {
            // Xlib hands out 32-bit items as an array of long, which is 8 bytes each on 64-bit
            // Linux; reading them as uint32_t would give wrong values.
            const auto* values = reinterpret_cast<const unsigned long*>(p.data);
            out.assign(values, values + p.items);
        }
        return out;
    }

    std::string text(Window w, Atom property) {
        Property p;
        if (!read(w, property, AnyPropertyType, 4096, p) || p.format != 8) {
            return {};
        }
        std::string_view raw(reinterpret_cast<const char*>(p.data), p.items);
        // Cuts at the first NUL. Without one, find returns npos and substr keeps the whole text.
        raw = raw.substr(0, raw.find('\0'));
        if (p.type == utf8) {
            return std::string(raw);
        }
        if (p.type == XA_STRING) {
            return latin1ToUtf8(raw);
        }
        // Compound text and other encodings: only what is plain ASCII is taken.
        const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return (c & 0x80) == 0; });
        return ascii ? std::string(raw) : std::string();
    }

    DesktopWindow describe(Window w) {
        DesktopWindow d;
        d.id = w;
        {
            Property p;
            if (read(w, wmPid, XA_CARDINAL, 1, p) && p.format == 32 && p.items == 1) {
                const unsigned long pid = *reinterpret_cast<const unsigned long*>(p.data);
                // A pid that does not fit 32 bits is reported as 0 instead of being cut to some
                // other process's number.
                d.pid = pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
            }
        }
        // The UTF-8 title is preferred; the older WM_NAME serves windows that do not set it.
        d.title = text(w, netWmName);
        if (d.title.empty()) {
            d.title = text(w, wmName);
        }
        {
            Property p;
            if (read(w, wmClass, XA_STRING, 1024, p) && p.format == 8) {
                // "instance\0class\0"
                std::string_view raw(reinterpret_cast<const char*>(p.data), p.items);
                const size_t nul = raw.find('\0');
                if (nul != std::string_view::npos) {
                    // The class is the second string: "xterm\0XTerm\0" gives "XTerm".
                    std::string_view cls = raw.substr(nul + 1);
                    d.className = latin1ToUtf8(cls.substr(0, cls.find('\0')));
                }
            }
        }
        {
            Property p;
            d.hasOwner = read(w, transientFor, XA_WINDOW, 1, p) && p.format == 32 && p.items == 1 &&
                         *reinterpret_cast<const unsigned long*>(p.data) != 0;
        }
        const auto states = atoms(w, netWmState);
        const bool hidden = std::find(states.begin(), states.end(), stateHidden) != states.end();
        const bool skip = std::find(states.begin(), states.end(), skipTaskbar) != states.end();
        const auto types = atoms(w, windowType);
        // Only the first type counts, as a window lists its types in order of preference.
        const bool toolType =
            !types.empty() && std::find(toolTypes.begin(), toolTypes.end(), types.front()) != toolTypes.end();
        XWindowAttributes attributes{};
        const bool haveAttributes = xlib().getWindowAttributes(display, w, &attributes) != 0;
        bool iconic = false;
        {
            Property p;
            // WM_STATE is both the name and the type of this property, hence the same atom twice.
            // Its first item is the state.
            if (read(w, wmState, wmState, 2, p) && p.format == 32 && p.items >= 1) {
                iconic = *reinterpret_cast<const unsigned long*>(p.data) == IconicState;
            }
        }
        // A minimised window is not viewable but still counts as visible here. One whose
        // attributes cannot be read, for example because it is gone, does not.
        d.visible = haveAttributes && (attributes.map_state == IsViewable || hidden || iconic);
        // Override-redirect windows, such as menus and tooltips, bypass the window manager and are
        // treated as tool windows.
        d.toolWindow = skip || toolType || (haveAttributes && attributes.override_redirect);
        return d;
    }
};

DesktopSession::DesktopSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
DesktopSession::~DesktopSession() = default;

std::unique_ptr<DesktopSession> DesktopSession::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name || !xlib().ok) {
        return nullptr;
    }
    Display* display = xlib().openDisplay(name);
    if (!display) {
        return nullptr;
    }
    registerDisplay(display);
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->root = xlib().defaultRootWindow(display);
    impl->clientList = impl->atom("_NET_CLIENT_LIST");
    impl->wmPid = impl->atom("_NET_WM_PID");
    impl->netWmName = impl->atom("_NET_WM_NAME");
    impl->utf8 = impl->atom("UTF8_STRING");
    // These three atoms are predefined by the X protocol and need no lookup on the server.
    impl->wmName = XA_WM_NAME;
    impl->wmClass = XA_WM_CLASS;
    impl->transientFor = XA_WM_TRANSIENT_FOR;
    impl->wmState = impl->atom("WM_STATE");
    impl->netWmState = impl->atom("_NET_WM_STATE");
    impl->stateHidden = impl->atom("_NET_WM_STATE_HIDDEN");
    impl->skipTaskbar = impl->atom("_NET_WM_STATE_SKIP_TASKBAR");
    impl->windowType = impl->atom("_NET_WM_WINDOW_TYPE");
    impl->netWmIcon = impl->atom("_NET_WM_ICON");
    for (const char* t :
         {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
          "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_SPLASH",
          "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_TOOLTIP",
          "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_COMBO",
          "_NET_WM_WINDOW_TYPE_DND"}) {
        impl->toolTypes.push_back(impl->atom(t));
    }
    return std::unique_ptr<DesktopSession>(new DesktopSession(std::move(impl)));
}

std::optional<std::vector<DesktopWindow>> DesktopSession::topLevelWindows(int* error) {
    Impl& x = *impl_;
    std::vector<Window> windows;
    Impl::Property list;
    // The window manager's list holds the client windows themselves. Without it the root's
    // children are used, which can also be frames or helper windows. Both ways stop at 65536
    // windows.
    if (x.read(x.root, x.clientList, XA_WINDOW, 65536, list) && list.format == 32) {
        const auto* ids = reinterpret_cast<const unsigned long*>(list.data);
        windows.assign(ids, ids + list.items);
    } else {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!xlib().queryTree(x.display, x.root, &root, &parent, &children, &count)) {
            if (error) {
                *error = BadWindow;
            }
            return std::nullopt;
        }
        if (children) {
            windows.assign(children, children + std::min(count, 65536u));
            xlib().free(children);
        }
    }
    std::vector<DesktopWindow> out;
    out.reserve(windows.size());
    for (Window w : windows) {
        out.push_back(x.describe(w));
    }
    xlib().sync(x.display, False); // collects (and absorbs) errors of windows that went away
    return out;
}

// `data` is a run of icons, each a width, a height and then width × height pixels. The smallest
// icon that reaches `preferredSide` wins, else the largest there is. With 32 preferred and sides
// 16, 48 and 64, 16 is taken first, 48 replaces it, and 64 is passed over.
std::optional<WindowIcon> pickNetWmIcon(const unsigned long* data, size_t count, uint32_t preferredSide) {
    const unsigned long* best = nullptr;
    uint32_t bestW = 0, bestH = 0;
    size_t at = 0;
    while (data && count - at >= 2) {
        // Each side is checked before the product, which bounds w * h. The product must fit into
        // what remains after the two size items, so `at` never passes `count` and `count - at`
        // cannot wrap around.
        const unsigned long w = data[at], h = data[at + 1];
        if (w == 0 || h == 0 || w > DesktopSession::kMaxIconSide || h > DesktopSession::kMaxIconSide ||
            w * h > count - at - 2) {
            break; // malformed: keep what was found before it
        }
        const auto side = static_cast<uint32_t>(std::max(w, h));
        const uint32_t bestSide = std::max(bestW, bestH);
        const bool better =
            !best || (bestSide < preferredSide ? side > bestSide : side >= preferredSide && side < bestSide);
        if (better) {
            best = data + at + 2;
            bestW = static_cast<uint32_t>(w);
            bestH = static_cast<uint32_t>(h);
        }
        at += 2 + w * h;
    }
    if (!best) {
        return std::nullopt;
    }
    WindowIcon icon;
    icon.width = bestW;
    icon.height = bestH;
    icon.rgba.resize(static_cast<size_t>(bestW) * bestH * 4);
    for (size_t i = 0; i < static_cast<size_t>(bestW) * bestH; ++i) {
        // The pixel is in the low 32 bits of the long, as ARGB: 0xFF336699 becomes the bytes 33,
        // 66, 99, FF.
        const auto argb = static_cast<uint32_t>(best[i]);
        icon.rgba[i * 4 + 0] = static_cast<uint8_t>(argb >> 16);
        icon.rgba[i * 4 + 1] = static_cast<uint8_t>(argb >> 8);
        icon.rgba[i * 4 + 2] = static_cast<uint8_t>(argb);
        icon.rgba[i * 4 + 3] = static_cast<uint8_t>(argb >> 24);
    }
    return icon;
}

// An icon cut off by the read limit fails the size check in pickNetWmIcon, which then chooses
// among the complete icons before it.
std::optional<WindowIcon> DesktopSession::icon(uint64_t window, uint32_t preferredSide) {
    Impl& x = *impl_;
    Impl::Property p;
    // At most 4 Mi cardinals: several icons of up to 1024 × 1024.
    if (!x.read(static_cast<Window>(window), x.netWmIcon, XA_CARDINAL, 4 << 20, p) || p.format != 32) {
        return std::nullopt;
    }
    return pickNetWmIcon(reinterpret_cast<const unsigned long*>(p.data), p.items, preferredSide);
}

} // namespace kestrelux::os
