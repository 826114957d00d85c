// The application's wiring: the panel's and the floating recorder's callbacks to the core, the
// settings they change, the hotkey's rebinding, the log export, the daemon mode, the floating
// recorder's window and the notifications' actions.
#include "base/log/Log.h"
#include "core/identity/DataFolder.h"
#include "tray/app/KestreluxApp.h"
#include "tray/app/TrayRules.h"
#include "tray/app/TraySettings.h"
#include "tray/core/TrayProcessHelpers.h"
#include "tray/ui/JuceText.h"

#include <vector>

namespace kestrelux::tray {

// The lock is held for the whole refresh because the panel reads AppState directly; without a
// panel this does nothing.
void KestreluxApp::refreshPanel() {
    std::lock_guard lock(state.lock);
    if (panel)
        panel->refreshStatus(state);
}

// Both windows are refreshed under one lock, so a worker cannot change the state between them and
// leave them showing different things.
void KestreluxApp::refreshPanelAndOverlay() {
    std::lock_guard lock(state.lock);
    if (panel)
        panel->refreshStatus(state);
    if (overlay)
        overlay->refresh(state);
}

// Connects only the windows that exist at the time of the call, so the panel and the overlay have
// to be built first. The callbacks capture `this`, so they must not run after the application is
// gone.
void KestreluxApp::wireCallbacks() {
    if (panel) {
        panel->onStartRecording = [this] { doStartRecording(); };
        panel->onStopRecording = [this] { doStopRecording(); };
        panel->onDiscardRecording = [this] { confirmDiscardRecording(); };
        // Nothing is stored here: the switch only asks, and the prompt decides whether the setting
        // changes. The daemon mode and discarding a recording go through a question in the same
        // way.
        panel->onFeedbackProtectionChanged = [this](bool on) {
            prompts_.confirmDisableFeedbackProtection(on);
        };
        // The setting is changed and saved under one hold of the lock, so no other thread can
        // alter it between the two. This relies on the lock being recursive, since the settings'
        // save takes it again.
        panel->onSampleRateChanged = [this](unsigned rate) {
            std::lock_guard lock(state.lock);
            state.recordingSampleRate = rate;
            saveSettings();
        };
        panel->onBitDepthChanged = [this](int bits) {
            std::lock_guard lock(state.lock);
            state.recordingBitDepth = bits;
            saveSettings();
        };
        panel->onRecordingFolderChanged = [this](const juce::File& folder) {
            std::lock_guard lock(state.lock);
            state.recordingFolder = folder.getFullPathName().toStdString();
            saveSettings();
        };
        panel->onExportLogs = [this] { exportLogs(); };
        panel->onStartDaemon = [this] {
            if (ipcWorker)
                ipcWorker->requestDaemonStart();
        };
        // The lock covers just the assignment; saving and refreshing take it themselves. The mode
        // may be switched on before any application is chosen, and saveSettings keeps that state
        // in AppState although the shared file reads it as system audio.
        panel->onSourceModeChanged = [this](bool chosenApps) {
            {
                std::lock_guard lock(state.lock);
                state.sourceChosenApps = chosenApps;
            }
            saveSettings();
            SPDLOG_INFO("Source mode -> {}", chosenApps ? "chosen apps" : "system audio");
            refreshPanel();
        };
        // The new list replaces the old one whole and leaves the mode alone, so choosing
        // applications does not by itself switch away from system audio.
        panel->onChosenAppsChanged = [this](std::vector<identity::ChosenApp> apps) {
            {
                std::lock_guard lock(state.lock);
                state.chosenApps = std::move(apps);
            }
            saveSettings();
            refreshPanel();
        };
        panel->onSystemAudioToggled = [this](bool on) {
            {
                std::lock_guard lock(state.lock);
                // Two flags describe the input: alone, or mixed with the system audio. Switching
                // system audio on turns "alone" into "mixed", and off turns "mixed" into "alone".
                // Switching it off with no input in use changes neither flag, since no source
                // would be left; the refresh below then redraws the panel from the unchanged
                // state.
                const bool had = state.sourceInputOnly || state.sourceInputMixed;
                if (on) {
                    state.sourceInputOnly = false;
                    state.sourceInputMixed = had;
                } else if (had) {
                    state.sourceInputOnly = true;
                    state.sourceInputMixed = false;
                }
            }
            saveSettings();
            SPDLOG_INFO("System audio -> {}", on ? "on" : "off");
            refreshPanel();
        };
        panel->onInputDeviceChanged = [this](std::string id, std::string name, bool use) {
            selectInputDevice(id, name, use);
        };
        panel->onOverlayToggled = [this](bool on) { setOverlayEnabled(on); };
        // A change of the recording indicator: stored and saved under the lock, then shown by the icon.
        const auto changeIndicator = [this](const std::function<void(AppState&)>& change) {
            // The values are copied out under the lock so the icon can be updated after its
            // release.
            int s = 0;
            uint32_t c = 0;
            {
                std::lock_guard lock(state.lock);
                change(state);
                s = state.recordingIndicatorStyle;
                c = state.recordingIndicatorColour;
                saveSettings();
            }
            if (trayIcon)
                trayIcon->setIndicator(s, c);
        };
        // The helper is captured by copy because it is a local of this function and is gone by the
        // time the panel calls back.
        panel->onIndicatorStyleChanged = [changeIndicator](int style) {
            changeIndicator([style](AppState& st) { st.recordingIndicatorStyle = style; });
        };
        panel->onIndicatorColourChanged = [changeIndicator](unsigned argb) {
            changeIndicator([argb](AppState& st) { st.recordingIndicatorColour = argb; });
        };
        panel->onDaemonModeChanged = [this](const juce::String& mode) {
            prompts_.confirmDaemonModeChange(mode);
        };
        panel->onHotkeyChanged = [this](unsigned mods, int key) { rebindHotkey(mods, key); };
        panel->onHotkeyCaptureActive = [this](bool active) { setHotkeyCaptureActive(active); };
    }
    // The floating recorder runs the same methods as the panel, so a recording started in one can
    // be stopped in the other and both ask before discarding.
    if (overlay) {
        overlay->onRecord = [this] { doStartRecording(); };
        overlay->onStop = [this] { doStopRecording(); };
        overlay->onDiscard = [this] { confirmDiscardRecording(); };
    }
}

// Stores the input choice, with `use` deciding whether an input is captured at all. An empty id
// stands for the system's default input.
void KestreluxApp::selectInputDevice(const std::string& id, const std::string& name, bool use) {
    {
        std::lock_guard lock(state.lock);
        // Switching off clears both flags but leaves the stored device, so the last choice is
        // still known.
        if (!use) {
            state.sourceInputOnly = false;
            state.sourceInputMixed = false;
        } else {
            // A device picked while the input is captured alone stays alone; otherwise it is mixed
            // with the system audio. Changing the device therefore does not bring system audio
            // back by surprise.
            if (!state.sourceInputOnly)
                state.sourceInputMixed = true;
            else
                state.sourceInputMixed = false;
            state.inputDeviceId = id;
            state.inputDeviceName = name;
        }
    }
    saveSettings();
    if (!use)
        SPDLOG_INFO("Input -> off");
    else if (id.empty())
        SPDLOG_INFO("Input -> system default input");
    else
        SPDLOG_INFO("Input -> {} ({})", name, id);
    refreshPanel();
}

// Tries the new chord with the desktop before storing it, so AppState and the settings file hold a
// chord that registered, or zeros for none. Key 0 means clear, whatever the modifiers are.
void KestreluxApp::rebindHotkey(unsigned modifiers, int key) {
    if (!globalHotkey)
        return;
    if (key == 0) {
        globalHotkey->unregister();
        {
            // Both halves go to zero together: loadSettings takes a single zero for half a chord
            // and would fill it with the default at the next start.
            std::lock_guard lock(state.lock);
            state.hotkeyModifiers = 0;
            state.hotkeyKey = 0;
        }
        saveSettings();
        SPDLOG_INFO("GlobalHotkey: cleared by the user");
    } else if (globalHotkey->registerChord(static_cast<int>(modifiers), key)) {
        {
            std::lock_guard lock(state.lock);
            state.hotkeyModifiers = modifiers;
            state.hotkeyKey = key;
        }
        saveSettings();
        SPDLOG_INFO("GlobalHotkey: rebound to {}", globalHotkey->chordText());
    } else {
        SPDLOG_WARN("GlobalHotkey: rebinding to mods={} key='{}' failed (chord likely owned by another app)",
                    modifiers, keyText(key));
        // The failed registration dropped the stored chord, and the capture field has already
        // stopped listening: register the stored chord again here, or the hotkey stays dead.
        const auto [oldMods, oldKey] = storedChord();
        // AppState still holds the old chord because this branch has not written to it. An old key
        // of 0 means there was none, so there is nothing to restore.
        if (oldKey != 0 && !globalHotkey->registerChord(static_cast<int>(oldMods), oldKey)) {
            SPDLOG_WARN("GlobalHotkey: could not restore the previous binding after a failed rebind");
        }
        TrayAlert a;
        a.icon = TrayAlert::Icon::Warning;
        a.title = "Hotkey unavailable";
        a.text = "Another app already owns that key combination.\nTry a different chord.";
        prompts_.show(std::move(a));
    }
    // Reached after clearing, success and failure alike, so the panel shows the stored chord and
    // not the one just tried.
    refreshPanel();
}

// Releases the hotkey while a new chord is being typed: a registered chord would trigger its
// action instead of reaching the capture field.
void KestreluxApp::setHotkeyCaptureActive(bool active) {
    if (!globalHotkey)
        return;
    if (active) {
        globalHotkey->unregister();
        SPDLOG_INFO("GlobalHotkey: released while the capture field is listening");
        return;
    }
    // Reads the stored chord at this moment, so a binding changed or cleared during the capture is
    // respected; a cleared one registers nothing.
    const auto [mods, key] = storedChord();
    if (key != 0 && !globalHotkey->registerChord(static_cast<int>(mods), key)) {
        SPDLOG_WARN("GlobalHotkey: could not restore the previous binding after capture");
    }
}

// Zips the collected logs onto the desktop, then shows a window and reveals either the archive or,
// when there is none, the logs folder. The reveal hook is optional, so each use is guarded.
void KestreluxApp::exportLogs() {
    const auto logs = identity::logDirectory(env_.env);
    const auto files = logExportFiles(logs);
    const auto home = os::homeDirectory(env_.env);
    // Every ending tells the person what happened: a window they answer, and the folder shown.
    auto tell = [this](TrayAlert::Icon icon, std::string title, std::string text) {
        TrayAlert a;
        a.icon = icon;
        a.title = std::move(title);
        a.text = std::move(text);
        a.buttons = {{"OK", 1, TrayAlert::Key::Return}};
        prompts_.show(std::move(a));
    };
    if (files.empty()) {
        SPDLOG_INFO("Export Logs: no logs yet in {}", logs.string());
        tell(TrayAlert::Icon::Info, "No logs to export yet",
             "Kestrelux has not written any logs yet. Its logs folder is " + shortenHome(logs, home) + ".");
        if (env_.reveal)
            env_.reveal(logs);
        return;
    }
    std::error_code ec;
    // The result is not checked here: if the folder cannot be made, the stream below fails to open
    // and the failure branch tells the person.
    std::filesystem::create_directories(env_.desktopFolder, ec);
    const auto archivePath = env_.desktopFolder / logArchiveName(env_.localTime());
    const juce::File archive(fromUtf8(archivePath.string()));
    // JUCE's file stream appends to an existing file, and a second export within the same minute
    // has the same name. Without this the new archive would be written behind the old one.
    archive.deleteFile();

    juce::ZipFile::Builder builder;
    // The second name is the one stored in the archive. Giving just the file name keeps the
    // person's folder path out of it.
    for (const auto& f : files)
        builder.addFile(juce::File(fromUtf8(f.string())), 9, fromUtf8(f.filename().string()));
    bool ok = false;
    {
        // The inner scope closes the stream before the archive is revealed or, after a failure,
        // deleted.
        juce::FileOutputStream stream(archive, 32768);
        if (stream.openedOk()) {
            ok = builder.writeToStream(stream, nullptr);
            // The stream buffers its writes, so a full disk may show only at the flush. The status
            // is therefore read after it, and success needs both the builder and the stream to
            // agree.
            stream.flush();
            ok = ok && stream.getStatus().wasOk();
        }
    }
    if (ok) {
        SPDLOG_INFO("Export Logs: wrote {} ({} files)", archivePath.string(), files.size());
        tell(TrayAlert::Icon::Info, "Logs exported",
             archivePath.filename().string() + " is in " + shortenHome(env_.desktopFolder, home) +
                 ". Attach it to your message to support.");
        if (env_.reveal)
            env_.reveal(archivePath);
    } else {
        SPDLOG_WARN("Export Logs: could not write the zip — revealing the folder instead");
        // Removes what a failed write left behind, so no broken archive is attached by mistake.
        archive.deleteFile();
        tell(TrayAlert::Icon::Warning, "Could not export the logs",
             "Kestrelux could not write " + archivePath.filename().string() + " into " +
                 shortenHome(env_.desktopFolder, home) + ". The logs are in " + shortenHome(logs, home) +
                 ": attach them to your message to support.");
        if (env_.reveal)
            env_.reveal(logs);
    }
}

// ---------------------------------------------------------------- daemon mode

void KestreluxApp::applyDaemonMode(const juce::String& modeText) {
    // The text is not checked here: anything other than the on-demand value takes the always-on
    // branch below, and is stored as given. loadSettings would replace an unknown value at the
    // next start.
    const auto mode = modeText.toStdString();
    {
        std::lock_guard lock(state.lock);
        state.daemonMode = mode;
        // The mode is stored before the autostart entry or the daemon is touched, so the choice
        // survives if a later step fails.
        saveSettings();
    }
    if (mode == kDaemonModeOnDemand) {
        SPDLOG_INFO("Daemon mode: switching to on-demand (daemon LaunchAgent stays registered with "
                    "RunAtLoad=false so the "
                    "AssociatedBundleIdentifiers TCC linkage is preserved for kickstart)");
        // The argument tells the hook whether the mode is on-demand: true here, false in the other
        // branch. The hooks may be unset, and then that step is left out.
        if (env_.installAutostart)
            env_.installAutostart(true);
        if (env_.signalDaemonQuit && env_.signalDaemonQuit()) {
            SPDLOG_INFO("Daemon mode: signalled running daemon to quit (matches Mac bootout-on-mode-switch "
                        "behavior)");
        }
    } else {
        SPDLOG_INFO("Daemon mode: switching to always-on (installing LaunchAgents)");
        if (env_.installAutostart)
            env_.installAutostart(false);
        // Asks for the daemon now, because a daemon that quit in on-demand mode would otherwise
        // not be requested by this switch.
        if (ipcWorker)
            ipcWorker->requestDaemonStart();
    }
}

// ---------------------------------------------------------------- the floating recorder

void KestreluxApp::showFloatingOverlay(bool show) {
    if (!overlay)
        return;
    if (show) {
        // A position that was never stored reads as -1, which placeOverlay takes as a request for
        // the default place on the primary display.
        const int x = settings ? settings->getIntValue("overlayX", -1) : -1;
        const int y = settings ? settings->getIntValue("overlayY", -1) : -1;
        std::vector<DisplayArea> displays;
        // The whole area decides which display a stored point lies on, and the user area, which
        // leaves out panels and docks, bounds the place. Both go into the struct in the order of
        // its fields.
        for (const auto& d : juce::Desktop::getInstance().getDisplays().displays) {
            displays.push_back({d.totalArea.getX(), d.totalArea.getY(), d.totalArea.getWidth(),
                                d.totalArea.getHeight(), d.userArea.getX(), d.userArea.getY(),
                                d.userArea.getWidth(), d.userArea.getHeight(), d.isMain});
        }
        if (displays.empty()) {
            // No screen (a headless run): nothing to put on a desktop.
            overlay->setVisible(true);
            return;
        }
        // The overlay's own window: always on top, no title bar, a shadow; not a temporary window
        // (those hide when the application loses the focus).
        if (!overlay->isOnDesktop())
            overlay->addToDesktopOnTop();
        // Placed before it becomes visible, so the overlay does not appear in one spot and then
        // jump to another.
        const auto place = placeOverlay(x, y, overlay->getWidth(), overlay->getHeight(), displays);
        overlay->setTopLeftPosition(place.x, place.y);
        overlay->setVisible(true);
        std::lock_guard lock(state.lock);
        overlay->refresh(state);
    } else {
        // The position is stored only from a window that is on the desktop; a headless overlay has
        // no place worth keeping. It has to be read before the window is removed, as its
        // coordinates then no longer refer to the screen.
        if (overlay->isOnDesktop()) {
            if (settings) {
                settings->setValue("overlayX", overlay->getX());
                settings->setValue("overlayY", overlay->getY());
            }
            overlay->removeFromDesktop();
        }
        overlay->setVisible(false);
    }
}

bool KestreluxApp::isOverlayEnabled() const {
    // Taking the lock changes it, so this const method needs a non-const view of the state; the
    // settings themselves are only read.
    auto& s = const_cast<AppState&>(state);
    std::lock_guard lock(s.lock);
    return s.showOverlay;
}

void KestreluxApp::setOverlayEnabled(bool enabled) {
    {
        std::lock_guard lock(state.lock);
        state.showOverlay = enabled;
    }
    // Runs before the save because hiding the overlay puts its position into the settings, which
    // can then be written along with the switch.
    showFloatingOverlay(enabled);
    saveSettings();
    SPDLOG_INFO("Overlay: {} (persisted)", enabled ? "enabled" : "disabled");
}

// ---------------------------------------------------------------- notifications

void KestreluxApp::installNotificationActions() {
    // The handler may outlive the application, so it holds its own copy of the alive flag and
    // checks it before touching `this`.
    traynotifier::setActionHandler([this, alive = alive_](traynotifier::Action action) {
        if (!alive->load())
            return;
        // The action is handed to the message thread, where the panel and icon may be used. The
        // flag is checked again there because the application can end while the message waits in
        // the queue.
        juce::MessageManager::callAsync([this, alive, action] {
            if (alive->load())
                onNotificationAction(action);
        });
    });
}

// The action for system audio changes the source; any other one just opens the panel.
void KestreluxApp::onNotificationAction(traynotifier::Action action) {
    if (action != traynotifier::Action::UseSystemAudio) {
        if (trayIcon)
            trayIcon->showPanel();
        return;
    }
    // A default selection stands for system audio with no input, so saving it drops the chosen
    // applications and the input device together.
    identity::SourceSelection fresh;
    if (fresh.save(env_.env)) {
        {
            std::lock_guard lock(state.lock);
            // AppState is changed only after the file was written, so the two keep agreeing if the
            // save fails. Mirroring also resets the baseline, so the next save does not write the
            // old applications back. The unavailable marks are cleared under the same hold of the
            // lock, so no reader sees the new source with the old warning.
            mirrorSourceSelection(state, fresh);
            state.sourceUnavailable = false;
            state.unresolvedApps.clear();
        }
        SPDLOG_INFO("Source: switched to system audio from the notification");
    }
    news_.applySourceUnavailable(false, false, {});
}

} // namespace kestrelux::tray
