/*
 * Turns presses of one system-wide key chord into calls of onPressed. registerChord checks the
 * key, has the backend grab the chord and remembers it only on success. The X11 backend opens its
 * connection at the first grab and lets JUCE's event loop watch it; each press then travels
 * through onChord to onPressed. There are no locks, so all calls belong on the message thread.
 */
#include "tray/services/GlobalHotkey.h"

#include "base/log/Log.h"
#include "base/os/hotkey/X11Hotkey.h"

#include <juce_events/juce_events.h>
#include <memory>

namespace kestrelux::tray {

namespace {

// Keys are plain character codes, upper case only, which lets describeChord append the key as a
// character. A lower-case 'r' is refused.
bool isChordKey(int key) {
    return (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9');
}

class X11Backend final : public HotkeyBackend {
public:
    ~X11Backend() override {
        // JUCE gathers every ready descriptor's callback before it runs any: when an earlier one of
        // the same round destroys us, ours still runs afterwards, unregistered or not. It finds the
        // token gone and leaves.
        alive_.reset();
        if (grab_) {
            juce::LinuxEventLoop::unregisterFdCallback(grab_->fd());
            grab_->ungrab();
        }
    }

    bool grab(int modifiers, int key, std::string* why) override {
        if (!grab_) {
            // The connection is opened and watched once, then kept for later grabs; release gives
            // up the chord but not the connection. A failed open leaves grab_ empty, so the next
            // call tries again.
            std::string error;
            grab_ = os::X11HotkeyGrab::open(&error);
            if (!grab_) {
                SPDLOG_WARN("GlobalHotkey: {}, the hotkey is off", error);
                *why = error;
                return false;
            }
            juce::LinuxEventLoop::registerFdCallback(grab_->fd(),
                                                     [this, alive = std::weak_ptr<void>(alive_)](int) {
                                                         if (alive.expired()) {
                                                             return;
                                                         }
                                                         const int presses = grab_->dispatch();
                                                         for (int i = 0; i < presses; ++i) {
                                                             if (onChord) {
                                                                 onChord();
                                                             }
                                                         }
                                                     });
        }
        int xError = 0;
        if (!grab_->grab(modifiers, key, &xError)) {
            *why = xError != 0 ? "err " + std::to_string(xError) : "no key code for the key";
            return false;
        }
        return true;
    }

    void release() override {
        if (grab_) {
            grab_->ungrab();
        }
    }

private:
    std::unique_ptr<os::X11HotkeyGrab> grab_;
    // Lives as long as this object; the descriptor callback holds it weakly. Both run on the
    // message thread only.
    std::shared_ptr<void> alive_ = std::make_shared<char>();
};

} // namespace

std::unique_ptr<HotkeyBackend> makeX11HotkeyBackend() {
    return std::make_unique<X11Backend>();
}

GlobalHotkey::GlobalHotkey() : GlobalHotkey(makeX11HotkeyBackend()) {}

GlobalHotkey::GlobalHotkey(std::unique_ptr<HotkeyBackend> backend) : backend_(std::move(backend)) {
    // Looks onPressed up at each press, so it can be set or replaced after construction.
    backend_->onChord = [this] {
        if (onPressed) {
            onPressed();
        }
    };
}

GlobalHotkey::~GlobalHotkey() {
    // Cut first, so that a press arriving during teardown no longer leads into this object.
    backend_->onChord = nullptr;
    unregister();
    backend_.reset();
}

bool GlobalHotkey::registerChord(int modifiers, int key) {
    // The old chord goes before the new key is checked, so a refused call leaves no chord rather
    // than the earlier one.
    if (registered_) {
        backend_->release();
        registered_ = false;
    }
    modifiers_ = 0;
    key_ = 0;
    if (!isChordKey(key)) {
        return false;
    }
    std::string why;
    // 15 is 1 + 2 + 4 + 8, the four modifier bits declared in the class; other bits do not reach
    // the backend.
    if (!backend_->grab(modifiers & 15, key, &why)) {
        SPDLOG_WARN("GlobalHotkey: RegisterHotKey failed ({}) — chord may be taken", why);
        return false;
    }
    registered_ = true;
    modifiers_ = modifiers;
    key_ = key;
    return true;
}

void GlobalHotkey::unregister() {
    if (registered_) {
        backend_->release();
        registered_ = false;
    }
    modifiers_ = 0;
    key_ = 0;
}

std::string GlobalHotkey::chordText() const {
    return registered_ ? describeChord(modifiers_, key_) : std::string();
}

std::string GlobalHotkey::describeChord(int modifiers, int key) {
    // Key 0 stands for no chord. Otherwise the modifiers come in a fixed order: 6 (2 + 4) with 'R'
    // gives "Ctrl+Alt+R".
    if (key == 0) {
        return {};
    }
    std::string text;
    if (modifiers & kCtrl) {
        text += "Ctrl+";
    }
    if (modifiers & kAlt) {
        text += "Alt+";
    }
    if (modifiers & kShift) {
        text += "Shift+";
    }
    if (modifiers & kWin) {
        text += "Win+";
    }
    text += static_cast<char>(key);
    return text;
}

} // namespace kestrelux::tray
