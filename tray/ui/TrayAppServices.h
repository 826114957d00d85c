#pragma once
// What the tray's user interface asks of the application. The tray application implements it; a
// null pointer stands for an application that offers none of it (no update or overlay items).

#include <juce_core/juce_core.h>

namespace kestrelux::tray {

class TrayAppServices {
public:
    virtual ~TrayAppServices() = default;
    virtual bool isUpdateAvailable() const = 0;
    // The version of the available update; may be empty.
    virtual juce::String availableUpdateVersion() const = 0;
    virtual void checkForUpdates() = 0;
    // Whether an update check can work here (a build without a release key can verify no update, so
    // it offers no check).
    virtual bool canCheckForUpdates() const { return true; }
    virtual bool isOverlayEnabled() const = 0;
    virtual void setOverlayEnabled(bool enabled) = 0;
    virtual void quit() = 0;
    // Kestrelux was removed from this computer: the tray takes away what it set up for the user (the
    // login entries), asks the daemon to end, and quits.
    virtual void quitAfterUninstall() { quit(); }
    virtual juce::String version() const = 0;
};

} // namespace kestrelux::tray
