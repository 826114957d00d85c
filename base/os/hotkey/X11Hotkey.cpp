/*
 * Turns a chord of modifier bits and a letter or digit into X key grabs on the root window and
 * counts its presses. open() makes the connection and finds the Num Lock bit; grab() asks for the
 * key once per combination of Caps Lock and Num Lock and learns the outcome through a temporary
 * error handler. dispatch() drains the connection and compares key events with the key code and
 * mask that grab() stored in Impl.
 */
#include "base/os/hotkey/X11Hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <atomic>
#include <mutex>

namespace kestrelux::os {

namespace {

// Xlib's error handler is one per process. While a grab is checked ours is installed: errors of
// our connection are noted, errors of any other connection go to the handler that was there.
std::mutex g_handlerMutex;
Display* g_watched = nullptr;
int g_lastError = 0;
XErrorHandler g_previous = nullptr;

int onXError(Display* display, XErrorEvent* event) {
    if (display == g_watched) {
        // Several of the four grabs may fail in one check; the first error code is the one
        // reported.
        if (g_lastError == 0) {
            g_lastError = event->error_code;
        }
        return 0;
    }
    return g_previous ? g_previous(display, event) : 0;
}

KeySym keySymFor(int key) {
    if (key >= 'A' && key <= 'Z') {
        // 'C' gives XK_a + 2, that is XK_c. Shift plays no part here: it travels in the modifier
        // mask.
        return XK_a + (key - 'A');
    }
    if (key >= '0' && key <= '9') {
        return XK_0 + (key - '0');
    }
    return NoSymbol;
}

unsigned int xModifiers(int modifiers) {
    unsigned int mask = 0;
    if (modifiers & X11HotkeyGrab::kShift) {
        mask |= ShiftMask;
    }
    if (modifiers & X11HotkeyGrab::kCtrl) {
        mask |= ControlMask;
    }
    if (modifiers & X11HotkeyGrab::kAlt) {
        mask |= Mod1Mask;
    }
    if (modifiers & X11HotkeyGrab::kWin) {
        mask |= Mod4Mask;
    }
    return mask;
}

// The bits dispatch() compares. The lock bits are left out, so a press with Caps Lock on still
// matches.
constexpr unsigned int kChordMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

} // namespace

struct X11HotkeyGrab::Impl {
    Display* display = nullptr;
    Window root = 0;
    KeyCode keycode = 0;
    unsigned int mask = 0;
    // Keeps this value when the mapping cannot be read or Num Lock has no key code.
    unsigned int numLock = Mod2Mask;
    bool grabbed = false;
    bool down = false;

    // The modifier bit Num Lock sits on (Mod2 on nearly every layout).
    void findNumLock() {
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) {
            return;
        }
        const KeyCode numLockCode = XKeysymToKeycode(display, XK_Num_Lock);
        // The map has eight rows of max_keypermod key codes, and row m stands for bit 1 << m: row
        // 4 gives 16, which is Mod2Mask. Empty slots hold 0, so a key code of 0 must not be
        // searched for.
        for (int m = 0; m < 8 && numLockCode != 0; ++m) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[m * map->max_keypermod + k] == numLockCode) {
                    numLock = 1u << m;
                }
            }
        }
        XFreeModifiermap(map);
    }

    // Releases the same four combinations grab() asks for, so keycode and mask must still hold the
    // chord.
    void ungrabAll() {
        for (const unsigned int extra :
             {0u, static_cast<unsigned int>(LockMask), numLock, LockMask | numLock}) {
            XUngrabKey(display, keycode, mask | extra, root);
        }
    }
};

X11HotkeyGrab::X11HotkeyGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<X11HotkeyGrab> X11HotkeyGrab::open(std::string* error) {
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (error) {
            *error = "cannot open the X display";
        }
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->root = DefaultRootWindow(display);
    impl->findNumLock();
    Bool supported = False;
    // Without this a held key sends release and press pairs, and each pair would clear `down` and
    // count as a new press.
    XkbSetDetectableAutoRepeat(display, True, &supported);
    return std::unique_ptr<X11HotkeyGrab>(new X11HotkeyGrab(std::move(impl)));
}

X11HotkeyGrab::~X11HotkeyGrab() {
    // Needs the connection, so it comes before the close.
    ungrab();
    XCloseDisplay(impl_->display);
}

int X11HotkeyGrab::fd() const {
    return ConnectionNumber(impl_->display);
}

bool X11HotkeyGrab::grab(int modifiers, int key, int* xError) {
    ungrab();
    if (xError) {
        *xError = 0;
    }
    const KeySym sym = keySymFor(key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(impl_->display, sym);
    // The earlier chord is already released here, and *xError stays 0 because the server was never
    // asked.
    if (code == 0) {
        return false;
    }
    impl_->keycode = code;
    impl_->mask = xModifiers(modifiers);
    int failure = 0;
    {
        std::lock_guard lock(g_handlerMutex);
        XSync(impl_->display, False); // earlier errors are not ours to report
        g_watched = impl_->display;
        g_lastError = 0;
        g_previous = XSetErrorHandler(&onXError);
        for (const unsigned int extra :
             {0u, static_cast<unsigned int>(LockMask), impl_->numLock, LockMask | impl_->numLock}) {
            XGrabKey(impl_->display, code, impl_->mask | extra, impl_->root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        // XGrabKey has no reply; the round trip brings its errors in while onXError is still
        // installed.
        XSync(impl_->display, False);
        failure = g_lastError;
        if (failure != 0) {
            impl_->ungrabAll(); // what was granted before the refusal
            // Errors of the release must also arrive before the former handler is put back.
            XSync(impl_->display, False);
        }
        XSetErrorHandler(g_previous);
        g_watched = nullptr;
        g_previous = nullptr;
    }
    if (failure != 0) {
        if (xError) {
            *xError = failure;
        }
        impl_->keycode = 0;
        impl_->mask = 0;
        return false;
    }
    impl_->grabbed = true;
    impl_->down = false;
    return true;
}

void X11HotkeyGrab::ungrab() {
    if (!impl_->grabbed) {
        return;
    }
    impl_->ungrabAll();
    XSync(impl_->display, False);
    impl_->grabbed = false;
    impl_->down = false;
}

int X11HotkeyGrab::dispatch() {
    int presses = 0;
    // XNextEvent blocks on an empty queue, so it is called only while events are pending.
    while (XPending(impl_->display) > 0) {
        XEvent event;
        XNextEvent(impl_->display, &event);
        if (!impl_->grabbed || (event.type != KeyPress && event.type != KeyRelease) ||
            event.xkey.keycode != impl_->keycode) {
            continue;
        }
        // Taken before the modifiers are compared: when Ctrl is let go before the key, the release
        // no longer carries the chord's mask.
        if (event.type == KeyRelease) {
            impl_->down = false;
            continue;
        }
        if ((event.xkey.state & kChordMask) != impl_->mask) {
            continue;
        }
        if (!impl_->down) { // with detectable auto-repeat, a held key repeats presses only
            impl_->down = true;
            ++presses;
        }
    }
    return presses;
}

} // namespace kestrelux::os
