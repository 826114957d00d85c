#include "tray/app/KestreluxApp.h"

#include "base/log/Log.h"
#include "base/log/Logging.h"
#include "base/log/Sentry.h"
#include "base/os/Registry.h"
#include "base/words/Words.h"
#include "core/identity/AnonymousId.h"
#include "core/identity/DataFolder.h"
#include "core/telemetry/Telemetry.h"
#include "tray/app/TrayRules.h"
#include "tray/app/TraySettings.h"
#include "tray/core/TrayProcessHelpers.h"
#include "tray/ui/JuceText.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrelux::tray {

namespace {

constexpr const char* kMachineKey = "Software\\Kestrelux";
constexpr const char* kOnDemandGuide = "https://" KX_PRODUCT_SITE_HOST "/guides/on-demand-mode";
// On quitting in on-demand mode: a daemon this tray started this long ago may still be starting,
// and the tray waits this long at most for its quit flag.
constexpr int64_t kDaemonStartingWindowMs = 60'000;
constexpr int kDaemonStartingWaitMs = 5'000;

volatile std::sig_atomic_t g_terminationRequested = 0;
// Set once the application can quit in order (its start-up has run): before that, and on a second
// request, a termination signal ends the process at once as the signal's default does.
std::atomic<bool> g_orderlyQuitReady{false};
std::atomic<int> g_orderlyQuitGraceMs{KestreluxApp::kOrderlyQuitGraceMs};
sem_t g_terminationSemaphore;
// Made readable by a termination request: the message thread watches it and quits in order.
int g_terminationWakeFd = -1;

extern "C" void onTerminationSignal(int sig) {
    if (!g_orderlyQuitReady.load() || g_terminationRequested != 0) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    g_terminationRequested = sig;
    const int savedErrno = errno;
    if (g_terminationWakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written =
            ::write(g_terminationWakeFd, &one, sizeof one); // async-signal-safe
    }
    errno = savedErrno;
    ::sem_post(&g_terminationSemaphore); // async-signal-safe: wakes the watchdog below
}

// Gives an orderly quit its grace period, then ends the process with the signal that asked.
void terminationWatchdog() {
    while (::sem_wait(&g_terminationSemaphore) != 0) {
    }
    const int sig = g_terminationRequested;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_orderlyQuitGraceMs.load()));
    SPDLOG_ERROR("Tray: still running {} ms after it was asked to terminate; ending now",
                 g_orderlyQuitGraceMs.load());
    spdlog::default_logger()->flush();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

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

class FunctionTimer final : public LoopTimer {
public:
    explicit FunctionTimer(std::function<void()> f) : f_(std::move(f)) {}
    void timerCallback() override { f_(); }

private:
    std::function<void()> f_;
};

} // namespace

void KestreluxApp::installTerminationHandlers(int orderlyQuitGraceMs) {
    g_orderlyQuitGraceMs = orderlyQuitGraceMs;
    ::sem_init(&g_terminationSemaphore, 0, 0);
    if (g_terminationWakeFd < 0)
        g_terminationWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::thread(terminationWatchdog).detach();
    struct sigaction sa {};
    sa.sa_handler = &onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

bool KestreluxApp::terminationRequested() {
    return g_terminationRequested != 0;
}

void KestreluxApp::closeBoxesLeftOpen() {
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

void KestreluxApp::markOrderlyQuitReady() {
    g_orderlyQuitReady = true;
}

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
    if (forwardTimer_)
        forwardTimer_->stopTimer();
    unwatchHandOvers();
    if (!shutDown_) {
        // Workers first (they use state and this updater), then the rest in reverse order.
        globalHotkey.reset();
        levelMonitor.reset();
        recordingEngine.reset();
        ipcWorker.reset();
        updater.reset();
        welcomeWindow.reset();
        overlay.reset();
        panel.reset();
        trayIcon.reset();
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

namespace {

// The uninstall question and its errors as tray dialogs (never blocking the message thread).
class DialogUninstallPrompts final : public UninstallPrompts {
public:
    explicit DialogUninstallPrompts(KestreluxApp& app) : app_(app) {}

    void confirmUninstall(std::function<void(bool ok)> answer) override {
        TrayAlert alert;
        alert.icon = TrayAlert::Icon::Warning;
        alert.title = UninstallTexts::questionTitle().toStdString();
        alert.text = UninstallTexts::question().toStdString();
        alert.buttons = {{"OK", 1, TrayAlert::Key::Return}, {"Cancel", 0, TrayAlert::Key::Escape}};
        app_.showAlert(std::move(alert), [answer = std::move(answer)](int result, const std::vector<bool>&) {
            if (answer)
                answer(result == 1);
        });
    }

    void showError(const juce::String& title, const juce::String& text) override {
        TrayAlert alert;
        alert.icon = TrayAlert::Icon::Warning;
        alert.title = title.toStdString();
        alert.text = text.toStdString();
        app_.showAlert(std::move(alert), {});
    }

private:
    KestreluxApp& app_;
};

} // namespace

void KestreluxApp::postAfter(int ms, std::function<void()> step) {
    LoopTimer::callAfterDelay(ms, [alive = alive_, step = std::move(step)] {
        if (alive->load())
            step();
    });
}

void KestreluxApp::showAlert(TrayAlert alert, TrayAlertAnswer answer) {
    if (!dialogs_)
        dialogs_ = env_.dialogs ? env_.dialogs() : nullptr;
    if (!dialogs_) {
        SPDLOG_WARN("Tray: no dialogs; dropped \"{}\"", alert.title);
        return;
    }
    dialogs_->show(std::move(alert),
                   [alive = alive_, answer = std::move(answer)](int result, const std::vector<bool>& ticked) {
                       if (alive->load() && answer)
                           answer(result, ticked);
                   });
}

// ---------------------------------------------------------------- start-up

void KestreluxApp::initialise(const juce::String& commandLine) {
    installNotificationActions();
    if (env_.logging) {
        try {
            initLogging(logDirectory(env_.env), kTrayLogFile);
        } catch (const std::exception& e) {
            initConsoleLogging();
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
    if (forwardTimer_) {
        markOrderlyQuitReady();
        SPDLOG_INFO("Tray: start-up complete");
    }
}

void KestreluxApp::startUp(const juce::String& commandLine) {
    const auto& env = env_.env;

    // 4. One tray per session.
    if (env_.singleInstance) {
        instance_ = std::make_unique<SingleInstance>(env);
        const auto role = instance_->claim();
        if (role == SingleInstance::Role::Second) {
            const bool delivered = instance_->forward(commandLine.toStdString());
            if (!delivered)
                SPDLOG_WARN("Single instance: the running tray did not take the command line");
            SPDLOG_INFO("Another Kestrelux instance already running — exiting this one");
            instance_.reset();
            secondLaunch_ = true;
            quit();
            return;
        }
    }
    // Hand-overs and termination requests wake the message thread when they come (nothing polls
    // for them); the timer runs only while a hand-over's command line is still on its way.
    forwardTimer_ = std::make_unique<FunctionTimer>([this] { pollForwardedLaunches(); });
    watchHandOvers();

    // 5. Crash reporting and usage events.
    const auto logs = logDirectory(env);
    if (env_.crashReporting) {
        const bool ok = sentry::init(appDataDirectory(env) / sentry::kDatabaseFolderName,
                                     sentry::releaseName(kVersion), {logs / recentLogFileName(kTrayLogFile)});
        crashReportingActive = std::make_unique<CrashReportingGuard>(ok);
        sentry::setErrorEventAttachments(
            {logs / recentLogFileName(kTrayLogFile), logs / recentLogFileName(kDaemonLogFile)});
        sentry::setComponentInfo(kTrayComponent, kVersion);
        sentry::installTerminateHandler();
    }
    if (env_.telemetry)
        telemetry::startFunnel(kTrayComponent, kVersion, kTelemetryPlatform, env);

    // 6. Crash self-test.
    if (const auto crashTest = env("KESTRELUX_CRASHTEST")) {
        SPDLOG_WARN("KESTRELUX_CRASHTEST set — will deliberately crash in 3 s");
        postAfter(3000, [kind = *crashTest] {
            SPDLOG_WARN("KESTRELUX_CRASHTEST: firing null-deref now");
            spdlog::default_logger()->flush();
            crashSelfTest(kind);
        });
    }

    // 7. Look and feel.
    lookAndFeel = std::make_unique<KestreluxLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    // 8. Settings.
    settings = openSettingsFile(env_.settingsFile);
    loadSettings();

    // 9. Anonymous identity kept by an older version moves into the shared file.
    const auto oldId = settings->getValue("anonymousUserId", {}).toStdString();
    const auto idFile = appDataDirectory(env) / "anonymous_user_id.txt";
    std::error_code ec;
    if (!oldId.empty() && !std::filesystem::exists(idFile, ec)) {
        std::filesystem::create_directories(idFile.parent_path(), ec);
        std::ofstream(idFile) << oldId << "\n";
    }
    if (env_.crashReporting) {
        sentry::setUserId(anonymousUserId(env));
        // 10.
        sentry::beginSession();
    }

    // 11. The kernel-crash scan may block for long: its own thread, joined at shutdown.
    if (env_.kernelCrashScan) {
        kernelCrashThread_ = std::thread([scan = env_.kernelCrashScan] {
            try {
                scan();
            } catch (...) {
                SPDLOG_WARN("Kernel-crash scan ended with an exception");
            }
        });
    }

    // 12. First launch.
    if (!settings->getBoolValue("funnel.first_launch_reported", false)) {
        sentry::captureFunnelEvent("funnel.first_launch");
        settings->setValue("funnel.first_launch_reported", true);
        settings->saveIfNeeded();
    }

    // 13. Autostart.
    std::string mode;
    {
        std::lock_guard lock(state.lock);
        mode = state.daemonMode;
    }
    SPDLOG_INFO("Startup: reconciling LaunchAgents (daemonMode={})", mode);
    if (env_.installAutostart)
        env_.installAutostart(mode == kDaemonModeOnDemand);

    // 14. Updater.
    if (env_.updater)
        updater = env_.updater();
    if (updater)
        updater->onUpdateFound = [this] { maybeShowUpdateNotice(); };

    // 15-17. Panel, overlay, icon.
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
        uninstallPrompts_ = std::make_unique<DialogUninstallPrompts>(*this);
        panel->settings().setUninstallServices(this, uninstallPrompts_.get());
        panel->settings().setMachineRegistrySource([env] { return os::machineRegistry(env); });
    }
    if (env_.ui.overlay)
        overlay = env_.ui.overlay(state);
    if (overlay) {
        overlay->onClose = [this] {
            setOverlayEnabled(false);
            SPDLOG_INFO("Overlay: user clicked ×");
        };
    }
    if (env_.ui.notices)
        notices_ = env_.ui.notices();
    if (env_.ui.trayIcon) {
        TrayIcon::Options o;
        o.services = this;
        o.notices = notices_.get();
        o.registry = os::userRegistry(env);
        o.openExternal = env_.openUrl;
        trayIcon = env_.ui.trayIcon(std::move(o));
    }
    if (trayIcon) {
        trayIcon->setPanel(panel.get());
        trayIcon->beforePanelShows = [this] {
            if (panel)
                panel->catchUp();
        };
        std::lock_guard lock(state.lock);
        trayIcon->setIndicator(state.recordingIndicatorStyle, state.recordingIndicatorColour);
    }

    // 18-19. Workers.
    ipcWorker = std::make_unique<IPCWorker>(state, *this, env_.supervisor);
    {
        std::lock_guard lock(state.lock);
        ipcWorker->setFeedbackProtection(state.feedbackProtection);
        ipcWorker->setLevelCompensation(state.levelCompensation);
    }
    {
        // Always mode: the daemon runs from the start, and with it a warm capture. On demand: both
        // once the panel opens or the hotkey is pressed.
        std::lock_guard lock(state.lock);
        ipcWorker->setKeepWarm(state.daemonMode != kDaemonModeOnDemand);
    }
    if (env_.startSupervisor)
        ipcWorker->start();
    recordingEngine = std::make_unique<RecordingEngine>(state, *this, env_.recording);
    if (env_.levelMonitor)
        levelMonitor = std::make_unique<LevelMonitor>(state, env_.levels);

    // 20. Global hotkey.
    globalHotkey = std::make_unique<GlobalHotkey>(env_.hotkeyBackend ? env_.hotkeyBackend() : nullptr);
    globalHotkey->onPressed = [this] { post([this] { toggleRecording(); }); };
    if (trayIcon)
        trayIcon->onPanelShown = [this] { getReadyForTakes(); };
    uint32_t mods = 0;
    int32_t key = 0;
    {
        std::lock_guard lock(state.lock);
        mods = state.hotkeyModifiers;
        key = state.hotkeyKey;
    }
    if (key == 0) {
        SPDLOG_INFO("GlobalHotkey: disabled by the user, nothing registered");
    } else if (globalHotkey->registerChord(static_cast<int>(mods), key)) {
        SPDLOG_INFO("GlobalHotkey: registered {}", globalHotkey->chordText());
    } else {
        SPDLOG_WARN(
            "GlobalHotkey: could not register saved binding (mods={} key='{}'); recording hotkey unavailable",
            mods, keyText(key));
    }

    // 21-24.
    wireCallbacks();
    {
        std::lock_guard lock(state.lock);
        if (state.showOverlay)
            showFloatingOverlay(true);
    }
    ensureAudioPermission();
    checkPendingUpdateNotification();

    // 25. Test run.
    scheduleRecordTest(commandLine);

    // 26.
    initialised = true;
    if (holdsKestreluxLink(commandLine.toStdString()))
        pendingLink = commandLine;
    if (pendingLink.isNotEmpty()) {
        auto link = pendingLink;
        pendingLink.clear();
        post([this, link] { handleLink(link); });
    }
}

void KestreluxApp::pollForwardedLaunches() {
    if (!instance_)
        return;
    for (const auto& line : instance_->takeForwarded(env_.wallClockMs()))
        anotherInstanceStarted(fromUtf8(line));
    if (!forwardTimer_ || !instance_)
        return;
    if (instance_->waitingForCommandLines()) {
        if (!forwardTimer_->isTimerRunning())
            forwardTimer_->startTimer(env_.forwardPollMs);
    } else {
        forwardTimer_->stopTimer();
    }
}

void KestreluxApp::takeTerminationRequest() {
    if (terminationRequested() && !terminationHandled_) {
        terminationHandled_ = true;
        SPDLOG_INFO("Tray: asked to terminate — quitting in order");
        systemRequestedQuit();
    }
}

void KestreluxApp::watchHandOvers() {
    // JUCE gathers every ready descriptor's callback before it runs any: one that runs after this
    // application is gone finds the token false and leaves.
    if (g_terminationWakeFd >= 0) {
        terminationFdWatched_ = g_terminationWakeFd;
        juce::LinuxEventLoop::registerFdCallback(terminationFdWatched_, [this, alive = alive_](int fd) {
            std::uint64_t count = 0;
            while (::read(fd, &count, sizeof count) > 0) {
            }
            if (alive->load())
                takeTerminationRequest();
        });
    }
    if (instance_ && instance_->listening()) {
        listenerFdWatched_ = instance_->listenerFd();
        juce::LinuxEventLoop::registerFdCallback(listenerFdWatched_, [this, alive = alive_](int) {
            if (alive->load())
                pollForwardedLaunches();
        });
    }
    // A request that came before the watch began.
    takeTerminationRequest();
}

void KestreluxApp::unwatchHandOvers() {
    if (terminationFdWatched_ >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(terminationFdWatched_);
    if (listenerFdWatched_ >= 0)
        juce::LinuxEventLoop::unregisterFdCallback(listenerFdWatched_);
    terminationFdWatched_ = listenerFdWatched_ = -1;
}

void KestreluxApp::anotherInstanceStarted(const juce::String& commandLine) {
    if (holdsKestreluxLink(commandLine.toStdString())) {
        if (initialised)
            handleLink(commandLine);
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

// ---------------------------------------------------------------- worker news

void KestreluxApp::handleAsyncUpdate() {
    firstUpdateHandled = true;
    if (updateNoticePending)
        maybeShowUpdateNotice();

    int32_t verdict = 0;
    {
        std::lock_guard lock(state.lock);
        verdict = state.permissionVerdict;
    }
    if (verdict == 2) {
        SPDLOG_ERROR("Permission: daemon reports DENIED — telling the user");
        if (settings) {
            settings->setValue("audioCapturePermissionOk", false);
            settings->saveIfNeeded();
        }
        sentry::setGlobalTag("audio_permission", "denied");
    }

    bool silent = false;
    {
        std::lock_guard lock(state.lock);
        silent = state.lastTakeSilent;
        state.lastTakeSilent = false;
        // The Record section shows the notice from this copy until the next take starts.
        if (silent)
            state.silentTakeWarning = true;
    }
    if (silent) {
        if (settings) {
            settings->setValue("audioCapturePermissionOk", false);
            settings->saveIfNeeded();
        }
        SPDLOG_INFO("PermissionProbe: silent take — re-verifying capture permission");
    }

    // Re-read the shared source choice (a plug-in's picker may have changed it).
    const auto now = env_.wallClockMs();
    if (panel && !panel->isSourcePageOpen() && now - lastSelectionReadMs > 1000) {
        lastSelectionReadMs = now;
        const auto sel = loadSourceSelection(env_.env);
        bool changed = false;
        {
            std::lock_guard lock(state.lock);
            const bool appsDiffer =
                sel.apps.size() != state.chosenApps.size() ||
                !std::equal(sel.apps.begin(), sel.apps.end(), state.chosenApps.begin(),
                            [](const ChosenApp& a, const ChosenApp& b) {
                                return a.identity == b.identity && a.name == b.name && a.gain == b.gain;
                            });
            if (sel.chooseApps != state.sourceChosenApps || appsDiffer ||
                sel.inputOnly != state.sourceInputOnly || sel.inputMix != state.sourceInputMixed ||
                sel.inputId != state.inputDeviceId) {
                changed = true;
            }
            mirrorSourceSelection(state, sel);
        }
        if (changed) {
            SPDLOG_INFO("Source: picked up a selection change from the shared file ({} app(s), mode={})",
                        sel.apps.size(), sel.inputOnly ? "input" : (sel.chooseApps ? "chosen" : "system"));
        }
    }

    bool mismatch = false;
    std::string host;
    int major = 0, minor = 0, patch = 0;
    bool unavailable = false, isNew = false;
    std::vector<std::string> names;
    bool ended = false, endedMidTake = false, wasRecording = false;
    std::string endedMessage;
    {
        std::lock_guard lock(state.lock);
        // A closed panel shows nothing: it catches up when it opens.
        if (panel)
            panel->refreshIfShown(state);
        if (overlay && overlay->isVisible())
            overlay->refresh(state);
        if (trayIcon)
            trayIcon->setRecording(state.captureState == 1 || state.recording);
        if (state.versionMismatchPending && !versionMismatchDialogOpen) {
            mismatch = true;
            host = state.mismatchHost;
            major = state.mismatchDaemonMajor;
            minor = state.mismatchDaemonMinor;
            patch = state.mismatchDaemonPatch;
            state.versionMismatchPending = false;
        }
        unavailable = state.sourceUnavailable;
        isNew = state.sourceUnavailableIsNew;
        names = state.unresolvedApps;
        state.sourceUnavailableIsNew = false;
        if (state.captureEndedPending) {
            ended = true;
            endedMessage = state.captureEndedMessage;
            endedMidTake = state.captureEndedMidTake;
            wasRecording = state.recording;
            state.captureEndedPending = false;
            state.captureEndedMidTake = false;
        }
    }

    if (ended && endedMidTake && wasRecording) {
        SPDLOG_WARN("Tray: daemon ended the capture mid-take - finalising the recording");
        runStopSequence();
    }
    if (ended && !endedMessage.empty() && !wasRecording) {
        // The capture served a plug-in or the input device, not a take of ours: the message speaks of
        // a saved recording, which is the plug-in's to report (its editor shows the take).
        SPDLOG_INFO("Tray: the daemon ended a capture the tray was not recording: {}", endedMessage);
    } else if (ended && !endedMessage.empty()) {
        TrayAlert a;
        a.icon = TrayAlert::Icon::Warning;
        a.title = "Recording stopped";
        a.text = endedMessage;
        a.buttons = {{"OK", 1, TrayAlert::Key::Return}};
        showAlert(std::move(a));
    }
    if (mismatch)
        showVersionMismatchDialog(fromUtf8(host), major, minor, patch);
    applySourceUnavailable(unavailable, isNew, names);
    takeNews();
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
    if (forwardTimer_)
        forwardTimer_->stopTimer();
    unwatchHandOvers();
    if (env_.telemetry)
        telemetry::stop(3000);

    if (overlay && overlay->isOnDesktop() && settings) {
        std::lock_guard lock(state.lock);
        settings->setValue("overlayX", overlay->getX());
        settings->setValue("overlayY", overlay->getY());
    }

    std::string mode;
    {
        std::lock_guard lock(state.lock);
        mode = state.daemonMode;
    }
    if (mode == kDaemonModeOnDemand) {
        SPDLOG_INFO("on-demand mode: signalling daemon to shut down");
        bool signalled = env_.signalDaemonQuit && env_.signalDaemonQuit();
        if (!signalled && env_.signalDaemonQuit && ipcWorker &&
            ipcWorker->daemonMayStillBeStarting(kDaemonStartingWindowMs)) {
            // A daemon this tray started may still be starting: its quit flag comes once it listens.
            SPDLOG_INFO(
                "on-demand mode: the daemon this tray started has no quit flag yet — waiting up to {} ms",
                kDaemonStartingWaitMs);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonStartingWaitMs);
            while (!signalled && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                signalled = env_.signalDaemonQuit();
            }
        }
        if (!signalled) {
            SPDLOG_WARN(
                "on-demand mode: daemon quit event not present (daemon already gone, or never started)");
        }
    }

    globalHotkey.reset();
    levelMonitor.reset();
    recordingEngine.reset();
    ipcWorker.reset();
    updater.reset();
    // Every thread the tray started ends before the objects it may use.
    if (kernelCrashThread_.joinable())
        kernelCrashThread_.join();
    cancelPendingUpdate();

    saveSettings();

    closeBoxesLeftOpen();
    welcomeWindow.reset();
    overlay.reset();
    panel.reset();
    trayIcon.reset();
    notices_.reset();
    if (lookAndFeel)
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    lookAndFeel.reset();
    settings.reset();

    if (env_.crashReporting)
        sentry::endSession();
    crashReportingActive.reset();
    instance_.reset();
    SPDLOG_INFO("Kestrelux tray app exited cleanly (exit status {})", getApplicationReturnValue());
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

// ---------------------------------------------------------------- wiring

void KestreluxApp::refreshPanel() {
    std::lock_guard lock(state.lock);
    if (panel)
        panel->refreshStatus(state);
}

void KestreluxApp::refreshPanelAndOverlay() {
    std::lock_guard lock(state.lock);
    if (panel)
        panel->refreshStatus(state);
    if (overlay)
        overlay->refresh(state);
}

void KestreluxApp::wireCallbacks() {
    if (panel) {
        panel->onStartRecording = [this] { doStartRecording(); };
        panel->onStopRecording = [this] { doStopRecording(); };
        panel->onDiscardRecording = [this] { confirmDiscardRecording(); };
        panel->onFeedbackProtectionChanged = [this](bool on) { confirmDisableFeedbackProtection(on); };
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
        panel->onSourceModeChanged = [this](bool chosenApps) {
            {
                std::lock_guard lock(state.lock);
                state.sourceChosenApps = chosenApps;
            }
            saveSettings();
            SPDLOG_INFO("Source mode -> {}", chosenApps ? "chosen apps" : "system audio");
            refreshPanel();
        };
        panel->onChosenAppsChanged = [this](std::vector<ChosenApp> apps) {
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
        panel->onIndicatorStyleChanged = [changeIndicator](int style) {
            changeIndicator([style](AppState& st) { st.recordingIndicatorStyle = style; });
        };
        panel->onIndicatorColourChanged = [changeIndicator](unsigned argb) {
            changeIndicator([argb](AppState& st) { st.recordingIndicatorColour = argb; });
        };
        panel->onDaemonModeChanged = [this](const juce::String& mode) { confirmDaemonModeChange(mode); };
        panel->onHotkeyChanged = [this](unsigned mods, int key) { rebindHotkey(mods, key); };
        panel->onHotkeyCaptureActive = [this](bool active) { setHotkeyCaptureActive(active); };
    }
    if (overlay) {
        overlay->onRecord = [this] { doStartRecording(); };
        overlay->onStop = [this] { doStopRecording(); };
        overlay->onDiscard = [this] { confirmDiscardRecording(); };
    }
}

void KestreluxApp::selectInputDevice(const std::string& id, const std::string& name, bool use) {
    {
        std::lock_guard lock(state.lock);
        if (!use) {
            state.sourceInputOnly = false;
            state.sourceInputMixed = false;
        } else {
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

void KestreluxApp::rebindHotkey(unsigned modifiers, int key) {
    if (!globalHotkey)
        return;
    if (key == 0) {
        globalHotkey->unregister();
        {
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
        uint32_t oldMods = 0;
        int32_t oldKey = 0;
        {
            std::lock_guard lock(state.lock);
            oldMods = state.hotkeyModifiers;
            oldKey = state.hotkeyKey;
        }
        if (oldKey != 0 && !globalHotkey->registerChord(static_cast<int>(oldMods), oldKey)) {
            SPDLOG_WARN("GlobalHotkey: could not restore the previous binding after a failed rebind");
        }
        TrayAlert a;
        a.icon = TrayAlert::Icon::Warning;
        a.title = "Hotkey unavailable";
        a.text = "Another app already owns that key combination.\nTry a different chord.";
        showAlert(std::move(a));
    }
    refreshPanel();
}

void KestreluxApp::setHotkeyCaptureActive(bool active) {
    if (!globalHotkey)
        return;
    if (active) {
        globalHotkey->unregister();
        SPDLOG_INFO("GlobalHotkey: released while the capture field is listening");
        return;
    }
    uint32_t mods = 0;
    int32_t key = 0;
    {
        std::lock_guard lock(state.lock);
        mods = state.hotkeyModifiers;
        key = state.hotkeyKey;
    }
    if (key != 0 && !globalHotkey->registerChord(static_cast<int>(mods), key)) {
        SPDLOG_WARN("GlobalHotkey: could not restore the previous binding after capture");
    }
}

void KestreluxApp::exportLogs() {
    const auto logs = logDirectory(env_.env);
    const auto files = logExportFiles(logs);
    const auto home = os::homeDirectory(env_.env);
    // Every ending tells the person what happened: a window they answer, and the folder shown.
    auto tell = [this](TrayAlert::Icon icon, std::string title, std::string text) {
        TrayAlert a;
        a.icon = icon;
        a.title = std::move(title);
        a.text = std::move(text);
        a.buttons = {{"OK", 1, TrayAlert::Key::Return}};
        showAlert(std::move(a));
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
    std::filesystem::create_directories(env_.desktopFolder, ec);
    const auto archivePath = env_.desktopFolder / logArchiveName(env_.localTime());
    const juce::File archive(fromUtf8(archivePath.string()));
    archive.deleteFile();

    juce::ZipFile::Builder builder;
    for (const auto& f : files)
        builder.addFile(juce::File(fromUtf8(f.string())), 9, fromUtf8(f.filename().string()));
    bool ok = false;
    {
        juce::FileOutputStream stream(archive, 32768);
        if (stream.openedOk()) {
            ok = builder.writeToStream(stream, nullptr);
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
        archive.deleteFile();
        tell(TrayAlert::Icon::Warning, "Could not export the logs",
             "Kestrelux could not write " + archivePath.filename().string() + " into " +
                 shortenHome(env_.desktopFolder, home) + ". The logs are in " + shortenHome(logs, home) +
                 ": attach them to your message to support.");
        if (env_.reveal)
            env_.reveal(logs);
    }
}

// ---------------------------------------------------------------- dialogs and notices

void KestreluxApp::confirmDisableFeedbackProtection(bool on) {
    bool suppressed = false;
    {
        std::lock_guard lock(state.lock);
        suppressed = state.fpDisableWarningSuppressed;
    }
    if (on || suppressed) {
        {
            std::lock_guard lock(state.lock);
            state.feedbackProtection = on;
            saveSettings();
        }
        if (ipcWorker)
            ipcWorker->setFeedbackProtection(on);
        return;
    }
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = "Disable Feedback Protection?";
    a.text = "Disabling Feedback Protection means Kestrelux will capture your DAW's own output too. If you "
             "have input "
             "monitoring enabled through speakers, this can cause an audible feedback loop.\n\nMost users "
             "should leave this on.";
    a.buttons = {{"Disable", 1, TrayAlert::Key::Return}, {"Cancel", 0, TrayAlert::Key::Escape}};
    a.toggles = {{"Don't show this again", 260, 24}};
    showAlert(std::move(a), [this](int result, const std::vector<bool>& ticked) {
        const bool dontAsk = !ticked.empty() && ticked[0];
        if (result == 1) {
            {
                std::lock_guard lock(state.lock);
                state.feedbackProtection = false;
                state.fpDisableWarningSuppressed = state.fpDisableWarningSuppressed || dontAsk;
                saveSettings();
            }
            if (ipcWorker)
                ipcWorker->setFeedbackProtection(false);
        }
        refreshPanel();
    });
}

void KestreluxApp::confirmDaemonModeChange(const juce::String& mode) {
    {
        std::lock_guard lock(state.lock);
        if (mode.toStdString() == state.daemonMode)
            return;
    }
    if (mode == kDaemonModeAlways) {
        applyDaemonMode(mode);
        return;
    }
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = "Switch to On-Demand Mode?";
    a.text = onDemandDialogText();
    a.link = TrayAlert::Link{"Learn more about On-Demand mode \xe2\x86\x97", kOnDemandGuide, 550, 20};
    a.toggles = {
        {"I understand the trade-off and accept the risk of silent recordings when Kestrelux is closed", 550,
         28}};
    a.buttons = {{"Cancel", 0, TrayAlert::Key::Escape}, {"Switch to On-Demand", 1, TrayAlert::Key::None}};
    showAlert(std::move(a), [this](int result, const std::vector<bool>& ticked) {
        if (result == 1) {
            if (!ticked.empty() && ticked[0]) {
                applyDaemonMode(kDaemonModeOnDemand);
            } else {
                TrayAlert ack;
                ack.icon = TrayAlert::Icon::Info;
                ack.title = "Acknowledgment required";
                ack.text =
                    "Please tick the acknowledgment box to confirm the trade-off, or click Cancel to stay on "
                    "Always-on mode.";
                showAlert(std::move(ack));
            }
        }
        refreshPanelAndOverlay();
    });
}

void KestreluxApp::applyDaemonMode(const juce::String& modeText) {
    const auto mode = modeText.toStdString();
    {
        std::lock_guard lock(state.lock);
        state.daemonMode = mode;
        saveSettings();
    }
    if (mode == kDaemonModeOnDemand) {
        SPDLOG_INFO("Daemon mode: switching to on-demand (daemon LaunchAgent stays registered with "
                    "RunAtLoad=false so the "
                    "AssociatedBundleIdentifiers TCC linkage is preserved for kickstart)");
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
        if (ipcWorker)
            ipcWorker->requestDaemonStart();
    }
}

void KestreluxApp::applySourceUnavailable(bool unavailable, bool isNew,
                                          const std::vector<std::string>& names) {
    if (trayIcon)
        trayIcon->setSourceWarning(unavailable);
    if (panel)
        panel->setUnresolvedApps(unavailable ? names : std::vector<std::string>{});
    if (!unavailable || !isNew)
        return;
    if (trayIcon) {
        // A click opens the panel, where the source can be switched; it never changes it unasked.
        trayIcon->showNotice(kSourceUnavailableTitle, fromUtf8(sourceUnavailableText(names)),
                             [this] { onNotificationAction(traynotifier::Action::OpenPanel); });
    }
    SPDLOG_INFO("Source: told the user the configured source is unavailable ({} app(s))", names.size());
}

void KestreluxApp::showFloatingOverlay(bool show) {
    if (!overlay)
        return;
    if (show) {
        const int x = settings ? settings->getIntValue("overlayX", -1) : -1;
        const int y = settings ? settings->getIntValue("overlayY", -1) : -1;
        std::vector<DisplayArea> displays;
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
        const auto place = placeOverlay(x, y, overlay->getWidth(), overlay->getHeight(), displays);
        overlay->setTopLeftPosition(place.x, place.y);
        overlay->setVisible(true);
        std::lock_guard lock(state.lock);
        overlay->refresh(state);
    } else {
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

void KestreluxApp::ensureAudioPermission() {
    if (settings && settings->getBoolValue("audioPermissionGranted", false))
        return;
    SPDLOG_INFO("First launch: showing welcome window");
    sentry::captureFunnelEvent("funnel.welcome.shown");
    welcomeWindow.reset();
    welcomeGetStartedRan_ = false;
    if (env_.ui.welcome)
        welcomeWindow = env_.ui.welcome();
    if (welcomeWindow) {
        welcomeWindow->onFinished = [this] { onWelcomeGetStarted(); };
        welcomeWindow->onClosed = [this] { onWelcomeDismissed(); };
    }
}

void KestreluxApp::closeWelcomeAndShowCues() {
    post([this] {
        welcomeWindow.reset();
        showWindowsFirstRunCues();
    });
}

void KestreluxApp::onWelcomeGetStarted() {
    welcomeGetStartedRan_ = true;
    sentry::captureFunnelEvent("funnel.welcome.get_started");
    SPDLOG_INFO("Welcome: user clicked Get Started (Windows — no permission to grant)");
    if (settings) {
        settings->setValue("audioPermissionGranted", true);
        settings->saveIfNeeded();
    }
    closeWelcomeAndShowCues();
}

void KestreluxApp::onWelcomeDismissed() {
    if (welcomeGetStartedRan_)
        return;
    SPDLOG_INFO("Welcome: dismissed without Get Started — showing first-run cues anyway");
    sentry::captureFunnelEvent("funnel.welcome.dismissed");
    closeWelcomeAndShowCues();
}

void KestreluxApp::showWindowsFirstRunCues() {
    if (firstRunCuesShown)
        return;
    firstRunCuesShown = true;
    if (!trayIcon)
        return;
    trayIcon->showPanel();
    if (panel) {
        panel->onHidden = [this] {
            if (firstCalloutShown_)
                return;
            firstCalloutShown_ = true;
            if (trayIcon)
                trayIcon->showFirstRunCallout();
        };
    }
}

void KestreluxApp::installNotificationActions() {
    traynotifier::setActionHandler([this, alive = alive_](traynotifier::Action action) {
        if (!alive->load())
            return;
        juce::MessageManager::callAsync([this, alive, action] {
            if (alive->load())
                onNotificationAction(action);
        });
    });
}

void KestreluxApp::onNotificationAction(traynotifier::Action action) {
    if (action != traynotifier::Action::UseSystemAudio) {
        if (trayIcon)
            trayIcon->showPanel();
        return;
    }
    SourceSelection fresh;
    if (fresh.save(env_.env)) {
        {
            std::lock_guard lock(state.lock);
            mirrorSourceSelection(state, fresh);
            state.sourceUnavailable = false;
            state.unresolvedApps.clear();
        }
        SPDLOG_INFO("Source: switched to system audio from the notification");
    }
    applySourceUnavailable(false, false, {});
}

// ---------------------------------------------------------------- updates

bool KestreluxApp::isUpdateAvailable() const {
    return updater && updater->updateFound();
}

juce::String KestreluxApp::availableUpdateVersion() const {
    return updater ? fromUtf8(updater->latestVersion()) : juce::String();
}

bool KestreluxApp::canCheckForUpdates() const {
    return updater && updater->keyInstalled();
}

void KestreluxApp::checkForUpdates() {
    if (updater)
        updater->checkUpdateWithUi();
}

bool KestreluxApp::isOverlayEnabled() const {
    auto& s = const_cast<AppState&>(state);
    std::lock_guard lock(s.lock);
    return s.showOverlay;
}

void KestreluxApp::setOverlayEnabled(bool enabled) {
    {
        std::lock_guard lock(state.lock);
        state.showOverlay = enabled;
    }
    showFloatingOverlay(enabled);
    saveSettings();
    SPDLOG_INFO("Overlay: {} (persisted)", enabled ? "enabled" : "disabled");
}

void KestreluxApp::maybeShowUpdateNotice() {
    if (!settings || !updater || !trayIcon || !updater->updateFound())
        return;
    const auto version = updater->latestVersion();
    if (version.empty())
        return;
    if (settings->getValue("updateNoticeShownFor", {}).toStdString() == version) {
        updateNoticePending = false;
        return;
    }
    if (!firstUpdateHandled) {
        updateNoticePending = true;
        return;
    }
    {
        std::lock_guard lock(state.lock);
        if (state.recording || state.captureState == 1) {
            updateNoticePending = true;
            return;
        }
    }
    if (panel && panel->isVisible()) {
        updateNoticePending = true;
        return;
    }
    updateNoticePending = false;
    settings->setValue("updateNoticeShownFor", fromUtf8(version));
    settings->saveIfNeeded();
    auto text = updater->updateHeadline();
    if (!text.empty() && text.back() != '.')
        text += ".";
    if (!text.empty())
        text += " ";
    text += "Click to install.";
    trayIcon->showNotice(fromUtf8("Kestrelux " + version + " is ready"), fromUtf8(text), [this] {
        SPDLOG_INFO("Update: balloon clicked, opening the install");
        checkForUpdates();
    });
    SPDLOG_INFO("Update: notice shown once for {}", version);
}

void KestreluxApp::handleLink(const juce::String& link) {
    if (!holdsUpdateLink(link.toStdString()))
        return;
    SPDLOG_INFO("Update link received (plug-in update bar), opening the install");
    checkForUpdates();
}

// ---------------------------------------------------------------- restart prompts

void KestreluxApp::checkPendingUpdateNotification() {
    const auto machineFile = os::machineRegistryPath(env_.env);
    const auto machine = os::RegistryStore::load(machineFile);
    if (machine.readString(kMachineKey, "PendingRestart").value_or("") != "1")
        return;
    if (!env_.vst3PendingReplacement || !env_.vst3PendingReplacement()) {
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
        settings ? settings->getValue("dismissedRestartFor", {}).toStdString() : std::string();
    if (!version.empty() && version == dismissed)
        return;
    SPDLOG_INFO("Pending restart detected (version {}, dismissed-for '{}'); showing dialog", version,
                dismissed);
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = words::restartToFinishUpdate();
    a.text = restartPromptText(version);
    a.buttons = {{"Restart Now", 1, TrayAlert::Key::None}, {"Later", 2, TrayAlert::Key::None}};
    showAlert(std::move(a), [this, version](int result, const std::vector<bool>&) {
        if (result != 1 && result != 2) {
            SPDLOG_INFO("Pending-restart dialog dismissed externally (result={}); NOT recording dismissal so "
                        "the next tray "
                        "launch can re-prompt.",
                        result);
            return;
        }
        if (settings) {
            settings->setValue("dismissedRestartFor", fromUtf8(version));
            settings->saveIfNeeded();
        }
        if (result == 1) {
            SPDLOG_INFO("User chose Restart Now; invoking /usr/bin/systemctl reboot");
            if (env_.restartMachine && !env_.restartMachine())
                SPDLOG_WARN("Restart Now: the restart could not be started");
        }
    });
}

void KestreluxApp::showVersionMismatchDialog(const juce::String& host, int major, int minor, int patch) {
    if (versionMismatchDialogOpen)
        return;
    const auto hostText = host.isEmpty() ? std::string("your DAW") : host.toStdString();
    SPDLOG_INFO("Version-mismatch dialog: host='{}', daemon={}.{}.{}", hostText, major, minor, patch);
    versionMismatchDialogOpen = true;
    TrayAlert a;
    a.icon = TrayAlert::Icon::Info;
    a.title = versionMismatchTitle(major, minor, patch);
    a.text = versionMismatchText(host.toStdString(), major, minor, patch);
    a.buttons = {{"Got it", 1, TrayAlert::Key::None}};
    showAlert(std::move(a), [this](int, const std::vector<bool>&) { versionMismatchDialogOpen = false; });
}

} // namespace kestrelux::tray
