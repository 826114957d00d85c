/*
 * Decides when the user hears of a found update, sends them to the updater's own install window,
 * and asks for the restart an installed one needs. News reaches maybeShowUpdateNotice() from the
 * updater's callback or, for a notice held back, from onWorkerNews(). Two settings remember across
 * launches which version was announced and which restart prompt was answered. The updater,
 * settings, tray icon and panel are tested before use, so a missing one ends or shortens the step.
 */
#include "tray/app/UpdateNotices.h"

#include "base/log/Log.h"
#include "base/os/Registry.h"
#include "base/words/Words.h"
#include "tray/app/KestreluxApp.h"
#include "tray/app/TrayRules.h"
#include "tray/ui/JuceText.h"

#include <string>
#include <vector>

namespace kestrelux::tray {

namespace {

constexpr const char* kMachineKey = "Software\\Kestrelux";

} // namespace

bool UpdateNotices::isUpdateAvailable() const {
    return app_.updater && app_.updater->updateFound();
}

juce::String UpdateNotices::availableUpdateVersion() const {
    return app_.updater ? fromUtf8(app_.updater->latestVersion()) : juce::String();
}

bool UpdateNotices::canCheckForUpdates() const {
    return app_.updater && app_.updater->keyInstalled();
}

void UpdateNotices::checkForUpdates() {
    if (app_.updater)
        app_.updater->checkUpdateWithUi();
}

void UpdateNotices::listenToUpdater() {
    if (app_.updater)
        app_.updater->onUpdateFound = [this] { maybeShowUpdateNotice(); };
}

void UpdateNotices::onWorkerNews() {
    // Set before the retry below: maybeShowUpdateNotice() would otherwise see the start-up as
    // unfinished and hold the notice back again.
    firstUpdateHandled_ = true;
    if (updateNoticePending_)
        maybeShowUpdateNotice();
}

// Each early return either drops the notice or holds it back by setting updateNoticePending_,
// which makes the next onWorkerNews() run all the checks again. The checks that drop it come
// first, so a version already announced is never left pending.
void UpdateNotices::maybeShowUpdateNotice() {
    auto& settings = app_.settings;
    auto& updater = app_.updater;
    if (!settings || !updater || !app_.trayIcon || !updater->updateFound())
        return;
    const auto version = updater->latestVersion();
    if (version.empty())
        return;
    if (settings->getValue("updateNoticeShownFor", {}).toStdString() == version) {
        updateNoticePending_ = false;
        return;
    }
    if (!firstUpdateHandled_) {
        updateNoticePending_ = true;
        return;
    }
    {
        // The lock covers just the two recording flags and is released before the panel, the
        // settings and the tray icon are touched.
        std::lock_guard lock(app_.state.lock);
        if (app_.state.recording || app_.state.captureState == 1) {
            updateNoticePending_ = true;
            return;
        }
    }
    if (app_.panel && app_.panel->isVisible()) {
        updateNoticePending_ = true;
        return;
    }
    updateNoticePending_ = false;
    // Saved before the balloon appears, so a version is announced once even if the balloon is
    // ignored or the tray quits right after.
    settings->setValue("updateNoticeShownFor", fromUtf8(version));
    settings->saveIfNeeded();
    auto text = updater->updateHeadline();
    // Joins the headline and the call to action as sentences: "Faster start" gives "Faster start.
    // Click to install.", and an empty headline gives just "Click to install."
    if (!text.empty() && text.back() != '.')
        text += ".";
    if (!text.empty())
        text += " ";
    text += "Click to install.";
    app_.trayIcon->showNotice(fromUtf8("Kestrelux " + version + " is ready"), fromUtf8(text), [this] {
        SPDLOG_INFO("Update: balloon clicked, opening the install");
        checkForUpdates();
    });
    SPDLOG_INFO("Update: notice shown once for {}", version);
}

void UpdateNotices::handleLink(const juce::String& link) {
    if (!holdsUpdateLink(link.toStdString()))
        return;
    SPDLOG_INFO("Update link received (plug-in update bar), opening the install");
    checkForUpdates();
}

void UpdateNotices::checkPendingUpdateNotification() {
    const auto& env = app_.env_;
    const auto machineFile = os::machineRegistryPath(env.env);
    const auto machine = os::RegistryStore::load(machineFile);
    if (machine.readString(kMachineKey, "PendingRestart").value_or("") != "1")
        return;
    // The flag alone is not believed: without a replacement still queued, or without a callback to
    // ask, it is stale. Both values are then removed so that later launches don't prompt for it.
    if (!env.vst3PendingReplacement || !env.vst3PendingReplacement()) {
        SPDLOG_INFO("PendingRestart=1 but VST3 no longer queued in PendingFileRenameOperations — clearing "
                    "stale flag.");
        os::RegistryStore::update(machineFile, [](os::RegistryStore& store) {
            store.remove(kMachineKey, "PendingRestart");
            store.remove(kMachineKey, "PendingRestartVersion");
            return true;
        });
        return;
    }
    const auto version = machine.readString(kMachineKey, "PendingRestartVersion").value_or("");
    const auto dismissed =
        app_.settings ? app_.settings->getValue("dismissedRestartFor", {}).toStdString() : std::string();
    // An empty version can't be matched to an earlier answer, so it prompts even when nothing was
    // dismissed.
    if (!version.empty() && version == dismissed)
        return;
    SPDLOG_INFO("Pending restart detected (version {}, dismissed-for '{}'); showing dialog", version,
                dismissed);
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = words::restartToFinishUpdate();
    a.text = restartPromptText(version);
    a.buttons = {{"Restart Now", 1, TrayAlert::Key::None}, {"Later", 2, TrayAlert::Key::None}};
    // The version is captured by value because the answer may come after this function has
    // returned.
    app_.prompts_.show(std::move(a), [this, version](int result, const std::vector<bool>&) {
        if (result != 1 && result != 2) {
            SPDLOG_INFO("Pending-restart dialog dismissed externally (result={}); NOT recording dismissal so "
                        "the next tray "
                        "launch can re-prompt.",
                        result);
            return;
        }
        // Either button counts as an answer for this version. It is saved before the restart is
        // requested, so it is on disk when the machine goes down.
        if (app_.settings) {
            app_.settings->setValue("dismissedRestartFor", fromUtf8(version));
            app_.settings->saveIfNeeded();
        }
        if (result == 1) {
            SPDLOG_INFO("User chose Restart Now; invoking /usr/bin/systemctl reboot");
            if (app_.env_.restartMachine && !app_.env_.restartMachine())
                SPDLOG_WARN("Restart Now: the restart could not be started");
        }
    });
}

} // namespace kestrelux::tray
