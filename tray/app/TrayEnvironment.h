#pragma once
// Everything the tray application takes from outside, in one place: the environment (every
// per-user folder follows it), its programs, its clocks, the factories of its user interface, its
// dialogs, and the seams to the desktop and the machine (reveal, links, restart, quit, autostart,
// the daemon's quit flag, the hotkey, the updater, the kernel-crash scan). The program uses
// TrayEnvironment::standard(); tests build a KestreluxApp in-process from one of their own, with
// fakes where the real thing would reach the desktop, the network or the machine.

#include "base/os/Env.h"
#include "tray/app/TrayDialogs.h"
#include "tray/app/TrayUiParts.h"
#include "tray/core/IPCWorker.h"
#include "tray/recording/LevelMonitor.h"
#include "tray/recording/RecordingEngine.h"
#include "tray/services/GlobalHotkey.h"
#include "tray/services/SparkleUpdater.h"
#include "tray/ui/TrayIcon.h"
#include "tray/ui/TrayNotices.h"
#include "tray/ui/WelcomeWindow.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

namespace kestrelux::tray {

// The user-interface objects the application creates. An empty factory, or one that returns null,
// leaves the object out; every reaction then skips it.
struct TrayUiFactory {
    // `options` arrive with the application's services, links and reveal set.
    std::function<std::unique_ptr<TrayPopupPanel>(AppState&, TrayPopupPanel::Options options)> panel;
    std::function<std::unique_ptr<FloatingOverlay>(AppState&)> overlay;
    // `options` arrive with the application's services and notices set.
    std::function<std::unique_ptr<TrayIcon>(TrayIcon::Options options)> trayIcon;
    std::function<std::unique_ptr<TrayNotices>()> notices;
    std::function<std::unique_ptr<WelcomeWindow>()> welcome;
};

struct TrayEnvironment {
    os::EnvLookup env = os::processEnv();

    // The tray's own program (autostart, TrayExe) and the daemon it starts.
    std::filesystem::path trayProgram;
    std::filesystem::path daemonProgram; // default: KestreluxDaemon beside trayProgram
    std::filesystem::path settingsFile;  // default: configDirectory/Kestrelux.settings
    std::filesystem::path desktopFolder; // log exports; default: XDG_DESKTOP_DIR, else ~/Desktop

    // Wall-clock milliseconds (source-selection re-read) and local time (take and archive names).
    std::function<int64_t()> wallClockMs;
    std::function<std::tm()> localTime;

    TrayUiFactory ui;
    std::function<std::unique_ptr<TrayDialogs>()> dialogs;

    std::function<bool(const std::filesystem::path&)> reveal; // show a file or folder
    std::function<bool(const std::string&)> openUrl;
    std::function<bool()> restartMachine; // "Restart Now"; default: /usr/bin/systemctl reboot
    std::function<void()> quit;           // end the message loop; default: JUCE's quit
    std::function<bool()> relaunchDeElevated;
    std::function<bool(bool onDemand)> installAutostart;
    std::function<bool()> signalDaemonQuit;
    // Ends the daemon this tray started that never made its quit flag; default: endStartedDaemon.
    std::function<bool()> endStartedDaemon;
    std::function<bool()> vst3PendingReplacement;
    std::function<std::unique_ptr<HotkeyBackend>()> hotkeyBackend; // default: X11
    std::function<std::unique_ptr<SparkleUpdater>()> updater;      // default: the release updater
    std::function<void()> kernelCrashScan;                         // default: the reporter

    // The workers. The supervisor and recording engine get the environment's env and daemon
    // program unless their options name others.
    IPCWorkerOptions supervisor;
    bool startSupervisor = true;
    RecordingEngineOptions recording;
    LevelMonitorOptions levels;
    bool levelMonitor = true;

    bool logging = true;        // logs into the data folder (tests keep their own logger)
    bool crashReporting = true; // crash reports into the data folder
    bool telemetry = true;
    bool singleInstance = true;
    int forwardPollMs =
        100; // how often a launch that connected is looked at again until its command line comes
    int recordTestStartMs = 1500;

    // The program's environment: the process's, real desktop, JUCE dialogs.
    static TrayEnvironment standard();
    // Fills every empty field with its default for `env`.
    void complete();
};

} // namespace kestrelux::tray
