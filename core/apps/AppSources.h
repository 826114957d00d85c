#pragma once
// What the audio-application list and the host process chain read of the system, as interfaces:
// the process table, the desktop's top-level windows, the audio sessions of the render endpoints,
// application icons, and the names and icons the desktop itself gives applications. The desktop
// implementations are in core/apps/DesktopSources.h (process table from /proc, windows and icons
// from X11) and core/apps/DesktopEntries.h (desktop entries and icon themes); the audio sessions
// come from the audio layer (core/devices/AudioAppSessions.h). Tests give fakes.
//
// Everything these return is outside input (names are raw bytes from other programs); the list
// cleans and bounds it before it goes anywhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::apps {

struct ProcessInfo {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    std::string exeName; // executable file name, raw
};

class IProcessSource {
public:
    virtual ~IProcessSource() = default;
    // Every process that can be seen. Empty when the table cannot be read.
    virtual std::vector<ProcessInfo> snapshot() = 0;
    // The executable file name of one process (as in snapshot); empty when it cannot be read.
    virtual std::string exeName(uint32_t pid) = 0;
};

struct WindowInfo {
    uint32_t pid = 0;
    std::string title;     // raw
    std::string className; // the application's name as its window gives it (X11: WM_CLASS), raw
    bool visible = false;
    bool hasOwner = false;
    bool toolWindow = false;
    bool cloaked = false;
    // Processes of the window's child windows, in order (a frame that hosts another program's window
    // names that program here).
    std::vector<uint32_t> childPids;
};

struct WindowList {
    std::vector<WindowInfo> windows;
    int error = 0; // non-zero: the enumeration failed part-way (or at once) with this code
};

class IWindowSource {
public:
    virtual ~IWindowSource() = default;
    virtual WindowList topLevelWindows() = 0;
};

struct AudioSessionRecord {
    uint32_t pid = 0;
    bool active = false;
    bool isSystemSounds = false;
    std::string displayName; // raw
};

class IAudioSessionSource {
public:
    virtual ~IAudioSessionSource() = default;
    // The application streams of every active render endpoint.
    virtual std::vector<AudioSessionRecord> sessions() = 0;
};

class IIconSource {
public:
    virtual ~IIconSource() = default;
    // The application's icon as PNG bytes; empty when none is found.
    virtual std::vector<uint8_t> iconPng(uint32_t pid) = 0;
};

// An application as the desktop knows it (its desktop entry and icon theme).
struct AppIdentity {
    std::string name;          // raw; empty when the desktop does not know the application
    std::vector<uint8_t> icon; // PNG or SVG; empty when none is found or none was asked for
};

class IAppIdentitySource {
public:
    virtual ~IAppIdentitySource() = default;
    // The name and icon the desktop gives the program `exeName` whose window class is `windowClass`
    // (empty for a windowless program).
    virtual AppIdentity identify(std::string_view exeName, std::string_view windowClass, bool withIcon) = 0;
};

// The sources a listing uses; a null pointer stands for a source that finds nothing.
struct AudioAppSources {
    IProcessSource* processes = nullptr;
    IWindowSource* windows = nullptr;
    IAudioSessionSource* sessions = nullptr;
    IIconSource* icons = nullptr;
    IAppIdentitySource* identities = nullptr;
};

} // namespace kestrelux::apps
