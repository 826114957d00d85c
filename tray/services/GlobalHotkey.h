#pragma once
// One system-wide key chord (by default Ctrl+Alt+R) that starts or stops a tray recording. The
// chord is grabbed through a backend (X11 in the product, a fake in tests); presses reach
// `onPressed` on the message thread, once per press however long the chord is held.

#include <functional>
#include <memory>
#include <string>

namespace kestrelux::tray {

class HotkeyBackend {
public:
    virtual ~HotkeyBackend() = default;
    // Grabs the chord (replacing any earlier one); false with *why on failure, nothing grabbed.
    virtual bool grab(int modifiers, int key, std::string* why) = 0;
    virtual void release() = 0;
    // Set by GlobalHotkey: called on the message thread at each press of the grabbed chord.
    std::function<void()> onChord;
};

// The X11 backend: its own display connection (opened at the first grab), watched on JUCE's
// message thread.
std::unique_ptr<HotkeyBackend> makeX11HotkeyBackend();

class GlobalHotkey {
public:
    static constexpr int kShift = 1;
    static constexpr int kCtrl = 2;
    static constexpr int kAlt = 4;
    static constexpr int kWin = 8;

    GlobalHotkey();
    explicit GlobalHotkey(std::unique_ptr<HotkeyBackend> backend);
    ~GlobalHotkey();
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;

    std::function<void()> onPressed;

    // Replaces the chord; false leaves none (a key other than A-Z and 0-9, no display, or the chord
    // taken by another program).
    bool registerChord(int modifiers, int key);
    void unregister();
    std::string chordText() const;
    int modifiers() const { return modifiers_; }
    int key() const { return key_; }

    static std::string describeChord(int modifiers, int key);
    static int defaultModifiers() { return kCtrl | kAlt; }

private:
    std::unique_ptr<HotkeyBackend> backend_;
    bool registered_ = false;
    int modifiers_ = 0;
    int key_ = 0;
};

} // namespace kestrelux::tray
