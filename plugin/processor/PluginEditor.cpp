// The editor window: its children and their wiring, construction and destruction, the mode switch
// and which controls show in which state. Layout and painting, the tick, the source choice, the
// preference files and guidance, and the takes panel are in PluginEditor*.cpp beside this file.
#include "core/identity/DataFolder.h"
#include "plugin/editor/SiteSettings.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"
#include "ui/picker/InputHooks.h"

#include <filesystem>

namespace kestrelux::plugin {

using namespace editorparts;

namespace {

constexpr const char* kRecordingsTransientFile = ".vst-recordings-transient";
constexpr const char* kNativeRateFile = ".vst-native-rate";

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

void styleToggle(juce::ToggleButton& t, const juce::String& hint, const juce::String& tip,
                 juce::LookAndFeel* lnf) {
    if (hint.isNotEmpty())
        t.getProperties().set("hint", hint);
    t.setTooltip(tip);
    t.setColour(juce::ToggleButton::textColourId, kText);
    if (lnf != nullptr)
        t.setLookAndFeel(lnf);
}

void styleBlueButton(juce::TextButton& b) {
    b.setColour(juce::TextButton::buttonColourId, kBlue);
    b.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
}

// The Sends Only routing: a track strip whose output menu reads "Sends Only", drawn once and kept
// as PNG bytes like any other resource of the plug-in.
juce::MemoryBlock routingPicturePng() {
    juce::Image img(juce::Image::ARGB, 298, 91, true);
    {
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
        g.drawText("Set the Kestrelux track's output here", 12, 60, 274, 20,
                   juce::Justification::centredLeft);
    }
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(img, out);
    return out.getMemoryBlock();
}

} // namespace

PluginEditor::PluginEditor(KestreluxCapturePlugin& processor) : PluginEditor(processor, Options{}) {}

PluginEditor::PluginEditor(KestreluxCapturePlugin& processor, Options options)
    : juce::AudioProcessorEditor(processor), processor_(processor), state_(processor.sessionState),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &os::SteadyClock::instance()) {
    outputSeen = state_.outputEnabled.load();
    guarded("ctor", [this] { construct(); });
    constructed_ = true;
}

void PluginEditor::construct() {
    processor_.ensureIpcThread();
    viewport_.setViewedComponent(&body_, false);
    viewport_.setScrollBarsShown(true, false);
    viewport_.setScrollBarThickness(8);
    addAndMakeVisible(viewport_);

    tooltipWindow.setColour(juce::TooltipWindow::backgroundColourId, juce::Colour(0xfff0f0f0));
    tooltipWindow.setColour(juce::TooltipWindow::textColourId, juce::Colour(0xff1a1a1a));
    tooltipWindow.setColour(juce::TooltipWindow::outlineColourId, kGrey);
    tooltipWindow.setLookAndFeel(&tooltipLnf);

    juce::ValueTree& tree = processor_.parameters.state;
    const int w = static_cast<int>(tree.getProperty("editorW", 440));
    const int h = static_cast<int>(tree.getProperty("editorH", 468));
    advancedOpen = static_cast<bool>(tree.getProperty("advancedOpen", false));
    setSize(std::clamp(w, 380, 620), std::clamp(h, 300, 880));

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
        body_.addAndMakeVisible(*c);
    setUpModeTab(recordTab, 0);
    setUpModeTab(liveTab, 1);

    sourceSection.setCompact(0);
    sourceSection.onClick = [this] { setSourcePickerOpen(true); };
    body_.addAndMakeVisible(sourceSection);
    sourcePicker.sharedWith = "the Kestrelux app";
    attachWinInputs(sourcePicker);
    sourcePicker.onChooseAppsToggled = [this](bool choose) { setChooseApps(choose); };
    sourcePicker.onChosenAppsChanged = [this](std::vector<ChosenApp> list) {
        const bool choose = !list.empty();
        persistSourceSelection(choose, std::move(list));
    };
    sourcePicker.onInputChanged = [this](bool use, std::string id, std::string name) {
        selectInput(use, id, name);
    };
    sourcePicker.onSystemAudioToggled = [this](bool on) { setSystemAudioOn(on); };
    sourcePicker.onDone = [this] { setSourcePickerOpen(false); };
    addChildComponent(sourcePicker); // over the whole window, not scrolled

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
    styleToggle(monoToggle, "Sum left and right into one channel", "Sums left and right channels to mono.",
                &rowLnf);
    styleToggle(
        dcFilterToggle, "Removes DC and rumble below 5 Hz",
        "Removes DC offset and rumble below 5 Hz from the captured audio.\nBass is untouched. Recommended to "
        "keep on.",
        &rowLnf);
    moreSettingsButton.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    moreSettingsButton.expanded = advancedOpen;
    moreSettingsButton.onClick = [this] {
        advancedOpen = !advancedOpen;
        moreSettingsButton.expanded = advancedOpen;
        processor_.parameters.state.setProperty("advancedOpen", advancedOpen, nullptr);
        relayout();
    };
    styleLabel(errorLabel, 13.5f, juce::Colour(0xffff7a70), false, juce::Justification::topLeft);
    errorLabel.setMinimumHorizontalScale(1.0f);
    for (auto* c :
         {static_cast<juce::Component*>(&gainSlider), static_cast<juce::Component*>(&gainLabel),
          static_cast<juce::Component*>(&monoToggle), static_cast<juce::Component*>(&dcFilterToggle),
          static_cast<juce::Component*>(&moreSettingsButton), static_cast<juce::Component*>(&errorLabel)})
        body_.addChildComponent(*c);
    gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
        processor_.parameters, "gain", gainSlider);
    monoAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        processor_.parameters, "mono", monoToggle);
    dcAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        processor_.parameters, "dcfilter", dcFilterToggle);

    // Route mode.
    styleLabel(mutedTitleLabel, 16.5f, juce::Colour(0xffff9800), true);
    styleLabel(mutedAdviceLabel, 14.5f, kText, false, juce::Justification::topLeft);
    mutedAdviceLabel.setMinimumHorizontalScale(1.0f);
    styleLink(showMeHowLink, "Show me how", 14.5f, kBlue, juce::Justification::centredLeft);
    showMeHowLink.onClick = [this] { showRoutingHelp(); };
    if (const juce::MemoryBlock png = routingPicturePng(); png.getSize() > 0)
        routingImage = juce::ImageFileFormat::loadFrom(png.getData(), png.getSize());
    styleBlueButton(sendAudioButton);
    sendAudioButton.onClick = [this] {
        state_.outputEnabled.store(true);
        SPDLOG_INFO("PluginEditor: output enabled by user");
        relayout();
    };
    alwaysOutputToggle.setColour(juce::ToggleButton::textColourId, kGrey);
    alwaysOutputToggle.onClick = [this] {
        const bool on = alwaysOutputToggle.getToggleState();
        setFlag(kAutoOutputFile, on);
        startOutputOnToggle.setToggleState(on, juce::dontSendNotification);
    };
    styleLink(useRecordLink, "Just want a clip? Use Record instead", 14.5f, kGrey,
              juce::Justification::centredLeft);
    useRecordLink.onClick = [this] { switchToMode(kRecordMode); };
    outputLabel.setText("Output to DAW", juce::dontSendNotification);
    styleLabel(outputLabel, 14.5f, kText, true);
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
    guideLink.onClick = [this] { openLink(guideUrl(), guideLink); };
    for (auto* c :
         {static_cast<juce::Component*>(&mutedTitleLabel), static_cast<juce::Component*>(&mutedAdviceLabel),
          static_cast<juce::Component*>(&showMeHowLink), static_cast<juce::Component*>(&sendAudioButton),
          static_cast<juce::Component*>(&alwaysOutputToggle), static_cast<juce::Component*>(&useRecordLink),
          static_cast<juce::Component*>(&outputLabel), static_cast<juce::Component*>(&muteButton),
          static_cast<juce::Component*>(&liveTipLabel), static_cast<juce::Component*>(&guideLink)})
        body_.addChildComponent(*c);

    // Record mode.
    recordButton.setComponentID("record");
    recordButton.setName("record");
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
    styleToggle(
        deleteUnusedToggle, "Takes you dragged out or saved are always kept",
        "On: when the DAW closes, takes you never dragged out or saved are deleted.\nOff (default): every "
        "take "
        "stays in the Recordings folder.\nTakes you dragged out or saved are never deleted either way.",
        &rowLnf);
    deleteUnusedToggle.onClick = [this] {
        const bool on = deleteUnusedToggle.getToggleState();
        if (auto* r = recorder())
            r->deleteUnusedOnExit.store(on);
        setFlag(kRecordingsTransientFile, on);
        refreshTakeList(); // the unused-takes note follows the switch at once
    };
    styleToggle(
        nativeRateToggle, "Record at the system rate, not the DAW's",
        "Off (default): record at your DAW's sample rate, so the take always drops cleanly into the session "
        "(every DAW, including Pro Tools).\nOn: record at the system capture rate. Bit-perfect if your "
        "system output rate matches the session, but a mismatched session may need conversion on import in "
        "some DAWs.",
        &rowLnf);
    nativeRateToggle.onClick = [this] {
        const bool on = nativeRateToggle.getToggleState();
        state_.nativeRate.store(on);
        setFlag(kNativeRateFile, on);
    };
    styleToggle(
        showKeyToggle, "After each take, next to the tempo",
        "Shows the take's key next to its tempo, as \"Am / C\" (the key or its relative, which use the same "
        "notes). Shown only when the detection is confident; otherwise the take shows \"Key unclear\".",
        &rowLnf);
    showKeyToggle.onClick = [this] {
        const bool on = showKeyToggle.getToggleState();
        setFlag(kShowKeyFile, on);
        sentry::captureFunnelEvent(on ? "plugin.key_switch.on" : "plugin.key_switch.off");
        // The chips apply the analysis only when it changed; the switch changes how it is shown.
        takeInfoChips.lastGeneration = -1;
        refreshTakeInfo();
    };
    styleLink(folderMenuLink, juce::String::fromUTF8("Recordings folder \xe2\x96\xbe"), 13.5f, kBlue,
              juce::Justification::centredLeft);
    folderMenuLink.setTooltip("Where your takes are kept.");
    folderMenuLink.onClick = [this] { showRecordingsFolderMenu(); };
    styleLabel(folderSizeLabel, 13.5f, kGrey, false, juce::Justification::centredRight);
    for (auto* c :
         {static_cast<juce::Component*>(&recordButton), static_cast<juce::Component*>(&elapsedLabel),
          static_cast<juce::Component*>(&recordStatusLabel),
          static_cast<juce::Component*>(&deleteUnusedToggle),
          static_cast<juce::Component*>(&nativeRateToggle), static_cast<juce::Component*>(&showKeyToggle),
          static_cast<juce::Component*>(&folderMenuLink), static_cast<juce::Component*>(&folderSizeLabel)})
        body_.addChildComponent(*c);

    // The takes panel.
    takeList.onSelect = [this](int id) {
        if (auto* r = recorder())
            r->selectTake(id);
        waveViewStart = 0.0;
        refreshTakeList();
        refreshRecordPanel();
        repaint();
    };
    takeList.onDrag = [this](int id) { dragTakeOut(takeList, id); };
    takeList.onListen = [this](int id) { togglePreview(id); };
    takeList.onDelete = [this](int id) {
        auto* r = recorder();
        if (r != nullptr && id >= 0 && id < static_cast<int>(r->takes.size()))
            askDeleteTake(r->takes[static_cast<size_t>(id)].number);
    };
    takeList.onRename = [this](int id, juce::String text) { renameTake(id, std::move(text)); };
    takeList.onMenu = [this](int id, juce::Rectangle<int> bounds) { showTakeMenu(id, bounds); };
    dragOutChip.onDrag = [this](juce::Component& source) {
        if (auto* r = recorder())
            dragTakeOut(source, r->selectedIndex);
    };
    dragOutChip.detailText = [this] {
        auto* r = recorder();
        if (r == nullptr)
            return juce::String();
        return str("WAV \xc2\xb7 " + editor::minutesSeconds(r->currentDurationSeconds()));
    };
    waveDragArea.onDrag = [this](juce::Component& source) {
        if (auto* r = recorder())
            dragTakeOut(source, r->selectedIndex);
    };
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
    for (auto* c :
         {static_cast<juce::Component*>(&takeInfoChips), static_cast<juce::Component*>(&waveDragArea),
          static_cast<juce::Component*>(&dragOutChip), static_cast<juce::Component*>(&sessionLabel),
          static_cast<juce::Component*>(&clearListLink), static_cast<juce::Component*>(&takeList),
          static_cast<juce::Component*>(&deletedLabel), static_cast<juce::Component*>(&undoButton),
          static_cast<juce::Component*>(&listNoteLabel)})
        body_.addChildComponent(*c);

    styleLink(whichModeLink, "Which mode do I need?", 13.5f, kBlue, juce::Justification::centredRight);
    whichModeLink.onClick = [this] { setModeChooserVisible(true); };
    body_.addAndMakeVisible(whichModeLink);
    modeChooser.onChoose = [this](int mode) {
        processor_.modeChoicePending.exchange(false);
        SPDLOG_INFO("PluginEditor: mode chooser -> {}", mode != 0 ? "route" : "record");
        const int chosen = mode != 0 ? kRouteMode : kRecordMode;
        const bool same = chosen == state_.captureMode.load();
        switchToMode(chosen);
        // Choosing the mode the instance is in already is a choice too: it is remembered.
        if (same &&
            !editor::writeTextFile(dataFolder(), kCaptureModeFile, chosen == kRouteMode ? "route" : "record"))
            SPDLOG_WARN("PluginEditor: could not write {}", kCaptureModeFile);
        chooserShown = false;
        modeChooser.setVisible(false);
        relayout();
    };
    modeChooser.onGuide = [this] { openLink(guideUrl(), modeChooser); };
    body_.addChildComponent(modeChooser);
    updateNotice.onAction = [this] { openLink(kUpdateLink, updateNotice); };
    updateNotice.onClose = [this] { dismissUpdate(); };
    body_.addChildComponent(updateNotice);
    styleLabel(ownerNoticeLabel, 13.5f, kText, false, juce::Justification::centred);
    ownerNoticeLabel.setMinimumHorizontalScale(0.8f);
    styleBlueButton(useCaptureHereButton);
    useCaptureHereButton.onClick = [this] { state_.claimRequested.store(true); };
    inputDeviceLink.setButtonText(juce::String::fromUTF8(
        "Capture on several tracks at once? Use the Kestrelux input device \xe2\x86\x92"));
    inputDeviceLink.setLinkFont(juce::Font(13.5f), juce::Justification::centred);
    inputDeviceLink.setColour(juce::HyperlinkButton::textColourId, kBlue);
    inputDeviceLink.onClick = [this] { openLink(editor::guideUrlFor(""), inputDeviceLink); };
    styleToggle(
        startOutputOnToggle, "New instances, once your routing is set up",
        "When enabled, new plugin instances start with output on.\nOnly use this if your track routing is "
        "already set up (Sends Only in Ableton).",
        &rowLnf);
    startOutputOnToggle.onClick = [this] {
        const bool on = startOutputOnToggle.getToggleState();
        setFlag(kAutoOutputFile, on);
        alwaysOutputToggle.setToggleState(on, juce::dontSendNotification);
    };
    styleBlueButton(startDaemonButton);
    startDaemonButton.onClick = [this] {
        SPDLOG_INFO("PluginEditor: user requested daemon start");
        startDaemonButton.setButtonText(juce::String::fromUTF8("Starting\xe2\x80\xa6"));
        startDaemonButton.setEnabled(false);
        daemonStart_.clicked(state_.daemonStartAnswers.load(), state_.lastError.load());
        processor_.requestDaemonStart();
        if (!processor_.hasIpcThread()) {
            // Nothing will answer (the instance runs without its session).
            SPDLOG_WARN("PluginEditor: no daemon session in this instance; nothing can start the daemon");
            daemonStart_ = {};
            offerDaemonStart();
        }
    };
    styleLink(supportLink, kSupportAddress, 13.5f, kBlue, juce::Justification::centredRight);
    supportLink.setTooltip("Email support - opens your mail client");
    supportLink.onClick = [this] {
        openLink(std::string("mailto:") + kSupportAddress +
                     "?subject=" + juce::URL::addEscapeChars(kSupportSubject, true).toStdString(),
                 supportLink);
    };
    for (auto* c : {static_cast<juce::Component*>(&ownerNoticeLabel),
                    static_cast<juce::Component*>(&useCaptureHereButton),
                    static_cast<juce::Component*>(&inputDeviceLink),
                    static_cast<juce::Component*>(&startOutputOnToggle),
                    static_cast<juce::Component*>(&startDaemonButton)})
        body_.addChildComponent(*c);
    body_.addAndMakeVisible(supportLink);

    // Preference files.
    const auto folder = dataFolder();
    std::error_code ec;
    const bool autoOutput = std::filesystem::exists(folder / kAutoOutputFile, ec);
    startOutputOnToggle.setToggleState(autoOutput, juce::dontSendNotification);
    alwaysOutputToggle.setToggleState(autoOutput, juce::dontSendNotification);
    const bool transient = std::filesystem::exists(folder / kRecordingsTransientFile, ec);
    deleteUnusedToggle.setToggleState(transient, juce::dontSendNotification);
    if (auto* r = recorder())
        r->deleteUnusedOnExit.store(transient);
    const bool native = std::filesystem::exists(folder / kNativeRateFile, ec);
    nativeRateToggle.setToggleState(native, juce::dontSendNotification);
    state_.nativeRate.store(native);
    showKeyToggle.setToggleState(std::filesystem::exists(folder / kShowKeyFile, ec),
                                 juce::dontSendNotification);

    refreshSourceSection();
    buildRoutingAdvice();
    refreshTakeList();
    refreshRecordPanel();

    auto* r = recorder();
    if (processor_.modeChoicePending.load() && (r == nullptr || r->selectedIndex < 0)) {
        modeChooser.preselected = 0;
        chooserShown = true;
        modeChooser.repaint();
        modeChooser.setVisible(true);
        modeChooser.toFront(false);
    }

    // The corner resizer last, so that it stays above the scrolled content.
    setResizable(true, true);
    setResizeLimits(380, 300, 620, 880);
    updateModeUi();
    resized();
    fitHeightToContent();
    startTimer(33);
    SPDLOG_INFO("PluginEditor: opened (size={}x{}, mode={})", getWidth(), getHeight(),
                state_.captureMode.load() == kRouteMode ? "route" : "record");
}

PluginEditor::~PluginEditor() {
    stopTimer();
    guarded("dtor", [this] {
        // A menu still open would outlive its look; close it now.
        if (openMenus_ > 0)
            juce::PopupMenu::dismissAllActiveMenus();
        if (auto* r = recorder(); r != nullptr && r->pendingDelete) {
            r->commitPendingDelete();
        }
        undoDeadline = 0;
        recordTab.setLookAndFeel(nullptr);
        liveTab.setLookAndFeel(nullptr);
        for (juce::ToggleButton* t : {&nativeRateToggle, &showKeyToggle, &deleteUnusedToggle, &dcFilterToggle,
                                      &monoToggle, &startOutputOnToggle})
            t->setLookAndFeel(nullptr);
        tooltipWindow.setLookAndFeel(nullptr);
        juce::ValueTree& tree = processor_.parameters.state;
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

std::filesystem::path PluginEditor::dataFolder() const {
    return appDataDirectory();
}

RecorderEngine* PluginEditor::recorder() const {
    return dynamic_cast<RecorderEngine*>(processor_.recorder());
}
TakePlayer* PluginEditor::player() const {
    return dynamic_cast<TakePlayer*>(processor_.player());
}
bool PluginEditor::isRecording() const {
    auto* r = recorder();
    return r != nullptr && r->recording();
}

void PluginEditor::setUpModeTab(juce::TextButton& button, int index) {
    button.setClickingTogglesState(false);
    button.setLookAndFeel(&segmentLnf);
    button.onClick = [this, index] { switchToMode(index); };
    body_.addAndMakeVisible(button);
}

// ---- Mode and visibility -------------------------------------------------------------------------

void PluginEditor::switchToMode(int mode) {
    if (mode == state_.captureMode.load() || isRecording())
        return;
    state_.captureMode.store(mode);
    const char* word = mode == kRouteMode ? "route" : "record";
    if (!editor::writeTextFile(dataFolder(), kCaptureModeFile, word))
        SPDLOG_WARN("PluginEditor: could not write {}", kCaptureModeFile);
    SPDLOG_INFO("PluginEditor: switched to {} mode", word);
    relayout();
}

void PluginEditor::rememberModeOnFirstShow() {
    if (shownOnce_ || !isShowing())
        return;
    shownOnce_ = true;
    // Kept when it holds a mode already; anything else at the name (nothing, an empty file, a FIFO,
    // a link out of the folder) reads as no choice, and the instance's mode takes its place.
    if (!readDataFile(kCaptureModeFile).empty())
        return;
    const char* word = state_.captureMode.load() == kRouteMode ? "route" : "record";
    if (!editor::writeTextFile(dataFolder(), kCaptureModeFile, word))
        SPDLOG_WARN("PluginEditor: could not write {}", kCaptureModeFile);
}

void PluginEditor::relayout() {
    updateModeUi();
    resized();
    fitHeightToContent();
}

void PluginEditor::fitHeightToContent() {
    if (pickerOpen)
        return;
    const int h = editor::fittedHeight(layout_.contentHeight);
    if (h != getHeight())
        setSize(getWidth(), h);
}

void PluginEditor::updateModeUi() {
    const int mode = state_.captureMode.load();
    recordTab.setToggleState(mode == kRecordMode, juce::dontSendNotification);
    liveTab.setToggleState(mode == kRouteMode, juce::dontSendNotification);
    applyVisibility();
}

void PluginEditor::applyVisibility() {
    auto* r = recorder();
    editor::VisibilityInput in;
    in.mode = state_.captureMode.load();
    in.outputOn = state_.outputEnabled.load();
    in.advanced = advancedOpen;
    in.otherOwner = state_.ownedElsewhere.load();
    in.selectedTake =
        r != nullptr && r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size());
    in.listRows = !takeList.rows().empty();
    in.undoPending = undoDeadline != 0;
    in.listNote = listNoteLabel.getText().isNotEmpty();
    if (pickerOpen) {
        for (auto& [name, c] : children_)
            if (c != &sourcePicker)
                c->setVisible(false);
        return;
    }
    for (const auto& [name, shown] : editor::visibility(in))
        if (juce::Component* c = child(name))
            c->setVisible(shown);
}

void PluginEditor::setModeChooserVisible(bool shown) {
    chooserShown = shown;
    if (shown) {
        modeChooser.preselected = state_.captureMode.load();
        modeChooser.repaint();
        modeChooser.setVisible(true);
        modeChooser.toFront(false);
    } else {
        modeChooser.setVisible(false);
    }
    relayout();
}

} // namespace kestrelux::plugin
