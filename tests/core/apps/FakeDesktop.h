/*
 * Keeps processes, windows, audio sessions and icons in plain containers and serves them through
 * the four source interfaces the application list reads. A test fills the containers, by hand or
 * through the small builder methods, and then passes the same object as each source. Nothing is
 * computed at query time, so a later change shows up in the next call.
 */
#pragma once
// A scripted desktop for the application-list tests: processes, windows, sessions and icons.

#include "core/apps/AudioApps.h"

#include <map>

namespace kestrelux {

struct FakeDesktop : apps::IProcessSource, apps::IWindowSource, apps::IAudioSessionSource, apps::IIconSource {
    std::vector<apps::ProcessInfo> table;
    apps::WindowList windowList;
    std::vector<apps::AudioSessionRecord> sessionList;
    std::map<uint32_t, std::vector<uint8_t>> icons;
    int iconCalls = 0;

    std::vector<apps::ProcessInfo> snapshot() override { return table; }
    // The first record with the pid wins, and an unknown pid gives an empty name.
    std::string exeName(uint32_t pid) override {
        for (const auto& p : table) {
            if (p.pid == pid)
                return p.exeName;
        }
        return {};
    }
    apps::WindowList topLevelWindows() override { return windowList; }
    std::vector<apps::AudioSessionRecord> sessions() override { return sessionList; }
    std::vector<uint8_t> iconPng(uint32_t pid) override {
        // Counted before the lookup, so a request for a pid without an icon counts too.
        ++iconCalls;
        auto it = icons.find(pid);
        return it == icons.end() ? std::vector<uint8_t>{} : it->second;
    }

    void process(uint32_t pid, uint32_t parent, std::string exe) {
        table.push_back({pid, parent, std::move(exe)});
    }
    // The returned reference points at the stored window, so a test can adjust it in place.
    apps::WindowInfo& window(uint32_t pid, std::string className = "", std::string title = "A window") {
        apps::WindowInfo w;
        w.pid = pid;
        w.title = std::move(title);
        w.className = std::move(className);
        w.visible = true;
        windowList.windows.push_back(std::move(w));
        return windowList.windows.back();
    }
    void playing(uint32_t pid, std::string displayName = "") {
        sessionList.push_back({pid, true, false, std::move(displayName)});
    }

    std::vector<apps::AudioApp> list(bool withIcons = false) {
        return apps::listAudioApps(withIcons, apps::AudioAppSources{this, this, this, this});
    }
};

} // namespace kestrelux
