#pragma once
// The tray program's application object: starts logging and crash reporting, keeps one tray per
// session, loads the settings, creates every long-lived object (look-and-feel, settings file,
// updater, panel, overlay, tray icon, the three workers, the global hotkey) and the parts that act
// on them (outside requests, prompts, update notices, first run, worker news), wires the user
// interface to the core, and tears everything down in a fixed order.
//
// Everything here runs on the message thread except triggerAsyncUpdate (any thread) and the
// notification handler (any thread; it only posts).

#include "tray/app/FirstRun.h"
#include "tray/app/OutsideRequests.h"
#include "tray/app/SettingsFile.h"
#include "tray/app/TrayEnvironment.h"
#include "tray/app/TrayPrompts.h"
#include "tray/app/UpdateNotices.h"
#include "tray/app/WorkerNews.h"
#include "tray/state/AppState.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/TrayAppServices.h"
#include "tray/ui/TrayNotifier.h"

#include <atomic>
#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrelux::tray {

class KestreluxApp : public juce::JUCEApplication,
                     public juce::AsyncUpdater,
                     public TrayAppServices,
                     public IAsyncUpdater {
public:
    KestreluxApp();
    explicit KestreluxApp(TrayEnvironment environment);
    ~KestreluxApp() override;

    // ---- juce::JUCEApplication ----
    const juce::String getApplicationName() override { return "Kestrelux"; }
    const juce::String getApplicationVersion() override { return kVersion; }
    // One tray per session is decided by our own lock (JUCE does not forward on Linux).
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    // The workers' news, applied by WorkerNews.
    void handleAsyncUpdate() override;

    // ---- IAsyncUpdater (the workers' trigger) ----
    void triggerAsyncUpdate() override { juce::AsyncUpdater::triggerAsyncUpdate(); }

    // ---- TrayAppServices ----
    bool isUpdateAvailable() const override { return updates_.isUpdateAvailable(); }
    juce::String availableUpdateVersion() const override { return updates_.availableUpdateVersion(); }
    void checkForUpdates() override { updates_.checkForUpdates(); }
    bool canCheckForUpdates() const override { return updates_.canCheckForUpdates(); }
    bool isOverlayEnabled() const override;
    void setOverlayEnabled(bool enabled) override;
    void quit() override;
    void quitAfterUninstall() override;
    juce::String version() const override { return kVersion; }

    // ---- Settings ----
    void loadSettings();
    void saveSettings();

    // ---- Recording control ----
    void doStartRecording();
    void doStopRecording();
    void confirmDiscardRecording();
    void toggleRecording();

    // ---- Wiring ----
    void wireCallbacks();
    void selectInputDevice(const std::string& id, const std::string& name, bool use);
    void rebindHotkey(unsigned modifiers, int key);
    void setHotkeyCaptureActive(bool active);
    void exportLogs();
    void applyDaemonMode(const juce::String& mode);
    void showFloatingOverlay(bool show);
    void installNotificationActions();
    void onNotificationAction(traynotifier::Action action);

    // ---- The parts ----
    TrayPrompts& prompts() { return prompts_; }
    UpdateNotices& updateNotices() { return updates_; }
    FirstRun& firstRun() { return firstRun_; }

    // ---- For the harness ----
    AppState& appState() { return state; }
    TrayEnvironment& environment() { return env_; }
    TrayPopupPanel* popupPanel() { return panel.get(); }
    FloatingOverlay* floatingOverlay() { return overlay.get(); }
    TrayIcon* icon() { return trayIcon.get(); }
    GlobalHotkey* hotkey() { return globalHotkey.get(); }
    IPCWorker* supervisor() { return ipcWorker.get(); }
    RecordingEngine* engine() { return recordingEngine.get(); }
    SparkleUpdater* updateManager() { return updater.get(); }
    SettingsFile* settingsFile() { return settings.get(); }
    bool isInitialised() const { return initialised; }
    // Set once shutdown has run (the harness calls shutdown itself).
    bool hasShutDown() const { return shutDown_; }
    // The "--record-test" run's verdict once it quits (nullopt: no such run, or not finished).
    std::optional<bool> recordTestResult() const { return recordTestPassed_; }

    static constexpr const char* kVersion = "1.3.2";

    // The program's: SIGTERM, SIGINT and SIGHUP (a logout, a terminal closing) ask the running
    // tray to quit in order, as the system's quit request does, instead of ending it on the spot.
    // The request always ends the tray: during start-up (before markOrderlyQuitReady), once the
    // application has shut down (markOrderlyQuitDone: nothing is left to quit in order) and on a
    // second signal, the signal ends the process at once; an orderly quit still running after
    // `orderlyQuitGraceMs` is ended by the signal as well.
    static constexpr int kOrderlyQuitGraceMs = 20000;
    static void installTerminationHandlers(int orderlyQuitGraceMs = kOrderlyQuitGraceMs) {
        OutsideRequests::installTerminationHandlers(orderlyQuitGraceMs);
    }
    static bool terminationRequested() { return OutsideRequests::terminationRequested(); }
    static void markOrderlyQuitReady() { OutsideRequests::markOrderlyQuitReady(); }
    static void markOrderlyQuitDone() { OutsideRequests::markOrderlyQuitDone(); }

private:
    // The parts work on the objects below through this application.
    friend class OutsideRequests;
    friend class TrayPrompts;
    friend class UpdateNotices;
    friend class FirstRun;
    friend class WorkerNews;

    // Start-up, in its order.
    void startUp(const juce::String& commandLine);
    void startReporting();
    void armCrashSelfTest();
    void installLookAndFeel();
    void openSettings();
    void moveOldAnonymousId();
    void beginCrashSession();
    void startKernelCrashScan();
    void reconcileAutostart();
    void createUpdater();
    void createPanel();
    void createOverlay();
    void createTrayIcon();
    void startWorkers();
    void createHotkey();
    void registerSavedHotkey();
    std::pair<uint32_t, int32_t> storedChord();
    void showOverlayIfEnabled();
    void followLaunchLink(const juce::String& commandLine);

    // Tear-down, in its order.
    void saveOverlayPosition();
    void signalOnDemandDaemonToQuit();
    void stopWorkers();
    void stopThreads();
    void closeWindows();
    void releaseUserInterface();
    void endCrashReporting();

    // The panel opened or the hotkey was pressed: the daemon is brought up (on demand), so that a
    // take's capture starts at its press.
    void getReadyForTakes();
    void runStopSequence();
    void refreshPanel();
    void refreshPanelAndOverlay();
    void post(std::function<void()> step);
    void postAfter(int ms, std::function<void()> step);
    void setRecordingFolder(const std::filesystem::path& folder);
    // "--record-test" in the command line: one timed take, then quit.
    void scheduleRecordTest(const juce::String& commandLine);
    // The recording engine's news: a take that could not start, a take cut short.
    void takeNews();
    void showTakeProblem(const std::string& title, const std::string& text);

    // A guard that closes crash reporting when it had initialised.
    struct CrashReportingGuard {
        bool active = false;
        explicit CrashReportingGuard(bool a) : active(a) {}
        ~CrashReportingGuard();
    };

    // Members in the order the design gives them (the destructor releases in reverse); each part
    // stands where the objects it owns stood.
    UpdateNotices updates_{*this};
    AppState state;
    std::unique_ptr<KestreluxLookAndFeel> lookAndFeel;
    std::unique_ptr<TrayIcon> trayIcon;
    std::unique_ptr<TrayPopupPanel> panel;
    std::unique_ptr<IPCWorker> ipcWorker;
    std::unique_ptr<RecordingEngine> recordingEngine;
    std::unique_ptr<LevelMonitor> levelMonitor;
    std::unique_ptr<GlobalHotkey> globalHotkey;
    std::unique_ptr<SettingsFile> settings;
    std::unique_ptr<FloatingOverlay> overlay;
    std::unique_ptr<SparkleUpdater> updater;
    bool saveElsewhereNoticeShown = false;
    FirstRun firstRun_{*this}; // the welcome window
    std::unique_ptr<CrashReportingGuard> crashReportingActive;
    WorkerNews news_{*this};
    juce::String pendingLink;
    bool initialised = false;

    // Ours besides.
    TrayEnvironment env_;
    std::unique_ptr<TrayNotices> notices_;
    TrayPrompts prompts_{*this};             // the dialogs and the settings' uninstall conversation
    OutsideRequests outsideRequests_{*this}; // the single instance and the hand-over timer
    std::thread kernelCrashThread_;
    bool shutDown_ = false;
    bool secondLaunch_ = false; // this launch handed its command line to the running tray
    int takeStartFailures_ = 0; // takes the engine could not start, this run
    int takesCutShort_ = 0;     // takes that ended before their stop, this run
    std::optional<bool> recordTestPassed_;
    std::filesystem::path recordTestPreviousTake_;
    int recordTestFailuresBefore_ = 0;
    bool recordTestTakeWhole();
    void startRecordTest(const std::filesystem::path& folder);
    void finishRecordTest();
    // Posted steps check it: none runs once the application is gone.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace kestrelux::tray
