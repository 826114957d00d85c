// The tray's recording control: where a take goes and what it is called, its format, asking the
// daemon for a capture, starting, stopping and discarding takes, and the "--record-test" run.
#include "app/tray/app/KestreluxApp.h"

#include "app/tray/app/TrayRules.h"
#include "app/tray/core/TrayProcessHelpers.h"
#include "core/log/Log.h"
#include "core/log/Sentry.h"

namespace kestrelux::tray {

namespace {

// Decodes as UTF-8, so an accented folder name reaches the notice intact; juce::String's plain
// char constructor expects ASCII.
juce::String fromUtf8(const std::string& s) { return juce::String::fromUTF8(s.c_str()); }

} // namespace

// ---------------------------------------------------------------- recording control

void KestreluxApp::doStartRecording() {
    // Counted before the folder check, so a start that fails there still counts as attempted. The
    // steps run in a fixed order: folder, file name and format, daemon request, engine.
    sentry::captureFunnelEvent("funnel.capture.attempted");
    std::lock_guard lock(state.lock);
    // An empty folder in the result means that no candidate could be used. Any kind other than
    // "configured" means a fallback was taken, with failedFolder and failureReason telling what
    // went wrong before it.
    const auto choice = resolveRecordingFolder(state.recordingFolder, env_.env);
    const auto home = os::homeDirectory(env_.env);
    if (choice.folder.empty()) {
        SPDLOG_ERROR("doStartRecording: cannot create recording folder {}: {}", choice.failedFolder, choice.failureReason);
        sentry::captureException("RecordingError", "Cannot create recording folder: " + choice.failureReason +
                                                       " (path=" + choice.failedFolder + ")");
        sentry::captureFunnelEvent("funnel.capture.failed.folder");
        TrayAlert a;
        a.icon = TrayAlert::Icon::Warning;
        a.title = "Cannot Start Recording";
        a.text = "Kestrelux couldn't create the recording folder:\n\n" + choice.failedFolder + "\n\n" + choice.failureReason +
                 "\n\nPick a different folder under the gear menu and try again.";
        showAlert(std::move(a));
        return;
    }
    if (choice.kind != "configured") {
        SPDLOG_WARN("doStartRecording: falling back to the {} folder ({}); {} could not be used: {}", choice.kind,
                    choice.folder.string(), choice.failedFolder, choice.failureReason);
        sentry::captureFunnelEvent("funnel.capture.folder_fallback", {{"folder_kind", choice.kind}});
        const auto shortFolder = shortenHome(choice.folder, home);
        state.saveLocationNotice = "Saving to " + shortFolder;
        // The fuller wording is used only when a folder is set and it is the very one that failed.
        // The flag is not reset here, so the tray notice appears once while the panel text is
        // renewed on every fallback.
        if (!state.recordingFolder.empty() && state.recordingFolder.string() == choice.failedFolder) {
            const auto shortFailed = shortenHome(choice.failedFolder, home);
            state.saveLocationNotice = "Saving to " + shortFolder + " - " + shortFailed + " is unavailable";
            if (!saveElsewhereNoticeShown) {
                saveElsewhereNoticeShown = true;
                if (trayIcon) {
                    trayIcon->showNotice("Kestrelux is saving somewhere else",
                                         fromUtf8(shortFailed + " is unavailable, so recordings are going to " + shortFolder + "."));
                }
            }
        }
    } else {
        // A take that gets its configured folder clears the text an earlier fallback left behind.
        state.saveLocationNotice.clear();
    }

    const auto file = uniqueTakeFile(choice.folder, env_.localTime());
    const auto format = resolveTakeFormat(state.recordingSampleRate, state.captureSampleRate, state.captureChannels,
                                          state.recordingBitDepth);
    if (format.autoRate) SPDLOG_INFO("doStartRecording: Auto resolved to {} Hz (via daemon-reported device rate)", format.sampleRate);

    // No request goes out while captureState is 1. A capture already running need not match this
    // format, because the engine finds the ring's real rate and resamples to the take's.
    if (state.captureState != 1 && ipcWorker) {
        std::vector<std::string> identities;
        // The identities stay empty unless chosen apps are the source, so a remembered list is not
        // sent while that mode is off.
        if (state.sourceChosenApps) {
            for (const auto& app : state.chosenApps) identities.push_back(app.identity);
        }
        ipcWorker->requestStart(format.sampleRate, format.channels, state.bufferSize, state.sourceChosenApps,
                                std::move(identities));
    }
    // True only means that the engine accepted the take; a missing ring or reader slot shows up
    // later as takeStartFailed. A refused start leaves the silent-take warning as it was.
    if (recordingEngine && recordingEngine->startRecording(file, format.sampleRate, format.channels, format.bitDepth)) {
        state.silentTakeWarning = false;
    }
    sentry::captureFunnelEvent("funnel.capture.started");
    if (updater) updater->setRecording(true);
    if (trayIcon) trayIcon->setRecording(true);
}

// Takes no lock on purpose: stopRecording waits for the engine's thread, which takes
// AppState::lock on every pass, so a caller holding it would block both.
void KestreluxApp::runStopSequence() {
    if (updater) updater->setRecording(false);
    if (trayIcon) trayIcon->setRecording(false);
    if (ipcWorker) ipcWorker->requestStop();
    if (recordingEngine) recordingEngine->stopRecording();
}

void KestreluxApp::doStopRecording() { runStopSequence(); }

// isRecording can already be false while the last take's thread is still ending. The toggle then
// goes down the start path, and the engine refuses with PreviousTakeEnding.
void KestreluxApp::toggleRecording() {
    if (!recordingEngine || !recordingEngine->isRecording()) doStartRecording();
    else runStopSequence();
}

void KestreluxApp::confirmDiscardRecording() {
    if (!recordingEngine || !recordingEngine->isRecording()) return;
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = "Discard recording?";
    a.text = "This stops the recording and deletes the WAV file.\nThere is no undo.";
    a.buttons = {{"Discard", 1, TrayAlert::Key::Return}, {"Keep recording", 0, TrayAlert::Key::Escape}};
    showAlert(std::move(a), [this](int result, const std::vector<bool>&) {
        // Only Discard returns 1; Escape gives 0 and the take runs on.
        if (result != 1) return;
        // cancelRecording takes the place of stopRecording here: it skips the drain and deletes
        // the file. Like a stop it waits for the thread, so AppState::lock must not be held.
        if (recordingEngine) recordingEngine->cancelRecording();
        if (ipcWorker) ipcWorker->requestStop();
        if (updater) updater->setRecording(false);
        if (trayIcon) trayIcon->setRecording(false);
    });
}

// Changes only the copy in memory; saveSettings is what writes it to the settings file.
void KestreluxApp::setRecordingFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(state.lock);
    state.recordingFolder = folder;
}

void KestreluxApp::scheduleRecordTest(const juce::String& commandLine) {
    int32_t seconds = 0;
    std::filesystem::path file;
    if (parseRecordTestArgs(commandLine.toStdString(), seconds, file, env_.env)) {
        // Only the folder of the given path is used. The take itself is named by uniqueTakeFile,
        // as for any other recording.
        const auto folder = file.parent_path();
        SPDLOG_INFO("--record-test: {} s -> {}", seconds, file.string());
        setRecordingFolder(folder);
        postAfter(env_.recordTestStartMs, [this, folder] {
            // Set again just before the start, because settings loaded or a folder picked since
            // scheduling would have replaced it.
            setRecordingFolder(folder);
            SPDLOG_INFO("--record-test: doStartRecording");
            doStartRecording();
        });
        // All three delays are counted from the same moment. With 5 seconds and a start delay of
        // 1000 ms, the take starts at 1000, stops at 6000 and the program quits at 7500.
        postAfter(seconds * 1000 + env_.recordTestStartMs, [this] {
            SPDLOG_INFO("--record-test: doStopRecording");
            runStopSequence();
        });
        postAfter(seconds * 1000 + env_.recordTestStartMs + 1500, [this] {
            SPDLOG_INFO("--record-test: quitting");
            systemRequestedQuit();
        });
    }
}

} // namespace kestrelux::tray
