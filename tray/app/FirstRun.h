#pragma once
// The tray's first run: the first launch's usage event, the welcome window (until "Get Started" was
// chosen once) and the cues after it: the panel opened once, then the tray icon's callout when the
// panel first hides.
//
// Thread contract: message thread only.

#include "tray/ui/WelcomeWindow.h"

#include <memory>

namespace kestrelux::tray {

class KestreluxApp;

class FirstRun {
public:
    explicit FirstRun(KestreluxApp& app);
    ~FirstRun();

    // The first launch of this user's tray is reported once.
    void reportFirstLaunch();
    // The welcome window, unless "Get Started" was chosen before (no permission to grant here).
    void ensureAudioPermission();
    void onWelcomeGetStarted();
    void onWelcomeDismissed();
    void showWindowsFirstRunCues();
    void closeWindow() { welcomeWindow_.reset(); }

    WelcomeWindow* welcome() { return welcomeWindow_.get(); }
    bool cuesShown() const { return firstRunCuesShown_; }

private:
    void closeWelcomeAndShowCues();

    KestreluxApp& app_;
    bool firstRunCuesShown_ = false;
    bool welcomeGetStartedRan_ = false;
    bool firstCalloutShown_ = false;
    std::unique_ptr<WelcomeWindow> welcomeWindow_; // last: it goes before the flags its callbacks use
};

} // namespace kestrelux::tray
