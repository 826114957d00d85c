// The tray's recording control: where a take goes and what it is called, its format, asking the
// daemon for a capture, starting, stopping and discarding takes, and the "--record-test" run.
#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "tray/app/KestreluxApp.h"
#include "tray/app/TrayRules.h"
#include "tray/core/TrayProcessHelpers.h"
#include "tray/ui/JuceText.h"

#include <fmt/format.h>

namespace kestrelux::tray {

// ---------------------------------------------------------------- recording control

void KestreluxApp::getReadyForTakes() {
    if (!ipcWorker)
        return;
    bool connected = false, onDemand = false;
    {
        std::lock_guard lock(state.lock);
        connected = state.daemonConnected;
        onDemand = state.daemonMode == kDaemonModeOnDemand;
    }
    // Always mode: the supervisor keeps the daemon up by itself. Nothing is captured before the
    // press: a running daemon starts a capture fast enough for the take to hold it.
    if (onDemand && !connected && !ipcWorker->daemonMayStillBeStarting(IPCWorker::kSpawnAnswerMs) &&
        ipcWorker->pendingCommand() == IPCWorker::None) {
        SPDLOG_INFO("Tray: getting the daemon ready for a take");
        ipcWorker->requestDaemonStart();
    }
}

void KestreluxApp::doStartRecording() {
    // The take begins here: where the ring stands at the press, before any of the work below. The
    // last take's stop is settled first: a capture it is ending holds no press.
    if (recordingEngine && !recordingEngine->isRecording()) {
        if (ipcWorker)
            ipcWorker->settleStop(std::chrono::milliseconds(2000));
        recordingEngine->markPress();
    }
    sentry::captureFunnelEvent("funnel.capture.attempted");
    std::lock_guard lock(state.lock);
    const auto choice = resolveRecordingFolder(state.recordingFolder, env_.env);
    const auto home = os::homeDirectory(env_.env);
    if (choice.folder.empty()) {
        SPDLOG_ERROR("doStartRecording: cannot create recording folder {}: {}", choice.failedFolder,
                     choice.failureReason);
        sentry::captureException("RecordingError", "Cannot create recording folder: " + choice.failureReason +
                                                       " (path=" + choice.failedFolder + ")");
        sentry::captureFunnelEvent("funnel.capture.failed.folder");
        TrayAlert a;
        a.icon = TrayAlert::Icon::Warning;
        a.title = "Cannot Start Recording";
        a.text = "Kestrelux couldn't create the recording folder:\n\n" + choice.failedFolder + "\n\n" +
                 choice.failureReason + "\n\nPick a different folder under the gear menu and try again.";
        prompts_.show(std::move(a));
        return;
    }
    if (choice.kind != "configured") {
        SPDLOG_WARN("doStartRecording: falling back to the {} folder ({}); {} could not be used: {}",
                    choice.kind, choice.folder.string(), choice.failedFolder, choice.failureReason);
        sentry::captureFunnelEvent("funnel.capture.folder_fallback", {{"folder_kind", choice.kind}});
        const auto shortFolder = shortenHome(choice.folder, home);
        state.saveLocationNotice = "Saving to " + shortFolder;
        if (!state.recordingFolder.empty() && state.recordingFolder.string() == choice.failedFolder) {
            const auto shortFailed = shortenHome(choice.failedFolder, home);
            state.saveLocationNotice = "Saving to " + shortFolder + " - " + shortFailed + " is unavailable";
            if (!saveElsewhereNoticeShown) {
                saveElsewhereNoticeShown = true;
                if (trayIcon) {
                    trayIcon->showNotice("Kestrelux is saving somewhere else",
                                         fromUtf8(shortFailed +
                                                  " is unavailable, so recordings are going to " +
                                                  shortFolder + "."));
                }
            }
        }
    } else {
        state.saveLocationNotice.clear();
    }

    const auto file = uniqueTakeFile(choice.folder, env_.localTime());
    const auto format = resolveTakeFormat(state.recordingSampleRate, state.captureSampleRate,
                                          state.captureChannels, state.recordingBitDepth);
    if (format.autoRate)
        SPDLOG_INFO("doStartRecording: Auto resolved to {} Hz (via daemon-reported device rate)",
                    format.sampleRate);

    // The engine takes the take first: a take it refuses asks the daemon for nothing and shows as
    // nothing but the reason.
    if (!recordingEngine)
        return;
    // A daemon that is not up yet is started below (or is starting): the take waits for it.
    if (!state.daemonConnected)
        recordingEngine->setStartWaitMs(IPCWorker::kSpawnAnswerMs + 2000);
    // A running capture (someone else's) of a source the person has changed since the daemon was
    // last told is replaced (below): the take holds the chosen source only, from the new capture's
    // first frame.
    const bool otherSource = ipcWorker && state.captureState == 1 && !ipcWorker->captureStateMayBeStale() &&
                             !ipcWorker->sourceInStep(identity::loadSourceSelection(env_.env));
    if (otherSource) {
        recordingEngine->markPressUnusable();
        recordingEngine->setStartWaitMs(5000);
    }
    if (!recordingEngine->startRecording(file, format.sampleRate, format.channels, format.bitDepth)) {
        const auto refusal = recordingEngine->lastRefusal();
        if (refusal == RecordingEngine::Refusal::AlreadyRecording) {
            SPDLOG_INFO("doStartRecording: a take is running already; it goes on");
            return;
        }
        const std::string why = refusal == RecordingEngine::Refusal::Rate
                                    ? "Recordings at " + std::to_string(format.sampleRate) +
                                          " Hz are not possible. Choose another rate in the settings."
                                    : "The previous recording is still being saved. Try again in a moment.";
        SPDLOG_WARN("doStartRecording: the take was refused: {}", why);
        showTakeProblem("Cannot Start Recording", why);
        return;
    }
    state.silentTakeWarning = false;
    state.lastTakeCutShort = false;
    state.lastTakeProblem.clear();
    state.lastTakeMissingSeconds = 0.0;
    state.lastTakeGaps.clear();
    // A capture the daemon runs for someone else is joined without asking; one that may have ended
    // with the tray's own last stop (the status not read since) is asked for again.
    if (otherSource) {
        SPDLOG_INFO("doStartRecording: the running capture is of another source; a new one is asked for");
        std::vector<std::string> identities;
        if (state.sourceChosenApps) {
            for (const auto& app : state.chosenApps)
                identities.push_back(app.identity);
        }
        ipcWorker->requestRestart(format.sampleRate, format.channels, state.bufferSize,
                                  state.sourceChosenApps, std::move(identities));
    } else if (ipcWorker && (state.captureState != 1 || ipcWorker->captureStateMayBeStale())) {
        std::vector<std::string> identities;
        if (state.sourceChosenApps) {
            for (const auto& app : state.chosenApps)
                identities.push_back(app.identity);
        }
        ipcWorker->requestStart(format.sampleRate, format.channels, state.bufferSize, state.sourceChosenApps,
                                std::move(identities));
    }
    if (updater)
        updater->setRecording(true);
    if (trayIcon)
        trayIcon->setRecording(true);
}

void KestreluxApp::runStopSequence() {
    if (updater)
        updater->setRecording(false);
    if (trayIcon)
        trayIcon->setRecording(false);
    // The engine drains what the daemon wrote before the daemon hears of the stop: the daemon's
    // stop starts its ring over, and audio not read by then would be lost.
    if (recordingEngine)
        recordingEngine->stopRecording();
    // The take's capture is given back: with nobody else capturing the daemon lets the server go.
    if (ipcWorker)
        ipcWorker->requestStop();
}

void KestreluxApp::showTakeProblem(const std::string& title, const std::string& text) {
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = title;
    a.text = text;
    a.buttons = {{"OK", 1, TrayAlert::Key::Return}};
    prompts_.show(std::move(a));
}

void KestreluxApp::takeNews() {
    bool startFailed = false, cutShort = false, gaps = false;
    std::string failure, problem, gapText;
    {
        std::lock_guard lock(state.lock);
        startFailed = state.takeStartFailed;
        failure = state.takeStartFailure;
        state.takeStartFailed = false;
        cutShort = state.takeCutShortPending;
        problem = state.lastTakeProblem;
        state.takeCutShortPending = false;
        gaps = state.takeGapsPending;
        gapText = state.lastTakeGaps;
        state.takeGapsPending = false;
    }
    if (startFailed) {
        // The daemon was asked for a capture for this take: nothing records it now.
        SPDLOG_WARN("Tray: the take could not start: {}", failure);
        // Nothing is kept running for takes that cannot start; the next press asks again.
        if (ipcWorker)
            ipcWorker->requestStop();
        if (updater)
            updater->setRecording(false);
        if (trayIcon)
            trayIcon->setRecording(false);
        takeStartFailures_ += 1;
        showTakeProblem("Recording could not start", failure);
    }
    if (cutShort) {
        SPDLOG_WARN("Tray: the take was cut short: {}", problem);
        takesCutShort_ += 1;
        showTakeProblem("Recording cut short", problem);
    }
    if (gaps) {
        SPDLOG_WARN("Tray: the take has gaps: {}", gapText);
        showTakeProblem("Part of the recording is missing", gapText);
    }
}

void KestreluxApp::doStopRecording() {
    runStopSequence();
}

void KestreluxApp::toggleRecording() {
    if (!recordingEngine || !recordingEngine->isRecording())
        doStartRecording();
    else
        runStopSequence();
}

void KestreluxApp::confirmDiscardRecording() {
    if (!recordingEngine || !recordingEngine->isRecording())
        return;
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = "Discard recording?";
    a.text = "This stops the recording and deletes the WAV file.\nThere is no undo.";
    a.buttons = {{"Discard", 1, TrayAlert::Key::Return}, {"Keep recording", 0, TrayAlert::Key::Escape}};
    prompts_.show(std::move(a), [this](int result, const std::vector<bool>&) {
        if (result != 1)
            return;
        if (recordingEngine)
            recordingEngine->cancelRecording();
        if (ipcWorker)
            ipcWorker->requestStop();
        if (updater)
            updater->setRecording(false);
        if (trayIcon)
            trayIcon->setRecording(false);
    });
}

void KestreluxApp::setRecordingFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(state.lock);
    state.recordingFolder = folder;
}

void KestreluxApp::scheduleRecordTest(const juce::String& commandLine) {
    int32_t seconds = 0;
    std::filesystem::path file;
    if (parseRecordTestArgs(commandLine.toStdString(), seconds, file, env_.env)) {
        const auto folder = file.parent_path();
        SPDLOG_INFO("--record-test: {} s -> {}", seconds, file.string());
        setRecordingFolder(folder);
        // Each step is timed from the one before, not from now: a message thread held up at start-up
        // (a busy machine, the first-run window) must not eat into the take's length.
        postAfter(env_.recordTestStartMs, [this, folder, seconds] {
            startRecordTest(folder);
            postAfter(seconds * 1000, [this] {
                SPDLOG_INFO("--record-test: doStopRecording");
                runStopSequence();
                postAfter(1500, [this] { finishRecordTest(); });
            });
        });
    }
}

void KestreluxApp::startRecordTest(const std::filesystem::path& folder) {
    setRecordingFolder(folder);
    {
        std::lock_guard lock(state.lock);
        recordTestPreviousTake_ = state.lastTakeFile;
    }
    recordTestFailuresBefore_ = takeStartFailures_;
    SPDLOG_INFO("--record-test: doStartRecording");
    doStartRecording();
}

void KestreluxApp::finishRecordTest() {
    const bool whole = recordTestTakeWhole();
    recordTestPassed_ = whole;
    if (!whole) {
        // Whoever runs the test learns it failed from the exit status as well.
        setApplicationReturnValue(1);
    }
    SPDLOG_INFO("--record-test: quitting");
    systemRequestedQuit();
}

bool KestreluxApp::recordTestTakeWhole() {
    std::filesystem::path take;
    bool cutShort = false;
    double missing = 0.0;
    std::string gaps;
    {
        std::lock_guard lock(state.lock);
        take = state.lastTakeFile;
        cutShort = state.lastTakeCutShort;
        missing = state.lastTakeMissingSeconds;
        gaps = state.lastTakeGaps;
    }
    std::string why;
    std::error_code ec;
    if (takeStartFailures_ != recordTestFailuresBefore_) {
        why = "the take could not start";
    } else if (take.empty() || take == recordTestPreviousTake_) {
        why = "no take was written";
    } else if (cutShort) {
        why = "the take was cut short";
    } else if (!gaps.empty()) {
        why = fmt::format("the take is missing {:.3f} s of audio: {}", missing, gaps);
    } else if (std::filesystem::file_size(take, ec) <= 44 || ec) {
        why = "the take holds no audio";
    }
    if (!why.empty()) {
        SPDLOG_ERROR("--record-test: failed: {}", why);
        return false;
    }
    SPDLOG_INFO("--record-test: wrote {}", take.string());
    return true;
}

} // namespace kestrelux::tray
