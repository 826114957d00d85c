// The application's lifecycle: its start-up as a list of steps, its tear-down in a fixed order, the
// launches and quit requests it takes, its settings and the steps it posts to the message thread.
#include "tray/app/KestreluxApp.h"

#include "base/log/Log.h"
#include "base/log/Logging.h"
#include "base/log/Sentry.h"
#include "base/os/Registry.h"
#include "base/os/systray/StatusNotifierItem.h"
#include "base/words/Words.h"
#include "core/identity/AnonymousId.h"
#include "core/identity/DataFolder.h"
#include "core/telemetry/Telemetry.h"
#include "tray/app/TrayRules.h"
#include "tray/app/TraySettings.h"
#include "tray/core/TrayProcessHelpers.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

namespace kestrelux::tray {

namespace {

// On quitting in on-demand mode: a daemon this tray started this long ago may still be starting,
// and the tray waits this long at most for its quit flag.
constexpr int64_t kDaemonStartingWindowMs = 60'000;
constexpr int kDaemonStartingWaitMs = 5'000;

// The crash self-test: "worker" crashes on a thread of its own, "stack" overflows a thread's stack;
// anything else faults on the message thread.
[[gnu::noinline]] int recurseForEver(volatile int* depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(*depth);
    *depth = *depth + 1;
    if (*depth < 0)
        return 0; // never: the stack runs out first
    return recurseForEver(depth) + frame[0];
}
void crashSelfTest(const std::string& kind) {
    if (kind == "worker" || kind == "stack") {
        std::thread([kind] {
            if (kind == "stack") {
                volatile int depth = 0;
                recurseForEver(&depth);
            }
            std::raise(SIGSEGV);
        }).join();
    }
    std::raise(SIGSEGV);
}

void closeBoxesLeftOpen() {
    // JUCE deletes its singletons at exit in the reverse order of their making: a box still on the
    // screen then (kept by the modal component manager) would stop its display-rate timer after
    // the timer thread is gone, when the manager was made first. Boxes are closed while everything
    // they use is still there. (The timer thread is made by the first timer, not at start; in our
    // build of JUCE it sleeps while no timer runs, see cmake/juce-patches.)
    auto* modal = juce::ModalComponentManager::getInstanceWithoutCreating();
    if (modal == nullptr)
        return;
    juce::PopupMenu::dismissAllActiveMenus();
    // Every alert box of the tray deletes itself once dismissed; the manager forgets a box that
    // is deleted while it still shows. Other modal windows (a file chooser) have owners of their own.
    std::vector<juce::Component::SafePointer<juce::AlertWindow>> boxes;
    for (int i = 0; i < modal->getNumModalComponents(); ++i) {
        if (auto* box = dynamic_cast<juce::AlertWindow*>(modal->getModalComponent(i)))
            boxes.emplace_back(box);
    }
    for (auto& box : boxes)
        delete box.getComponent();
}

} // namespace

KestreluxApp::CrashReportingGuard::~CrashReportingGuard() {
    if (active)
        sentry::close();
}

KestreluxApp::KestreluxApp() : KestreluxApp(TrayEnvironment{}) {}

KestreluxApp::KestreluxApp(TrayEnvironment environment) : env_(std::move(environment)) {
    env_.complete();
}

KestreluxApp::~KestreluxApp() {
    alive_->store(false);
    cancelPendingUpdate();
    traynotifier::setActionHandler({});
    outsideRequests_.stopWatching();
    if (!shutDown_) {
        // Workers first (they use state and this updater), then the rest in reverse order.
        stopWorkers();
        closeWindows();
        if (lookAndFeel)
            juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }
    if (kernelCrashThread_.joinable())
        kernelCrashThread_.join();
}

void KestreluxApp::post(std::function<void()> step) {
    juce::MessageManager::callAsync([alive = alive_, step = std::move(step)] {
        if (alive->load())
            step();
    });
}

void KestreluxApp::postAfter(int ms, std::function<void()> step) {
    LoopTimer::callAfterDelay(ms, [alive = alive_, step = std::move(step)] {
        if (alive->load())
            step();
    });
}

// ---------------------------------------------------------------- start-up

void KestreluxApp::initialise(const juce::String& commandLine) {
    installNotificationActions();
    if (env_.logging) {
        try {
            log::initLogging(identity::logDirectory(env_.env), log::kTrayLogFile);
        } catch (const std::exception& e) {
            log::initConsoleLogging();
            SPDLOG_WARN("Tray: logging to the console only: {}", e.what());
        }
    }
    SPDLOG_INFO("Kestrelux tray app starting");

    if (env_.relaunchDeElevated && env_.relaunchDeElevated()) {
        quit();
        return;
    }

    try {
        startUp(commandLine);
    } catch (const std::exception& e) {
        sentry::captureException(e.what(), "KestreluxApp::initialise");
        SPDLOG_ERROR("Tray initialise: uncaught std::exception: {}", e.what());
    } catch (...) {
        sentry::captureException("non-standard exception", "KestreluxApp::initialise");
        SPDLOG_ERROR("Tray initialise: non-standard exception escaped");
    }
    // From here a termination request is taken up on the message thread (and ends the process
    // anyway after the grace period); until here it ended the process at once.
    if (outsideRequests_.watchStarted()) {
        markOrderlyQuitReady();
        SPDLOG_INFO("Tray: start-up complete");
    }
}

void KestreluxApp::startUp(const juce::String& commandLine) {
    if (!outsideRequests_.claimSession(commandLine)) {
        secondLaunch_ = true;
        quit();
        return;
    }
    outsideRequests_.startWatching();
    startReporting();
    armCrashSelfTest();
    installLookAndFeel();
    openSettings();
    moveOldAnonymousId();
    beginCrashSession();
    startKernelCrashScan();
    firstRun_.reportFirstLaunch();
    reconcileAutostart();
    createUpdater();
    createPanel();
    createOverlay();
    createTrayIcon();
    startWorkers();
    createHotkey();
    registerSavedHotkey();
    wireCallbacks();
    showOverlayIfEnabled();
    firstRun_.ensureAudioPermission();
    updates_.checkPendingUpdateNotification();
    scheduleRecordTest(commandLine);
    initialised = true;
    followLaunchLink(commandLine);
}

// Crash reporting and usage events.
void KestreluxApp::startReporting() {
    const auto& env = env_.env;
    const auto logs = identity::logDirectory(env);
    if (env_.crashReporting) {
        const bool ok =
            sentry::init(identity::appDataDirectory(env) / sentry::kDatabaseFolderName,
                         sentry::releaseName(kVersion), {logs / log::recentLogFileName(log::kTrayLogFile)});
        crashReportingActive = std::make_unique<CrashReportingGuard>(ok);
        sentry::setErrorEventAttachments({logs / log::recentLogFileName(log::kTrayLogFile),
                                          logs / log::recentLogFileName(log::kDaemonLogFile)});
        sentry::setComponentInfo(kTrayComponent, kVersion);
        sentry::installTerminateHandler();
    }
    if (env_.telemetry)
        telemetry::startFunnel(kTrayComponent, kVersion, kTelemetryPlatform, env);
}

void KestreluxApp::armCrashSelfTest() {
    if (const auto crashTest = env_.env("KESTRELUX_CRASHTEST")) {
        SPDLOG_WARN("KESTRELUX_CRASHTEST set — will deliberately crash in 3 s");
        postAfter(3000, [kind = *crashTest] {
            SPDLOG_WARN("KESTRELUX_CRASHTEST: firing null-deref now");
            spdlog::default_logger()->flush();
            crashSelfTest(kind);
        });
    }
}

void KestreluxApp::installLookAndFeel() {
    lookAndFeel = std::make_unique<KestreluxLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
}

void KestreluxApp::openSettings() {
    settings = openSettingsFile(env_.settingsFile);
    loadSettings();
}

// An anonymous identity kept by an older version moves into the shared file.
void KestreluxApp::moveOldAnonymousId() {
    const auto oldId = settings->getValue("anonymousUserId", {}).toStdString();
    const auto idFile = identity::appDataDirectory(env_.env) / "anonymous_user_id.txt";
    std::error_code ec;
    if (!oldId.empty() && !std::filesystem::exists(idFile, ec)) {
        std::filesystem::create_directories(idFile.parent_path(), ec);
        std::ofstream(idFile) << oldId << "\n";
    }
}

void KestreluxApp::beginCrashSession() {
    if (env_.crashReporting) {
        sentry::setUserId(identity::anonymousUserId(env_.env));
        sentry::beginSession();
    }
}

// The kernel-crash scan may block for long: its own thread, joined at shutdown.
void KestreluxApp::startKernelCrashScan() {
    if (env_.kernelCrashScan) {
        kernelCrashThread_ = std::thread([scan = env_.kernelCrashScan] {
            try {
                scan();
            } catch (...) {
                SPDLOG_WARN("Kernel-crash scan ended with an exception");
            }
        });
    }
}

void KestreluxApp::reconcileAutostart() {
    std::string mode;
    {
        std::lock_guard lock(state.lock);
        mode = state.daemonMode;
    }
    SPDLOG_INFO("Startup: reconciling LaunchAgents (daemonMode={})", mode);
    if (env_.installAutostart)
        env_.installAutostart(mode == kDaemonModeOnDemand);
}

void KestreluxApp::createUpdater() {
    if (env_.updater)
        updater = env_.updater();
    updates_.listenToUpdater();
}

void KestreluxApp::createPanel() {
    if (env_.ui.panel) {
        TrayPopupPanel::Options o;
        o.services = this;
        o.openExternal = env_.openUrl;
        o.reveal = env_.reveal;
        panel = env_.ui.panel(state, std::move(o));
    }
    if (panel) {
        // Uninstall asks and reports through the tray's own dialogs; the uninstaller's command is
        // read from this environment's machine store.
        panel->settings().setUninstallServices(this, &prompts_.uninstallPrompts());
        panel->settings().setMachineRegistrySource([env = env_.env] { return os::machineRegistry(env); });
    }
}

void KestreluxApp::createOverlay() {
    if (env_.ui.overlay)
        overlay = env_.ui.overlay(state);
    if (overlay) {
        overlay->onClose = [this] {
            setOverlayEnabled(false);
            SPDLOG_INFO("Overlay: user clicked ×");
        };
    }
}

// The icon, with the notices it shows.
void KestreluxApp::createTrayIcon() {
    if (env_.ui.notices)
        notices_ = env_.ui.notices();
    if (env_.ui.trayIcon) {
        TrayIcon::Options o;
        o.services = this;
        o.notices = notices_.get();
        o.registry = os::userRegistry(env_.env);
        o.openExternal = env_.openUrl;
        o.sessionBus = os::sessionBusAddress(env_.env);
        trayIcon = env_.ui.trayIcon(std::move(o));
    }
    if (trayIcon) {
        trayIcon->setPanel(panel.get());
        trayIcon->beforePanelShows = [this] {
            if (panel)
                panel->catchUp();
        };
        // Nothing of the tray would be visible: the panel comes up, and a notice says how to get it
        // back once it closes (a second launch, as from the applications menu, shows it).
        trayIcon->onNoTrayHost = [this] {
            if (!trayIcon)
                return;
            trayIcon->showPanel();
            trayIcon->showNotice(words::noTrayIconTitle(), words::noTrayIconText());
        };
        std::lock_guard lock(state.lock);
        trayIcon->setIndicator(state.recordingIndicatorStyle, state.recordingIndicatorColour);
    }
}

// The supervisor, the recording engine and the level monitor.
void KestreluxApp::startWorkers() {
    ipcWorker = std::make_unique<IPCWorker>(state, *this, env_.supervisor);
    {
        std::lock_guard lock(state.lock);
        ipcWorker->setFeedbackProtection(state.feedbackProtection);
        ipcWorker->setLevelCompensation(state.levelCompensation);
    }
    if (env_.startSupervisor)
        ipcWorker->start();
    recordingEngine = std::make_unique<RecordingEngine>(state, *this, env_.recording);
    if (env_.levelMonitor)
        levelMonitor = std::make_unique<LevelMonitor>(state, env_.levels);
}

// The hotkey toggles the take; it and the panel's opening get the tray ready for one.
void KestreluxApp::createHotkey() {
    globalHotkey = std::make_unique<GlobalHotkey>(env_.hotkeyBackend ? env_.hotkeyBackend() : nullptr);
    globalHotkey->onPressed = [this] { post([this] { toggleRecording(); }); };
    if (trayIcon)
        trayIcon->onPanelShown = [this] { getReadyForTakes(); };
}

// The chord the settings hold (key 0: the user turned the hotkey off).
std::pair<uint32_t, int32_t> KestreluxApp::storedChord() {
    std::lock_guard lock(state.lock);
    return {state.hotkeyModifiers, state.hotkeyKey};
}

void KestreluxApp::registerSavedHotkey() {
    const auto [mods, key] = storedChord();
    if (key == 0) {
        SPDLOG_INFO("GlobalHotkey: disabled by the user, nothing registered");
    } else if (globalHotkey->registerChord(static_cast<int>(mods), key)) {
        SPDLOG_INFO("GlobalHotkey: registered {}", globalHotkey->chordText());
    } else {
        SPDLOG_WARN(
            "GlobalHotkey: could not register saved binding (mods={} key='{}'); recording hotkey unavailable",
            mods, keyText(key));
    }
}

void KestreluxApp::showOverlayIfEnabled() {
    std::lock_guard lock(state.lock);
    if (state.showOverlay)
        showFloatingOverlay(true);
}

// A link in this launch's command line, or one a second launch handed over during the start-up.
void KestreluxApp::followLaunchLink(const juce::String& commandLine) {
    if (holdsKestreluxLink(commandLine.toStdString()))
        pendingLink = commandLine;
    if (pendingLink.isNotEmpty()) {
        auto link = pendingLink;
        pendingLink.clear();
        post([this, link] { updates_.handleLink(link); });
    }
}

// ---------------------------------------------------------------- launches and quitting

void KestreluxApp::anotherInstanceStarted(const juce::String& commandLine) {
    if (holdsKestreluxLink(commandLine.toStdString())) {
        if (initialised)
            updates_.handleLink(commandLine);
        else
            pendingLink = commandLine;
        return;
    }
    SPDLOG_INFO("Second Kestrelux launch — surfacing the existing window");
    if (trayIcon)
        trayIcon->showPanel();
}

void KestreluxApp::systemRequestedQuit() {
    quit();
}

void KestreluxApp::quit() {
    if (env_.quit)
        env_.quit();
}

void KestreluxApp::quitAfterUninstall() {
    SPDLOG_INFO("Uninstall: Kestrelux was removed; its login entries go and the daemon is asked to end");
    if (env_.installAutostart)
        env_.installAutostart(true); // as "on-demand": no login entry stays
    if (env_.signalDaemonQuit)
        env_.signalDaemonQuit();
    quit();
}

void KestreluxApp::handleAsyncUpdate() {
    news_.apply();
}

// ---------------------------------------------------------------- tear-down

void KestreluxApp::shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    if (secondLaunch_)
        return; // handed over to the running tray; nothing of ours to take down
    SPDLOG_INFO("Kestrelux tray app shutting down");
    // No notification action may reach an application on its way out.
    traynotifier::setActionHandler({});
    outsideRequests_.stopWatching();
    if (env_.telemetry)
        telemetry::stop(3000);
    saveOverlayPosition();
    signalOnDemandDaemonToQuit();
    stopThreads();
    saveSettings();
    releaseUserInterface();
    settings.reset();
    endCrashReporting();
    outsideRequests_.releaseSession();
    // Nothing is left to quit in order: a signal from here on has its default effect at once.
    markOrderlyQuitDone();
    SPDLOG_INFO("Kestrelux tray app exited cleanly (exit status {})", getApplicationReturnValue());
}

void KestreluxApp::saveOverlayPosition() {
    if (overlay && overlay->isOnDesktop() && settings) {
        std::lock_guard lock(state.lock);
        settings->setValue("overlayX", overlay->getX());
        settings->setValue("overlayY", overlay->getY());
    }
}

// In on-demand mode the daemon goes with the tray.
void KestreluxApp::signalOnDemandDaemonToQuit() {
    std::string mode;
    {
        std::lock_guard lock(state.lock);
        mode = state.daemonMode;
    }
    if (mode != kDaemonModeOnDemand)
        return;
    // The supervisor starts no daemon once this one is asked to quit (a start it still had queued
    // would bring up a daemon nobody asks to leave).
    if (ipcWorker)
        ipcWorker->stop();
    SPDLOG_INFO("on-demand mode: signalling daemon to shut down");
    bool signalled = env_.signalDaemonQuit && env_.signalDaemonQuit();
    if (!signalled && env_.signalDaemonQuit && ipcWorker &&
        ipcWorker->daemonMayStillBeStarting(kDaemonStartingWindowMs)) {
        // A daemon this tray started may still be starting: its quit flag comes once it listens.
        SPDLOG_INFO("on-demand mode: the daemon this tray started has no quit flag yet — waiting up to {} ms",
                    kDaemonStartingWaitMs);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonStartingWaitMs);
        while (!signalled && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            signalled = env_.signalDaemonQuit();
        }
    }
    if (signalled)
        return;
    // A daemon slower to start than the wait (a busy machine) would outlive the tray.
    if (env_.endStartedDaemon && env_.endStartedDaemon()) {
        SPDLOG_WARN("on-demand mode: the daemon this tray started made no quit flag; ended it (SIGTERM)");
        return;
    }
    SPDLOG_WARN("on-demand mode: daemon quit event not present (daemon already gone, or never started)");
}

void KestreluxApp::stopWorkers() {
    globalHotkey.reset();
    levelMonitor.reset();
    recordingEngine.reset();
    ipcWorker.reset();
    updater.reset();
}

// Every thread the tray started ends before the objects it may use.
void KestreluxApp::stopThreads() {
    stopWorkers();
    if (kernelCrashThread_.joinable())
        kernelCrashThread_.join();
    cancelPendingUpdate();
}

void KestreluxApp::closeWindows() {
    firstRun_.closeWindow();
    overlay.reset();
    panel.reset();
    trayIcon.reset();
}

void KestreluxApp::releaseUserInterface() {
    closeBoxesLeftOpen();
    closeWindows();
    notices_.reset();
    if (lookAndFeel)
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    lookAndFeel.reset();
}

void KestreluxApp::endCrashReporting() {
    if (env_.crashReporting)
        sentry::endSession();
    crashReportingActive.reset();
}

// ---------------------------------------------------------------- settings

void KestreluxApp::loadSettings() {
    if (settings)
        tray::loadSettings(*settings, state, env_.env);
}

void KestreluxApp::saveSettings() {
    if (settings)
        tray::saveSettings(*settings, state, env_.env);
}

} // namespace kestrelux::tray
