/*
 * Draws a plain panel naming the selected settings page and keeps the page number within the four
 * that exist. selectPage stores the page, reports a height that differs from the preferred one
 * through onHeightChanged, and repaints; paint then looks up the name by that number.
 */
#pragma once
// A placeholder for the settings window's content until the real section is built: the same
// class name and members (callbacks, pages, update), 480 x 340, showing which page is selected.

#include "app/tray/state/AppState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrelux::tray {

class SettingsSection : public juce::Component {
public:
    // May be left empty: selectPage tests it before the call. It receives the preferred height,
    // not the current one.
    std::function<void(int)> onHeightChanged;
    std::function<void(unsigned)> onSampleRateChanged;
    std::function<void(int)> onBitDepthChanged;
    std::function<void(const juce::File&)> onRecordingFolderChanged;
    std::function<void()> onExportLogs;
    std::function<void(bool)> onOverlayToggled;
    std::function<void(int)> onIndicatorStyleChanged;
    std::function<void(unsigned)> onIndicatorColourChanged;
    std::function<void(const juce::String&)> onDaemonModeChanged;
    std::function<void(unsigned, int)> onHotkeyChanged;
    std::function<void(bool)> onHotkeyCaptureActive;

    // Runs before an owner can set onHeightChanged, so the first size is not reported.
    SettingsSection() { setSize(480, 340); }

    void update(const AppState&) {}
    void selectPage(int page) {
        // Limits the page to 0 to 3, so 7 becomes 3 and -1 becomes 0; paint indexes its four names
        // with this value unchecked, so the two must change together.
        currentPage = juce::jlimit(0, 3, page);
        if (getHeight() != getPreferredHeight() && onHeightChanged) onHeightChanged(getPreferredHeight());
        repaint();
    }
    int getPreferredHeight() const { return 340; }
    int page() const { return currentPage; }

    void paint(juce::Graphics& g) override {
        static const char* const names[] = {"Recording", "Tray icon", "Behaviour", "System"};
        g.fillAll(juce::Colour(0xff1e1e1e));
        g.setColour(juce::Colour(0xff888888));
        g.setFont(13.5f);
        g.drawText(juce::String("Settings: ") + names[currentPage], getLocalBounds(), juce::Justification::centred);
    }

private:
    int currentPage = 0;
};

} // namespace kestrelux::tray
