#pragma once
// The tray's side of updates: what the updater found (for the menu), the notice of a new version
// (once a version, when no take runs and the panel is closed), its install opened from that notice
// or from an update link, and the restart an installed update still waits for.
//
// Thread contract: message thread only (the updater posts its news there).

#include <juce_core/juce_core.h>

namespace kestrelux::tray {

class KestreluxApp;

class UpdateNotices {
public:
    explicit UpdateNotices(KestreluxApp& app) : app_(app) {}

    bool isUpdateAvailable() const;
    juce::String availableUpdateVersion() const;
    bool canCheckForUpdates() const;
    void checkForUpdates();

    // The updater's news of a found version tries the notice.
    void listenToUpdater();
    // Every worker news: the first ends the start-up's wait, and a notice held back is tried again.
    void onWorkerNews();
    void maybeShowUpdateNotice();
    // A "kestrelux://" link of a launch: the update link opens the install.
    void handleLink(const juce::String& link);
    // An installed update waits for a restart: asks for it, unless this version was answered before.
    void checkPendingUpdateNotification();

private:
    KestreluxApp& app_;
    bool updateNoticePending_ = false;
    bool firstUpdateHandled_ = false;
};

} // namespace kestrelux::tray
