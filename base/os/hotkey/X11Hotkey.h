#pragma once
// A system-wide key chord on X11: a passive grab of the key on the root window of a connection of
// our own, for the chord with and without Caps Lock and Num Lock. Detectable auto-repeat is asked
// for, so a held chord reports one press. The owner watches `fd()` on its event loop and calls
// `dispatch()` when it is readable. Everything runs on the thread that owns the object.

#include <memory>
#include <string>

namespace kestrelux::os {

class X11HotkeyGrab {
public:
    // Chord modifier bits (the tray's own encoding).
    static constexpr int kShift = 1;
    static constexpr int kCtrl = 2;
    static constexpr int kAlt = 4;
    static constexpr int kWin = 8;

    // Connects to $DISPLAY; nullptr (with *error saying why) when there is no display.
    static std::unique_ptr<X11HotkeyGrab> open(std::string* error = nullptr);
    ~X11HotkeyGrab();
    X11HotkeyGrab(const X11HotkeyGrab&) = delete;
    X11HotkeyGrab& operator=(const X11HotkeyGrab&) = delete;

    // The connection's descriptor, to watch for input.
    int fd() const;
    // Grabs the chord (key 'A'..'Z' or '0'..'9'), replacing the one grabbed before. False when the
    // key has no key code here or the server refused the grab (another client holds it: *xError is
    // the X error code, BadAccess); nothing stays grabbed then.
    bool grab(int modifiers, int key, int* xError = nullptr);
    // Releases the grabbed chord, if any; the server has it back when this returns.
    void ungrab();
    // Handles every event that has arrived; returns how many presses of the chord began (a key
    // held down reports once, however long it is held).
    int dispatch();

private:
    struct Impl;
    explicit X11HotkeyGrab(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrelux::os
