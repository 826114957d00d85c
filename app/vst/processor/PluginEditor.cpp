/*
 * Builds and runs the capture plug-in's window, which either records takes that can be dragged out
 * or routes captured audio into the DAW. construct() wires the controls and restores saved
 * settings; a 33 ms timer then polls the processor's shared state_ and the recorder and brings
 * labels, meters and lists up to date. The editor:: functions decide what shows and where, and
 * relayout() applies their answers in a fixed order: visibility, bounds, window height. Results of
 * menus, dialogs and drags arrive later, so most callbacks carry a take number and a SafePointer
 * instead of an index and a raw pointer.
 */
#include "app/vst/processor/PluginEditor.h"

#include "app/source-picker/InputHooks.h"
#include "app/vst/editor/SiteSettings.h"
#include "app/vst/processor/KestreluxCapturePlugin.h"
#include "app/vst/takes/RecorderEngine.h"
#include "app/vst/takes/TakePlayer.h"
#include "core/identity/DataFolder.h"
#include "core/log/Log.h"
#include "core/log/Sentry.h"
#include "platform/os/DesktopOpen.h"

#include <cmath>
#include <exception>

namespace kestrelux::plugin {

namespace {

// This name and the next are flag files in the data folder. Their content plays no part:
// construct() reads a preference as on when the file exists, and setFlag() brings the file in line
// when a toggle is clicked.
constexpr const char* kRecordingsTransientFile = ".vst-recordings-transient";
constexpr const char* kNativeRateFile = ".vst-native-rate";

const juce::Colour kText{0xffe0e0e0};
const juce::Colour kGrey{0xff888888};
const juce::Colour kBlue{0xff0a84ff};

// Goes through fromUTF8 because the texts passed in contain raw UTF-8 bytes, such as the middle
// dot in "WAV \xc2\xb7 0:12". JUCE's plain const char* constructor is meant for ASCII and would
// garble them. Reading stops at the first null byte.
juce::String str(const std::string& s) { return juce::String::fromUTF8(s.c_str()); }

// Shared look for the text labels. The border is given as top, left, bottom, right, so the text
// starts exactly at the label's left edge; paint() places the status dots relative to that edge.
void styleLabel(juce::Label& l, float size, juce::Colour colour, bool bold = false,
                juce::Justification just = juce::Justification::centredLeft) {
    l.setFont(juce::Font(size, bold ? juce::Font::bold : juce::Font::plain));
    l.setColour(juce::Label::textColourId, colour);
    l.setJustificationType(just);
    l.setBorderSize(juce::BorderSize<int>(1, 0, 1, 0));
}

void styleLink(juce::HyperlinkButton& b, const juce::String& text, float size, juce::Colour colour,
               juce::Justification just) {
    b.setButtonText(text);
    b.setFont(juce::Font(size), false, just);
    b.setColour(juce::HyperlinkButton::textColourId, colour);
}

// The hint travels as a component property, apart from the button text and the tooltip, and an
// empty hint leaves the property unset. A look-and-feel set here is held by plain pointer, so a
// toggle that gets one must also be in the destructor's reset list.
void styleToggle(juce::ToggleButton& t, const juce::String& hint, const juce::String& tip, juce::LookAndFeel* lnf) {
    if (hint.isNotEmpty()) t.getProperties().set("hint", hint);
    t.setTooltip(tip);
    t.setColour(juce::ToggleButton::textColourId, kText);
    if (lnf != nullptr) t.setLookAndFeel(lnf);
}

void styleBlueButton(juce::TextButton& b) {
    b.setColour(juce::TextButton::buttonColourId, kBlue);
    b.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
}

// Computed rectangles can have a negative size when the window is too narrow for their margins.
// Clamping turns a width of -4 into 0, so that JUCE gets an empty rectangle instead of an inverted
// one.
juce::Rectangle<int> toJuce(const editor::Rect& r) { return {r.x, r.y, std::max(r.w, 0), std::max(r.h, 0)}; }

// The Sends Only routing: a track strip whose output menu reads "Sends Only", drawn once and kept
// as PNG bytes like any other resource of the plug-in.
juce::MemoryBlock routingPicturePng() {
    juce::Image img(juce::Image::ARGB, 298, 91, true);
    {
        // The inner scope destroys the Graphics before the image is encoded below, so that drawing
        // is finished and flushed by the time the pixels are read.
        juce::Graphics g(img);
        g.setColour(juce::Colour(0xff2b2b2b));
        g.fillRoundedRectangle(0, 0, 298, 91, 6);
        g.setColour(juce::Colour(0xffb0b0b0));
        g.setFont(juce::Font(12.0f));
        g.drawText("Audio To", 12, 8, 120, 16, juce::Justification::centredLeft);
        g.setColour(juce::Colour(0xff3c3c3c));
        g.fillRoundedRectangle(12, 28, 274, 24, 3);
        g.setColour(juce::Colour(0xffffb000));
        g.drawRoundedRectangle(12, 28, 274, 24, 3, 2);
        g.setColour(juce::Colours::white);
        g.setFont(juce::Font(14.0f, juce::Font::bold));
        g.drawText("Sends Only", 22, 28, 200, 24, juce::Justification::centredLeft);
        g.setColour(juce::Colour(0xffb0b0b0));
        g.setFont(juce::Font(12.0f));
        g.drawText("Set the Kestrelux track's output here", 12, 60, 274, 20, juce::Justification::centredLeft);
    }
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(img, out);
    return out.getMemoryBlock();
}

} // namespace

// Runs body and stops exceptions at the editor's border, so that one thrown in a callback doesn't
// travel up into the host. The entry name goes into both the log line and the event name, so keep
// it short and stable. A return inside the body leaves just the lambda, not the calling method.
// The work after the throwing statement is lost, which matters for long bodies such as the
// timer's.
template <typename F>
void PluginEditor::guarded(const char* entry, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        SPDLOG_WARN("PluginEditor::{}: C++ exception swallowed: {}", entry, e.what());
        sentry::captureFunnelEvent(std::string("plugin.editor.exception.cpp.") + entry);
    } catch (...) {
        SPDLOG_WARN("PluginEditor::{}: unknown (likely NSException) swallowed", entry);
        sentry::captureFunnelEvent(std::string("plugin.editor.exception.other.") + entry);
    }
}

PluginEditor::PluginEditor(KestreluxCapturePlugin& processor) : PluginEditor(processor, Options{}) {}

// clock_ is chosen from options_, not from the parameter, which has been moved from by then.
// Members are initialised in declaration order, so options_ has to be declared before clock_.
// Without a clock in the options, the shared steady clock is used.
PluginEditor::PluginEditor(KestreluxCapturePlugin& processor, Options options)
    : juce::AudioProcessorEditor(processor), processor_(processor), state_(processor.sessionState),
      options_(std::move(options)), clock_(options_.clock != nullptr ? options_.clock : &os::SteadyClock::instance()) {
    // Starts from the current value, so that the first tick doesn't take an output that was
    // already on for a change and lay the window out again because of it.
    outputSeen = state_.outputEnabled.load();
    guarded("ctor", [this] { construct(); });
    constructed_ = true;
}

// One-time setup, called by the constructor inside guarded(). The order counts: the saved size and
// the child table come first, then the controls with their callbacks, then the preference files,
// then the first refresh and layout, and the timer last.
void PluginEditor::construct() {
    processor_.ensureIpcThread();
    setResizable(true, true);
    // The same four limits are repeated in the clamp of the saved size below and have to be
    // changed together. The source picker's minimum of 600 by 640 also has to stay within them.
    setResizeLimits(380, 300, 620, 880);

    tooltipWindow.setColour(juce::TooltipWindow::backgroundColourId, juce::Colour(0xfff0f0f0));
    tooltipWindow.setColour(juce::TooltipWindow::textColourId, juce::Colour(0xff1a1a1a));
    tooltipWindow.setColour(juce::TooltipWindow::outlineColourId, kGrey);
    tooltipWindow.setLookAndFeel(&tooltipLnf);

    // Window size and the state of the settings card are kept as properties of the parameter tree.
    // The destructor writes the size back, and the click handler of the settings button writes
    // advancedOpen.
    juce::ValueTree& tree = processor_.parameters.state;
    const int w = static_cast<int>(tree.getProperty("editorW", 440));
    const int h = static_cast<int>(tree.getProperty("editorH", 468));
    advancedOpen = static_cast<bool>(tree.getProperty("advancedOpen", false));
    // A saved size from outside the limits is pulled in, for example 900 by 200 becomes 620 by
    // 300. A size change makes JUCE call resized() at once, while children_ is still empty, so the
    // controls get their bounds from the later resized() call near the end of construct().
    setSize(std::clamp(w, 380, 620), std::clamp(h, 300, 880));

    // The names are the keys that join three places: this table, the bounds returned by
    // computeLayout() and the flags returned by visibility(). A control missing here is neither
    // placed nor shown by them, and is not hidden while the source picker is open. A name that
    // differs between the places is skipped silently.
    children_ = {{"titleLabel", &titleLabel},
                 {"versionLabel", &versionLabel},
                 {"statusLabel", &statusLabel},
                 {"recordTab", &recordTab},
                 {"liveTab", &liveTab},
                 {"sourceSection", &sourceSection},
                 {"sourcePicker", &sourcePicker},
                 {"gainSlider", &gainSlider},
                 {"gainLabel", &gainLabel},
                 {"monoToggle", &monoToggle},
                 {"dcFilterToggle", &dcFilterToggle},
                 {"moreSettingsButton", &moreSettingsButton},
                 {"errorLabel", &errorLabel},
                 {"mutedTitleLabel", &mutedTitleLabel},
                 {"mutedAdviceLabel", &mutedAdviceLabel},
                 {"showMeHowLink", &showMeHowLink},
                 {"sendAudioButton", &sendAudioButton},
                 {"alwaysOutputToggle", &alwaysOutputToggle},
                 {"useRecordLink", &useRecordLink},
                 {"outputLabel", &outputLabel},
                 {"muteButton", &muteButton},
                 {"liveTipLabel", &liveTipLabel},
                 {"guideLink", &guideLink},
                 {"recordButton", &recordButton},
                 {"elapsedLabel", &elapsedLabel},
                 {"recordStatusLabel", &recordStatusLabel},
                 {"deleteUnusedToggle", &deleteUnusedToggle},
                 {"nativeRateToggle", &nativeRateToggle},
                 {"showKeyToggle", &showKeyToggle},
                 {"folderMenuLink", &folderMenuLink},
                 {"folderSizeLabel", &folderSizeLabel},
                 {"whichModeLink", &whichModeLink},
                 {"modeChooser", &modeChooser},
                 {"updateNotice", &updateNotice},
                 {"ownerNoticeLabel", &ownerNoticeLabel},
                 {"useCaptureHereButton", &useCaptureHereButton},
                 {"inputDeviceLink", &inputDeviceLink},
                 {"startOutputOnToggle", &startOutputOnToggle},
                 {"startDaemonButton", &startDaemonButton},
                 {"supportLink", &supportLink},
                 {"takeInfoChips", &takeInfoChips},
                 {"waveDragArea", &waveDragArea},
                 {"dragOutChip", &dragOutChip},
                 {"sessionLabel", &sessionLabel},
                 {"clearListLink", &clearListLink},
                 {"takeList", &takeList},
                 {"deletedLabel", &deletedLabel},
                 {"undoButton", &undoButton},
                 {"listNoteLabel", &listNoteLabel}};

    // Header.
    titleLabel.setText("Kestrelux Capture", juce::dontSendNotification);
    styleLabel(titleLabel, 16.5f, kText, true);
    versionLabel.setText("v1.3.2", juce::dontSendNotification);
    styleLabel(versionLabel, 13.5f, kGrey, false, juce::Justification::centredRight);
    styleLabel(statusLabel, 13.5f, kText);
    for (auto* c : {static_cast<juce::Component*>(&titleLabel), static_cast<juce::Component*>(&versionLabel),
                    static_cast<juce::Component*>(&statusLabel)})
        addAndMakeVisible(*c);
    // The second argument is passed to switchToMode() as the mode itself, so 0 and 1 have to match
    // kRecordMode and kRouteMode.
    setUpModeTab(recordTab, 0);
    setUpModeTab(liveTab, 1);

    sourceSection.setCompact(0);
    sourceSection.onClick = [this] { setSourcePickerOpen(true); };
    addAndMakeVisible(sourceSection);
    sourcePicker.sharedWith = "the Kestrelux app";
    attachWinInputs(sourcePicker);
    sourcePicker.onChooseAppsToggled = [this](bool choose) { setChooseApps(choose); };
    // Emptying the list of apps also turns off the choice of apps. The flag is computed before the
    // list is moved, since a moved-from vector can't be asked reliably whether it was empty.
    sourcePicker.onChosenAppsChanged = [this](std::vector<ChosenApp> list) {
        const bool choose = !list.empty();
        persistSourceSelection(choose, std::move(list));
    };
    sourcePicker.onInputChanged = [this](bool use, std::string id, std::string name) { selectInput(use, id, name); };
    sourcePicker.onSystemAudioToggled = [this](bool on) { setSystemAudioOn(on); };
    sourcePicker.onDone = [this] { setSourcePickerOpen(false); };
    addChildComponent(sourcePicker);

    // Gain and the settings.
    gainSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 60, 20);
    gainSlider.setColour(juce::Slider::backgroundColourId, juce::Colour(0xff3a3a3a));
    gainSlider.setColour(juce::Slider::thumbColourId, kText);
    gainSlider.setColour(juce::Slider::trackColourId, kBlue);
    gainSlider.setColour(juce::Slider::textBoxTextColourId, kText);
    gainSlider.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(0xff2a2a2a));
    gainSlider.setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0xff3a3a3a));
    gainLabel.setText("Gain", juce::dontSendNotification);
    styleLabel(gainLabel, 14.5f, kText);
    styleToggle(monoToggle, "Sum left and right into one channel", "Sums left and right channels to mono.", &rowLnf);
    styleToggle(dcFilterToggle, "Removes DC and rumble below 5 Hz",
                "Removes DC offset and rumble below 5 Hz from the captured audio.\nBass is untouched. Recommended to "
                "keep on.",
                &rowLnf);
    moreSettingsButton.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    moreSettingsButton.expanded = advancedOpen;
    // Unlike the mode and the flag files, this state is stored in the parameter tree, so it
    // belongs to this plug-in instance. relayout() is needed because opening the card changes the
    // height of the content.
    moreSettingsButton.onClick = [this] {
        advancedOpen = !advancedOpen;
        moreSettingsButton.expanded = advancedOpen;
        processor_.parameters.state.setProperty("advancedOpen", advancedOpen, nullptr);
        relayout();
    };
    styleLabel(errorLabel, 13.5f, juce::Colour(0xffff7a70), false, juce::Justification::topLeft);
    // A minimum scale of 1 forbids squeezing the letters sideways, so long text wraps onto more
    // lines instead. The advice label further down does the same, which keeps it in step with the
    // unsqueezed text that resized() measures for its height.
    errorLabel.setMinimumHorizontalScale(1.0f);
    for (auto* c : {static_cast<juce::Component*>(&gainSlider), static_cast<juce::Component*>(&gainLabel),
                    static_cast<juce::Component*>(&monoToggle), static_cast<juce::Component*>(&dcFilterToggle),
                    static_cast<juce::Component*>(&moreSettingsButton), static_cast<juce::Component*>(&errorLabel)})
        addChildComponent(*c);
    // Each attachment ties a control to a parameter in both directions and sets the control to the
    // parameter's current value at once. It refers to the control, so it has to be destroyed
    // before the control is.
    gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(processor_.parameters,
                                                                                              "gain", gainSlider);
    monoAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(processor_.parameters,
                                                                                              "mono", monoToggle);
    dcAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(processor_.parameters,
                                                                                            "dcfilter", dcFilterToggle);

    // Route mode.
    styleLabel(mutedTitleLabel, 16.5f, juce::Colour(0xffff9800), true);
    styleLabel(mutedAdviceLabel, 14.5f, kText, false, juce::Justification::topLeft);
    mutedAdviceLabel.setMinimumHorizontalScale(1.0f);
    styleLink(showMeHowLink, "Show me how", 14.5f, kBlue, juce::Justification::centredLeft);
    showMeHowLink.onClick = [this] { showRoutingHelp(); };
    // The picture is encoded and decoded again here, once per editor. If either step yields
    // nothing, routingImage stays invalid and showRoutingHelp() shows no box.
    if (const juce::MemoryBlock png = routingPicturePng(); png.getSize() > 0)
        routingImage = juce::ImageFileFormat::loadFrom(png.getData(), png.getSize());
    styleBlueButton(sendAudioButton);
    sendAudioButton.onClick = [this] {
        state_.outputEnabled.store(true);
        SPDLOG_INFO("PluginEditor: output enabled by user");
        relayout();
    };
    alwaysOutputToggle.setColour(juce::ToggleButton::textColourId, kGrey);
    // This toggle and startOutputOnToggle are two views of one flag file. Each handler writes the
    // file and copies its state to the other with dontSendNotification, so that the copy doesn't
    // set off the other handler. Setting the flag doesn't change the output of the running
    // instance.
    alwaysOutputToggle.onClick = [this] {
        const bool on = alwaysOutputToggle.getToggleState();
        setFlag(kAutoOutputFile, on);
        startOutputOnToggle.setToggleState(on, juce::dontSendNotification);
    };
    styleLink(useRecordLink, "Just want a clip? Use Record instead", 14.5f, kGrey, juce::Justification::centredLeft);
    useRecordLink.onClick = [this] { switchToMode(kRecordMode); };
    outputLabel.setText("Output to DAW", juce::dontSendNotification);
    styleLabel(outputLabel, 14.5f, kText, true);
    // Writes the shared flag directly and lays out at once, so the click is answered without
    // waiting for the next tick. The button for sending audio is the counterpart that stores true.
    muteButton.onClick = [this] {
        state_.outputEnabled.store(false);
        SPDLOG_INFO("PluginEditor: output muted by user");
        relayout();
    };
    liveTipLabel.setText("Add a second track, set its input to this track, arm it and record.",
                         juce::dontSendNotification);
    styleLabel(liveTipLabel, 13.5f, kGrey);
    liveTipLabel.setMinimumHorizontalScale(0.7f);
    styleLink(guideLink, juce::String::fromUTF8("How to record this in your DAW \xe2\x86\x92"), 13.5f, kBlue,
              juce::Justification::centredLeft);
    guideLink.onClick = [this] { openLink(guideUrl()); };
    for (auto* c : {static_cast<juce::Component*>(&mutedTitleLabel), static_cast<juce::Component*>(&mutedAdviceLabel),
                    static_cast<juce::Component*>(&showMeHowLink), static_cast<juce::Component*>(&sendAudioButton),
                    static_cast<juce::Component*>(&alwaysOutputToggle), static_cast<juce::Component*>(&useRecordLink),
                    static_cast<juce::Component*>(&outputLabel), static_cast<juce::Component*>(&muteButton),
                    static_cast<juce::Component*>(&liveTipLabel), static_cast<juce::Component*>(&guideLink)})
        addChildComponent(*c);

    // Record mode.
    recordButton.setComponentID("record");
    recordButton.setName("record");
    // The record button pulls its state through these two callbacks when it needs it and keeps no
    // copy. refreshRecordPanel() therefore just has to repaint it after a change.
    recordButton.isRecording = [this] { return isRecording(); };
    recordButton.hasTakes = [this] {
        auto* r = recorder();
        return r != nullptr && !r->takes.empty();
    };
    recordButton.onClick = [this] { toggleRecording(); };
    elapsedLabel.setText("0:00", juce::dontSendNotification);
    styleLabel(elapsedLabel, 20.0f, kText, true);
    recordStatusLabel.setText("Ready to record", juce::dontSendNotification);
    styleLabel(recordStatusLabel, 13.5f, kGrey);
    recordStatusLabel.setBorderSize(juce::BorderSize<int>(0, 1, 0, 1));
    styleToggle(deleteUnusedToggle, "Takes you dragged out or saved are always kept",
                "On: when the DAW closes, takes you never dragged out or saved are deleted.\nOff (default): every take "
                "stays in the Recordings folder.\nTakes you dragged out or saved are never deleted either way.",
                &rowLnf);
    // The choice goes to two places: the recorder of this instance, which acts on it for the
    // present session, and the flag file, from which construct() restores it.
    deleteUnusedToggle.onClick = [this] {
        const bool on = deleteUnusedToggle.getToggleState();
        if (auto* r = recorder()) r->deleteUnusedOnExit.store(on);
        setFlag(kRecordingsTransientFile, on);
    };
    styleToggle(nativeRateToggle, "Record at the system rate, not the DAW's",
                "Off (default): record at your DAW's sample rate, so the take always drops cleanly into the session "
                "(every DAW, including Pro Tools).\nOn: record at the system capture rate. Bit-perfect if your "
                "system output rate matches the session, but a mismatched session may need conversion on import in "
                "some DAWs.",
                &rowLnf);
    // The flag is read by startNewTake() when a take begins, so a change during a recording
    // affects the next take and not the running one.
    nativeRateToggle.onClick = [this] {
        const bool on = nativeRateToggle.getToggleState();
        state_.nativeRate.store(on);
        setFlag(kNativeRateFile, on);
    };
    styleToggle(showKeyToggle, "After each take, next to the tempo",
                "Shows the take's key next to its tempo, as \"Am / C\" (the key or its relative, which use the same "
                "notes). Shown only when the detection is confident; otherwise the take shows \"Key unclear\".",
                &rowLnf);
    showKeyToggle.onClick = [this] {
        const bool on = showKeyToggle.getToggleState();
        setFlag(kShowKeyFile, on);
        sentry::captureFunnelEvent(on ? "plugin.key_switch.on" : "plugin.key_switch.off");
    };
    styleLink(folderMenuLink, juce::String::fromUTF8("Recordings folder \xe2\x96\xbe"), 13.5f, kBlue,
              juce::Justification::centredLeft);
    folderMenuLink.setTooltip("Where your takes are kept.");
    folderMenuLink.onClick = [this] { showRecordingsFolderMenu(); };
    styleLabel(folderSizeLabel, 13.5f, kGrey, false, juce::Justification::centredRight);
    for (auto* c : {static_cast<juce::Component*>(&recordButton), static_cast<juce::Component*>(&elapsedLabel),
                    static_cast<juce::Component*>(&recordStatusLabel), static_cast<juce::Component*>(&deleteUnusedToggle),
                    static_cast<juce::Component*>(&nativeRateToggle), static_cast<juce::Component*>(&showKeyToggle),
                    static_cast<juce::Component*>(&folderMenuLink), static_cast<juce::Component*>(&folderSizeLabel)})
        addChildComponent(*c);

    // The takes panel.
    takeList.onSelect = [this](int id) {
        if (auto* r = recorder()) r->selectTake(id);
        waveViewStart = 0.0;
        refreshTakeList();
        refreshRecordPanel();
        repaint();
    };
    takeList.onDrag = [this](int id) { dragTakeOut(takeList, id); };
    takeList.onListen = [this](int id) { togglePreview(id); };
    // The id is an index into takes. It is checked and turned into the take's number straight
    // away, because the confirmation may be answered after the list has shifted.
    takeList.onDelete = [this](int id) {
        auto* r = recorder();
        if (r != nullptr && id >= 0 && id < static_cast<int>(r->takes.size()))
            askDeleteTake(r->takes[static_cast<size_t>(id)].number);
    };
    takeList.onRename = [this](int id, juce::String text) { renameTake(id, std::move(text)); };
    takeList.onMenu = [this](int id, juce::Rectangle<int> bounds) { showTakeMenu(id, bounds); };
    dragOutChip.onDrag = [this](juce::Component& source) {
        if (auto* r = recorder()) dragTakeOut(source, r->selectedIndex);
    };
    // Shows the format and the length of the current take, for example "WAV \xc2\xb7 0:12", and an
    // empty text when there is no recorder.
    dragOutChip.detailText = [this] {
        auto* r = recorder();
        if (r == nullptr) return juce::String();
        return str("WAV \xc2\xb7 " + editor::minutesSeconds(r->currentDurationSeconds()));
    };
    waveDragArea.onDrag = [this](juce::Component& source) {
        if (auto* r = recorder()) dragTakeOut(source, r->selectedIndex);
    };
    // The waveform can be dragged when a take is selected and nothing is being recorded.
    // paintWaveform() uses the same condition for its green border and the drag hint, so the two
    // should be kept equal.
    waveDragArea.canDrag = [this] {
        auto* r = recorder();
        return r != nullptr && !r->recording() && r->selectedIndex >= 0 &&
               r->selectedIndex < static_cast<int>(r->takes.size());
    };
    waveDragArea.onScroll = [this](float delta) { scrollWaveform(delta); };
    sessionLabel.setText("This session", juce::dontSendNotification);
    styleLabel(sessionLabel, 13.5f, kGrey, true);
    styleLink(clearListLink, "Clear list", 13.5f, kBlue, juce::Justification::centredRight);
    clearListLink.setTooltip("Hides these takes from the list. Their files stay in the Recordings folder.");
    clearListLink.onClick = [this] { clearList(); };
    styleLabel(deletedLabel, 13.5f, kText);
    undoButton.onClick = [this] { undoDelete(); };
    styleLabel(listNoteLabel, 13.5f, kGrey);
    listNoteLabel.setMinimumHorizontalScale(0.8f);
    for (auto* c : {static_cast<juce::Component*>(&takeInfoChips), static_cast<juce::Component*>(&waveDragArea),
                    static_cast<juce::Component*>(&dragOutChip), static_cast<juce::Component*>(&sessionLabel),
                    static_cast<juce::Component*>(&clearListLink), static_cast<juce::Component*>(&takeList),
                    static_cast<juce::Component*>(&deletedLabel), static_cast<juce::Component*>(&undoButton),
                    static_cast<juce::Component*>(&listNoteLabel)})
        addChildComponent(*c);

    styleLink(whichModeLink, "Which mode do I need?", 13.5f, kBlue, juce::Justification::centredRight);
    whichModeLink.onClick = [this] { setModeChooserVisible(true); };
    addAndMakeVisible(whichModeLink);
    // The pending choice is cleared first, so that a reopened editor doesn't ask again.
    // switchToMode() returns early when the chosen mode is already the current one, so the chooser
    // is hidden and the layout refreshed here and not left to that call.
    modeChooser.onChoose = [this](int mode) {
        processor_.modeChoicePending.exchange(false);
        SPDLOG_INFO("PluginEditor: mode chooser -> {}", mode != 0 ? "route" : "record");
        switchToMode(mode != 0 ? kRouteMode : kRecordMode);
        chooserShown = false;
        modeChooser.setVisible(false);
        relayout();
    };
    modeChooser.onGuide = [this] { openLink(guideUrl()); };
    addChildComponent(modeChooser);
    updateNotice.onAction = [this] { openLink(kUpdateLink); };
    updateNotice.onClose = [this] { dismissUpdate(); };
    addChildComponent(updateNotice);
    styleLabel(ownerNoticeLabel, 13.5f, kText, false, juce::Justification::centred);
    ownerNoticeLabel.setMinimumHorizontalScale(0.8f);
    styleBlueButton(useCaptureHereButton);
    // Just raises a request flag. Nothing is changed in the window yet: the notice goes away when
    // a later tick finds ownedElsewhere false.
    useCaptureHereButton.onClick = [this] { state_.claimRequested.store(true); };
    styleLink(inputDeviceLink,
              juce::String::fromUTF8("Capture on several tracks at once? Use the Kestrelux input device \xe2\x86\x92"),
              13.5f, kBlue, juce::Justification::centred);
    inputDeviceLink.onClick = [this] { openLink(editor::guideUrlFor("")); };
    styleToggle(startOutputOnToggle, "New instances, once your routing is set up",
                "When enabled, new plugin instances start with output on.\nOnly use this if your track routing is "
                "already set up (Sends Only in Ableton).",
                &rowLnf);
    startOutputOnToggle.onClick = [this] {
        const bool on = startOutputOnToggle.getToggleState();
        setFlag(kAutoOutputFile, on);
        alwaysOutputToggle.setToggleState(on, juce::dontSendNotification);
    };
    styleBlueButton(startDaemonButton);
    // The button stays disabled with its "Starting" text after the click, which prevents a second
    // request. The timer restores both when the connection comes up.
    startDaemonButton.onClick = [this] {
        SPDLOG_INFO("PluginEditor: user requested daemon start");
        startDaemonButton.setButtonText(juce::String::fromUTF8("Starting\xe2\x80\xa6"));
        startDaemonButton.setEnabled(false);
        processor_.requestDaemonStart();
    };
    styleLink(supportLink, kSupportAddress, 13.5f, kBlue, juce::Justification::centredRight);
    supportLink.setTooltip("Email support - opens your mail client");
    // The subject is escaped as a URL parameter, so that spaces and signs such as & don't end the
    // query early.
    supportLink.onClick = [this] {
        openLink(std::string("mailto:") + kSupportAddress + "?subject=" +
                 juce::URL::addEscapeChars(kSupportSubject, true).toStdString());
    };
    for (auto* c : {static_cast<juce::Component*>(&ownerNoticeLabel), static_cast<juce::Component*>(&useCaptureHereButton),
                    static_cast<juce::Component*>(&inputDeviceLink), static_cast<juce::Component*>(&startOutputOnToggle),
                    static_cast<juce::Component*>(&startDaemonButton)})
        addChildComponent(*c);
    addAndMakeVisible(supportLink);

    // Preference files.
    const auto folder = dataFolder();
    // The error_code overload of exists() reports trouble through ec instead of throwing. A folder
    // that can't be read thus counts as "flag not set", and the editor opens with the defaults.
    std::error_code ec;
    const bool autoOutput = std::filesystem::exists(folder / kAutoOutputFile, ec);
    startOutputOnToggle.setToggleState(autoOutput, juce::dontSendNotification);
    alwaysOutputToggle.setToggleState(autoOutput, juce::dontSendNotification);
    const bool transient = std::filesystem::exists(folder / kRecordingsTransientFile, ec);
    deleteUnusedToggle.setToggleState(transient, juce::dontSendNotification);
    // The recorder and state_ get the values read from disk as well, since setting the toggles
    // with dontSendNotification doesn't run their click handlers.
    if (auto* r = recorder()) r->deleteUnusedOnExit.store(transient);
    const bool native = std::filesystem::exists(folder / kNativeRateFile, ec);
    nativeRateToggle.setToggleState(native, juce::dontSendNotification);
    state_.nativeRate.store(native);
    showKeyToggle.setToggleState(std::filesystem::exists(folder / kShowKeyFile, ec), juce::dontSendNotification);

    // These four fill in the texts and rows that the first layout measures, so they have to come
    // before the final updateModeUi() and resized().
    refreshSourceSection();
    buildRoutingAdvice();
    refreshTakeList();
    refreshRecordPanel();

    auto* r = recorder();
    // The chooser is offered while a choice is pending, but not when a take is already selected,
    // so that reopening the window with a take in it goes straight to that take. The chooser
    // starts with mode 0 preselected.
    if (processor_.modeChoicePending.load() && (r == nullptr || r->selectedIndex < 0)) {
        modeChooser.preselected = 0;
        chooserShown = true;
        modeChooser.repaint();
        modeChooser.setVisible(true);
        modeChooser.toFront(false);
    }

    // The steps of relayout() written out. resized() is called explicitly because setSize() would
    // not call it if the size stayed the same.
    updateModeUi();
    resized();
    fitHeightToContent();
    // About 30 ticks a second. Started last, so that no tick meets a half-built window; if
    // construct() throws before this point, the timer doesn't run at all.
    startTimer(33);
    SPDLOG_INFO("PluginEditor: opened (size={}x{}, mode={})", getWidth(), getHeight(),
                state_.captureMode.load() == kRouteMode ? "route" : "record");
}

// Ends the timer before anything is taken apart, then finishes open business: menus are closed, a
// delete that could still be undone is made final, borrowed looks are given back and the window
// size is stored.
PluginEditor::~PluginEditor() {
    stopTimer();
    guarded("dtor", [this] {
        // A menu still open would outlive its look; close it now.
        if (openMenus_ > 0) juce::PopupMenu::dismissAllActiveMenus();
        if (auto* r = recorder(); r != nullptr && r->pendingDelete) {
            r->commitPendingDelete();
        }
        undoDeadline = 0;
        // JUCE components keep a plain pointer to their look-and-feel. Clearing it here means the
        // order in which the members are destroyed doesn't matter. Every control given segmentLnf,
        // rowLnf or tooltipLnf in construct() has its line here, and a new one needs one too.
        recordTab.setLookAndFeel(nullptr);
        liveTab.setLookAndFeel(nullptr);
        for (juce::ToggleButton* t : {&nativeRateToggle, &showKeyToggle, &deleteUnusedToggle, &dcFilterToggle,
                                      &monoToggle, &startOutputOnToggle})
            t->setLookAndFeel(nullptr);
        tooltipWindow.setLookAndFeel(nullptr);
        juce::ValueTree& tree = processor_.parameters.state;
        // With the source picker open, the window may have been enlarged for it. A size remembered
        // from before the picker is stored in that case, so the next editor doesn't open at the
        // picker's size.
        const bool saved = sizeBeforePickerW != 0 || sizeBeforePickerH != 0;
        tree.setProperty("editorW", saved ? sizeBeforePickerW : getWidth(), nullptr);
        tree.setProperty("editorH", saved ? sizeBeforePickerH : getHeight(), nullptr);
        SPDLOG_INFO("PluginEditor: closed");
    });
}

juce::Component* PluginEditor::child(const std::string& name) const {
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second;
}

std::filesystem::path PluginEditor::dataFolder() const { return appDataDirectory(); }

// The processor hands out base-class pointers, so the cast gives null both when there is no
// recorder and when it is of another type. Callers have to test the result. The same goes for
// player().
RecorderEngine* PluginEditor::recorder() const { return dynamic_cast<RecorderEngine*>(processor_.recorder()); }
TakePlayer* PluginEditor::player() const { return dynamic_cast<TakePlayer*>(processor_.player()); }
bool PluginEditor::isRecording() const {
    auto* r = recorder();
    return r != nullptr && r->recording();
}

void PluginEditor::setUpModeTab(juce::TextButton& button, int index) {
    // A click must not light the tab by itself, because switchToMode() can refuse it during a
    // recording. The lit state comes from updateModeUi(), which reads the mode that is really in
    // force.
    button.setClickingTogglesState(false);
    button.setLookAndFeel(&segmentLnf);
    button.onClick = [this, index] { switchToMode(index); };
    addAndMakeVisible(button);
}

// ---- Mode and visibility -------------------------------------------------------------------------

void PluginEditor::switchToMode(int mode) {
    // A running recording blocks the change, whichever control asked for it. After that the new
    // mode takes effect at once, and a failed write of the mode file is just logged, so the switch
    // still holds for this session.
    if (mode == state_.captureMode.load() || isRecording()) return;
    state_.captureMode.store(mode);
    const char* word = mode == kRouteMode ? "route" : "record";
    if (!editor::writeTextFile(dataFolder(), kCaptureModeFile, word))
        SPDLOG_WARN("PluginEditor: could not write {}", kCaptureModeFile);
    SPDLOG_INFO("PluginEditor: switched to {} mode", word);
    relayout();
}

// To be called after any change that can alter which controls show or how tall the content is. The
// order is fixed: resized() asks some controls whether they are visible, and fitHeightToContent()
// uses the content height that resized() has just computed.
void PluginEditor::relayout() {
    updateModeUi();
    resized();
    fitHeightToContent();
}

void PluginEditor::fitHeightToContent() {
    // The picker fills the whole window and has its own minimum size, so the height of the normal
    // content must not shrink the window beneath it.
    if (pickerOpen) return;
    const int h = editor::fittedHeight(layout_.contentHeight);
    // setSize() calls resized() again, but resized() doesn't call back into this method, so the
    // adjustment can't loop. The comparison also saves a needless second layout.
    if (h != getHeight()) setSize(getWidth(), h);
}

void PluginEditor::updateModeUi() {
    const int mode = state_.captureMode.load();
    recordTab.setToggleState(mode == kRecordMode, juce::dontSendNotification);
    liveTab.setToggleState(mode == kRouteMode, juce::dontSendNotification);
    applyVisibility();
}

// Gathers the facts that decide what is shown, asks editor::visibility() and applies its answer by
// name. A control not named in the answer keeps the visibility it has, which is why some are
// switched elsewhere in this class. The rows and the note are read from the controls, so those
// must be filled before this runs.
void PluginEditor::applyVisibility() {
    auto* r = recorder();
    editor::VisibilityInput in;
    in.mode = state_.captureMode.load();
    in.outputOn = state_.outputEnabled.load();
    in.advanced = advancedOpen;
    in.otherOwner = state_.ownedElsewhere.load();
    in.selectedTake = r != nullptr && r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size());
    in.listRows = !takeList.rows().empty();
    in.undoPending = undoDeadline != 0;
    in.listNote = listNoteLabel.getText().isNotEmpty();
    // While the picker is open, the other children are hidden whatever the state says. The timer
    // gets here on its ticks too, so a control that was shown a moment earlier in the same tick is
    // hidden again.
    if (pickerOpen) {
        for (auto& [name, c] : children_)
            if (c != &sourcePicker) c->setVisible(false);
        return;
    }
    for (const auto& [name, shown] : editor::visibility(in))
        if (juce::Component* c = child(name)) c->setVisible(shown);
}

void PluginEditor::setModeChooserVisible(bool shown) {
    chooserShown = shown;
    if (shown) {
        // When reopened from the link, the chooser preselects the mode in use, unlike the first
        // showing, which starts with mode 0.
        modeChooser.preselected = state_.captureMode.load();
        modeChooser.repaint();
        modeChooser.setVisible(true);
        modeChooser.toFront(false);
    } else {
        modeChooser.setVisible(false);
    }
    relayout();
}

// ---- Layout and painting -------------------------------------------------------------------------

void PluginEditor::resized() {
    // Collects the state that affects positions, lets computeLayout() work out the rectangles and
    // hands them to the children. The result stays in layout_, which paint(), paintWaveform() and
    // scrollWaveform() read later, so what they draw agrees with the last layout.
    guarded("resized", [this] {
        const int W = getWidth();
        if (pickerOpen) {
            sourcePicker.setBounds(getLocalBounds());
            return;
        }
        // These two fonts are used just for measuring. They have to keep the sizes with which
        // paint() draws the chips and the advice label shows its text, or the room reserved will
        // not fit the words.
        const juce::Font chipFont(13.5f);
        const juce::Font adviceFont(14.5f);
        editor::LayoutInput in;
        in.width = W;
        in.height = getHeight();
        in.mode = state_.captureMode.load();
        in.connected = connectedSeen;
        in.liveOutput = liveOutputSeen;
        in.toolsMask = state_.excludedToolsMask.load();
        in.outputOn = state_.outputEnabled.load();
        in.advanced = advancedOpen;
        in.otherOwner = state_.ownedElsewhere.load();
        in.updateVisible = updateNotice.isVisible();
        in.sourceVisible = sourceSection.isVisible();
        in.sourceRowHeight = sourceSection.rowHeight();
        in.errorVisible = errorLabel.isVisible();
        in.chooserShown = chooserShown;
        if (auto* r = recorder()) {
            in.selectedTake = r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size());
            in.takeChips = in.selectedTake || r->recording() || !r->takes.empty();
        }
        in.listRows = static_cast<int>(takeList.rows().size());
        in.undoPending = undoDeadline != 0;
        in.listNote = listNoteLabel.getText().isNotEmpty();
        in.statusTextWidth = juce::roundToInt(statusLabel.getFont().getStringWidthFloat(
                                                                                     statusLabel.getText()));
        // Adding a half before rounding pushes fractions upwards, so the last letter isn't cut
        // off: a text 40.2 wide becomes 40.7 and then 41, where plain rounding would give 40.
        in.chipTextWidth = [&](const std::string& s) {
            return juce::roundToInt(chipFont.getStringWidthFloat(str(s)) + 0.5f);
        };
        // The advice text has to wrap to the width the layout offers, so its height is known just
        // once that width is. The layout calls back with a width; it is raised to at least 1 and
        // the height is rounded up to whole pixels.
        in.adviceHeight = [&](int wrap) {
            juce::TextLayout tl;
            juce::AttributedString as(mutedAdviceLabel.getText());
            as.setFont(adviceFont);
            tl.createLayout(as, static_cast<float>(std::max(wrap, 1)));
            return static_cast<int>(std::ceil(tl.getHeight()));
        };
        layout_ = editor::computeLayout(in);
        // The picker is skipped, as it gets the full window in the branch above. Children without
        // a computed rectangle keep their former bounds.
        for (auto& [name, c] : children_) {
            if (c == &sourcePicker) continue;
            auto it = layout_.bounds.find(name);
            if (it != layout_.bounds.end()) c->setBounds(toJuce(it->second));
        }
        if (chooserShown) modeChooser.toFront(false);
    });
}

// Draws one channel: the peak as a pale bar, the RMS level as a solid bar over it, and the readout
// as a number. The bar leaves 82 pixels free: 14 on the left for the label and 68 on the right for
// the "0" and the readout. A meter 408 wide thus gets a bar of 326, and the readout ends at 14 +
// 326 + 14 + 54 = 408.
void PluginEditor::paintMeter(juce::Graphics& g, int y, const juce::String& label, float peak, float rms,
                              float readout, bool muted) {
    const auto& m = layout_.meter;
    const float barX = static_cast<float>(m.x + 14);
    const float barW = static_cast<float>(std::max(m.w - 82, 0));
    g.setFont(juce::Font(11.5f));
    g.setColour(kGrey);
    g.drawText(label, m.x, y - 3, 10, 12, juce::Justification::centredLeft);
    g.setColour(juce::Colour(0xff121212));
    g.fillRoundedRectangle(barX, static_cast<float>(y), barW, 6.0f, 3.0f);
    // The colours are laid over the whole bar width, not over the filled part, so a given level
    // has the same colour however long the fill is. A muted meter uses greys, which shows that
    // sound arrives but isn't sent on.
    juce::ColourGradient grad;
    if (muted) {
        grad = juce::ColourGradient(juce::Colour(0xff6e6e6e), barX, 0, juce::Colour(0xff8a8a8a), barX + barW, 0, false);
    } else {
        grad = juce::ColourGradient(juce::Colour(0xff4caf50), barX, 0, juce::Colour(0xfff44336), barX + barW, 0, false);
        grad.addColour(0.4167, juce::Colour(0xff4caf50));
        grad.addColour(0.7083, juce::Colour(0xffffeb3b));
        grad.addColour(0.8542, juce::Colour(0xffff9800));
        grad.addColour(0.9417, juce::Colour(0xfff44336));
    }
    float a = 0.0f;
    // The threshold keeps log10 away from zero, where it would be minus infinity. 0.0001 equals
    // -80 dB, so anything at or below that draws no bar; a peak of 0.5 gives about -6 dB.
    if (peak > 0.0001f) {
        a = editor::meterPosition(20.0f * std::log10(peak));
        if (a > 0) {
            g.setGradientFill(grad);
            g.setOpacity(0.42f);
            // A bar that shows at all is at least 6 pixels wide, which leaves room for the two
            // rounded ends of radius 3.
            g.fillRoundedRectangle(barX, static_cast<float>(y), std::max(6.0f, barW * a), 6.0f, 3.0f);
        }
    }
    if (rms > 0.0001f) {
        const float r = editor::meterPosition(20.0f * std::log10(rms));
        // The solid bar is cut to the length of the peak bar, so it can't stick out beyond it.
        // With no peak bar, a is 0 and the RMS bar is left out as well.
        if (std::min(a, r) > 0) {
            g.setGradientFill(grad);
            g.setOpacity(1.0f);
            g.fillRoundedRectangle(barX, static_cast<float>(y), std::max(6.0f, barW * std::min(a, r)), 6.0f, 3.0f);
        }
    }
    g.setOpacity(1.0f);
    g.setColour(kGrey.withAlpha(0.7f));
    g.drawText("0", juce::roundToInt(barX + barW + 1), y - 3, 10, 12, juce::Justification::centred);
    g.setColour(readout > 0.0001f ? kText : kGrey);
    g.drawText(str(editor::readoutText(readout)), juce::roundToInt(barX + barW + 14), y - 4, 54, 14,
               juce::Justification::centredRight);
}

// Paints what isn't a child component: panels, dots, chips, meters, waveform and the two lines of
// text about latency and rate. It relies on layout_ and on the values the timer stored. With the
// picker open, the background is enough, since the picker covers the window.
void PluginEditor::paint(juce::Graphics& g) {
    guarded("paint", [&] {
        if (paintHook) paintHook();
        painted_ = true;
        g.fillAll(juce::Colour(0xff1e1e1e));
        if (pickerOpen) return;
        const int W = getWidth();
        if (!layout_.tabPanel.empty()) {
            const auto r = toJuce(layout_.tabPanel).toFloat();
            g.setColour(juce::Colour(0xff121212));
            g.fillRoundedRectangle(r, 8.0f);
            g.setColour(juce::Colour(0xff3a3a3a));
            g.drawRoundedRectangle(r, 8.0f, 1.0f);
        }
        if (statusLabel.isVisible()) {
            const auto b = statusLabel.getBounds();
            // The dot sits in the gap to the left of the label, 10.5 pixels before the text
            // begins. The timer's partial repaint starts 16 pixels left of the label so that it
            // takes in the dot.
            drawStatusDot(g, {static_cast<float>(b.getX() + statusLabel.getBorderSize().getLeft()) - 10.5f,
                              static_cast<float>(b.getCentreY())},
                          juce::Colour(statusDot_), statusDot_ != editor::kDotGrey);
        }
        if (outputLabel.isVisible()) {
            const auto b = outputLabel.getBounds();
            drawStatusDot(g, {static_cast<float>(b.getX()) - 10.5f, static_cast<float>(b.getCentreY())},
                          juce::Colour(0xff4caf50), true);
        }
        g.setFont(juce::Font(13.5f));
        for (const auto& chip : layout_.chips) {
            const auto& b = chip.bounds;
            drawStatusDot(g, {b.x + 3.5f, b.y + b.h / 2.0f}, juce::Colour(chip.colour), chip.colour != editor::kDotGrey);
            g.setColour(juce::Colour(chip.bright ? 0xffe0e0e0 : 0xff9a9a9e));
            g.drawText(str(chip.text), b.x + 14, b.y, b.w - 14, b.h, juce::Justification::centredLeft, false);
        }
        // Levels are shown in grey when the route mode isn't passing audio to the DAW. In record
        // mode the output flag has no influence on the meter colours.
        const bool routeMuted = state_.captureMode.load() == kRouteMode && !state_.outputEnabled.load();
        const auto& m = layout_.meter;
        if (!m.empty()) {
            paintMeter(g, m.y + 5, "L", meters_.display[0], meters_.display[2], meters_.readout[0], routeMuted);
            paintMeter(g, m.y + 20, "R", meters_.display[1], meters_.display[3], meters_.readout[1], routeMuted);
        }
        if (!layout_.tickRow.empty()) {
            // The same two formulas as in paintMeter(). They have to stay equal, or the marks no
            // longer line up with the bars.
            const float barX = static_cast<float>(m.x + 14);
            const float barW = static_cast<float>(std::max(m.w - 82, 0));
            g.setFont(juce::Font(11.5f));
            // A tick without text draws its mark alone; at -2 dB a number would run into its
            // neighbours at the end of the scale.
            const std::pair<float, const char*> ticks[] = {{-40.f, "-40"}, {-20.f, "-20"}, {-10.f, "-10"}, {-5.f, "-5"},
                                                           {-2.f, nullptr}};
            for (const auto& [db, text] : ticks) {
                const int x = juce::roundToInt(barX + barW * editor::meterPosition(db));
                g.setColour(kGrey.withAlpha(0.4f));
                g.fillRect(x, layout_.tickRow.y, 1, 3);
                if (text != nullptr) {
                    g.setColour(kGrey.withAlpha(0.75f));
                    g.drawText(text, x - 16, layout_.tickRow.y + 3, 32, 12, juce::Justification::centred);
                }
            }
        }
        if (state_.captureMode.load() == kRecordMode && !layout_.waveform.empty()) {
            paintWaveform(g);
        } else if (!state_.outputEnabled.load() && layout_.mutedCard.h > 0) {
            const auto r = toJuce(layout_.mutedCard).toFloat();
            g.setColour(juce::Colour(0xff2a2a2a));
            g.fillRoundedRectangle(r, 6.0f);
            g.setColour(juce::Colour(0xffff9800));
            g.drawRoundedRectangle(r, 6.0f, 1.5f);
        }
        if (moreSettingsButton.isVisible() && advancedOpen && !layout_.settingsCard.empty()) {
            // The card starts one pixel higher and has rounded corners at the bottom but square
            // ones at the top, so that it joins the button row above it without a visible gap.
            const auto r = toJuce(layout_.settingsCard).toFloat().withTop(layout_.settingsCard.y - 1.0f);
            juce::Path p;
            p.addRoundedRectangle(r.getX(), r.getY(), r.getWidth(), r.getHeight(), 6.0f, 6.0f, false, false, true, true);
            g.setColour(juce::Colour(0xff19191a));
            g.fillPath(p);
            g.setColour(juce::Colour(0xff48484a));
            g.strokePath(p, juce::PathStrokeType(1.0f));
            g.setColour(juce::Colour(0xff2c2c2e));
            for (const auto& s : layout_.separators) g.fillRect(toJuce(s));
        }
        g.setFont(juce::Font(13.5f));
        const std::string latency =
            editor::latencyText(processor_.getSampleRate(), processor_.getBlockSize());
        if (!latency.empty()) {
            g.setColour(kGrey);
            g.drawText(str(latency), 16, layout_.latencyLineY, W - 32, 20, juce::Justification::centredLeft);
        }
        if (!rateLine_.text.empty()) {
            int x = 16;
            // When the rate is being converted, an orange dot goes in front and the text moves
            // from 16 to 28 to make room. The width shrinks by the same amount, so the right
            // margin remains 16.
            if (rateLine_.converting) {
                drawStatusDot(g, {19.5f, layout_.rateLineY + 10.0f}, juce::Colour(0xffff9800), true);
                x = 28;
                g.setColour(kText);
            } else {
                g.setColour(kGrey);
            }
            g.drawText(str(rateLine_.text), x, layout_.rateLineY, W - x - 16, 20, juce::Justification::centredLeft);
        }
    });
}

// Shows at most ten seconds of sound: the newest ten while recording, otherwise a window that the
// user scrolls and playback pulls along. It also updates waveViewStart, so painting is where the
// scroll position is brought into range.
void PluginEditor::paintWaveform(juce::Graphics& g) {
    auto* r = recorder();
    const bool recording = r != nullptr && r->recording();
    const bool selected = r != nullptr && r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size());
    const auto card = toJuce(layout_.waveform).toFloat();
    g.setColour(juce::Colour(0xff121212));
    g.fillRoundedRectangle(card, 8.0f);
    g.setColour(!selected || recording ? juce::Colour(0xff3a3a3a) : juce::Colour(0xff4caf50).withAlpha(0.6f));
    g.drawRoundedRectangle(card, 8.0f, 1.0f);
    // The 10 pixel margin on each side is assumed by scrollWaveform() too, which subtracts 20 from
    // the card's width.
    const auto inner = toJuce(layout_.waveform).reduced(10, 8);
    juce::Graphics::ScopedSaveState save(g);
    g.reduceClipRegion(inner);
    const double L = r != nullptr ? r->thumbnail().getTotalLength() : 0.0;
    // Play position in seconds; a negative value means that no cursor is drawn. It is set just
    // when the player is playing the very file of the selected take.
    double d = -1.0;
    if (!recording && selected) {
        if (auto* p = player(); p != nullptr && p->isPlaying() &&
                                p->currentFile() == r->takes[static_cast<size_t>(r->selectedIndex)].file) {
            d = p->positionSeconds();
            // Playback pulls the window along once the cursor has passed its ninth second or lies
            // before its start. With the window at 0 and the cursor at 9.05, the new start is
            // 8.05, so the cursor jumps to one second from the left edge. The clamp below corrects
            // starts that lie too far out.
            if (L > 10.0 && (d < waveViewStart || d > waveViewStart + 9.0)) waveViewStart = d - 1.0;
        }
    }
    if ((recording || selected) && L > 0.0) {
        double s = 0.0, e = L;
        if (recording) {
            s = std::max(L - 10.0, 0.0);
        } else if (L > 10.0) {
            // Limits the start so that the ten seconds stay inside the take: for a take of 12
            // seconds it lies between 0 and 2. Scrolling and following may overshoot freely
            // because of this step. A short take skips it and is drawn whole.
            waveViewStart = std::clamp(waveViewStart, 0.0, L - 10.0);
            s = waveViewStart;
            e = s + 10.0;
        }
        g.setColour(kBlue);
        r->thumbnail().drawChannels(g, inner, s, recording ? L : e, 1.0f);
        if (d >= 0.0) {
            const double sv = L <= 10.0 ? 0.0 : s;
            // Maps the time to a pixel within the visible span, which is the whole take when that
            // is shorter than ten seconds. A cursor at 1 second of a 4 second take lies at a
            // quarter of the width. The small lower limit rules out a division by zero.
            const float x = static_cast<float>(inner.getX() +
                                               (d - sv) / std::max(std::min(L, 10.0), 0.001) * inner.getWidth());
            g.setColour(juce::Colours::white);
            g.fillRect(x - 0.75f, static_cast<float>(inner.getY()), 1.5f, static_cast<float>(inner.getHeight()));
        }
        if (selected && !recording) {
            const auto text = inner.reduced(2, 1);
            g.setColour(juce::Colour(0xff4caf50));
            g.setFont(juce::Font(11.5f, juce::Font::bold));
            g.drawText(juce::String::fromUTF8("\xe2\xa0\xbf drag"), text, juce::Justification::topRight, false);
            if (L > 10.0) {
                g.setColour(kGrey);
                g.setFont(juce::Font(11.5f));
                g.drawText(juce::String::fromUTF8("scroll \xe2\x86\x94"), text, juce::Justification::bottomRight, false);
            }
        }
    } else if (recording) {
        // A recording with no thumbnail data yet gets a flat line, so the card shows that it is
        // running before the first sound is drawn.
        g.setColour(kBlue.withAlpha(0.5f));
        g.fillRect(inner.getX(), inner.getCentreY() - 1, inner.getWidth(), 2);
    } else if (!selected) {
        g.setColour(juce::Colour(0xffb0b0b0));
        g.setFont(juce::Font(14.5f));
        g.drawFittedText("1.  Choose what to record under Source\n2.  Press the record button, and again to "
                         "stop\n3.  Drag the clip from here onto any track",
                         inner.reduced(18, 8), juce::Justification::centredLeft, 3, 0.85f);
    }
}

// ---- The tick ------------------------------------------------------------------------------------

void PluginEditor::timerCallback() {
    // The one place where changes made outside the window reach it: shared state_ is read here,
    // compared with what was last shown, and laid out or repainted where it differs. The fields
    // ending in Seen or Shown hold those last values. Expensive jobs run on their own slower
    // rhythm.
    guarded("timerCallback", [this] {
        const int64_t now = nowMs();
        const bool recording = isRecording();
        if (!firstTickDone) {
            firstTickDone = true;
            relayout();
        }
        // 60 ticks of 33 ms make about two seconds between two looks at the update files.
        if (++tickCounter >= 60) {
            tickCounter = 0;
            checkForUpdate();
        }
        // actionEnabled should be the opposite of recording, so equality means that it is out of
        // date. An update can't be started from the notice during a recording, and the tooltip
        // gives the reason.
        if (updateNotice.actionEnabled == recording ||
            updateNotice.tooltipWhenDisabled != "Finish recording first") {
            updateNotice.actionEnabled = !recording;
            updateNotice.tooltipWhenDisabled = "Finish recording first";
            updateNotice.repaint();
        }
        liveTab.setEnabled(!recording);
        // The size of the folder is asked for at most about every two seconds. Setting
        // folderSizeStamp to 0 is how a change of folder makes the old figure count as out of
        // date.
        if (auto* r = recorder(); r != nullptr && now - folderSizeStamp > 2000) {
            folderSizeStamp = now;
            const int64_t bytes = r->recordingsBytes();
            folderSizeLabel.setText(bytes < 1 ? juce::String() : juce::File::descriptionOfSizeInBytes(bytes),
                                    juce::dontSendNotification);
        }
        // Zero means that no delete can be undone, so it is tested before the time. Once the
        // deadline has passed, the delete becomes final and the undo row gives up its space.
        if (undoDeadline != 0 && now >= undoDeadline) {
            undoDeadline = 0;
            if (auto* r = recorder()) r->commitPendingDelete();
            relayout();
        }
        if (auto* p = player()) p->tick();
        if (auto* r = recorder()) {
            auto* p = player();
            const bool playing = p != nullptr && p->isPlaying();
            const juce::String playingFile = playing ? p->currentFile().getFullPathName() : juce::String();
            // Selection, number of takes and playing file can change without a click in this
            // window, for example when a preview reaches its end. Comparing all three with the
            // last values avoids rebuilding the rows 30 times a second.
            if (r->selectedIndex != seenSelected || r->takes.size() != seenTakeCount || playingFile != seenPlayingFile) {
                seenSelected = r->selectedIndex;
                seenTakeCount = r->takes.size();
                seenPlayingFile = playingFile;
                refreshTakeList();
                relayout();
            }
            if (playing) repaint(toJuce(layout_.waveform));
        }
        // A temporary message has run out. Clearing listNote lets refreshTakeList() fall back to
        // the count of unused takes, or to no note.
        if (listNoteExpiry != 0 && now >= listNoteExpiry) {
            listNoteExpiry = 0;
            listNote.clear();
            refreshTakeList();
        }

        const bool connected = state_.connected.load();
        const int mode = state_.captureMode.load();
        const bool outputOn = state_.outputEnabled.load();
        const std::string host = hostDisplayName().toStdString();
        editor::StatusInput si;
        si.capturing = state_.capturing.load();
        si.connected = connected;
        si.hostPrepared = state_.prepared.load();
        si.sandboxBlocked = state_.sandboxBlocked.load();
        si.host = host;
        si.daemonRate = state_.daemonRate.load();
        si.rate = state_.rate.load();
        si.channels = state_.channels.load();
        const editor::StatusView status = editor::statusView(si);
        // The dot is painted by paint() and is not part of the label, so a change of its colour
        // needs its own repaint of the area around it.
        if (status.dotColour != statusDot_) {
            statusDot_ = status.dotColour;
            const auto b = statusLabel.getBounds();
            repaint(b.getX() - 16, b.getY() - 4, b.getWidth() + 32, b.getHeight() + 8);
        }
        const editor::RateLine rl = editor::rateLine(connected, si.daemonRate, si.rate, processor_.getSampleRate(),
                                                     mode, state_.nativeRate.load());
        if (!(rl == rateLine_)) {
            rateLine_ = rl;
            repaint(0, layout_.rateLineY, getWidth(), 20);
        }
        statusLabel.setColour(juce::Label::textColourId, juce::Colour(status.textColour));
        statusLabel.setText(str(status.text), juce::dontSendNotification);

        // connectedSeen and liveOutputSeen are inputs of resized() and have to be set before the
        // chips are compared. connectionSeen further down is a separate value that detects the
        // moment of a change.
        connectedSeen = connected;
        liveOutputSeen = connected && mode == kRouteMode && outputOn;
        const editor::ChipKey key{state_.excludedToolsMask.load(), liveOutputSeen, connected, true};
        if (!(key == chipKey_)) {
            chipKey_ = key;
            resized();
            fitHeightToContent();
            repaint();
        }

        const bool otherOwner = state_.ownedElsewhere.load();
        if (otherOwner) {
            std::string owner;
            {
                // The lock covers just the copying of the name. The label is set afterwards, so
                // the other holder of the lock doesn't wait for the user interface.
                std::lock_guard lock(state_.ownerHostLock);
                owner = state_.ownerHost;
            }
            if (owner.empty()) owner = "another instance";
            ownerNoticeLabel.setText(str("Kestrelux is capturing in " + owner + ".\nOnly one instance can capture at a time."),
                                     juce::dontSendNotification);
        }
        if (otherOwner != ownerNoticeShown) {
            ownerNoticeShown = otherOwner;
            relayout();
        }

        size_t excluded = 0;
        {
            std::lock_guard lock(state_.listLock);
            excluded = state_.excludedPids.size();
        }
        const std::string slug = guideSlug();
        // The link names the DAW when a process is excluded from capture and both its name and its
        // guide are known. Otherwise it falls back to the general text.
        if (excluded > 0 && !host.empty() && !slug.empty())
            guideLink.setButtonText(str("How to record this in " + host + " \xe2\x86\x92"));
        else
            guideLink.setButtonText(juce::String::fromUTF8("See our recording guides \xe2\x86\x92"));

        std::array<uint32_t, 3> version{state_.daemonVersion[0].load(), state_.daemonVersion[1].load(),
                                        state_.daemonVersion[2].load()};
        const std::string restart = editor::restartNoticeText(state_.versionSeverity.load(), version);
        if (restart != restartNoticeText) {
            restartNoticeText = restart;
            refreshUpdateBanner();
        }

        // Has to come before the two branches below. Both of them end in applyVisibility(), which
        // hides the button again when the picker is open.
        startDaemonButton.setVisible(!connected && !state_.sandboxBlocked.load());
        // The output can be switched from outside the editor too. In route mode that swaps whole
        // groups of controls, so a full layout follows; otherwise refreshing the visibility is
        // enough.
        if (mode == kRouteMode && outputOn != outputSeen) {
            outputSeen = outputOn;
            relayout();
        } else {
            outputSeen = outputOn;
            updateModeUi();
        }
        if (connected != connectionSeen) {
            connectionSeen = connected;
            // Undoes the "Starting" state that the click left on the button. It is ready again if
            // the connection is lost later.
            if (connected) {
                startDaemonButton.setButtonText("Start Daemon");
                startDaemonButton.setEnabled(true);
            }
            relayout();
        }
        // The selection is shared with the app, so it can change without this window taking part.
        // It is read again about once a second, but not under an open picker, where the user is
        // just editing it.
        if (!pickerOpen && now - lastSourceRefresh > 1000) {
            lastSourceRefresh = now;
            refreshSourceSection();
        }

        std::string errorText;
        {
            std::lock_guard lock(state_.errorLock);
            errorText = state_.errorText;
        }
        const editor::ErrorLine el = editor::errorLine(state_.lastError.load(), errorText, pickerOpen,
                                                       state_.offlineRender.load(), mode);
        if (el.visible) {
            errorLabel.setColour(juce::Label::textColourId, juce::Colour(el.colour));
            errorLabel.setText(str(el.text), juce::dontSendNotification);
        }
        // Comes after the visibility refresh above, so this line has the last word on the error
        // label for this tick. The comparison below uses el.visible alone, so that opening the
        // picker doesn't count as a change of the error.
        errorLabel.setVisible(el.visible && !pickerOpen);
        if (el.visible != errorShown) {
            errorShown = el.visible;
            relayout();
        }

        meters_.step({state_.meters[0].load(), state_.meters[1].load(), state_.meters[2].load(),
                      state_.meters[3].load()},
                     now);
        if (mode == kRecordMode) refreshRecordPanel();
        repaint();
    });
}

// ---- Source choice -------------------------------------------------------------------------------

void PluginEditor::setSourcePickerOpen(bool open) {
    // Switches between the normal window and the source picker. pickerOpen is set first because
    // layout, visibility and painting all branch on it, including the calls that setSize() sets
    // off from here. A repeated call with the same value does nothing.
    if (open == pickerOpen) return;
    pickerOpen = open;
    if (open) {
        // Refreshes the cached app list from the stored selection, so the copy taken under the
        // lock just below is current.
        refreshSourceSection();
        bool choose = false;
        std::vector<ChosenApp> apps;
        std::vector<uint32_t> pids;
        {
            std::lock_guard lock(state_.listLock);
            choose = state_.cachedChooseApps;
            apps = state_.cachedApps;
            pids = state_.excludedPids;
        }
        const SourceSelection sel = loadSourceSelection();
        sourcePicker.setExcludedApps(pids, "can't record your host");
        // The last argument is the system audio switch. It is stored the other way round, as
        // inputOnly, and so is negated.
        sourcePicker.open(choose, apps, editor::inputInUse(sel), sel.inputId, !sel.inputOnly);
        sourcePicker.setVisible(true);
        sourcePicker.toFront(false);
    } else {
        sourcePicker.close();
        if (sizeBeforePickerW != 0 || sizeBeforePickerH != 0) {
            const int w = sizeBeforePickerW, h = sizeBeforePickerH;
            // The remembered size is cleared before setSize(), because nonzero values mean "picker
            // still has the window" to the destructor. The local copies carry the numbers across.
            sizeBeforePickerW = sizeBeforePickerH = 0;
            setSize(w, h);
        }
        sourcePicker.setVisible(false);
    }
    // applyVisibility() hides these along with the rest when the picker opens, so closing it has
    // to show them again explicitly.
    for (juce::Component* c : {static_cast<juce::Component*>(&titleLabel), static_cast<juce::Component*>(&statusLabel),
                               static_cast<juce::Component*>(&versionLabel), static_cast<juce::Component*>(&sourceSection),
                               static_cast<juce::Component*>(&recordTab), static_cast<juce::Component*>(&liveTab),
                               static_cast<juce::Component*>(&whichModeLink), static_cast<juce::Component*>(&supportLink)})
        c->setVisible(!open);
    if (open) {
        errorLabel.setVisible(false);
        applyVisibility();
        sourcePicker.toFront(false);
        // The size is remembered after hiding and before enlarging. A window of 440 by 468 grows
        // to 600 by 640 and later returns to 440 by 468. One of 610 by 700 is big enough and
        // stays, in which case setSize() isn't called and the explicit resized() gives the picker
        // its bounds.
        sizeBeforePickerW = getWidth();
        sizeBeforePickerH = getHeight();
        if (getWidth() < 600 || getHeight() < 640) setSize(std::max(getWidth(), 600), std::max(getHeight(), 640));
        resized();
    } else {
        // Back to normal: the chooser and the update notice get their own conditions back, then
        // follow the same three steps as in relayout().
        modeChooser.setVisible(chooserShown);
        updateNotice.setVisible(!editor::updateNotice(restartNoticeText, offeredUpdateVersion).message.empty());
        updateModeUi();
        resized();
        fitHeightToContent();
    }
}

// Reads the stored selection and passes it on twice: into the caches in state_, under the lock
// they share with other users, and into the source row. The controls are updated after the lock is
// released.
void PluginEditor::refreshSourceSection() {
    const SourceSelection sel = loadSourceSelection();
    std::vector<std::string> unresolved;
    {
        std::lock_guard lock(state_.listLock);
        state_.cachedChooseApps = sel.chooseApps;
        state_.cachedApps = sel.apps;
        unresolved = state_.unresolvedApps;
    }
    sourceSection.update(sel.chooseApps, false, sel.apps);
    sourceSection.setInput(editor::inputInUse(sel), str(sel.inputName), sel.inputMix);
    sourceSection.setUnresolvedApps(unresolved);
}

void PluginEditor::selectInput(bool use, const std::string& id, const std::string& name) {
    // Loads the selection anew, changes one part and saves it. Starting from the stored version
    // keeps the fields this call doesn't deal with, even if another program has changed them
    // since. The two other setters work in the same way.
    SourceSelection sel = loadSourceSelection();
    editor::applySelectInput(sel, use, id, name);
    saveSelectionAndRestart(sel);
}

void PluginEditor::setSystemAudioOn(bool on) {
    SourceSelection sel = loadSourceSelection();
    editor::applySystemAudio(sel, on);
    saveSelectionAndRestart(sel);
}

// Turns the choice of apps on or off without losing the list: the cached apps are passed along in
// both cases, so switching back finds them again.
void PluginEditor::setChooseApps(bool choose) {
    std::vector<ChosenApp> apps;
    {
        std::lock_guard lock(state_.listLock);
        apps = state_.cachedApps;
    }
    persistSourceSelection(choose, std::move(apps));
}

void PluginEditor::persistSourceSelection(bool choose, std::vector<ChosenApp> apps) {
    SourceSelection sel = loadSourceSelection();
    editor::applyChosenApps(sel, choose, std::move(apps));
    saveSelectionAndRestart(sel);
}

// The processor is notified even when saving failed. The row is then filled from a fresh load, so
// it shows what is really stored and not what was asked for.
void PluginEditor::saveSelectionAndRestart(const SourceSelection& selection) {
    if (!selection.save())
        SPDLOG_WARN("PluginEditor: could not write the shared source selection to {}", sourceSelectionPath());
    requestSourcePush();
    refreshSourceSection();
}

void PluginEditor::requestSourcePush() { processor_.notifySourceChanged(); }

// ---- Files, notices and guidance -----------------------------------------------------------------

void PluginEditor::setFlag(const char* file, bool on) {
    if (!editor::setFlagFile(dataFolder(), file, on)) SPDLOG_WARN("PluginEditor: could not update {}", file);
}

// Compares the version on offer with the one the user has dismissed, both taken from the first
// line of a file. The banner is touched just when the result differs from the last one.
void PluginEditor::checkForUpdate() {
    const auto folder = dataFolder();
    const std::string version = editor::offeredVersion(editor::readFirstLine(folder / "available-update"),
                                                       editor::readFirstLine(folder / "update-dismissed"));
    if (version != offeredUpdateVersion) {
        offeredUpdateVersion = version;
        refreshUpdateBanner();
    }
}

// Merges two possible messages, a needed restart and an available update, into one banner. Texts
// are compared before they are set, which avoids repaints, and a layout follows just when the
// banner appears or disappears. An open picker keeps it hidden; closing the picker brings it back.
void PluginEditor::refreshUpdateBanner() {
    const editor::NoticeView v = editor::updateNotice(restartNoticeText, offeredUpdateVersion);
    if (v.visible) {
        const juce::String message = str(v.message), action = str(v.actionLabel);
        if (message != updateNotice.message || action != updateNotice.actionLabel || v.closable != updateNotice.closable) {
            updateNotice.message = message;
            updateNotice.actionLabel = action;
            updateNotice.closable = v.closable;
            if (restartNoticeText.empty()) // the restart notice keeps the tooltip it had
                updateNotice.tooltipWhenEnabled =
                    "Installs the update. Restart your DAW afterwards to load the new plug-in.";
            updateNotice.repaint();
        }
    }
    const bool show = v.visible && !pickerOpen;
    if (show != updateNotice.isVisible()) {
        updateNotice.setVisible(show);
        resized();
        fitHeightToContent();
        repaint();
    }
}

// Records the dismissed version in the file that checkForUpdate() reads. If the write fails,
// clearing the variable hides the banner for the moment, but the next check works from the
// unchanged files again.
void PluginEditor::dismissUpdate() {
    if (!editor::writeTextFile(dataFolder(), "update-dismissed", offeredUpdateVersion))
        SPDLOG_WARN("PluginEditor: could not write update-dismissed");
    offeredUpdateVersion.clear();
    refreshUpdateBanner();
}

juce::String PluginEditor::hostDisplayName() const {
    // The separate flag tells "no description was given" from "an empty one was given". In the
    // second case the empty text is used and JUCE isn't asked.
    const juce::String desc =
        options_.hostDescriptionSet ? options_.hostDescription : juce::String(juce::PluginHostType().getHostDescription());
    return str(editor::dawDisplayName(desc.toStdString()));
}

std::string PluginEditor::guideSlug() {
    const juce::String desc =
        options_.hostDescriptionSet ? options_.hostDescription : juce::String(juce::PluginHostType().getHostDescription());
    std::string slug = editor::guideSlugForDaw(desc.toStdString());
    // If the host's description leads to no guide, the name stored in state_ is tried. The result
    // can still be empty, and the tick then shows the general link text.
    if (slug.empty()) {
        std::string daw;
        {
            std::lock_guard lock(state_.dawNameLock);
            daw = state_.dawName;
        }
        slug = editor::guideSlugForDaw(daw);
    }
    return slug;
}

std::string PluginEditor::guideUrl() { return editor::guideUrlFor(guideSlug()); }

void PluginEditor::openLink(const std::string& uri) {
    bool ok = false;
    int error = 0;
    // A handler in the options replaces the system call completely. Its failures are logged with
    // error 0, since it returns no code.
    if (options_.openLink)
        ok = options_.openLink(uri);
    else
        ok = os::openExternal(uri, &error);
    if (!ok) SPDLOG_WARN("PluginEditor: could not open {} (error {})", uri, error);
}

// Fills in the texts that depend on the DAW. It runs once, from construct(), before the first full
// layout, because the height of the advice is measured from the text set here.
void PluginEditor::buildRoutingAdvice() {
    const juce::String desc =
        options_.hostDescriptionSet ? options_.hostDescription : juce::String(juce::PluginHostType().getHostDescription());
    const juce::String path = juce::File::getSpecialLocation(juce::File::hostApplicationPath).getFullPathName();
    const editor::RoutingAdvice a = editor::routingAdvice(desc.toStdString(), path.toStdString(), guideSlug());
    recordTab.getProperties().set("sub", "Record, then drag out");
    // The colour is kept as a signed int, since a juce::var has no unsigned 32-bit type. The bits
    // are unchanged, so the negative number converts back to the same colour.
    recordTab.getProperties().set("iconColour", static_cast<int>(0xffe0655c));
    recordTab.getProperties().set("icon", "record");
    liveTab.getProperties().set("sub", str(a.liveSub));
    liveTab.getProperties().set("iconColour", static_cast<int>(0xff0a84ff));
    liveTab.getProperties().set("icon", "live");
    mutedTitleLabel.setText(str(a.mutedTitle), juce::dontSendNotification);
    mutedAdviceLabel.setText(str(a.advice), juce::dontSendNotification);
    showMeHowLink.setButtonText(str(a.showMeHow));
    alwaysOutputToggle.setButtonText(str(a.alwaysOutput));
    liveTipLabel.setText(str(a.liveTip), juce::dontSendNotification);
    modeChooser.dawName = str(a.dawName);
    modeChooser.repaint();
}

void PluginEditor::showRoutingHelp() {
    const juce::String desc =
        options_.hostDescriptionSet ? options_.hostDescription : juce::String(juce::PluginHostType().getHostDescription());
    // The picture shows a menu entry of Ableton Live, so other hosts get the web guide instead.
    if (!desc.containsIgnoreCase("ableton")) {
        openLink(guideUrl());
        return;
    }
    if (!routingImage.isValid()) return;
    auto picture = std::make_unique<juce::ImageComponent>();
    picture->setImage(routingImage, juce::RectanglePlacement::centred);
    // The picture is scaled to the window and keeps its 298 by 91 proportions. A window 440 wide
    // gives 360 by 110, one 380 wide gives 340 by 104. The size has to be set before launching, as
    // the box forms itself around its content.
    const int d = std::min(getWidth() - 40, 360);
    const double aspect = static_cast<double>(routingImage.getWidth()) / routingImage.getHeight();
    picture->setSize(d, juce::roundToInt(d / aspect));
    juce::CallOutBox::launchAsynchronously(std::move(picture), showMeHowLink.getBounds(), this);
}

// ---- Recording -----------------------------------------------------------------------------------

void PluginEditor::toggleRecording() {
    // Starts or stops a take and then refreshes the list, the panel and the layout in the same
    // call, so the window doesn't wait for the next tick.
    auto* r = recorder();
    if (r == nullptr) return;
    if (r->recording())
        r->stopRecording();
    else
        startNewTake();
    refreshTakeList();
    refreshRecordPanel();
    relayout();
}

void PluginEditor::startNewTake() {
    auto* r = recorder();
    if (r == nullptr) return;
    // Preview and recording are kept apart: a running preview is stopped here, and togglePreview()
    // refuses to start one during a recording.
    if (auto* p = player()) p->stop();
    meters_.reset();
    waveViewStart = 0.0;
    // The DAW's rate is the default, 48000 stands in while the host hasn't set one, and the
    // capture rate wins if the user asked for it and it is known. In a 44100 session with capture
    // at 96000, the take is made at 96000 with the switch on and at 44100 with it off or while the
    // capture rate is still 0.
    double rate = processor_.getSampleRate();
    if (rate <= 0) rate = 48000;
    if (state_.nativeRate.load() && state_.rate.load() != 0) rate = state_.rate.load();
    // Takes are mono or stereo. A bus of 6 channels is recorded as 2, and one that reports 0 as 1.
    const int channels = std::clamp(processor_.getTotalNumOutputChannels(), 1, 2);
    if (!r->startRecording(rate, channels)) SPDLOG_WARN("PluginEditor: startRecording failed");
}

// Brings time, status line, tooltip and title in line with the recorder. Called on each tick in
// record mode and after actions on takes. While recording it also feeds the thumbnail that
// paintWaveform() draws.
void PluginEditor::refreshRecordPanel() {
    auto* r = recorder();
    if (r == nullptr) return;
    const bool recording = r->recording();
    elapsedLabel.setText(str(editor::minutesSeconds(r->currentDurationSeconds())), juce::dontSendNotification);
    elapsedLabel.setColour(juce::Label::textColourId, recording ? kText : kGrey);
    juce::String status;
    if (recording) {
        status = juce::String::fromUTF8("Recording\xe2\x80\xa6");
        // Negative means that no interruption was bridged; otherwise it is the position in the
        // take at which it happened. Waiting for the DAW takes precedence over it in the text.
        // hostStopAtSeconds below uses the same convention.
        const double bridged = r->bridgedAtSeconds.load();
        if (r->waitingForHost())
            status += juce::String::fromUTF8(" \xc2\xb7 waiting for the DAW's audio");
        else if (bridged >= 0)
            status += str(" \xc2\xb7 audio device changed at " + editor::minutesSeconds(bridged) + ", still recording");
        r->updateThumbnail();
    } else if (r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size())) {
        const double stopAt = r->takes[static_cast<size_t>(r->selectedIndex)].hostStopAtSeconds;
        if (stopAt >= 0)
            status = str("Take ended at " + editor::minutesSeconds(stopAt) +
                         " when the DAW's audio stopped \xc2\xb7 drag it into your DAW");
        else
            status = "Next: Take " + juce::String(r->nextTakeNumber);
    } else {
        status = "Ready to record";
    }
    recordStatusLabel.setText(status, juce::dontSendNotification);
    juce::String tip;
    if (recording)
        tip = "Stop";
    else if (r->takes.empty())
        tip = "Record";
    else
        tip = "Record a new take (Take " + juce::String(r->nextTakeNumber) + "). The takes you have stay in the list.";
    if (recordButton.getTooltip() != tip) recordButton.setTooltip(tip);
    recordButton.repaint();
    juce::String title;
    // A running take has no entry to ask for its name, so it is shown under nextTakeNumber. This
    // relies on the number not moving on before the take is finished.
    if (recording)
        title = "Take " + juce::String(r->nextTakeNumber);
    else if (r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size()))
        title = r->takes[static_cast<size_t>(r->selectedIndex)].displayName();
    if (title != takeInfoChips.title) {
        takeInfoChips.title = title;
        takeInfoChips.repaint();
    }
    refreshTakeInfo();
}

void PluginEditor::refreshTakeInfo() {
    auto* r = recorder();
    if (r == nullptr) return;
    // The version counter tells whether the analysis has produced anything new, so the chips
    // aren't rebuilt on each tick.
    const int generation = static_cast<int>(r->analysisVersion.load());
    if (generation == takeInfoChips.lastGeneration) return;
    takeInfoChips.lastGeneration = generation;
    takeInfoChips.setInfo(r->analysisInfo(), showKeyToggle.getToggleState());
}

// Turns a take's lasting number into its present index, or -1 if it is gone or there is no
// recorder. Used wherever time passes between the user's choice and the action, since indexes
// shift when takes are removed.
int PluginEditor::takeIndexOf(int takeNumber) const {
    auto* r = recorder();
    if (r == nullptr) return -1;
    for (int i = static_cast<int>(r->takes.size()) - 1; i >= 0; --i)
        if (r->takes[static_cast<size_t>(i)].number == takeNumber) return i;
    return -1;
}

// Rebuilds the rows from the recorder's takes, newest first, because the loop runs backwards. A
// row's id is the index in takes, not its place in the list, so hidden takes leave gaps in the
// ids.
void PluginEditor::refreshTakeList() {
    auto* r = recorder();
    if (r == nullptr) return;
    auto* p = player();
    const bool playing = p != nullptr && p->isPlaying();
    const juce::File playingFile = playing ? p->currentFile() : juce::File();
    std::vector<TakeRow> rows;
    int unused = 0;
    for (int i = static_cast<int>(r->takes.size()) - 1; i >= 0; --i) {
        const TakeListEntry& t = r->takes[static_cast<size_t>(i)];
        // Counted before hidden takes are skipped, since a take removed from view by "Clear list"
        // can still be deleted when the DAW closes and belongs in the warning.
        if (!t.draggedOut && !t.saved) ++unused;
        if (!t.listed) continue;
        TakeRow row;
        row.id = i;
        row.name = t.displayName();
        row.duration = str(editor::minutesSeconds(std::max(t.lengthSeconds, 0.0)));
        row.draggedOut = t.draggedOut;
        row.saved = t.saved;
        row.selected = i == r->selectedIndex;
        row.playing = playing && playingFile == t.file;
        rows.push_back(std::move(row));
    }
    // The count appears from five rows on: four rows read "This session", five read "This session
    // (5)".
    sessionLabel.setText(rows.size() < 5 ? juce::String("This session")
                                         : "This session (" + juce::String(static_cast<int>(rows.size())) + ")",
                         juce::dontSendNotification);
    // The old count has to be read before setRows() replaces the rows. A changed count or note
    // changes the height needed, and the layout may run just after both are in place.
    const size_t before = takeList.rows().size();
    const size_t after = rows.size();
    takeList.setRows(std::move(rows));
    juce::String note;
    // A temporary message goes before the standing warning. Without either, the note is empty and
    // its label takes no part in the layout.
    if (listNote.isNotEmpty())
        note = listNote;
    else if (deleteUnusedToggle.getToggleState() && unused > 0)
        note = (unused == 1 ? juce::String("1 unused take is") : juce::String(unused) + " unused takes are") +
               " deleted when the DAW closes.";
    const bool noteChanged = note != listNoteLabel.getText();
    listNoteLabel.setText(note, juce::dontSendNotification);
    if (before != after || noteChanged) relayout();
}

void PluginEditor::togglePreview(int index) {
    auto* r = recorder();
    auto* p = player();
    // Needs both a recorder and a player, and an index that still exists.
    if (r == nullptr || p == nullptr || index < 0 || index >= static_cast<int>(r->takes.size())) return;
    const juce::File file = r->takeFile(index);
    // A second click on the playing take stops it. An empty File is excluded first, so that a take
    // without a file can't match a player that has none.
    if (p->isPlaying() && file != juce::File() && p->currentFile() == file) {
        p->stop();
    } else if (!r->recording() && file != juce::File()) {
        if (index != r->selectedIndex) {
            r->selectTake(index);
            waveViewStart = 0.0;
            refreshRecordPanel();
        }
        if (!p->play(file)) SPDLOG_WARN("PluginEditor: could not preview {}", file.getFullPathName().toStdString());
    }
    refreshTakeList();
    repaint();
}

void PluginEditor::renameTake(int index, juce::String text) {
    auto* r = recorder();
    if (r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size())) return;
    const TakeListEntry& take = r->takes[static_cast<size_t>(index)];
    // The preview is stopped first, so the player is no longer on the file when its name changes.
    if (auto* p = player(); p != nullptr && p->isPlaying() && p->currentFile() == take.file) p->stop();
    // Copied before the rename, because take refers to an entry that the recorder may change
    // during the call. The message depends on the state from before it.
    const bool draggedOut = take.draggedOut;
    const bool ok = r->renameTake(index, text);
    // Explains for six seconds why the file kept its name. A blank text is left out, as the user
    // then asked for no new name.
    if (text.trim().isNotEmpty() && !ok && draggedOut) {
        listNote = "Renamed in the list. The file keeps its name, your DAW uses it.";
        listNoteExpiry = nowMs() + 6000;
    }
    refreshTakeList();
    refreshRecordPanel();
}

void PluginEditor::showTakeMenu(int index, juce::Rectangle<int> buttonBounds) {
    auto* r = recorder();
    if (r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size())) return;
    // The menu is answered later, when the index may belong to another take, so the number is what
    // the callback keeps.
    const int number = r->takes[static_cast<size_t>(index)].number;
    if (takeMenuLnf == nullptr) takeMenuLnf = std::make_unique<MenuLnf>();
    juce::PopupMenu menu;
    // The menu stores a plain pointer and stays open after this method has returned. The look
    // therefore belongs to the editor; it is made on first use and reused after that.
    menu.setLookAndFeel(takeMenuLnf.get());
    menu.addItem(4, juce::String::fromUTF8("Rename\xe2\x80\xa6"));
    menu.addItem(1, juce::String::fromUTF8("Save as\xe2\x80\xa6"));
    menu.addItem(2, "Show in Explorer");
    menu.addSeparator();
    menu.addColouredItem(3, juce::String::fromUTF8("Delete take\xe2\x80\xa6"), juce::Colour(0xffff7a70));
    // The bounds arrive in the list's own coordinates, while the menu wants a screen area.
    const auto screenArea = takeList.localAreaToGlobal(buttonBounds);
    juce::Component::SafePointer<PluginEditor> self(this);
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&takeList).withTargetScreenArea(screenArea),
                       [self, number](int result) {
                           if (auto* e = self.getComponent()) {
                               --e->openMenus_;
                               e->takeMenuChosen(number, result);
                           }
                       });
    // Counts the open menu until its callback runs, which also happens when it is dismissed
    // without a choice. The destructor reads the counter to decide whether menus have to be
    // closed.
    ++openMenus_;
}

void PluginEditor::takeMenuChosen(int takeNumber, int result) {
    const int index = takeIndexOf(takeNumber);
    // 0 means that the menu was dismissed. An index below 0 also covers a missing recorder, so the
    // cases below may use recorder() without another test. The case numbers are the item ids given
    // in showTakeMenu().
    if (result == 0 || index < 0) return;
    switch (result) {
    case 1: saveTakeAs(index); break;
    case 2: {
        const juce::File file = recorder()->takeFile(index);
        if (file == juce::File()) break;
        const bool ok = options_.reveal ? options_.reveal(file) : os::revealInFileManager(file.getFullPathName().toStdString());
        if (!ok) SPDLOG_WARN("PluginEditor: could not show {} in the file manager", file.getFullPathName().toStdString());
        break;
    }
    case 3: askDeleteTake(takeNumber); break;
    case 4: takeList.beginRename(index); break;
    default: break;
    }
}

void PluginEditor::askDeleteTake(int takeNumber) {
    auto* r = recorder();
    const int index = takeIndexOf(takeNumber);
    if (r == nullptr || index < 0) return;
    // A take that was never dragged out is deleted without a question, since the undo row gives
    // enough protection. A question is asked just when a DAW session may be using the file.
    if (!r->takes[static_cast<size_t>(index)].draggedOut) {
        deleteTake(takeNumber);
        return;
    }
    const juce::String title = "Delete Take " + juce::String(takeNumber) + "?";
    const juce::String message = "You dragged this take out. If your DAW plays it from the Recordings folder, that "
                                 "clip goes silent once the take is deleted.";
    juce::Component::SafePointer<PluginEditor> self(this);
    // Result 1 stands for the first button, "Delete"; cancelling or closing the box gives another
    // value. A replacement given in options_.confirm has to follow the same numbering. If the
    // editor is gone by then, nothing is deleted.
    auto done = [self, takeNumber](int result) {
        if (auto* e = self.getComponent(); e != nullptr && result == 1) e->deleteTake(takeNumber);
    };
    if (options_.confirm) {
        options_.confirm(title, message, "Delete", "Cancel", std::move(done));
        return;
    }
    const auto box = juce::MessageBoxOptions()
                         .withIconType(juce::MessageBoxIconType::WarningIcon)
                         .withTitle(title)
                         .withMessage(message)
                         .withButton("Delete")
                         .withButton("Cancel")
                         .withAssociatedComponent(this);
    juce::AlertWindow::showAsync(box, std::move(done));
}

// Removes the take but leaves six seconds to undo it. Called at 100000 ms, it sets the deadline to
// 106000, and the first tick from then on makes the delete final. clearList() and the destructor
// can do so earlier.
void PluginEditor::deleteTake(int takeNumber) {
    auto* r = recorder();
    const int index = takeIndexOf(takeNumber);
    if (r == nullptr || index < 0) return;
    // Playback of this file has to end before the recorder takes the file away. A preview of
    // another take goes on.
    if (auto* p = player(); p != nullptr && p->isPlaying() && p->currentFile() == r->takes[static_cast<size_t>(index)].file)
        p->stop();
    r->deleteTake(index);
    waveViewStart = 0.0;
    deletedLabel.setText("Take " + juce::String(takeNumber) + " deleted.", juce::dontSendNotification);
    undoDeadline = nowMs() + 6000;
    refreshTakeList();
    refreshRecordPanel();
    relayout();
}

void PluginEditor::undoDelete() {
    // The deadline is cleared first, so the timer can't make the delete final any more and the
    // undo row disappears in the layout below.
    undoDeadline = 0;
    if (auto* r = recorder(); r != nullptr && r->undoDelete()) waveViewStart = 0.0;
    refreshTakeList();
    refreshRecordPanel();
    relayout();
}

// Ends the undo period early. With commit false the offer is just withdrawn and the recorder isn't
// told. Nothing happens when no delete is pending.
void PluginEditor::finishPendingDelete(bool commit) {
    if (undoDeadline == 0) return;
    undoDeadline = 0;
    if (commit)
        if (auto* r = recorder()) r->commitPendingDelete();
    relayout();
}

void PluginEditor::clearList() {
    // A pending delete is settled before the list is emptied, so that no undo row is left behind
    // that would bring a take back into a cleared list.
    finishPendingDelete(true);
    if (auto* r = recorder()) r->clearSelection();
    refreshTakeList();
    relayout();
}

bool PluginEditor::saveCopy(const juce::File& take, const juce::File& target) {
    // Copy beside the target first and only then replace it: a failed copy leaves the user's file.
    const juce::File temp = target.getSiblingFile("." + target.getFileName() + ".kestrelux-saving");
    if (!take.copyFileTo(temp)) {
        // A copy can fail halfway, for example on a full disk, so the partial file is removed.
        temp.deleteFile();
        return false;
    }
    // rename() replaces the target in one step (JUCE's move would delete it first).
    std::error_code ec;
    std::filesystem::rename(temp.getFullPathName().toStdString(), target.getFullPathName().toStdString(), ec);
    if (ec) {
        temp.deleteFile();
        return false;
    }
    return true;
}

void PluginEditor::saveTakeAs(int index) {
    auto* r = recorder();
    if (r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size())) return;
    // The list is rebuilt right after this call, because the rows show marks for saved and dragged
    // takes that it may have changed.
    const juce::File file = r->takeFileForUse(index, 1);
    refreshTakeList();
    if (file == juce::File() || !file.existsAsFile()) return;
    // Captures the file by value and nothing of the editor, so the copy can still be made if the
    // window is closed while the dialog is open. An empty target means that the dialog was
    // cancelled, and choosing the take's own file needs no copy.
    auto done = [file](juce::File target) {
        if (target == juce::File() || target == file) return;
        if (!saveCopy(file, target))
            SPDLOG_WARN("PluginEditor: could not copy take to {}", target.getFullPathName().toStdString());
    };
    const juce::File start =
        juce::File::getSpecialLocation(juce::File::userMusicDirectory).getChildFile(file.getFileName());
    if (options_.chooseSaveTarget) {
        options_.chooseSaveTarget(start, std::move(done));
        return;
    }
    auto chooser = std::make_shared<juce::FileChooser>("Save recording as...", start, "*.wav");
    // The callback holds a shared pointer to its own chooser. The dialog would otherwise be
    // destroyed at the end of this method, while it is still open. The folder chooser further down
    // does the same.
    chooser->launchAsync(juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                             juce::FileBrowserComponent::warnAboutOverwriting,
                         [chooser, done = std::move(done)](const juce::FileChooser& fc) { done(fc.getResult()); });
}

// Starts a drag of the take's file out of the window. Rows, chip and waveform all come through
// here, so the flag allows one drag at a time for the whole editor.
void PluginEditor::dragTakeOut(juce::Component& source, int index) {
    auto* r = recorder();
    if (dragInProgress_ || r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size())) return;
    const juce::File file = r->takeFile(index);
    if (file == juce::File()) return;
    const int number = r->takes[static_cast<size_t>(index)].number;
    // Set before the call, because the finishing callback may run before dragFileOut() returns.
    // Set afterwards, the flag would then remain true and block later drags. When no drag was
    // started, no finish is expected, and the flag is reset below.
    dragInProgress_ = true;
    juce::Component::SafePointer<PluginEditor> self(this);
    const bool started = dragFileOut(source, file, [self, number](bool outside) {
        if (auto* e = self.getComponent()) e->dragTakeOutFinished(number, outside);
    });
    if (!started) dragInProgress_ = false;
}

void PluginEditor::dragTakeOutFinished(int takeNumber, bool droppedOutside) {
    dragInProgress_ = false;
    ++dragsFinished_;
    // A drop back inside the window, or a cancelled drag, doesn't count as use of the take.
    if (!droppedOutside) return;
    auto* r = recorder();
    if (r == nullptr) return;
    // The take is looked up again by number, since the list may have changed during the drag.
    for (int i = 0; i < static_cast<int>(r->takes.size()); ++i)
        if (r->takes[static_cast<size_t>(i)].number == takeNumber) r->takeFileForUse(i, 0);
    refreshTakeList();
}

// Turns a scroll distance in pixels into seconds. The visible ten seconds span the card without
// its margins: a card 420 wide gives 400 / 10 = 40 pixels a second, so a delta of 80 moves the
// view two seconds back. The divisor is at least 1, which covers very narrow cards. The range is
// enforced in paintWaveform().
void PluginEditor::scrollWaveform(float delta) {
    if (isRecording()) return;
    const int w = layout_.waveform.w;
    if (w <= 0) return;
    waveViewStart -= delta / std::max(std::max(w - 20, 0) / 10.0, 1.0);
    repaint();
}

void PluginEditor::showRecordingsFolderMenu() {
    auto* r = recorder();
    if (r == nullptr) return;
    const juce::File folder = r->recordingsFolder();
    // Decides whether "Reset to default" can be clicked; with the default folder in use the item
    // is shown but disabled.
    const bool custom = folder != r->defaultRecordingsFolder();
    folderMenuLink.setTooltip(folder.getFullPathName());
    if (folderMenuLnf == nullptr) folderMenuLnf = std::make_unique<MenuLnf>();
    juce::PopupMenu menu;
    menu.setLookAndFeel(folderMenuLnf.get());
    menu.addSectionHeader(folder.getFullPathName());
    menu.addItem(1, "Show in Explorer");
    menu.addItem(2, juce::String::fromUTF8("Change folder\xe2\x80\xa6"));
    menu.addItem(3, "Reset to default", custom);
    juce::Component::SafePointer<PluginEditor> self(this);
    // The folder shown in the menu is captured by value, so the action applies to the path the
    // user saw. The callback lowers openMenus_ in the same way as the take menu's.
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&folderMenuLink), [self, folder](int result) {
        if (auto* e = self.getComponent()) {
            --e->openMenus_;
            e->folderMenuChosen(result, folder);
        }
    });
    ++openMenus_;
}

// Carries out the choice from the folder menu: 1 shows the folder, 2 picks another, 3 resets it. A
// dismissed menu gives 0 and matches none of them.
void PluginEditor::folderMenuChosen(int result, const juce::File& folder) {
    auto* r = recorder();
    if (r == nullptr) return;
    if (result == 1) {
        // The folder is the user's own path: handed to the file manager as one argument, no shell.
        const bool ok = options_.reveal ? options_.reveal(folder)
                                        : os::revealInFileManager(folder.getFullPathName().toStdString());
        if (!ok) SPDLOG_WARN("PluginEditor: could not show the recordings folder");
    } else if (result == 2) {
        juce::Component::SafePointer<PluginEditor> self(this);
        // May run long after the menu has closed, so both the editor and its recorder are looked
        // up again. A chosen folder that doesn't exist yet is created; if that fails, the old
        // folder stays in use.
        auto done = [self](juce::File chosen) {
            auto* e = self.getComponent();
            if (e == nullptr || chosen == juce::File()) return;
            if (!chosen.isDirectory() && !chosen.createDirectory().wasOk()) return;
            if (auto* rec = e->recorder()) rec->setRecordingsFolder(chosen);
            e->folderSizeStamp = 0;
        };
        if (options_.chooseFolder) {
            options_.chooseFolder(folder, std::move(done));
            return;
        }
        auto chooser = std::make_shared<juce::FileChooser>("Choose where to keep recordings", folder);
        chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                             [chooser, done = std::move(done)](const juce::FileChooser& fc) { done(fc.getResult()); });
    } else if (result == 3) {
        // An empty File stands for the default folder. The stamp is cleared so that the size of
        // the new folder replaces the old figure soon.
        r->setRecordingsFolder(juce::File());
        folderSizeStamp = 0;
    }
}

} // namespace kestrelux::plugin
