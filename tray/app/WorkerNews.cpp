/*
 * Carries what the worker threads left in the shared state over to settings, views, dialogs and
 * notices. apply() runs the steps in a fixed order. One-time news is copied and its flag cleared
 * under the state's lock, so it is acted on once, while lasting conditions such as an unavailable
 * source are applied anew on each run. Dialogs, notices and the stop sequence come after the lock
 * is released, working from the copy in Taken.
 */
#include "tray/app/WorkerNews.h"

#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "tray/app/KestreluxApp.h"
#include "tray/app/TrayRules.h"
#include "tray/app/TraySettings.h"
#include "tray/ui/JuceText.h"

#include <algorithm>

namespace kestrelux::tray {

// The selection is reread before the views refresh so that they draw the new choice. The ended
// capture, the mismatch and the source warning follow the refresh because they work from the news
// it returns.
void WorkerNews::apply() {
    app_.updates_.onWorkerNews();
    notePermissionDenied();
    noteSilentTake();
    rereadSourceSelection();
    const auto news = refreshViewsAndTakeNews();
    finishEndedCapture(news);
    if (news.mismatch)
        app_.prompts_.showVersionMismatchDialog(fromUtf8(news.host), news.major, news.minor, news.patch);
    applySourceUnavailable(news.unavailable, news.isNew, news.names);
    app_.takeNews();
}

void WorkerNews::notePermissionDenied() {
    auto& state = app_.state;
    int32_t verdict = 0;
    {
        std::lock_guard lock(state.lock);
        verdict = state.permissionVerdict;
    }
    // Withdraws the stored permission result, so the setting no longer says that capture is
    // allowed. The verdict is copied out first, which keeps the settings write outside the lock.
    if (verdict == 2) {
        SPDLOG_ERROR("Permission: daemon reports DENIED — telling the user");
        if (app_.settings) {
            app_.settings->setValue("audioCapturePermissionOk", false);
            app_.settings->saveIfNeeded();
        }
        sentry::setGlobalTag("audio_permission", "denied");
    }
}

void WorkerNews::noteSilentTake() {
    auto& state = app_.state;
    bool silent = false;
    {
        std::lock_guard lock(state.lock);
        silent = state.lastTakeSilent;
        // Read and cleared under one lock, so a silent take is handled once and one reported later
        // sets the flag afresh.
        state.lastTakeSilent = false;
        // The Record section shows the notice from this copy until the next take starts.
        if (silent)
            state.silentTakeWarning = true;
    }
    if (silent) {
        if (app_.settings) {
            app_.settings->setValue("audioCapturePermissionOk", false);
            app_.settings->saveIfNeeded();
        }
        SPDLOG_INFO("PermissionProbe: silent take — re-verifying capture permission");
    }
}

void WorkerNews::rereadSourceSelection() {
    auto& state = app_.state;
    const auto now = app_.env_.wallClockMs();
    // Skipped while the source page is open, so that the file doesn't overwrite the choice being
    // edited there. After a read at 5000 ms, a call at 6000 does nothing and one at 6001 reads
    // again.
    if (app_.panel && !app_.panel->isSourcePageOpen() && now - lastSelectionReadMs_ > 1000) {
        lastSelectionReadMs_ = now;
        const auto sel = identity::loadSourceSelection(app_.env_.env);
        bool changed = false;
        {
            std::lock_guard lock(state.lock);
            // The sizes are compared first because std::equal takes its length from the first list
            // and would run past the end of a shorter second one. The comparison goes by position,
            // so the same apps in another order count as a change.
            const bool appsDiffer =
                sel.apps.size() != state.chosenApps.size() ||
                !std::equal(sel.apps.begin(), sel.apps.end(), state.chosenApps.begin(),
                            [](const identity::ChosenApp& a, const identity::ChosenApp& b) {
                                return a.identity == b.identity && a.name == b.name && a.gain == b.gain;
                            });
            if (sel.chooseApps != state.sourceChosenApps || appsDiffer ||
                sel.inputOnly != state.sourceInputOnly || sel.inputMix != state.sourceInputMixed ||
                sel.inputId != state.inputDeviceId) {
                changed = true;
            }
            // Must follow the comparison, which needs the old values. It runs whether or not
            // anything differed; the changed flag decides only about the log line.
            mirrorSourceSelection(state, sel);
        }
        if (changed) {
            SPDLOG_INFO("Source: picked up a selection change from the shared file ({} app(s), mode={})",
                        sel.apps.size(), sel.inputOnly ? "input" : (sel.chooseApps ? "chosen" : "system"));
        }
    }
}

// The lock is held for the whole function, so the views and the returned copy show the same
// moment.
WorkerNews::Taken WorkerNews::refreshViewsAndTakeNews() {
    auto& state = app_.state;
    Taken news;
    std::lock_guard lock(state.lock);
    // A closed panel shows nothing: it catches up when it opens.
    if (app_.panel)
        app_.panel->refreshIfShown(state);
    if (app_.overlay && app_.overlay->isVisible())
        app_.overlay->refresh(state);
    if (app_.trayIcon)
        app_.trayIcon->setRecording(state.captureState == 1 || state.recording);
    // While a mismatch dialog is open the pending flag stays set, and a later run takes the news
    // once the dialog is closed.
    if (state.versionMismatchPending && !app_.prompts_.mismatchDialogOpen()) {
        news.mismatch = true;
        news.host = state.mismatchHost;
        news.major = state.mismatchDaemonMajor;
        news.minor = state.mismatchDaemonMinor;
        news.patch = state.mismatchDaemonPatch;
        state.versionMismatchPending = false;
    }
    news.unavailable = state.sourceUnavailable;
    news.isNew = state.sourceUnavailableIsNew;
    news.names = state.unresolvedApps;
    // Only the newness is used up. The unavailable state stays, so the icon's warning lasts while
    // the notice appears once.
    state.sourceUnavailableIsNew = false;
    if (state.captureEndedPending) {
        news.ended = true;
        news.endedMessage = state.captureEndedMessage;
        news.endedMidTake = state.captureEndedMidTake;
        // Copied here because finishEndedCapture() runs the stop sequence before it chooses
        // between logging and telling the user, and that choice needs the state from before the
        // stop.
        news.wasRecording = state.recording;
        state.captureEndedPending = false;
        state.captureEndedMidTake = false;
    }
    return news;
}

void WorkerNews::finishEndedCapture(const Taken& news) {
    // All three must hold: a capture that ended outside a take, or while the tray wasn't
    // recording, leaves nothing here to finalise.
    if (news.ended && news.endedMidTake && news.wasRecording) {
        SPDLOG_WARN("Tray: daemon ended the capture mid-take - finalising the recording");
        app_.runStopSequence();
    }
    if (news.ended && !news.endedMessage.empty() && !news.wasRecording) {
        // The capture served a plug-in or the input device, not a take of ours: the message speaks of
        // a saved recording, which is the plug-in's to report (its editor shows the take).
        SPDLOG_INFO("Tray: the daemon ended a capture the tray was not recording: {}", news.endedMessage);
    } else if (news.ended && !news.endedMessage.empty()) {
        app_.prompts_.tellRecordingStopped(news.endedMessage);
    }
}

void WorkerNews::applySourceUnavailable(bool unavailable, bool isNew, const std::vector<std::string>& names) {
    if (app_.trayIcon)
        app_.trayIcon->setSourceWarning(unavailable);
    if (app_.panel)
        app_.panel->setUnresolvedApps(unavailable ? names : std::vector<std::string>{});
    // The icon and the panel are already up to date by now, also when the source has come back;
    // what follows is for a new episode only.
    if (!unavailable || !isNew)
        return;
    if (app_.trayIcon) {
        // A click opens the panel, where the source can be switched; it never changes it unasked.
        app_.trayIcon->showNotice(
            kSourceUnavailableTitle, fromUtf8(sourceUnavailableText(names)),
            [&app = app_] { app.onNotificationAction(traynotifier::Action::OpenPanel); });
    }
    SPDLOG_INFO("Source: told the user the configured source is unavailable ({} app(s))", names.size());
}

} // namespace kestrelux::tray
