#pragma once
// The capture plug-in's window in the DAW: capture status and format, live meters, the two modes
// (Record, Live to track), the first-run mode chooser, the owner notice, "Start Daemon", the update
// notice, the DAW's routing advice and the source choice (the picker opens over the window).
//
// The editor never talks to the daemon: it reads the processor's CaptureSessionState and recorder,
// writes a few flags into them, asks the session thread to act, and keeps the user's preferences in
// flag files of the per-user data folder. Everything runs on the message thread; a 33 ms tick polls
// the state. The rules it applies are the plain functions of plugin/editor/EditorModel.h.

#include "base/os/Clock.h"
#include "plugin/editor/EditorModel.h"
#include "plugin/ui/EditorLooks.h"
#include "plugin/ui/TakeWidgets.h"
#include "ui/picker/SourcePickerView.h"
#include "ui/picker/SourceSection.h"

#include <filesystem>
#include <functional>
#include <juce_audio_processors/juce_audio_processors.h>
#include <map>
#include <memory>

namespace kestrelux::plugin {

class KestreluxCapturePlugin;
class RecorderEngine;
class TakePlayer;
class CaptureSessionState;

class PluginEditor : public juce::AudioProcessorEditor,
                     public juce::DragAndDropContainer,
                     private juce::Timer {
public:
    struct Options {
        // The tick's millisecond clock (default: the steady clock).
        const os::IClock* clock = nullptr;
        // The host's description (default: what the plug-in wrapper reports).
        juce::String hostDescription;
        bool hostDescriptionSet = false;
        // Opens links (default: os::openExternal); returns whether it was handed on.
        std::function<bool(const std::string&)> openLink;
        // Asks a yes/no question (default: an asynchronous warning box with the two buttons);
        // `done` gets 1 for yes, 0 for no, and is not called once the editor is gone.
        std::function<void(const juce::String& title, const juce::String& message, const juce::String& yes,
                           const juce::String& no, std::function<void(int)> done)>
            confirm;
        // Asks for a file to save a take as (default: an asynchronous save chooser starting at
        // `start`); `done` gets the choice, or an empty file when cancelled.
        std::function<void(const juce::File& start, std::function<void(juce::File)> done)> chooseSaveTarget;
        // Asks for a recordings folder (default: an asynchronous folder chooser).
        std::function<void(const juce::File& start, std::function<void(juce::File)> done)> chooseFolder;
        // Shows a file or folder in the file manager (default: os::revealInFileManager).
        std::function<bool(const juce::File&)> reveal;
    };

    explicit PluginEditor(KestreluxCapturePlugin& processor);
    PluginEditor(KestreluxCapturePlugin& processor, Options options);
    ~PluginEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void switchToMode(int mode);
    void relayout();
    void fitHeightToContent();
    void updateModeUi();
    void setModeChooserVisible(bool shown);
    // The first time the editor is on screen: writes the current mode into ".vst-capture-mode" when
    // that file holds no mode yet, so that instances made later start in it and skip the chooser.
    // (An instance a host only constructs, to scan it, writes nothing: the first instance the user
    // opens still asks.)
    void rememberModeOnFirstShow();

    // Source choice.
    void setSourcePickerOpen(bool open);
    void refreshSourceSection();
    void selectInput(bool use, const std::string& id, const std::string& name);
    void setSystemAudioOn(bool on);
    void setChooseApps(bool choose);
    void persistSourceSelection(bool choose, std::vector<identity::ChosenApp> apps);
    // Changes the shared source selection as `change` says (only what it touches), sends it to the
    // session and shows it.
    void changeSourceSelection(const std::function<void(identity::SourceSelection&)>& change);

    // Update notice.
    void checkForUpdate();
    // The first line of a small file of the data folder; something there that cannot be read (a
    // FIFO, a folder, a link out of the folder, a file too large) reads as empty and is logged once.
    std::string readDataFile(const char* name);
    void refreshUpdateBanner();
    void dismissUpdate();

    // Recording and the takes panel (everything on the message thread; indices are the recorder's,
    // numbers the takes' own, which menus and questions use to find their take again).
    void toggleRecording();
    void startNewTake();
    void refreshRecordPanel();
    void refreshTakeList();
    void refreshTakeInfo();
    void togglePreview(int index);
    void renameTake(int index, juce::String text);
    void showTakeMenu(int index, juce::Rectangle<int> buttonBounds);
    void takeMenuChosen(int takeNumber, int result);
    void askDeleteTake(int takeNumber);
    void deleteTake(int takeNumber);
    void undoDelete();
    void finishPendingDelete(bool commit);
    void clearList();
    void saveTakeAs(int index);
    // Copies `take` over `target` so that a failed copy leaves `target` as it was.
    static bool saveCopy(const juce::File& take, const juce::File& target);
    void dragTakeOut(juce::Component& source, int index);
    void dragTakeOutFinished(int takeNumber, bool droppedOutside);
    void scrollWaveform(float delta);
    void showRecordingsFolderMenu();
    void folderMenuChosen(int result, const juce::File& folder);

    // The tick, public so tests can run it on their own clock.
    void tick() { timerCallback(); }

    // ---- For tests -------------------------------------------------------------------------------
    bool isPickerOpen() const { return pickerOpen; }
    bool isChooserShown() const { return chooserShown; }
    int contentHeight() const { return layout_.contentHeight; }
    const editor::Layout& layout() const { return layout_; }
    const editor::MeterState& meters() const { return meters_; }
    juce::String statusText() const { return statusLabel.getText(); }
    juce::String rateLineText() const { return juce::String(rateLine_.text); }
    juce::Colour statusDotColour() const { return juce::Colour(statusDot_); }
    picker::SourcePickerView& picker() { return sourcePicker; }
    picker::SourceSection& source() { return sourceSection; }
    ModeChooser& chooser() { return modeChooser; }
    PluginNotice& notice() { return updateNotice; }
    TakeList& takes() { return takeList; }
    TakeInfoChips& chips() { return takeInfoChips; }
    DragOutChip& dragChip() { return dragOutChip; }
    WaveDragArea& waveArea() { return waveDragArea; }
    bool undoPending() const { return undoDeadline != 0; }
    bool dragInProgress() const { return dragInProgress_; }
    int dragsFinished() const { return dragsFinished_; }
    juce::String listNoteText() const { return listNoteLabel.getText(); }
    juce::String deletedText() const { return deletedLabel.getText(); }
    juce::String sessionText() const { return sessionLabel.getText(); }
    juce::String recordStatusText() const { return recordStatusLabel.getText(); }
    juce::String errorLineText() const {
        return errorLabel.isVisible() ? errorLabel.getText() : juce::String();
    }
    double waveformViewStart() const { return waveViewStart; }
    // Whether the two menus' looks exist (they are made on first use).
    bool hasMenuLooks() const { return takeMenuLnf != nullptr && folderMenuLnf != nullptr; }
    // A child by its member name ("startDaemonButton", "recordTab", ...); nullptr when unknown.
    juce::Component* child(const std::string& name) const;
    // Called at the start of every paint (tests make it throw).
    std::function<void()> paintHook;
    // The scrolled content: every child but the picker lives on it, and it draws what paint draws.
    // It scrolls only when the content is taller than the tallest window (880 px).
    juce::Viewport& viewport() { return viewport_; }
    juce::Component& body() { return body_; }
    std::filesystem::path dataFolder() const;

private:
    void timerCallback() override;
    void construct();
    // The steps of construct, in its order: the order in which children are added is their z-order
    // and focus order.
    void setUpWindow();
    void restoreWindowState();
    void nameChildren();
    void buildHeader();
    void buildSourceSection();
    void buildSettings();
    void buildRoutePanel();
    void buildRecordPanel();
    void buildTakesPanel();
    void buildModeChooser();
    void buildNotices();
    void applyPreferenceFiles();
    void showModeChooserOnFirstRun();
    void finishOpening();
    // The steps of the tick, in its order.
    struct TickInputs;
    void pollFirstShowAndUpdates();
    void lockWhileRecording(bool recording);
    void pollTakesPanel(int64_t now);
    TickInputs readTickInputs(int64_t now) const;
    void refreshStatus(const TickInputs& in);
    void refreshChipKey(const TickInputs& in);
    bool refreshOwnerNotice();
    void refreshGuideLink(const std::string& host);
    void refreshRestartNotice();
    void followDaemonAndOutput(const TickInputs& in);
    void pollSourceSection(int64_t now);
    void refreshErrorLine(const TickInputs& in, bool otherOwner);
    void stepMeters(int64_t now);
    void setUpModeTab(juce::TextButton& button, int index);
    void applyVisibility();
    void buildRoutingAdvice();
    void showRoutingHelp();
    void setFlag(const char* file, bool on);
    void offerDaemonStart();
    void requestSourcePush();
    // Opens a link; when nothing could open it, says so beside `anchor` and copies what it names.
    void openLink(const std::string& uri, juce::Component& anchor);
    // Shows a file or folder in the file manager, with the same feedback.
    void reveal(const juce::File& file, juce::Component& anchor);
    std::string guideSlug();
    std::string guideUrl();
    juce::String hostDisplayName() const;
    template <typename F>
    void guarded(const char* entry, F&& body);
    void paintMeter(juce::Graphics& g, int y, const juce::String& label, float peak, float rms, float readout,
                    bool muted);
    int64_t nowMs() const { return clock_->nowMs(); }
    int takeIndexOf(int takeNumber) const;
    void paintWaveform(juce::Graphics& g);
    RecorderEngine* recorder() const;
    TakePlayer* player() const;
    bool isRecording() const;

    // The content under the window's scroll view: it paints through the editor's paint.
    class Body final : public juce::Component {
    public:
        explicit Body(PluginEditor& e) : editor_(e) {}
        void paint(juce::Graphics& g) override;

    private:
        PluginEditor& editor_;
    };

    KestreluxCapturePlugin& processor_;
    CaptureSessionState& state_;
    Options options_;
    const os::IClock* clock_;
    bool paintingBody_ = false;

    juce::Viewport viewport_;
    Body body_{*this};

    // Children, in creation order.
    juce::Label titleLabel, versionLabel, statusLabel;
    juce::TextButton recordTab{"Record"}, liveTab{"Live to track"};
    SegmentLnf segmentLnf;
    picker::SourceSection sourceSection;
    picker::SourcePickerView sourcePicker;
    juce::Slider gainSlider{juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight};
    juce::Label gainLabel;
    juce::ToggleButton monoToggle{"Mono"}, dcFilterToggle{"Remove DC offset"};
    DisclosureButton moreSettingsButton{"More settings"};
    juce::Label errorLabel;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> monoAttachment, dcAttachment;
    juce::Label mutedTitleLabel, mutedAdviceLabel;
    juce::HyperlinkButton showMeHowLink;
    juce::Image routingImage;
    juce::TextButton sendAudioButton{"My routing is set up, send audio"};
    juce::ToggleButton alwaysOutputToggle{"Always enable (I'll use Sends Only)"};
    juce::HyperlinkButton useRecordLink;
    juce::Label outputLabel;
    juce::TextButton muteButton{"Mute Output"};
    juce::Label liveTipLabel;
    juce::HyperlinkButton guideLink;
    RecordButton recordButton;
    juce::Label elapsedLabel, recordStatusLabel;
    juce::ToggleButton deleteUnusedToggle{"Delete unused takes at close"};
    juce::ToggleButton nativeRateToggle{"Native capture rate"};
    juce::ToggleButton showKeyToggle{"Show the key"};
    RowSwitchLnf rowLnf;
    juce::HyperlinkButton folderMenuLink;
    juce::Label folderSizeLabel;
    juce::HyperlinkButton whichModeLink;
    ModeChooser modeChooser;
    PluginNotice updateNotice;
    juce::Label ownerNoticeLabel;
    juce::TextButton useCaptureHereButton{"Use capture here"};
    WrapLink inputDeviceLink;
    juce::ToggleButton startOutputOnToggle{"Start with output on"};
    TooltipLookAndFeel tooltipLnf;
    juce::TooltipWindow tooltipWindow{this, 400};
    juce::TextButton startDaemonButton{"Start Daemon"};
    juce::HyperlinkButton supportLink;
    TakeInfoChips takeInfoChips;
    WaveDragArea waveDragArea;
    DragOutChip dragOutChip;
    juce::Label sessionLabel;
    juce::HyperlinkButton clearListLink;
    TakeList takeList;
    juce::Label deletedLabel;
    juce::TextButton undoButton{"Undo"};
    juce::Label listNoteLabel;
    // The looks of the take menu and the folder menu, made on first use and owned here (not by a
    // static, which would outlive JUCE when the host unloads the plug-in).
    std::unique_ptr<MenuLnf> takeMenuLnf, folderMenuLnf;

    std::map<std::string, juce::Component*> children_;

    // Editor state.
    bool advancedOpen = false;
    bool pickerOpen = false;
    int sizeBeforePickerW = 0, sizeBeforePickerH = 0;
    bool chooserShown = false;
    std::string offeredUpdateVersion;
    std::map<std::string, std::string> refusedDataFiles_; // name -> why, as last logged
    std::string restartNoticeText;
    bool painted_ = false;
    bool constructed_ = false;
    bool shownOnce_ = false;

    // Tick state.
    bool firstTickDone = false;
    int tickCounter = 0;
    uint32_t statusDot_ = editor::kDotGrey;
    editor::RateLine rateLine_;
    editor::ChipKey chipKey_;
    bool connectedSeen = false, liveOutputSeen = false;
    bool ownerNoticeShown = false;
    bool outputSeen = false;
    bool connectionSeen = true;
    bool errorShown = false;
    editor::SilenceWatch silenceWatch_;
    editor::DaemonStartWatch daemonStart_;
    int64_t folderSizeStamp = 0;
    int64_t lastSourceRefresh = 0;
    editor::MeterState meters_;
    editor::Layout layout_;

    // Takes panel state. Deadlines are times of the editor's monotonic millisecond clock; 0 = none.
    int64_t undoDeadline = 0;
    bool dragInProgress_ = false;
    int dragsFinished_ = 0;
    int openMenus_ = 0; // this editor's menus shown and not answered yet
    juce::String listNote;
    int64_t listNoteExpiry = 0;
    double waveViewStart = 0.0;
    // What the take list showed last: selected index, take count and preview file.
    int seenSelected = -2;
    size_t seenTakeCount = 0;
    juce::String seenPlayingFile;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginEditor)
};

} // namespace kestrelux::plugin
