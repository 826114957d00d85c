#pragma once
// Support for tests that look at a real screen: a private X server (Xvfb) with a plain test desktop,
// root-window grabs with pixel probes and PNG snapshots (build/screenshots/), and real pointer
// clicks through xdotool.

#include "tests/support/TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kxtest {

// A grabbed screen area, ARGB (alpha always 0xff).
class ScreenImage {
public:
    ScreenImage() = default;
    ScreenImage(int w, int h)
        : width_(w), height_(h), pixels_(static_cast<size_t>(w) * static_cast<size_t>(h)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixel(int x, int y) const;
    void setPixel(int x, int y, uint32_t argb) {
        pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] = argb;
    }
    // Pixels within `tolerance` (per channel) of `argb` in the rectangle (clipped to the image).
    int countNear(int x, int y, int w, int h, uint32_t argb, int tolerance = 8) const;
    bool anyNear(int x, int y, int w, int h, uint32_t argb, int tolerance = 8) const {
        return countNear(x, y, w, h, argb, tolerance) > 0;
    }
    // Writes build/screenshots/<name>.png; returns the path.
    std::filesystem::path savePng(const std::string& name) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<uint32_t> pixels_;
};

// True when every channel of `a` lies within `tolerance` of `b`'s.
bool colourNear(uint32_t a, uint32_t b, int tolerance = 8);
std::string hexColour(uint32_t argb);

// The folder snapshots are written to.
std::filesystem::path screenshotDir();

// A private X server on a free display, with DISPLAY pointing at it for the object's lifetime. The
// root window is painted in `kDesktopColour`, so whatever a test shows stands out from it.
class XvfbDisplay {
public:
    static constexpr uint32_t kDesktopColour = 0xff203040;
    explicit XvfbDisplay(int width = 1280, int height = 900);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return name_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The whole root window, or a part of it.
    ScreenImage grab() const;
    ScreenImage grab(int x, int y, int w, int h) const;
    // A real click at a screen position (button 1 left, 3 right), through xdotool; waits for
    // xdotool to finish.
    void click(int x, int y, int button = 1) const;
    void moveMouse(int x, int y) const;
    // Presses or releases a mouse button where the pointer is (a drag is down, moves, up).
    void mouseButton(bool down, int button = 1) const;
    // Types a key chord into the window that has the keyboard focus ("ctrl+alt+k", "Escape").
    void key(const std::string& chord) const;
    void pressMouse(int button = 1) const { mouseButton(true, button); }
    void releaseMouse(int button = 1) const { mouseButton(false, button); }
    // Where `window`'s top-left corner is on the screen (also for a window embedded in another
    // program's, such as a docked tray icon); false when there is no such window.
    bool windowOrigin(unsigned long window, int& x, int& y) const;
    // The work area the window manager publishes (_NET_WORKAREA of desktop 0); false when none.
    bool workArea(int& x, int& y, int& w, int& h) const;
    // Whether some client owns the selection `atom` (e.g. "_NET_SYSTEM_TRAY_S0").
    bool hasSelectionOwner(const std::string& atom) const;

private:
    int width_;
    int height_;
    void endServer(); // ends and collects the server (nothing when none runs)
    int pid_ = -1;
    std::string name_;
    std::unique_ptr<ScopedEnv> display_;
    void* connection_ = nullptr; // Display*
};

// Whether GUI tests can run here (Xvfb and xdotool installed).
bool guiToolsAvailable();

// A private X server, or null (with the reason in *why) when none can be started here.
std::unique_ptr<XvfbDisplay> tryStartXvfb(int width = 320, int height = 240, std::string* why = nullptr);

// A program started in the background for a test (stdout and stderr to a log file in `logDir`),
// ended with SIGTERM and reaped when the object goes.
class BackgroundProgram {
public:
    BackgroundProgram(std::vector<std::string> args, const std::filesystem::path& logFile);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    bool started() const { return pid_ > 0; }
    bool running();
    // Stops or resumes the program (SIGSTOP / SIGCONT), as a machine too busy to schedule it would.
    void suspend(bool on);

private:
    int pid_ = -1;
};

// A window manager that also hosts a system tray (icewm, taskbar at the bottom) on the current
// DISPLAY. ready() once the tray's selection is owned and the taskbar has left the work area.
class TrayHostDesktop {
public:
    explicit TrayHostDesktop(const XvfbDisplay& display);
    bool ready() const { return ready_; }
    // The window manager stops answering (its requests queue up) until resumed.
    void suspend(bool on) {
        if (wm_)
            wm_->suspend(on);
    }

private:
    TempDir dir_;
    std::unique_ptr<BackgroundProgram> wm_;
    bool ready_ = false;
};
bool trayHostAvailable();

// A private session bus (dbus-daemon); DBUS_SESSION_BUS_ADDRESS points at it for the object's
// lifetime.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::unique_ptr<BackgroundProgram> daemon_;
    std::unique_ptr<ScopedEnv> env_;
    std::string address_;
    bool ready_ = false;
};
bool sessionBusAvailable();

// dunst on the current DISPLAY and session bus: notices at the top right (300 wide, 10 px from
// the right edge, 40 px from the top) on `background`, never expiring; a left click runs the
// notice's default action and closes it.
class NotificationDaemon {
public:
    explicit NotificationDaemon(const std::string& background = "#7a3b9c");
    bool started() const { return program_ && program_->started(); }

private:
    TempDir dir_;
    std::unique_ptr<BackgroundProgram> program_;
};
bool notificationDaemonAvailable();

} // namespace kxtest
