// The global hotkey: chord texts, the rules of registration over a fake backend, and the X11
// backend against a private Xvfb server, with key presses made through XTest.

#include "tray/services/GlobalHotkey.h"

#include "tests/support/JuceTestSupport.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <poll.h>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kestrelux::tray;

namespace {

// Stands in for the X11 backend. It keeps a record of the grabs and lets a test refuse one, and
// the test plays a key press by calling the inherited onChord itself.
class FakeBackend final : public HotkeyBackend {
public:
    // A refused grab is still recorded and leaves held as it was. So when a test finds held false
    // after a failed registration, an earlier release() must have cleared it.
    bool grab(int modifiers, int key, std::string* why) override {
        grabs.push_back({modifiers, key});
        if (refuse) {
            *why = "err 10";
            return false;
        }
        held = true;
        return true;
    }
    void release() override {
        ++releases;
        held = false;
    }
    std::vector<std::pair<int, int>> grabs;
    int releases = 0;
    bool refuse = false;
    bool held = false;
};

} // namespace

TEST(GlobalHotkeyTest, ChordTexts) {
    struct Case {
        int modifiers;
        int key;
        const char* text;
    };
    // The rows fix the modifier bits: 1 is Shift, 2 Ctrl, 4 Alt and 8 Win, so 6 = 2 + 4 reads
    // "Ctrl+Alt". The text has its own order, with Ctrl and Alt ahead of Shift although Shift is
    // the lowest bit. The unknown bit 16 is dropped, and key 0 gives an empty text whatever the
    // modifiers.
    for (const Case& c :
         {Case{6, 'R', "Ctrl+Alt+R"}, Case{15, '1', "Ctrl+Alt+Shift+Win+1"}, Case{0, 'A', "A"},
          Case{1 | 8, 'Z', "Shift+Win+Z"}, Case{6, 0, ""}, Case{16 | 2, '9', "Ctrl+9"}}) {
        EXPECT_EQ(GlobalHotkey::describeChord(c.modifiers, c.key), c.text) << c.modifiers << " " << c.key;
    }
    EXPECT_EQ(GlobalHotkey::defaultModifiers(), 6);
}

TEST(GlobalHotkeyTest, InvalidKeysAndRefusedGrabsLeaveNoChord) {
    kxtest::LogCapture log;
    auto backend = std::make_unique<FakeBackend>();
    // The hotkey takes ownership on the next line. This pointer stays good as long as hotkey
    // lives.
    FakeBackend* fake = backend.get();
    GlobalHotkey hotkey(std::move(backend));
    int pressed = 0;
    hotkey.onPressed = [&] { ++pressed; };

    ASSERT_TRUE(hotkey.registerChord(6, 'R'));
    EXPECT_EQ(hotkey.chordText(), "Ctrl+Alt+R");
    fake->onChord();
    EXPECT_EQ(pressed, 1);

    // The valid keys are the characters A to Z and 0 to 9. '@' (64) and '[' (91) sit directly
    // outside 'A' (65) to 'Z' (90), and 300 does not fit in a byte.
    for (const int key : {int('r'), 0x70 /* F1's virtual key */, int('@'), int('['), 0, 300}) {
        SCOPED_TRACE(key);
        // A good chord comes first in each round. Without it the empty text and zero codes below
        // would hold even if a failed call left the old chord alone.
        ASSERT_TRUE(hotkey.registerChord(6, 'R'));
        EXPECT_FALSE(hotkey.registerChord(6, key));
        EXPECT_EQ(hotkey.chordText(), "");
        EXPECT_EQ(hotkey.modifiers(), 0);
        EXPECT_EQ(hotkey.key(), 0);
        EXPECT_FALSE(fake->held) << "the earlier chord was released";
    }

    fake->refuse = true;
    EXPECT_FALSE(hotkey.registerChord(6, 'R'));
    EXPECT_EQ(hotkey.chordText(), "");
    EXPECT_TRUE(log.contains(spdlog::level::warn, "RegisterHotKey failed (err 10) — chord may be taken"));

    fake->refuse = false;
    // A refusal leaves the object usable: once the backend grants again, the same hotkey registers
    // another chord.
    ASSERT_TRUE(hotkey.registerChord(4, '7'));
    hotkey.unregister();
    EXPECT_EQ(hotkey.chordText(), "");
    EXPECT_FALSE(fake->held);
}

namespace {

// Another X client: grabs keys and types through XTest.
class Client {
public:
    explicit Client(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Client() {
        if (d_) {
            XCloseDisplay(d_);
        }
    }
    Display* display() const { return d_; }
    KeyCode code(KeySym sym) { return XKeysymToKeycode(d_, sym); }

    // The X error code of grabbing Ctrl+Alt+R, 0 when granted.
    int grabCtrlAltR() {
        // Settles errors of earlier requests before the handler below is installed, so that they
        // are not taken for the result of the grab.
        XSync(d_, False);
        s_error = 0;
        // Xlib's default handler ends the process on an error such as BadAccess. The replacement
        // must be a plain function pointer, so the lambda captures nothing and passes the code out
        // through a static.
        const auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
            s_error = e->error_code;
            return 0;
        });
        XGrabKey(d_, code(XK_r), ControlMask | Mod1Mask, DefaultRootWindow(d_), False, GrabModeAsync,
                 GrabModeAsync);
        // XGrabKey is only queued and has no reply. The round trip makes a possible error arrive
        // while our handler is still in place.
        XSync(d_, False);
        XSetErrorHandler(previous);
        return s_error;
    }
    void key(KeySym sym, bool down) {
        // XTest takes keycodes, not keysyms. The sync that follows means the server has handled
        // the event when key() returns.
        XTestFakeKeyEvent(d_, code(sym), down ? True : False, 0);
        XSync(d_, False);
    }
    void chordDown() {
        // The modifiers go down first so that the R press carries Ctrl and Alt in its state. With
        // R first, the grab would not match.
        key(XK_Control_L, true);
        key(XK_Alt_L, true);
        key(XK_r, true);
    }
    void chordUp() {
        key(XK_r, false);
        key(XK_Alt_L, false);
        key(XK_Control_L, false);
    }

private:
    static inline int s_error = 0;
    Display* d_;
};

} // namespace

TEST(GlobalHotkeyXvfbTest, WithoutADisplayNoChordIsRegistered) {
    kxtest::ScopedEnv env("DISPLAY", std::nullopt);
    kxtest::LogCapture log;
    GlobalHotkey hotkey;
    EXPECT_FALSE(hotkey.registerChord(6, 'R'));
    EXPECT_EQ(hotkey.chordText(), "");
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "GlobalHotkey: cannot open the X display, the hotkey is off"));
}

TEST(GlobalHotkeyXvfbTest, ChordTakenByAnotherClientIsRefused) {
    const auto server = kxtest::tryStartXvfb();
    if (!server) {
        GTEST_SKIP() << "Xvfb could not be started";
    }
    kxtest::ScopedEnv env("DISPLAY", server->name());
    kxtest::LogCapture log;
    Client other(server->name());
    ASSERT_NE(other.display(), nullptr);
    // The other client must own the chord before the hotkey asks for it, because X11 gives a key
    // and modifier pair to the first client that grabs it.
    ASSERT_EQ(other.grabCtrlAltR(), 0);

    kxtest::JuceMessageThread messages;
    auto hotkey = messages.run([] { return std::make_shared<GlobalHotkey>(); });
    EXPECT_FALSE(messages.run([&] { return hotkey->registerChord(6, 'R'); }));
    EXPECT_EQ(messages.run([&] { return hotkey->chordText(); }), "");
    EXPECT_TRUE(log.contains(spdlog::level::warn, "chord may be taken"));
    EXPECT_TRUE(log.contains("err 10")) << log.dump(); // BadAccess
    // Another chord is free.
    EXPECT_TRUE(messages.run([&] { return hotkey->registerChord(6, 'T'); }));
    // Destroys the hotkey on the message thread, where it was made, while that thread still runs.
    messages.run([&] {
        hotkey.reset();
        return 0;
    });
}

TEST(GlobalHotkeyXvfbTest, EachPressFiresOnceAndDestructionFreesTheChord) {
    const auto server = kxtest::tryStartXvfb();
    if (!server) {
        GTEST_SKIP() << "Xvfb could not be started";
    }
    kxtest::ScopedEnv env("DISPLAY", server->name());
    Client typist(server->name());
    ASSERT_NE(typist.display(), nullptr);

    kxtest::JuceMessageThread messages;
    // The callback writes these on the message thread while the test reads them on its own, hence
    // the atomics.
    std::atomic<int> presses{0};
    std::atomic<bool> onMessageThread{true};
    auto hotkey = messages.run([&] {
        auto h = std::make_shared<GlobalHotkey>();
        h->onPressed = [&] {
            // Once false the flag stays false, so a single call on a wrong thread is still seen at
            // the end.
            onMessageThread =
                onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
            ++presses;
        };
        return h;
    });
    ASSERT_TRUE(messages.run([&] { return hotkey->registerChord(6, 'R'); }));
    EXPECT_EQ(messages.run([&] { return hotkey->chordText(); }), "Ctrl+Alt+R");

    typist.chordDown();
    typist.chordUp();
    ASSERT_TRUE(kxtest::waitFor([&] { return presses.load() == 1; }, std::chrono::seconds(20)));

    // Held for a second: the server repeats the key; the chord still fires once.
    typist.chordDown();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    typist.chordUp();
    // One more press: once it has arrived, every event of the held chord has been handled.
    typist.chordDown();
    typist.chordUp();
    // Waiting for >= 3 lets the equality check below report extra presses: one single press, one
    // for the held chord and one closing press make 3, and a repeat that fired would go beyond it.
    ASSERT_TRUE(kxtest::waitFor([&] { return presses.load() >= 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(presses.load(), 3);
    EXPECT_TRUE(onMessageThread);

    // With Caps Lock on, the chord still reaches us.
    typist.key(XK_Caps_Lock, true);
    // Press and release together switch the lock on. From then on key events carry the Lock bit,
    // and since X11 matches a grab's modifiers exactly, a grab of Ctrl+Alt alone would miss them.
    typist.key(XK_Caps_Lock, false);
    typist.chordDown();
    typist.chordUp();
    ASSERT_TRUE(kxtest::waitFor([&] { return presses.load() >= 4; }, std::chrono::seconds(20)));
    typist.key(XK_Caps_Lock, true);
    typist.key(XK_Caps_Lock, false);

    messages.run([&] {
        hotkey.reset();
        return 0;
    });
    // The server would answer this grab with BadAccess if the hotkey's own grab were still there.
    EXPECT_EQ(typist.grabCtrlAltR(), 0) << "the chord is free as soon as the object is gone";
}
