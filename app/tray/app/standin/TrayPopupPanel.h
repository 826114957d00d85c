#pragma once
// Placeholder of the popup panel until the panel lands: the members the application calls and
// sets, with the panel's names and signatures, and nothing of its look. It counts what the
// application asked of it so that tests can see it.

#include "app/tray/state/AppState.h"
#include "core/identity/SourceSelection.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>
#include <vector>

// Tests look at what the placeholder counted only while it stands in.
#define KX_TRAY_PANEL_STANDIN 1

namespace kestrelux::tray {

class TrayPopupPanel : public juce::Component {
public:
    std::function<void()> onStartRecording;
    std::function<void()> onStopRecording;
    std::function<void()> onDiscardRecording;
    std::function<void(unsigned rateHz)> onSampleRateChanged;
    std::function<void(int bits)> onBitDepthChanged;
    std::function<void(const juce::File&)> onRecordingFolderChanged;
    std::function<void()> onExportLogs;
    std::function<void()> onStartDaemon;
    std::function<void(bool on)> onFeedbackProtectionChanged;
    std::function<void(bool show)> onOverlayToggled;
    std::function<void(bool chosenApps)> onSourceModeChanged;
    std::function<void(std::vector<kestrelux::ChosenApp>)> onChosenAppsChanged;
    std::function<void(std::string id, std::string name, bool use)> onInputDeviceChanged;
    std::function<void(bool on)> onSystemAudioToggled;
    std::function<void(int style)> onIndicatorStyleChanged;
    std::function<void(unsigned argb)> onIndicatorColourChanged;
    std::function<void(const juce::String& mode)> onDaemonModeChanged;
    std::function<void(unsigned modifiers, int key)> onHotkeyChanged;
    std::function<void(bool listening)> onHotkeyCaptureActive;
    std::function<void()> onHidden;

    bool connected = false;
    bool sourcePageOpen = false;

    explicit TrayPopupPanel(AppState& appState) : state(appState) { setSize(300, 340); }

    void refreshStatus(AppState& s) {
        ++refreshCount;
        connected = s.daemonConnected;
        if (s.recording && sourcePageOpen) showSourcePicker(false);
    }
    void setUnresolvedApps(std::vector<std::string> names) { unresolvedApps = std::move(names); }
    void showSourcePicker(bool open) { sourcePageOpen = open; }
    void openSettings() { ++settingsOpened; }

    void paint(juce::Graphics& g) override {
        g.fillAll(juce::Colour(0xff1e1e1e));
        g.setColour(juce::Colour(0xffe0e0e0));
        g.setFont(juce::Font(15.0f, juce::Font::bold));
        g.drawText("Kestrelux", getLocalBounds().removeFromTop(40).reduced(16, 0), juce::Justification::centredLeft);
    }

    void visibilityChanged() override {
        if (!isVisible() && onHidden) onHidden();
    }

    AppState& state;
    // What the application asked (placeholder only).
    int refreshCount = 0;
    int settingsOpened = 0;
    std::vector<std::string> unresolvedApps;
};

} // namespace kestrelux::tray
