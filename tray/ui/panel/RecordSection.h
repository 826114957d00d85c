#pragma once
// The panel's recording controls. Idle: "Record to File" with the hotkey drawn into its right end,
// the last take's file with a button that shows it in the file manager, where takes are saved, and
// after a take without audio a warning. Recording: REC, the time, the size, a level bar, Stop and,
// at the row's other end, Discard (an outline that asks for a second click: it deletes the take). It records
// nothing itself: its three callbacks go to the panel, and update redraws it from AppState (called with
// AppState::lock held).

#include "tray/state/AppState.h"
#include "tray/ui/ArmedAction.h"
#include "tray/ui/panel/LevelMeter.h"

#include <filesystem>
#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

class RecordSection : public juce::Component {
public:
    // How a file is shown in the file manager (default: os::revealInFileManager, its folder).
    using Revealer = std::function<bool(const std::filesystem::path&)>;

    std::function<void()> onRecord;
    std::function<void()> onStop;
    std::function<void()> onDiscard;

    explicit RecordSection(AppState& state, Revealer reveal = {});

    void update(const AppState& state);
    int getPreferredHeight() const;
    void resized() override;

    bool isRecording() const { return recording; }
    const juce::File& lastRecording() const { return lastFile; }
    // The children, for the panel's tests and for finding them on screen.
    juce::TextButton& record() { return recordButton; }
    juce::TextButton& discard() { return discardButton; }
    // Discard waits for its second click.
    bool discardArmed() const { return discardStep.armed(); }
    juce::TextButton& reveal() { return revealButton; }
    const juce::Label& hotkey() const { return hotkeyHint; }
    const juce::Label& savesTo() const { return savesToLabel; }
    const juce::Label& time() const { return timeLabel; }
    const juce::Label& size() const { return sizeLabel; }
    const juce::Label& rec() const { return recLabel; }
    const juce::Label& file() const { return fileLabel; }
    const juce::Label& silentTake() const { return silentTakeLabel; }
    const juce::Label& silentHint() const { return silentTakeHint; }
    LevelMeter& levelMeter() { return meter; }

    // "Saves to " and the folder, the home folder written as "~".
    static juce::String savesToText(const std::filesystem::path& folder);

private:
    bool hasLastFile() const { return lastFile.existsAsFile(); }
    // A save-location notice under the file row (with a last file only).
    bool noticeUnderFile() const {
        return hasLastFile() && fileLabel.isVisible() && savesToLabel.isVisible();
    }

    Revealer revealer;
    juce::TextButton recordButton{"Record to File"};
    juce::TextButton discardButton{"Discard"};
    juce::Label hotkeyHint;
    juce::Label savesToLabel;
    juce::Label timeLabel;
    juce::Label sizeLabel;
    juce::Label recLabel{{}, "REC"};
    juce::Label fileLabel;
    juce::TextButton revealButton;
    juce::Label silentTakeLabel;
    juce::Label silentTakeHint;
    bool lastTakeSilent = false;
    bool recording = false;
    juce::File lastFile;
    LevelMeter meter;
    ArmedAction discardStep{discardButton, "Discard", "Delete take?",
                            "Discard recording (delete file, no undo)", [this] { discardButton.repaint(); }};
};

} // namespace kestrelux::tray
