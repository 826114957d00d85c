#pragma once
// Applications as the desktop names them: their desktop entries (the ".desktop" files under
// applications/ of the XDG data folders) and their icons in the icon themes (icons/<theme>/<size>/apps
// of the same folders, ~/.icons, and pixmaps/). The application list asks it for the name and icon of
// an executable, so that a row reads "VLC media player" with VLC's cone rather than "vlc".
//
// Entries and icon files are outside input (any user or package can install them): names are
// checked as UTF-8, bounded and cleaned before they leave (AudioApps.h); icon files are read only when
// they are regular files of at most 1 MiB.

#include "core/apps/AppSources.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::apps {

struct DesktopEntry {
    std::string id;      // the file's name without ".desktop"
    std::string name;    // Name=
    std::string icon;    // Icon=: a theme icon's name or an absolute path
    std::string exec;    // the program of Exec= (its file name)
    std::string tryExec; // the file name of TryExec=
    std::string wmClass; // StartupWMClass=
    bool noDisplay = false;
};

// One entry file's text; nullopt when it is not an application the desktop shows (Type other than
// Application, Hidden=true, no Name).
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id);

// The folders to look in.
struct DesktopFolders {
    std::vector<std::filesystem::path> dataDirs; // XDG_DATA_HOME first, then XDG_DATA_DIRS
    std::filesystem::path home;                  // for ~/.icons
};
// From the environment: XDG_DATA_HOME (default ~/.local/share), XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); only absolute paths count.
DesktopFolders
desktopFoldersFromEnv(const std::function<std::optional<std::string>(const std::string&)>& env);

class DesktopEntryCatalog final : public IAppIdentitySource {
public:
    explicit DesktopEntryCatalog(DesktopFolders folders);

    AppIdentity identify(std::string_view exeName, std::string_view windowClass, bool withIcon) override;

    // The entry for an executable and its window class, in this order: Exec's or TryExec's program is
    // the executable; StartupWMClass is the window class; the entry's id (or its last dotted part) is
    // the executable's or the window class's name, ignoring letter case. Nullopt when none matches.
    std::optional<DesktopEntry> find(std::string_view exeName, std::string_view windowClass);
    // An icon by theme name or absolute path: PNG preferred, SVG when the themes have only that;
    // empty when none is found.
    std::vector<uint8_t> iconBytes(const std::string& icon);

    // The catalog of this desktop, shared by the process; entries are read again when an
    // applications folder changed, looked at no more than every few seconds.
    static DesktopEntryCatalog& shared();

private:
    void refreshLocked();
    std::vector<uint8_t> lookUpIconLocked(const std::string& icon);

    DesktopFolders folders_;
    std::mutex mutex_;
    std::vector<DesktopEntry> entries_;
    std::map<std::filesystem::path, std::filesystem::file_time_type> stamps_;
    std::chrono::steady_clock::time_point checkedAt_{};
    bool loaded_ = false;
    std::map<std::string, std::vector<uint8_t>> icons_; // by icon name, found or not
};

} // namespace kestrelux::apps
