// The desktop-window reader against a private Xvfb server. The test plays the window manager: it
// creates windows with their EWMH properties and publishes them in _NET_CLIENT_LIST.

#include "base/os/DesktopWindows.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status) would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace kestrelux::os;

namespace {

// Owns one X connection and the windows made through it, in the role of a window manager. Call
// window() for each client, then set further properties, and publish() last, since that is what
// lists the windows and pushes the requests to the server.
class Scene {
public:
    explicit Scene(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
    ~Scene() {
        if (d_) {
            XCloseDisplay(d_);
        }
    }
    Display* display() const { return d_; }
    // False asks the server to create the atom when it is missing, as it may be on a fresh server
    // where no other client has used the name.
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    Window window(uint32_t pid, const std::string& utf8Title, const std::string& wmClass) {
        Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 40, 40, 0, 0, 0);
        // Xlib takes format-32 property data as an array of longs, which are 8 bytes wide on
        // 64-bit Linux, so the pid is widened before its address is passed.
        unsigned long p = pid;
        XChangeProperty(d_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&p), 1);
        XChangeProperty(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8Title.data()),
                        static_cast<int>(utf8Title.size()));
        // WM_CLASS holds two strings, instance then class, each ended by a NUL. The NULs are added
        // as one-character strings because a plain literal would stop at them; "Music-Player"
        // gives 8 + 1 + 12 + 1 = 22 bytes.
        const std::string cls = "instance" + std::string(1, '\0') + wmClass + std::string(1, '\0');
        XChangeProperty(d_, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(cls.data()), static_cast<int>(cls.size()));
        XMapWindow(d_, w);
        clients_.push_back(w);
        return w;
    }
    void setAtoms(Window w, const char* property, std::vector<const char*> values) {
        std::vector<unsigned long> atoms;
        for (auto v : values) {
            atoms.push_back(atom(v));
        }
        XChangeProperty(d_, w, atom(property), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    }
    void publish(std::vector<unsigned long> extra = {}) {
        std::vector<unsigned long> list(clients_.begin(), clients_.end());
        list.insert(list.end(), extra.begin(), extra.end());
        XChangeProperty(d_, DefaultRootWindow(d_), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        // Xlib buffers requests; this waits until the server has handled them, so the session,
        // which reads over another connection, sees the finished scene.
        XSync(d_, False);
    }

private:
    // Null when the connection failed; the test must check display() before it calls anything
    // else.
    Display* d_;
    std::vector<Window> clients_;
};

// The result points into the given vector and lives only as long as it; null when no window has
// the pid.
const DesktopWindow* byPid(const std::vector<DesktopWindow>& all, uint32_t pid) {
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& w) { return w.pid == pid; });
    return it == all.end() ? nullptr : &*it;
}

} // namespace

TEST(DesktopWindowsXvfbTest, ReadsTheClientListWithItsPropertiesAndIcons) {
    const auto server = kxtest::tryStartXvfb();
    if (!server) {
        GTEST_SKIP() << "Xvfb could not be started";
    }
    Scene scene(server->name());
    ASSERT_NE(scene.display(), nullptr);

    const Window player = scene.window(101, "Song — Player\tone", "Music-Player");
    // Width 2, height 1, then two ARGB pixels; 0x80405060 must come back as the bytes 40 50 60 80.
    std::vector<unsigned long> icon = {2, 1, 0xFF102030u, 0x80405060u};
    XChangeProperty(scene.display(), player, scene.atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));

    const Window dialog = scene.window(102, "Preferences", "Music-Player");
    XSetTransientForHint(scene.display(), dialog, player);

    const Window palette = scene.window(103, "Tools", "Editor");
    scene.setAtoms(palette, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});

    const Window pager = scene.window(104, "Pager", "Pager");
    scene.setAtoms(pager, "_NET_WM_STATE", {"_NET_WM_STATE_SKIP_TASKBAR"});

    const Window minimised = scene.window(105, "Minimised", "Mini");
    XUnmapWindow(scene.display(), minimised);
    // Both this window and the next are unmapped; the hidden state alone marks this one as
    // minimised and keeps it visible to the reader.
    scene.setAtoms(minimised, "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});

    const Window withdrawn = scene.window(106, "Withdrawn", "Gone");
    XUnmapWindow(scene.display(), withdrawn);

    // A window that no longer exists is listed by a stale client list: it must not end the process.
    scene.publish({0x7FFFFF0});

    kxtest::ScopedEnv env("DISPLAY", server->name());
    auto session = DesktopSession::open();
    ASSERT_NE(session, nullptr);
    int error = 0;
    const auto windows = session->topLevelWindows(&error);
    ASSERT_TRUE(windows) << error;
    // Six windows from the scene and the stale id: the reader drops none of them, it only marks
    // them.
    EXPECT_EQ(windows->size(), 7u);

    const auto* w = byPid(*windows, 101);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "Song — Player\tone"); // raw: cleaning is the list's business
    EXPECT_EQ(w->className, "Music-Player");
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->hasOwner);
    EXPECT_FALSE(w->toolWindow);
    EXPECT_FALSE(w->cloaked);

    ASSERT_TRUE(byPid(*windows, 102));
    EXPECT_TRUE(byPid(*windows, 102)->hasOwner);
    ASSERT_TRUE(byPid(*windows, 103));
    EXPECT_TRUE(byPid(*windows, 103)->toolWindow);
    ASSERT_TRUE(byPid(*windows, 104));
    EXPECT_TRUE(byPid(*windows, 104)->toolWindow);
    ASSERT_TRUE(byPid(*windows, 105));
    EXPECT_TRUE(byPid(*windows, 105)->visible) << "a minimised window still counts as visible";
    ASSERT_TRUE(byPid(*windows, 106));
    EXPECT_FALSE(byPid(*windows, 106)->visible);
    // Looked up by id, as a window that is gone has no _NET_WM_PID to match and reads as pid 0.
    const auto stale =
        std::find_if(windows->begin(), windows->end(), [](const auto& x) { return x.id == 0x7FFFFF0; });
    ASSERT_NE(stale, windows->end());
    EXPECT_EQ(stale->pid, 0u);
    EXPECT_FALSE(stale->visible);

    const auto got = session->icon(player, 32);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 2u);
    EXPECT_EQ(got->height, 1u);
    EXPECT_EQ(got->rgba, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0x80}));
    EXPECT_FALSE(session->icon(dialog, 32));
    // Asking about a missing window makes the server send an error, and Xlib's default handler
    // would exit the process.
    EXPECT_FALSE(session->icon(0x7FFFFF0, 32));
}
