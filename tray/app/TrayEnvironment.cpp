/*
 * Fills a TrayEnvironment with the real desktop's services wherever a field was left empty, so a
 * caller can replace single parts and keep the rest. The order in complete() matters: env comes
 * first because paths and several callbacks derive from it, trayProgram comes before
 * daemonProgram, and openUrl before dialogs. The default callbacks hold copies of these values, so
 * a later change to env does not reach them. The worker options are filled last, from the settled
 * values.
 */
#include "tray/app/TrayEnvironment.h"

#include "base/log/Log.h"
#include "base/os/DesktopOpen.h"
#include "base/os/ProcessLaunch.h"
#include "tray/app/TraySettings.h"
#include "tray/core/DaemonControl.h"
#include "tray/core/LaunchAgent.h"
#include "tray/core/TrayProcessHelpers.h"
#include "tray/services/KernelCrashReporter.h"

#include <juce_events/juce_events.h>

namespace kestrelux::tray {

TrayEnvironment TrayEnvironment::standard() {
    TrayEnvironment e;
    e.complete();
    return e;
}

void TrayEnvironment::complete() {
    if (!env)
        env = os::processEnv();
    if (trayProgram.empty())
        trayProgram = currentProgram();
    // Derived from trayProgram, so a caller that sets only trayProgram gets the daemon beside that
    // one.
    if (daemonProgram.empty())
        daemonProgram = daemonProgramBeside(trayProgram);
    if (settingsFile.empty())
        settingsFile = settingsFilePath(env);
    if (desktopFolder.empty())
        desktopFolder = userSpecialFolder("XDG_DESKTOP_DIR", "Desktop", env);
    if (!wallClockMs)
        wallClockMs = [] { return static_cast<int64_t>(juce::Time::currentTimeMillis()); };
    if (!localTime) {
        localTime = [] {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            // Writes into the local struct instead of the static buffer localtime uses, so calls
            // on other threads cannot overwrite the result.
            localtime_r(&now, &local);
            return local;
        };
    }
    if (!ui.panel) {
        ui.panel = [](AppState& s, TrayPopupPanel::Options o) {
            return std::make_unique<TrayPopupPanel>(s, std::move(o));
        };
    }
    if (!ui.overlay)
        ui.overlay = [](AppState& s) { return std::make_unique<FloatingOverlay>(s); };
    if (!ui.trayIcon)
        ui.trayIcon = [](TrayIcon::Options o) { return std::make_unique<TrayIcon>(std::move(o)); };
    if (!ui.notices)
        ui.notices = [] { return BusTrayNotices::create("Kestrelux"); };
    if (!ui.welcome)
        ui.welcome = [] { return std::make_unique<WelcomeWindow>(); };
    if (!openUrl)
        openUrl = [](const std::string& uri) { return os::openExternal(uri); };
    // Copies openUrl as settled just above, so links in dialogs go through a caller's own opener
    // too.
    if (!dialogs)
        dialogs = [open = openUrl] { return makeJuceTrayDialogs(open); };
    if (!reveal)
        reveal = [](const std::filesystem::path& p) { return os::revealInFileManager(p); };
    if (!restartMachine) {
        restartMachine = [] {
            // By absolute path: a PATH of the user's could name another program.
            const auto r = os::launchProcess({"/usr/bin/systemctl", "reboot"}, {true, true});
            // Success means that systemctl was started, not that the reboot has begun. The child
            // is passed on for reaping, so it does not stay behind as a zombie.
            if (r.ok())
                os::reapLater(r.pid);
            return r.ok();
        };
    }
    if (!quit)
        quit = [] { juce::JUCEApplicationBase::quit(); };
    if (!relaunchDeElevated)
        relaunchDeElevated = [e = env] {
            return relaunchDeElevatedIfElevated(os::ProcessPrivileges::system(), e);
        };
    if (!installAutostart) {
        installAutostart = [e = env, p = trayProgram](bool onDemand) {
            launch_agent::Context c;
            c.trayProgram = p;
            c.env = e;
            return launch_agent::install(onDemand, c);
        };
    }
    // The tray:: is needed here and for endStartedDaemon: inside a member function the plain name
    // finds the field, not the free function.
    if (!signalDaemonQuit)
        signalDaemonQuit = [e = env] { return tray::signalDaemonQuit(e); };
    if (!endStartedDaemon)
        endStartedDaemon = [] { return tray::endStartedDaemon(); };
    if (!vst3PendingReplacement)
        vst3PendingReplacement = [e = env] { return isVst3PendingReplacement(e); };
    if (!hotkeyBackend)
        hotkeyBackend = [] { return makeX11HotkeyBackend(); };
    if (!updater)
        updater = [] { return std::make_unique<SparkleUpdater>(); };
    if (!kernelCrashScan)
        kernelCrashScan = [] { reportKernelCrashesToSentry(); };

    // The workers follow the application's environment.
    supervisor.env = env;
    // A program path named in the supervisor's options stays, whereas env is overwritten in all
    // three workers' options, even when the caller had set it there.
    if (supervisor.trayProgram.empty())
        supervisor.trayProgram = trayProgram;
    if (supervisor.daemonProgram.empty())
        supervisor.daemonProgram = daemonProgram;
    recording.env = env;
    levels.env = env;
}

} // namespace kestrelux::tray
