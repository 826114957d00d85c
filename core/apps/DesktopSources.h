#pragma once
// The application list's sources on this desktop: the process table from /proc and the top-level
// windows with their icons from the X server (none when there is no display).

#include "core/apps/AppSources.h"

#include <filesystem>
#include <map>
#include <memory>

namespace kestrelux::os {
class DesktopSession;
}

namespace kestrelux::apps {

class ProcessTableSource final : public IProcessSource {
public:
    explicit ProcessTableSource(std::filesystem::path procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
    std::vector<ProcessInfo> snapshot() override;
    std::string exeName(uint32_t pid) override;

private:
    std::filesystem::path procRoot_;
};

// Windows and icons through one display connection, opened on first use and closed with the object.
class DesktopWindowSource final : public IWindowSource, public IIconSource {
public:
    DesktopWindowSource();
    ~DesktopWindowSource() override;
    WindowList topLevelWindows() override;
    // The icon of the first top-level window of `pid` that has one, as PNG.
    std::vector<uint8_t> iconPng(uint32_t pid) override;

private:
    os::DesktopSession* session();
    std::unique_ptr<os::DesktopSession> session_;
    bool opened_ = false;
    bool listed_ = false;
    std::multimap<uint32_t, uint64_t> windowsOf_; // pid → window ids, from the last listing
};

} // namespace kestrelux::apps
