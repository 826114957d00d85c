/*
 * Answers the application list from the process table and the display. Listing windows and looking
 * up icons share state: a listing records the window ids of each pid, and the icon lookup walks
 * those ids until one gives an image that can be encoded. An icon asked for before any listing
 * triggers one first.
 */
#include "core/apps/DesktopSources.h"

#include "base/os/DesktopWindows.h"
#include "base/os/ProcessTable.h"
#include "core/apps/Png.h"

namespace kestrelux::apps {

std::vector<ProcessInfo> ProcessTableSource::snapshot() {
    std::vector<ProcessInfo> out;
    for (auto& p : os::listProcesses(procRoot_)) {
        out.push_back({p.pid, p.parentPid, std::move(p.exeName)});
    }
    return out;
}

std::string ProcessTableSource::exeName(uint32_t pid) {
    return os::readProcess(pid, procRoot_).exeName;
}

DesktopWindowSource::DesktopWindowSource() = default;
DesktopWindowSource::~DesktopWindowSource() = default;

os::DesktopSession* DesktopWindowSource::session() {
    if (!opened_) {
        // Set before the attempt, so a failed open is not tried again: later calls return null.
        opened_ = true;
        session_ = os::DesktopSession::open();
    }
    return session_.get();
}

WindowList DesktopWindowSource::topLevelWindows() {
    WindowList list;
    // Set even when the listing then fails, so an icon lookup does not repeat it.
    listed_ = true;
    windowsOf_.clear();
    os::DesktopSession* s = session();
    if (!s) {
        return list; // no display: no windows
    }
    int error = 0;
    auto windows = s->topLevelWindows(&error);
    if (!windows) {
        // A failure without a code becomes -1, so it is not reported as error 0.
        list.error = error != 0 ? error : -1;
        return list;
    }
    for (auto& w : *windows) {
        windowsOf_.emplace(w.pid, w.id);
        WindowInfo info;
        info.pid = w.pid;
        info.title = std::move(w.title);
        info.className = std::move(w.className);
        info.visible = w.visible;
        info.hasOwner = w.hasOwner;
        info.toolWindow = w.toolWindow;
        info.cloaked = w.cloaked;
        list.windows.push_back(std::move(info));
    }
    return list;
}

std::vector<uint8_t> DesktopWindowSource::iconPng(uint32_t pid) {
    if (!listed_) {
        topLevelWindows();
    }
    os::DesktopSession* s = session();
    if (!s || pid == 0) {
        return {};
    }
    // Equal keys keep their insertion order, so windows are tried as listed.
    const auto [first, last] = windowsOf_.equal_range(pid);
    for (auto it = first; it != last; ++it) {
        if (auto icon = s->icon(it->second, 32)) {
            auto png = encodePng(icon->width, icon->height, icon->rgba);
            if (!png.empty()) {
                return png;
            }
        }
    }
    return {};
}

} // namespace kestrelux::apps
