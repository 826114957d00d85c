#pragma once
// The workers' news applied to the user interface: what the supervisor and the recording engine left
// in AppState becomes settings, refreshed views, dialogs and notices, and a take the daemon ended is
// finished here.
//
// Thread contract: message thread only, from KestreluxApp::handleAsyncUpdate (the workers only
// trigger it).

#include <cstdint>
#include <string>
#include <vector>

namespace kestrelux::tray {

class KestreluxApp;

class WorkerNews {
public:
    explicit WorkerNews(KestreluxApp& app) : app_(app) {}

    void apply();
    // The configured source can or cannot be captured: the icon's warning and the panel's list, and
    // a notice at the start of each episode.
    void applySourceUnavailable(bool unavailable, bool isNew, const std::vector<std::string>& names);

private:
    // What the views' refresh takes from the state under its lock, acted on after it.
    struct Taken {
        bool mismatch = false;
        std::string host;
        int major = 0, minor = 0, patch = 0;
        bool unavailable = false, isNew = false;
        std::vector<std::string> names;
        bool ended = false, endedMidTake = false, wasRecording = false;
        std::string endedMessage;
    };

    void notePermissionDenied();
    void noteSilentTake();
    // The shared source choice (a plug-in's picker may have changed it), at most once a second.
    void rereadSourceSelection();
    Taken refreshViewsAndTakeNews();
    void finishEndedCapture(const Taken& news);

    KestreluxApp& app_;
    int64_t lastSelectionReadMs_ = 0;
};

} // namespace kestrelux::tray
