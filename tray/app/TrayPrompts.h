#pragma once
// The windows the tray asks and tells through: its dialogs, the questions it puts to the person
// (turning Feedback Protection off, the on-demand mode, uninstalling) and what their answers change,
// and the warnings of the workers' news (a capture that ended, a daemon of another version).
//
// Thread contract: message thread only; the answers arrive there too, and none once the application
// is gone.

#include "tray/app/TrayDialogs.h"

#include <juce_core/juce_core.h>
#include <memory>
#include <string>

namespace kestrelux::tray {

class KestreluxApp;
class UninstallPrompts;

class TrayPrompts {
public:
    explicit TrayPrompts(KestreluxApp& app);
    ~TrayPrompts();

    // Shows one window (dropped with a warning when there are no dialogs).
    void show(TrayAlert alert, TrayAlertAnswer answer = {});
    // The settings' uninstall conversation through these dialogs (made on the first call).
    UninstallPrompts& uninstallPrompts();

    void confirmDisableFeedbackProtection(bool on);
    void confirmDaemonModeChange(const juce::String& mode);
    // The daemon ended a take of the tray's with a message for the person.
    void tellRecordingStopped(const std::string& message);
    // One window at a time: a second call while one is open does nothing.
    void showVersionMismatchDialog(const juce::String& host, int major, int minor, int patch);
    bool mismatchDialogOpen() const { return versionMismatchDialogOpen_; }

private:
    KestreluxApp& app_;
    std::unique_ptr<TrayDialogs> dialogs_;
    std::unique_ptr<UninstallPrompts> uninstallPrompts_;
    bool versionMismatchDialogOpen_ = false;
};

} // namespace kestrelux::tray
