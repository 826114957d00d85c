/*
 * Runs the first-launch steps that start-up calls once the settings are open. A stored setting
 * decides whether the welcome window is made. Its two callbacks both end in one posted step that
 * deletes the window and shows the cues. The cue flags live in memory only, so they hold for one
 * run of the tray.
 */
#include "tray/app/FirstRun.h"

#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "tray/app/KestreluxApp.h"

namespace kestrelux::tray {

FirstRun::FirstRun(KestreluxApp& app) : app_(app) {}

FirstRun::~FirstRun() = default;

void FirstRun::reportFirstLaunch() {
    auto& settings = app_.settings;
    if (!settings->getBoolValue("funnel.first_launch_reported", false)) {
        sentry::captureFunnelEvent("funnel.first_launch");
        // Written at once rather than at shutdown, so a run that ends early does not report again.
        settings->setValue("funnel.first_launch_reported", true);
        settings->saveIfNeeded();
    }
}

void FirstRun::ensureAudioPermission() {
    // Only Get Started stores this, so after a mere dismissal the window returns at the next
    // launch.
    if (app_.settings && app_.settings->getBoolValue("audioPermissionGranted", false))
        return;
    SPDLOG_INFO("First launch: showing welcome window");
    sentry::captureFunnelEvent("funnel.welcome.shown");
    welcomeWindow_.reset();
    welcomeGetStartedRan_ = false;
    if (app_.env_.ui.welcome)
        welcomeWindow_ = app_.env_.ui.welcome();
    if (welcomeWindow_) {
        welcomeWindow_->onFinished = [this] { onWelcomeGetStarted(); };
        welcomeWindow_->onClosed = [this] { onWelcomeDismissed(); };
    }
}

void FirstRun::closeWelcomeAndShowCues() {
    // Posted because the callers run inside a callback of the very window this step deletes.
    app_.post([this] {
        welcomeWindow_.reset();
        showWindowsFirstRunCues();
    });
}

void FirstRun::onWelcomeGetStarted() {
    welcomeGetStartedRan_ = true;
    sentry::captureFunnelEvent("funnel.welcome.get_started");
    SPDLOG_INFO("Welcome: user clicked Get Started (Windows — no permission to grant)");
    if (app_.settings) {
        app_.settings->setValue("audioPermissionGranted", true);
        app_.settings->saveIfNeeded();
    }
    closeWelcomeAndShowCues();
}

void FirstRun::onWelcomeDismissed() {
    // Closing after Get Started must not count as a dismissal or post the cues twice.
    if (welcomeGetStartedRan_)
        return;
    SPDLOG_INFO("Welcome: dismissed without Get Started — showing first-run cues anyway");
    sentry::captureFunnelEvent("funnel.welcome.dismissed");
    closeWelcomeAndShowCues();
}

void FirstRun::showWindowsFirstRunCues() {
    if (firstRunCuesShown_)
        return;
    firstRunCuesShown_ = true;
    if (!app_.trayIcon)
        return;
    app_.trayIcon->showPanel();
    if (app_.panel) {
        app_.panel->onHidden = [this] {
            // The handler stays set and runs at later hides too; the flag lets one callout
            // through.
            if (firstCalloutShown_)
                return;
            firstCalloutShown_ = true;
            if (app_.trayIcon)
                app_.trayIcon->showFirstRunCallout();
        };
    }
}

} // namespace kestrelux::tray
