#pragma once
// The tray's popup panel: a borderless 300-pixel panel next to the notification area. Connected,
// it shows the daemon's capture status, Feedback Protection, the source row and the record
// section; offline, a "Start Daemon" view. The source row opens the source picker as a page of the
// panel itself (600 x 640). It hides 50 ms after the keyboard focus leaves it. It holds no logic of
// its own: every action leaves through a callback member, every text comes from AppState when the
// application calls refreshStatus with AppState::lock held. It owns the settings window.
//
// On X11 a temporary window is override-redirect and the window manager gives it no focus, so the
// panel takes the keyboard focus itself once its window is mapped.

#include "tray/state/AppState.h"
#include "tray/ui/TrayAppServices.h"
#include "tray/ui/glyph/AppIcon.h"
#include "tray/ui/panel/RecordSection.h"
#include "tray/ui/panel/SettingsSectionHost.h"
#include "tray/ui/panel/StatusSection.h"
#include "tray/ui/panel/UpdateBanner.h"
#include "ui/picker/InputHooks.h"
#include "ui/picker/SourcePickerView.h"
#include "ui/picker/SourceSection.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>
#include <string>
#include <vector>

namespace kestrelux::tray {

// The settings window: a document window whose close button only reports. It is built off the
// desktop and put there once its size and place are set: on X11 JUCE reads the window's geometry
// back from the server at every configure notification, and a window created early and resized
// later could be read back at its first geometry while a busy window manager still held the
// resize (the window then stayed in the corner at JUCE's 128 x 128 minimum).
class SettingsWindow : public juce::DocumentWindow {
public:
    std::function<void()> onClose;
    SettingsWindow(const juce::String& title, juce::Colour background, int buttons)
        : juce::DocumentWindow(title, background, buttons, false) {
        carryApplicationIcon(*this);
    }
    void closeButtonPressed() override {
        if (onClose)
            onClose();
    }
};

class TrayPopupPanel : public juce::Component {
public:
    static constexpr int kWidth = 300;
    static constexpr int kPageWidth = 600;
    static constexpr int kPageHeight = 640;
    static constexpr int kHideDelayMs = 50;
    static constexpr juce::uint32 kBackground = 0xff1e1e1e;
    static constexpr juce::uint32 kOutline = 0xff3a3a3a;

    // A label that reports a click released on it.
    class ClickableLabel : public juce::Label {
    public:
        std::function<void()> onClick;
        void mouseUp(const juce::MouseEvent& event) override;
    };

    struct Options {
        TrayAppServices* services = nullptr; // null: no update banner, Quit does nothing
        // Links (support mail, guides); default os::openExternal.
        std::function<bool(const std::string&)> openExternal;
        RecordSection::Revealer reveal;  // default os::revealInFileManager
        picker::InputHookOptions inputs; // the picker's input hooks
        picker::AppLister appLister;     // the picker's application list; default: the audio system's
        std::string supportAddress;      // default: the build's support address
        std::string siteHost;            // default: the build's product site
    };

    // ---- what the panel reports ----
    std::function<void()> onStartRecording;
    std::function<void()> onStopRecording;
    std::function<void()> onDiscardRecording;
    std::function<void(unsigned)> onSampleRateChanged;
    std::function<void(int)> onBitDepthChanged;
    std::function<void(const juce::File&)> onRecordingFolderChanged;
    std::function<void()> onExportLogs;
    std::function<void()> onStartDaemon;
    std::function<void(bool)> onFeedbackProtectionChanged;
    std::function<void(bool)> onOverlayToggled;
    std::function<void(bool)> onSourceModeChanged;
    std::function<void(std::vector<identity::ChosenApp>)> onChosenAppsChanged;
    std::function<void(std::string, std::string, bool)> onInputDeviceChanged;
    std::function<void(bool)> onSystemAudioToggled;
    std::function<void(int)> onIndicatorStyleChanged;
    std::function<void(unsigned)> onIndicatorColourChanged;
    std::function<void(const juce::String&)> onDaemonModeChanged;
    std::function<void(unsigned, int)> onHotkeyChanged;
    std::function<void(bool)> onHotkeyCaptureActive;
    std::function<void()> onHidden;

    explicit TrayPopupPanel(AppState& state);
    TrayPopupPanel(AppState& state, Options options);
    ~TrayPopupPanel() override;

    // Brings every text and visibility up to date; the caller holds AppState::lock.
    void refreshStatus(const AppState& state);
    // The workers' news: a panel on the screen (or its settings window, which shows the panel's
    // settings section) is brought up to date at once; a hidden one only notes that it missed news
    // and catches up when it opens (catchUp, or when it becomes visible). The caller holds
    // AppState::lock.
    void refreshIfShown(const AppState& state);
    // Brings a panel that missed news up to date (takes AppState::lock); nothing when it missed none.
    void catchUp();
    bool missedNews() const { return stale_; }
    void setUnresolvedApps(const std::vector<std::string>& names);
    void showSourcePicker(bool open);
    void openSettings();
    void layout();

    // The application does not re-read the source selection while the page is open.
    bool isSourcePageOpen() const { return sourcePageOpen; }
    // How many times refreshStatus ran (tests of the application's wiring).
    int refreshCount() const { return refreshes_; }
    bool isConnectedView() const { return connected; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void focusLost(FocusChangeType cause) override;
    void focusOfChildComponentChanged(FocusChangeType cause) override;
    void visibilityChanged() override;

    // ---- for tests and for finding the controls on screen (every child has its member's name as
    // component ID) ----
    juce::Component* child(const juce::String& id) const;
    StatusSection& status() { return statusSection; }
    ControlSection& control() { return controlSection; }
    picker::SourceSection& source() { return sourceSection; }
    RecordSection& record() { return recordSection; }
    UpdateBanner& banner() { return updateBanner; }
    picker::SourcePickerView& picker() { return sourcePicker; }
    SettingsSection& settings() { return settingsSection; }
    SettingsWindow* settingsWindowIfOpen() const { return settingsWindow.get(); }
    ClickableLabel& hotkey() { return hotkeyLabel; }
    juce::HyperlinkButton& support() { return supportLink; }
    juce::HyperlinkButton& guides() { return guidesLink; }
    const juce::Label& offlineMessage() const { return offlineText; }
    const juce::Label& version() const { return versionLabel; }

private:
    // A link handed to the desktop through our opener instead of JUCE's.
    class ExternalLink : public juce::HyperlinkButton {
    public:
        // The address is given at construction: a URL copied in (setURL) trips JUCE's copy of an
        // empty memory block (memcpy from null), which UBSan stops.
        ExternalLink(const juce::String& text, const juce::URL& url) : juce::HyperlinkButton(text, url) {}
        std::function<void()> open;
        void clicked() override {
            if (open)
                open();
        }
    };

    // Takes the keyboard focus once the window is mapped (tried every 10 ms for 2 s).
    struct FocusTaker : juce::Timer {
        explicit FocusTaker(TrayPopupPanel& p) : panel(p) {}
        void timerCallback() override;
        TrayPopupPanel& panel;
        int tries = 0;
    };

    void checkFocusLater();
    bool focusIsInside() const;
    void placeHeader(juce::Rectangle<int>& r, int& extra);
    void placeFooter();
    void applySize(int w, int h, juce::Rectangle<int> oldBounds, bool onDesktop);
    void openLink(const juce::URL& url, juce::Component& anchor);
    static Options withDefaults(Options o);
    juce::URL supportUrl() const;
    juce::URL guidesUrl() const;

    Options options;
    bool connected = false;
    juce::Label titleLabel;
    juce::Label statusLabel;
    ClickableLabel hotkeyLabel;
    UpdateBanner updateBanner;
    StatusSection statusSection;
    ControlSection controlSection;
    picker::SourceSection sourceSection;
    RecordSection recordSection;
    picker::SourcePickerView sourcePicker;
    bool sourcePageOpen = false;
    juce::Point<int> savedTopLeft;
    bool savedTopLeftValid = false;
    AppState& state;
    SettingsSection settingsSection;
    juce::TextButton settingsButton{"Settings..."};
    std::unique_ptr<SettingsWindow> settingsWindow;
    juce::Label offlineTitle;
    juce::Label offlineText;
    juce::TextButton startDaemonButton{"Start Daemon"};
    juce::Label versionLabel;
    juce::TextButton quitButton{"Quit"};
    ExternalLink supportLink;
    ExternalLink guidesLink;
    bool layoutInProgress = false;
    FocusTaker focusTaker{*this};
    int refreshes_ = 0;
    bool stale_ = true; // nothing shown yet
};

} // namespace kestrelux::tray
