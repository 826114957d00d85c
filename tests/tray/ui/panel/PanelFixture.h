#pragma once
// What the panel's suites share: an application that offers an update (or not), panel options that
// keep the picker on the simulated audio system with a fixed application list, and mouse events.

#include "tests/support/TestSupport.h"
#include "tray/ui/TrayAppServices.h"
#include "tray/ui/panel/TrayPopupPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <string>
#include <vector>

namespace paneltest {

struct FakeServices : kestrelux::tray::TrayAppServices {
    bool update = false;
    juce::String updateVersion;
    int checks = 0;
    int quits = 0;
    bool isUpdateAvailable() const override { return update; }
    juce::String availableUpdateVersion() const override { return updateVersion; }
    void checkForUpdates() override { ++checks; }
    bool isOverlayEnabled() const override { return false; }
    void setOverlayEnabled(bool) override {}
    void quit() override { ++quits; }
    juce::String version() const override { return "1.4.2"; }
};

inline std::vector<kestrelux::apps::AudioApp> fixedApps() {
    kestrelux::apps::AudioApp player;
    player.identity = "kx-tone-player";
    player.name = "kx-tone-player";
    player.pid = 4242;
    player.hasAudioSession = true;
    return {player};
}

inline kestrelux::tray::TrayPopupPanel::Options panelOptions(FakeServices* services,
                                                             std::vector<std::string>* opened) {
    kestrelux::tray::TrayPopupPanel::Options o;
    o.services = services;
    o.openExternal = [opened](const std::string& uri) {
        if (opened)
            opened->push_back(uri);
        return true;
    };
    o.appLister = [](bool) { return fixedApps(); };
    o.supportAddress = "help@example.org";
    o.siteHost = "example.org";
    return o;
}

// A mouse event on `component` at `local` (press and release there unless `downAt` says otherwise).
inline juce::MouseEvent mouseAt(juce::Component& component, juce::Point<int> local, juce::Point<int> downAt) {
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), local.toFloat(),
                            juce::ModifierKeys(), juce::MouseInputSource::defaultPressure,
                            juce::MouseInputSource::defaultOrientation,
                            juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                            juce::MouseInputSource::defaultTiltY, &component, &component, now,
                            downAt.toFloat(), now, 1, local != downAt);
}

} // namespace paneltest
