/*
 * Asks the user before feedback protection is turned off, the daemon mode changes to on-demand or
 * the tray is uninstalled, and tells of stopped recordings and version mismatches. Each prompt is
 * a TrayAlert passed to show(), which creates the dialogs on first use and wraps the answer so
 * that it runs only while the application is alive. What the user decided is carried out in the
 * answer, not after show() returns. Settings change under state.lock, and the IPC worker is told
 * once the lock is released.
 */
#include "tray/app/TrayPrompts.h"

#include "base/log/Log.h"
#include "tray/app/KestreluxApp.h"
#include "tray/app/TrayRules.h"
#include "tray/app/TraySettings.h"
#include "tray/ui/settings/Uninstaller.h"

#include <vector>

namespace kestrelux::tray {

namespace {

constexpr const char* kOnDemandGuide = "https://" KX_PRODUCT_SITE_HOST "/guides/on-demand-mode";

// The uninstall question and its errors as tray dialogs (never blocking the message thread).
class DialogUninstallPrompts final : public UninstallPrompts {
public:
    explicit DialogUninstallPrompts(TrayPrompts& prompts) : prompts_(prompts) {}

    void confirmUninstall(std::function<void(bool ok)> answer) override {
        TrayAlert alert;
        alert.icon = TrayAlert::Icon::Warning;
        alert.title = UninstallTexts::questionTitle().toStdString();
        alert.text = UninstallTexts::question().toStdString();
        alert.buttons = {{"OK", 1, TrayAlert::Key::Return}, {"Cancel", 0, TrayAlert::Key::Escape}};
        prompts_.show(std::move(alert), [answer = std::move(answer)](int result, const std::vector<bool>&) {
            // Cancel gives 0, as does closing the window otherwise, so only OK confirms.
            if (answer)
                answer(result == 1);
        });
    }

    void showError(const juce::String& title, const juce::String& text) override {
        TrayAlert alert;
        alert.icon = TrayAlert::Icon::Warning;
        alert.title = title.toStdString();
        alert.text = text.toStdString();
        // There is nothing to decide, so the answer is empty; show() tests for that before calling
        // it.
        prompts_.show(std::move(alert), {});
    }

private:
    TrayPrompts& prompts_;
};

} // namespace

TrayPrompts::TrayPrompts(KestreluxApp& app) : app_(app) {}

TrayPrompts::~TrayPrompts() = default;

void TrayPrompts::show(TrayAlert alert, TrayAlertAnswer answer) {
    // The factory may be empty or return null; dialogs_ then stays null and the next show() tries
    // again.
    if (!dialogs_)
        dialogs_ = app_.env_.dialogs ? app_.env_.dialogs() : nullptr;
    if (!dialogs_) {
        SPDLOG_WARN("Tray: no dialogs; dropped \"{}\"", alert.title);
        return;
    }
    dialogs_->show(std::move(alert), [alive = app_.alive_, answer = std::move(answer)](
                                         int result, const std::vector<bool>& ticked) {
        // The answers built in this class capture this and the application's state, so they must
        // not run once the flag is false.
        if (alive->load() && answer)
            answer(result, ticked);
    });
}

UninstallPrompts& TrayPrompts::uninstallPrompts() {
    // Made once and kept, so the reference stays valid for later calls and as long as
    // uninstallPrompts_ holds the object.
    if (!uninstallPrompts_)
        uninstallPrompts_ = std::make_unique<DialogUninstallPrompts>(*this);
    return *uninstallPrompts_;
}

void TrayPrompts::confirmDisableFeedbackProtection(bool on) {
    auto& state = app_.state;
    bool suppressed = false;
    {
        std::lock_guard lock(state.lock);
        suppressed = state.fpDisableWarningSuppressed;
    }
    // Turning protection on needs no question, and neither does turning it off once the warning is
    // suppressed. Both are saved and sent to the worker at once, without a dialog.
    if (on || suppressed) {
        {
            std::lock_guard lock(state.lock);
            state.feedbackProtection = on;
            app_.saveSettings();
        }
        if (app_.ipcWorker)
            app_.ipcWorker->setFeedbackProtection(on);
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
    show(std::move(a), [this, &state](int result, const std::vector<bool>& ticked) {
        const bool dontAsk = !ticked.empty() && ticked[0];
        if (result == 1) {
            {
                std::lock_guard lock(state.lock);
                state.feedbackProtection = false;
                // The "or" keeps an earlier suppression even when the box is not ticked. The tick
                // counts only together with Disable: ticking the box and then cancelling leaves
                // the warning in place for next time.
                state.fpDisableWarningSuppressed = state.fpDisableWarningSuppressed || dontAsk;
                app_.saveSettings();
            }
            if (app_.ipcWorker)
                app_.ipcWorker->setFeedbackProtection(false);
        }
        // Runs after Cancel too, when the setting is unchanged, so the panel shows the stored
        // value and not the click that led here.
        app_.refreshPanel();
    });
}

void TrayPrompts::confirmDaemonModeChange(const juce::String& mode) {
    {
        // Choosing the current mode again does nothing. The lock covers only this comparison and
        // is released before applyDaemonMode or a dialog runs.
        std::lock_guard lock(app_.state.lock);
        if (mode.toStdString() == app_.state.daemonMode)
            return;
    }
    // From here on every mode other than kDaemonModeAlways is treated as on-demand: the answer
    // applies kDaemonModeOnDemand, not the mode passed in.
    if (mode == kDaemonModeAlways) {
        app_.applyDaemonMode(mode);
        return;
    }
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = "Switch to On-Demand Mode?";
    a.text = onDemandDialogText();
    // The arrow is spelled out as its UTF-8 bytes, which the JUCE dialogs decode with the rest of
    // the text.
    a.link = TrayAlert::Link{"Learn more about On-Demand mode \xe2\x86\x97", kOnDemandGuide, 550, 20};
    a.toggles = {
        {"I understand the trade-off and accept the risk of silent recordings when Kestrelux is closed", 550,
         28}};
    // Only Cancel has a key, so Return is not bound to the switch.
    a.buttons = {{"Cancel", 0, TrayAlert::Key::Escape}, {"Switch to On-Demand", 1, TrayAlert::Key::None}};
    show(std::move(a), [this](int result, const std::vector<bool>& ticked) {
        if (result == 1) {
            // Both the button and the tick are needed. Result 1 with the box unticked leaves the
            // mode as it is and shows a reminder; the user then has to choose the mode again to
            // get back to the question.
            if (!ticked.empty() && ticked[0]) {
                app_.applyDaemonMode(kDaemonModeOnDemand);
            } else {
                TrayAlert ack;
                ack.icon = TrayAlert::Icon::Info;
                ack.title = "Acknowledgment required";
                ack.text =
                    "Please tick the acknowledgment box to confirm the trade-off, or click Cancel to stay on "
                    "Always-on mode.";
                show(std::move(ack));
            }
        }
        app_.refreshPanelAndOverlay();
    });
}

void TrayPrompts::tellRecordingStopped(const std::string& message) {
    TrayAlert a;
    a.icon = TrayAlert::Icon::Warning;
    a.title = "Recording stopped";
    a.text = message;
    a.buttons = {{"OK", 1, TrayAlert::Key::Return}};
    show(std::move(a));
}

void TrayPrompts::showVersionMismatchDialog(const juce::String& host, int major, int minor, int patch) {
    // One dialog at a time: a mismatch reported while it is open is dropped, not queued. The
    // answer clears the flag whatever the result, so closing the window counts as well as the
    // button.
    if (versionMismatchDialogOpen_)
        return;
    const auto hostText = host.isEmpty() ? std::string("your DAW") : host.toStdString();
    SPDLOG_INFO("Version-mismatch dialog: host='{}', daemon={}.{}.{}", hostText, major, minor, patch);
    versionMismatchDialogOpen_ = true;
    TrayAlert a;
    a.icon = TrayAlert::Icon::Info;
    a.title = versionMismatchTitle(major, minor, patch);
    a.text = versionMismatchText(host.toStdString(), major, minor, patch);
    a.buttons = {{"Got it", 1, TrayAlert::Key::None}};
    show(std::move(a), [this](int, const std::vector<bool>&) { versionMismatchDialogOpen_ = false; });
}

} // namespace kestrelux::tray
