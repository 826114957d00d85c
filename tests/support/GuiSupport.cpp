/*
 * Runs real desktop programs for tests and reads back what they draw. XvfbDisplay starts an X
 * server, exports its name as DISPLAY and keeps one Xlib connection, which grabs and queries use
 * while pointer and key input goes through short xdotool runs. Longer-lived helpers are
 * BackgroundProgram objects, which inherit the environment of the moment they start, so the
 * display has to exist before a tray host or notification daemon, and a session bus before the
 * daemon. Grabs come back as ScreenImage values whose probes compare colours with a tolerance.
 */
#include "tests/support/GuiSupport.h"

#include "core/apps/Png.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Handed to every spawn below, so a child sees the variables set at that moment, DISPLAY among
// them.
extern char** environ;

namespace kxtest {

namespace {

// Takes one 8-bit channel out of a packed colour: for 0xff203040, shift 16 gives 0x20, shift 8
// gives 0x30 and shift 0 gives 0x40.
int channel(uint32_t c, int shift) {
    return static_cast<int>((c >> shift) & 0xff);
}

// Looks in three fixed folders and not in PATH, so a program installed elsewhere counts as
// missing.
bool onPath(const char* program) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Blocks until the program ends and returns its exit code, or -1 when it could not be started or
// was ended by a signal.
int runAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The argument vector needs writable strings, so the pointers go into this copy; it must not
    // change or go away before the spawn.
    std::vector<std::string> store = args;
    for (auto& a : store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// A position outside the image reads as 0, so a probe past the edge is no error. Rows lie one
// after another: in an image 300 wide, (2, 1) is element 302.
uint32_t ScreenImage::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return 0;
    }
    return pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
}

int ScreenImage::countNear(int x, int y, int w, int h, uint32_t argb, int tolerance) const {
    int n = 0;
    // Both loops are clipped to the image: x = -5 with w = 10 visits columns 0 to 4, and a
    // rectangle wholly outside counts 0.
    for (int yy = std::max(0, y); yy < std::min(height_, y + h); ++yy) {
        for (int xx = std::max(0, x); xx < std::min(width_, x + w); ++xx) {
            n += colourNear(pixel(xx, yy), argb, tolerance) ? 1 : 0;
        }
    }
    return n;
}

std::filesystem::path screenshotDir() {
#ifdef KX_SCREENSHOT_DIR
    return KX_SCREENSHOT_DIR;
#else
    return std::filesystem::temp_directory_path() / "kx-screenshots";
#endif
}

std::filesystem::path ScreenImage::savePng(const std::string& name) const {
    std::vector<uint8_t> rgba;
    rgba.reserve(pixels_.size() * 4);
    for (uint32_t p : pixels_) {
        // The packed colour is reordered to the bytes R, G, B, A. Alpha is written as 0xff
        // whatever the pixel holds, so a snapshot never comes out transparent.
        rgba.push_back(static_cast<uint8_t>(channel(p, 16)));
        rgba.push_back(static_cast<uint8_t>(channel(p, 8)));
        rgba.push_back(static_cast<uint8_t>(channel(p, 0)));
        rgba.push_back(0xff);
    }
    const auto png =
        kestrelux::apps::encodePng(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), rgba);
    const auto dir = screenshotDir();
    std::filesystem::create_directories(dir);
    const auto path = dir / (name + ".png");
    // A snapshot of the same name is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return path;
}

// Alpha is left out of the comparison, and the limit itself still passes: with a tolerance of 8,
// 0x20 matches 0x28 but not 0x29.
bool colourNear(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) {
            return false;
        }
    }
    return true;
}

std::string hexColour(uint32_t argb) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08x", argb);
    return buf;
}

bool guiToolsAvailable() {
    return onPath("Xvfb") && onPath("xdotool");
}

// Returns only once the server answers and the root window is painted; every failure throws, with
// any server already started ended first.
XvfbDisplay::XvfbDisplay(int width, int height) : width_(width), height_(height) {
    // The server writes its display number into this pipe. The parent closes its own copy of the
    // write end after the spawn, as otherwise the read end would never report end of file if the
    // server died.
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("XvfbDisplay: pipe failed");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Without GLX: nothing here draws with OpenGL, and loading Mesa for it probes the CPUs by moving
    // the server onto each in turn, which on a busy machine (cores taken by pinned work) held its
    // start-up for more than 30 s.
    std::vector<std::string> args{
        "Xvfb",      "-displayfd", std::to_string(fds[1]), "-screen", "0",         screen,
        "-nolisten", "tcp",        "-extension",           "GLX",     "-terminate"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawnp returns the error number itself, so rc is tested rather than errno.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("XvfbDisplay: cannot start Xvfb");
    }
    pid_ = pid;
    std::string number;
    // The 30 s apply to each wait for a byte. A server that exits early closes the pipe, which
    // also wakes poll; read then returns 0 and the loop ends without waiting out the time.
    pollfd pfd{fds[0], POLLIN, 0};
    while (::poll(&pfd, 1, 30000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        // Digits gather until the newline: "99\n" becomes "99", and the display name ":99".
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        // A constructor that throws runs no destructor: the server is ended here.
        int status = 0;
        // WNOHANG tells a server that has exited from one that is merely silent, without blocking.
        // Only the silent one still needs a signal, as endServer does nothing once pid_ is -1.
        const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (ended)
            pid_ = -1; // collected: its number may already be another process's
        endServer();
        throw std::runtime_error(ended ? "XvfbDisplay: Xvfb ended (status " + std::to_string(status) +
                                             ") without reporting its display"
                                       : "XvfbDisplay: Xvfb did not report its display within 30 s");
    }
    name_ = ":" + number;
    display_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
    auto* dpy = XOpenDisplay(name_.c_str());
    if (!dpy) {
        endServer();
        throw std::runtime_error("XvfbDisplay: cannot connect to " + name_);
    }
    // This connection also keeps the server alive: with -terminate it exits when its last client
    // leaves, which would otherwise happen between two programs of a test.
    connection_ = dpy;
    // A test desktop has no window manager; programs still expect its atoms to exist (JUCE sets
    // properties with atoms it only looks up), so they are created here as a window manager would.
    for (const char* atom :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_PING",
          "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_WINDOW_TYPE",
          "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_ALLOWED_ACTIONS",
          "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_WIN_HINTS", "KWM_WIN_DECORATION",
          "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"}) {
        XInternAtom(dpy, atom, False);
    }
    // An X protocol error is a test failure to report, not a reason to end the test program.
    XSetErrorHandler([](Display*, XErrorEvent* e) {
        std::fprintf(stderr, "X error %d (request %d)\n", e->error_code, e->request_code);
        // Xlib ignores the value, but returning at all lets the failed call come back to its
        // caller, which is how grab gets to see a null image. The handler holds for the whole
        // process.
        return 0;
    });
    const Window root = DefaultRootWindow(dpy);
    // The alpha byte is dropped to make a 24-bit pixel value, 0x203040. Setting the background
    // draws nothing by itself; the clear below paints it.
    XSetWindowBackground(dpy, root, kDesktopColour & 0xffffff);
    XClearWindow(dpy, root);
    // Waits until the server has handled the painting, so that even the first grab shows the
    // desktop colour.
    XSync(dpy, False);
}

// The connection is closed while the server still runs, because Xlib ends the whole process when
// it meets a broken connection. DISPLAY is given back afterwards, when the members go.
XvfbDisplay::~XvfbDisplay() {
    if (connection_) {
        XCloseDisplay(static_cast<Display*>(connection_));
    }
    endServer();
}

void XvfbDisplay::endServer() {
    // The check matters beyond saving work: kill with -1 would signal every process the user may
    // reach. Resetting pid_ makes a second call harmless.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

ScreenImage XvfbDisplay::grab() const {
    return grab(0, 0, width_, height_);
}

ScreenImage XvfbDisplay::grab(int x, int y, int w, int h) const {
    auto* dpy = static_cast<Display*>(connection_);
    // This settles requests of this connection only; a test has to wait by itself until another
    // program has drawn.
    XSync(dpy, False);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    ScreenImage out(w, h);
    if (!img) {
        // The server refuses an area that leaves the screen, such as x = 1250 with w = 100 on a
        // screen 1280 wide. The result then has the requested size with every pixel 0.
        return out;
    }
    for (int yy = 0; yy < h; ++yy) {
        for (int xx = 0; xx < w; ++xx) {
            const unsigned long p = XGetPixel(img, xx, yy);
            // Alpha is set to 0xff, so a grabbed desktop pixel equals kDesktopColour exactly.
            out.setPixel(xx, yy, 0xff000000u | static_cast<uint32_t>(p & 0xffffff));
        }
    }
    XDestroyImage(img);
    return out;
}

void XvfbDisplay::moveMouse(int x, int y) const {
    // "--sync" waits for the pointer to move, which never happens when it is there already.
    auto* dpy = static_cast<Display*>(connection_);
    Window rootReturn = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(dpy, DefaultRootWindow(dpy), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask) &&
        rx == x && ry == y) {
        return;
    }
    runAndWait({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

void XvfbDisplay::click(int x, int y, int button) const {
    // The move has finished before the click is sent, since xdotool clicks wherever the pointer
    // is.
    moveMouse(x, y);
    runAndWait({"xdotool", "click", std::to_string(button)});
}

void XvfbDisplay::mouseButton(bool down, int button) const {
    runAndWait({"xdotool", down ? "mousedown" : "mouseup", std::to_string(button)});
}

void XvfbDisplay::key(const std::string& chord) const {
    runAndWait({"xdotool", "key", chord});
}

bool XvfbDisplay::windowOrigin(unsigned long window, int& x, int& y) const {
    auto* dpy = static_cast<Display*>(connection_);
    XSync(dpy, False);
    XWindowAttributes attrs;
    // Zero is sorted out before asking the server. A window that is gone makes the attribute call
    // fail, and IsViewable also demands that every ancestor is mapped. On these failures x and y
    // keep their old values.
    if (window == 0 || !XGetWindowAttributes(dpy, static_cast<Window>(window), &attrs) ||
        attrs.map_state != IsViewable) {
        return false;
    }
    Window child = 0;
    // Translating the window's own (0, 0) to the root adds up all parents: a borderless icon at
    // (10, 5) in a panel at (100, 870) gives (110, 875).
    return XTranslateCoordinates(dpy, static_cast<Window>(window), DefaultRootWindow(dpy), 0, 0, &x, &y,
                                 &child) != 0;
}

bool XvfbDisplay::workArea(int& x, int& y, int& w, int& h) const {
    auto* dpy = static_cast<Display*>(connection_);
    // The constructor has already created this atom, so a missing window manager normally shows
    // below as a property without items, not as None here.
    const Atom atom = XInternAtom(dpy, "_NET_WORKAREA", True);
    if (atom == None) {
        return false;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Four items are read from offset 0, which is the first desktop's x, y, width and height.
    bool ok = XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 4, False, AnyPropertyType, &type,
                                 &format, &items, &after, &data) == Success &&
              format == 32 && items >= 4 && data;
    if (ok) {
        // Xlib delivers items of format 32 as longs, even where a long has 64 bits, so they can't
        // be read as 32-bit integers.
        const auto* v = reinterpret_cast<const long*>(data);
        x = static_cast<int>(v[0]);
        y = static_cast<int>(v[1]);
        w = static_cast<int>(v[2]);
        h = static_cast<int>(v[3]);
    }
    // Data may have been allocated even when the format or count was refused, so it is freed
    // whatever ok says.
    if (data) {
        XFree(data);
    }
    return ok;
}

bool XvfbDisplay::hasSelectionOwner(const std::string& atom) const {
    auto* dpy = static_cast<Display*>(connection_);
    const Atom a = XInternAtom(dpy, atom.c_str(), False);
    return XGetSelectionOwner(dpy, a) != None;
}

// A failed start does not throw: pid_ stays -1 and started() returns false. The arguments are
// taken by value to give the spawn writable strings.
BackgroundProgram::BackgroundProgram(std::vector<std::string> args, const std::filesystem::path& logFile) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Stderr duplicates the stdout just opened, so this must come after it. Both share one file
    // position and don't overwrite each other's lines in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BackgroundProgram::suspend(bool on) {
    if (pid_ > 0)
        ::kill(pid_, on ? SIGSTOP : SIGCONT);
}

// A suspended program would not act on SIGTERM, and the wait below would then never end, so it is
// resumed first. The wait has no time limit.
BackgroundProgram::~BackgroundProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool BackgroundProgram::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // Asking also collects a program that has ended. Its pid is then forgotten, so no later signal
    // can hit a process that reuses the number, and started() turns false too.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool trayHostAvailable() {
    return onPath("icewm");
}
bool sessionBusAvailable() {
    return onPath("dbus-daemon");
}
bool notificationDaemonAvailable() {
    return onPath("dunst");
}

// Needs DISPLAY to name `display` already, since icewm finds its server there. Construction waits
// up to 30 s and leaves the outcome in ready().
TrayHostDesktop::TrayHostDesktop(const XvfbDisplay& display) {
    // A private configuration: taskbar at the bottom with its tray, nothing else started.
    const auto cfg = dir_.path() / "icewm";
    std::filesystem::create_directories(cfg);
    // The unnamed stream closes at the end of this statement, so the file is complete before icewm
    // reads it.
    std::ofstream(cfg / "preferences")
        << "ShowTaskBar=1\nTaskBarAtTop=0\nTaskBarShowTray=1\nTaskBarShowClock=0\n"
           "TaskBarShowMailboxStatus=0\nTaskBarShowCPUStatus=0\nTaskBarShowNetStatus=0\n"
           "TaskBarShowMEMStatus=0\nTaskBarShowApm=0\nTaskBarShowWorkspaces=0\n"
           "TaskBarShowStartMenu=0\nTaskBarShowWindowListMenu=0\nTaskBarShowShowDesktopButton=0\n"
           "DesktopBackgroundColor=\"rgb:20/30/40\"\nSupportSemitransparency=0\n";
    std::ofstream(cfg / "startup") << "";
    // Needed only while icewm is spawned, as the child keeps its own copy of the environment.
    ScopedEnv privcfg("ICEWM_PRIVCFG", cfg.string());
    wm_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{"icewm", "--replace"},
                                              dir_.path() / "icewm.log");
    ready_ = wm_->started() && waitFor(
                                   [&] {
                                       int x = 0, y = 0, w = 0, h = 0;
                                       // Both signs are needed: an owned selection shows the tray,
                                       // the shortened work area the taskbar. On a display 900
                                       // high, a work area with y = 0 and h = 900 is not ready
                                       // yet, while h = 875 is.
                                       return display.hasSelectionOwner("_NET_SYSTEM_TRAY_S0") &&
                                              display.workArea(x, y, w, h) && h > 0 &&
                                              y + h < display.height();
                                   },
                                   std::chrono::seconds(30));
}

SessionBus::SessionBus() {
    const auto socket = dir_.path() / "bus";
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays the process that was spawned, so its pid is the right one to
    // signal and collect.
    daemon_ =
        std::make_unique<BackgroundProgram>(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                                                     "--config-file=" + config.string()},
                                            dir_.path() / "dbus.log");
    address_ = "unix:path=" + socket.string();
    ready_ =
        daemon_->started() && waitFor([&] { return unixSocketAnswers(socket); }, std::chrono::seconds(20));
    // Set even when the bus did not answer in time, so ready() has to be checked first. Programs
    // started earlier don't see it.
    env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

// The address is withdrawn before the daemon ends, so nothing is pointed at a dead bus. The folder
// with the socket and log goes last, with the members.
SessionBus::~SessionBus() {
    env_.reset();
    daemon_.reset();
}

// Returns as soon as dunst is spawned, without waiting until it serves the bus; started() says no
// more than that. All urgencies get the same colour, so a probe for `background` works for every
// notice.
NotificationDaemon::NotificationDaemon(const std::string& background) {
    const auto config = dir_.path() / "dunstrc";
    std::ofstream(config) << "[global]\n"
                             "    width = 300\n    height = 120\n    origin = top-right\n    offset = 10x40\n"
                             "    font = DejaVu Sans 10\n    frame_width = 0\n    corner_radius = 0\n"
                             "    mouse_left_click = do_action, close_current\n    show_indicators = no\n"
                             "    follow = none\n\n"
                             "[urgency_low]\n    background = \""
                          << background << "\"\n    foreground = \"#ffffff\"\n    timeout = 0\n"
                          << "[urgency_normal]\n    background = \"" << background
                          << "\"\n    foreground = \"#ffffff\"\n    timeout = 0\n"
                          << "[urgency_critical]\n    background = \"" << background
                          << "\"\n    foreground = \"#ffffff\"\n    timeout = 0\n";
    program_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"dunst", "-config", config.string()}, dir_.path() / "dunst.log");
}

// Turns the constructor's exceptions into a null pointer, so a caller can skip instead of fail.
// `why` is written only on failure.
std::unique_ptr<XvfbDisplay> tryStartXvfb(int width, int height, std::string* why) {
    try {
        return std::make_unique<XvfbDisplay>(width, height);
    } catch (const std::exception& e) {
        if (why != nullptr) {
            *why = e.what();
        }
        return nullptr;
    }
}

} // namespace kxtest
