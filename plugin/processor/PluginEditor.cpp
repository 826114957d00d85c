// The editor window: construction and destruction, the header, settings, mode chooser and notices
// and their wiring, the mode switch and which controls show in which state. Layout and painting,
// the tick, the source choice, the preference files and guidance with live mode's controls, and the
// record and takes panels (each with its own children) are in PluginEditor*.cpp beside this file.
#include "core/identity/DataFolder.h"
#include "plugin/editor/SiteSettings.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"

#include <filesystem>

namespace kestrelux::plugin {

using namespace editorparts;

// Hands over to the constructor below with default options, so both ways of opening the window run
// the same steps.
PluginEditor::PluginEditor(KestreluxCapturePlugin& processor) : PluginEditor(processor, Options{}) {}

// The editor works on the processor's own session state. The clock falls back to the steady clock
// when the options give none. It is read from options_, not from the parameter, which has been
// moved from by then, so options_ must stay declared before clock_.
PluginEditor::PluginEditor(KestreluxCapturePlugin& processor, Options options)
    : juce::AudioProcessorEditor(processor), processor_(processor), state_(processor.sessionState),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &os::SteadyClock::instance()) {
    outputSeen = state_.outputEnabled.load();
    state_.takeMeters(); // what played before the window opened is not for its meters
    guarded("ctor", [this] { construct(); });
    // Stays false while construct() runs. That includes the resized() calls JUCE makes from
    // setSize() in restoreWindowState(), when the children have not been set up yet.
    constructed_ = true;
}

// The order matters. The saved window state is read before buildSettings(), which copies
// advancedOpen into the disclosure button. The children get their names before anything looks them
// up with child(). The sections are built before the refresh calls fill them, and finishOpening()
// comes last because its layout and timer need all of them in place.
void PluginEditor::construct() {
    processor_.ensureIpcThread();
    setUpWindow();
    restoreWindowState();
    nameChildren();
    buildHeader();
    buildSourceSection();
    buildSettings();
    buildRoutePanel();
    buildRecordPanel();
    buildTakesPanel();
    buildModeChooser();
    buildNotices();
    applyPreferenceFiles();
    refreshSourceSection();
    buildRoutingAdvice();
    refreshTakeList();
    refreshRecordPanel();
    showModeChooserOnFirstRun();
    finishOpening();
}

// The scroll view that holds every child but the picker, and the tooltips' looks.
void PluginEditor::setUpWindow() {
    // The false keeps ownership here: body_ is a member, and the viewport must not delete it.
    viewport_.setViewedComponent(&body_, false);
    viewport_.setScrollBarsShown(true, false);
    viewport_.setScrollBarThickness(8);
    addAndMakeVisible(viewport_);

    tooltipWindow.setColour(juce::TooltipWindow::backgroundColourId, juce::Colour(0xfff0f0f0));
    tooltipWindow.setColour(juce::TooltipWindow::textColourId, juce::Colour(0xff1a1a1a));
    tooltipWindow.setColour(juce::TooltipWindow::outlineColourId, kGrey);
    tooltipWindow.setLookAndFeel(&tooltipLnf);
}

// The window size and the "More settings" disclosure as the project saved them.
void PluginEditor::restoreWindowState() {
    // A project without saved values opens at 440 x 468 with the settings closed. The clamp uses
    // the same bounds as setResizeLimits() in finishOpening(), so change both together: a saved
    // 1000 x 200 opens as 620 x 300. The height is provisional, since finishOpening() fits it to
    // the content afterwards.
    juce::ValueTree& tree = processor_.parameters.state;
    const int w = static_cast<int>(tree.getProperty("editorW", 440));
    const int h = static_cast<int>(tree.getProperty("editorH", 468));
    advancedOpen = static_cast<bool>(tree.getProperty("advancedOpen", false));
    setSize(std::clamp(w, 380, 620), std::clamp(h, 300, 880));
}

// The children by member name, for child() and the visibility rules.
void PluginEditor::nameChildren() {
    // The map holds plain pointers to members and owns nothing. The names must match those
    // editor::visibility() returns, because applyVisibility() silently skips a name it cannot
    // find. A child left out of the map also stays visible when the source picker takes over the
    // window.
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
}

// The title, version and status lines and the two mode tabs.
void PluginEditor::buildHeader() {
    titleLabel.setText("Kestrelux Capture", juce::dontSendNotification);
    styleLabel(titleLabel, 16.5f, kText, true);
    versionLabel.setText("v1.3.2", juce::dontSendNotification);
    styleLabel(versionLabel, 13.5f, kGrey, false, juce::Justification::centredRight);
    styleLabel(statusLabel, 13.5f, kText);
    for (auto* c : {static_cast<juce::Component*>(&titleLabel), static_cast<juce::Component*>(&versionLabel),
                    static_cast<juce::Component*>(&statusLabel)})
        body_.addAndMakeVisible(*c);
    // The index is the mode number itself, handed to switchToMode() on a click: 0 is kRecordMode
    // and 1 is kRouteMode.
    setUpModeTab(recordTab, 0);
    setUpModeTab(liveTab, 1);
}

// Gain, mono, the DC filter, the "More settings" disclosure and the error line.
void PluginEditor::buildSettings() {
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
    // The new state goes into the parameters' tree, where restoreWindowState() finds it when the
    // window opens again. The null argument means the change is not undoable. relayout() then
    // shows or hides the extra rows and fits the height to them.
    moreSettingsButton.onClick = [this] {
        advancedOpen = !advancedOpen;
        moreSettingsButton.expanded = advancedOpen;
        processor_.parameters.state.setProperty("advancedOpen", advancedOpen, nullptr);
        relayout();
    };
    styleLabel(errorLabel, 13.5f, juce::Colour(0xffff7a70), false, juce::Justification::topLeft);
    // A scale of 1.0 forbids squeezing the letters to make a long message fit on its line.
    errorLabel.setMinimumHorizontalScale(1.0f);
    // Added hidden, so that none of them shows before applyVisibility() has decided which belong
    // to the current mode and state.
    for (auto* c :
         {static_cast<juce::Component*>(&gainSlider), static_cast<juce::Component*>(&gainLabel),
          static_cast<juce::Component*>(&monoToggle), static_cast<juce::Component*>(&dcFilterToggle),
          static_cast<juce::Component*>(&moreSettingsButton), static_cast<juce::Component*>(&errorLabel)})
        body_.addChildComponent(*c);
    // An attachment sets its control from the parameter at once and then keeps the two in step in
    // both directions. The ids must exist in the parameter layout, and each attachment must be
    // destroyed before its control.
    gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
        processor_.parameters, "gain", gainSlider);
    monoAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        processor_.parameters, "mono", monoToggle);
    dcAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
        processor_.parameters, "dcfilter", dcFilterToggle);
}

// The "Which mode do I need?" link and the chooser it opens.
void PluginEditor::buildModeChooser() {
    styleLink(whichModeLink, "Which mode do I need?", 13.5f, kBlue, juce::Justification::centredRight);
    whichModeLink.onClick = [this] { setModeChooserVisible(true); };
    body_.addAndMakeVisible(whichModeLink);
    // Any mode other than 0 counts as route. Clearing modeChoicePending marks the first choice as
    // made, so the chooser no longer opens by itself on account of it.
    modeChooser.onChoose = [this](int mode) {
        processor_.modeChoicePending.exchange(false);
        SPDLOG_INFO("PluginEditor: mode chooser -> {}", mode != 0 ? "route" : "record");
        const int chosen = mode != 0 ? kRouteMode : kRecordMode;
        // Compared before switchToMode(), since after a successful switch the two would be equal
        // every time. In a record instance, choosing record gives true, switchToMode() returns
        // without writing, and the file is written below. Choosing route gives false, and
        // switchToMode() writes the file itself.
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
}

// The update and owner notices, "Use capture here", the input device link, "Start with output on",
// "Start Daemon" and the support link.
void PluginEditor::buildNotices() {
    updateNotice.onAction = [this] { openLink(kUpdateLink, updateNotice); };
    updateNotice.onClose = [this] { dismissUpdate(); };
    body_.addChildComponent(updateNotice);
    styleLabel(ownerNoticeLabel, 13.5f, kText, false, juce::Justification::centred);
    ownerNoticeLabel.setMinimumHorizontalScale(0.8f);
    styleBlueButton(useCaptureHereButton);
    // Only raises a flag in the shared session state; the click does not wait for an outcome.
    useCaptureHereButton.onClick = [this] { state_.claimRequested.store(true); };
    // The text holds a character outside ASCII, which a juce::String built from a plain char
    // literal does not accept, hence fromUTF8.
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
    // This toggle and alwaysOutputToggle show the same setting, kept as a flag file. The other one
    // is updated without a notification, so its own click handler does not run and write the flag
    // a second time.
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
        // The answer count and last error are noted before the request goes out. The session
        // thread may answer immediately, and a snapshot taken afterwards could include that answer
        // and make it look like an old one.
        daemonStart_.clicked(state_.daemonStartAnswers.load(), state_.lastError.load());
        processor_.requestDaemonStart();
        // Tested after the request, because requestDaemonStart() creates a missing session thread.
        // If there is still none, it could not be created, so the wait is dropped and the button
        // offered again instead of staying at "Starting".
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
        // The subject is escaped as a parameter value, so that spaces or an ampersand in it cannot
        // cut the link short.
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
}

// The chooser opens by itself while the instance waits for its first mode choice and no take is selected.
void PluginEditor::showModeChooserOnFirstRun() {
    // A missing recorder counts as no selected take. The pending flag is only read here and
    // cleared by a choice, so closing the window without choosing lets the chooser open again next
    // time.
    auto* r = recorder();
    if (processor_.modeChoicePending.load() && (r == nullptr || r->selectedIndex < 0)) {
        // Record is preselected on a first run, whereas setModeChooserVisible() preselects the
        // current mode. No relayout is needed here because finishOpening() follows.
        modeChooser.preselected = 0;
        chooserShown = true;
        modeChooser.repaint();
        modeChooser.setVisible(true);
        modeChooser.toFront(false);
    }
}

// The resize corner, the first layout and the tick.
void PluginEditor::finishOpening() {
    // The corner resizer last, so that it stays above the scrolled content.
    setResizable(true, true);
    setResizeLimits(380, 300, 620, 880);
    updateModeUi();
    resized();
    fitHeightToContent();
    // Started last, at about 30 ticks a second (1000 / 33). JUCE delivers timer callbacks on the
    // message thread.
    startTimer(33);
    SPDLOG_INFO("PluginEditor: opened (size={}x{}, mode={})", getWidth(), getHeight(),
                state_.captureMode.load() == kRouteMode ? "route" : "record");
}

// The processor outlives its editor, so whatever the window holds open or unsaved is settled here.
// The timer stops first, so no tick can run on a half-closed window.
PluginEditor::~PluginEditor() {
    stopTimer();
    guarded("dtor", [this] {
        // A menu still open would outlive its look; close it now.
        if (openMenus_ > 0)
            juce::PopupMenu::dismissAllActiveMenus();
        // The Undo button goes away with the window, so a deletion still waiting for it is carried
        // out now.
        if (auto* r = recorder(); r != nullptr && r->pendingDelete) {
            r->commitPendingDelete();
        }
        undoDeadline = 0;
        // Components keep only a plain pointer to their look. Detaching it here means no control
        // refers to a look that has already been destroyed, whatever order the members go in.
        recordTab.setLookAndFeel(nullptr);
        liveTab.setLookAndFeel(nullptr);
        for (juce::ToggleButton* t : {&nativeRateToggle, &showKeyToggle, &deleteUnusedToggle, &dcFilterToggle,
                                      &monoToggle, &startOutputOnToggle})
            t->setLookAndFeel(nullptr);
        tooltipWindow.setLookAndFeel(nullptr);
        juce::ValueTree& tree = processor_.parameters.state;
        // With the source picker open the window may have a size of its own. The size noted before
        // it opened is saved instead, so a window that was 440 x 468 comes back at that size even
        // if closed from the picker. Both values at 0 mean nothing was noted and the present size
        // counts.
        const bool saved = sizeBeforePickerW != 0 || sizeBeforePickerH != 0;
        tree.setProperty("editorW", saved ? sizeBeforePickerW : getWidth(), nullptr);
        tree.setProperty("editorH", saved ? sizeBeforePickerH : getHeight(), nullptr);
        SPDLOG_INFO("PluginEditor: closed");
    });
}

// Returns null for an unknown name, so callers must check. The component stays owned by the
// editor.
juce::Component* PluginEditor::child(const std::string& name) const {
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second;
}

std::filesystem::path PluginEditor::dataFolder() const {
    return identity::appDataDirectory();
}

// The processor offers only the interface, while the editor needs members of the concrete class
// such as takes and selectedIndex. The result is null when the recorder could not be built or is
// another implementation, so every use has to test it.
RecorderEngine* PluginEditor::recorder() const {
    return dynamic_cast<RecorderEngine*>(processor_.recorder());
}
TakePlayer* PluginEditor::player() const {
    return dynamic_cast<TakePlayer*>(processor_.player());
}
// Without a recorder this is false, which leaves mode switching available in such an instance.
bool PluginEditor::isRecording() const {
    auto* r = recorder();
    return r != nullptr && r->recording();
}

void PluginEditor::setUpModeTab(juce::TextButton& button, int index) {
    // A click must not light the tab by itself. updateModeUi() sets both tabs from captureMode, so
    // when switchToMode() refuses during a recording, the old tab stays lit.
    button.setClickingTogglesState(false);
    button.setLookAndFeel(&segmentLnf);
    button.onClick = [this, index] { switchToMode(index); };
    body_.addAndMakeVisible(button);
}

// ---- Mode and visibility -------------------------------------------------------------------------

void PluginEditor::switchToMode(int mode) {
    // Refused while a take is being recorded. Returning for the current mode also means the
    // preference file is not rewritten, which is why the chooser's handler does that itself.
    if (mode == state_.captureMode.load() || isRecording())
        return;
    // The switch takes effect here, before the file is written. A failed write is only logged:
    // this instance keeps the new mode, and just the remembered preference stays behind.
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
    // Set before the file is looked at, so the check and any write happen at most once per window,
    // even when the write fails. An editor that never appears on screen writes nothing.
    shownOnce_ = true;
    // Kept when it holds a mode already; anything else at the name (nothing, an empty file, a FIFO,
    // a link out of the folder) reads as no choice, and the instance's mode takes its place.
    if (!readDataFile(kCaptureModeFile).empty())
        return;
    const char* word = state_.captureMode.load() == kRouteMode ? "route" : "record";
    if (!editor::writeTextFile(dataFolder(), kCaptureModeFile, word))
        SPDLOG_WARN("PluginEditor: could not write {}", kCaptureModeFile);
}

// Each step feeds the next: visibility decides which children take part, resized() lays them out
// and updates the content height, and fitHeightToContent() reads that height. In another order the
// window would be fitted to the previous state's content.
void PluginEditor::relayout() {
    updateModeUi();
    resized();
    fitHeightToContent();
}

void PluginEditor::fitHeightToContent() {
    // The picker replaces the normal content, so the content height says nothing about the size
    // the window needs now.
    if (pickerOpen)
        return;
    const int h = editor::fittedHeight(layout_.contentHeight);
    if (h != getHeight())
        setSize(getWidth(), h);
}

void PluginEditor::updateModeUi() {
    const int mode = state_.captureMode.load();
    // Set without notification, because a notified change would run the tab's click handler and
    // call switchToMode() from here.
    recordTab.setToggleState(mode == kRecordMode, juce::dontSendNotification);
    liveTab.setToggleState(mode == kRouteMode, juce::dontSendNotification);
    applyVisibility();
}

// Gathers the state into one input and leaves the decision to editor::visibility(), so a new rule
// belongs there and not in the individual handlers. Call it again, usually through relayout(),
// after changing anything read here.
void PluginEditor::applyVisibility() {
    auto* r = recorder();
    editor::VisibilityInput in;
    in.mode = state_.captureMode.load();
    in.outputOn = state_.outputEnabled.load();
    in.advanced = advancedOpen;
    in.otherOwner = state_.ownedElsewhere.load();
    // The index is checked against the list as it is now. With three takes, 0 to 2 count as a
    // selection, while -1 (none) or a leftover 3 does not.
    in.selectedTake =
        r != nullptr && r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size());
    in.listRows = !takeList.rows().empty();
    // An undoDeadline of 0 means no deletion is waiting to be undone.
    in.undoPending = undoDeadline != 0;
    in.listNote = listNoteLabel.getText().isNotEmpty();
    // The picker has the window to itself: every other named child is hidden and the normal rules
    // are skipped. The picker is not shown from here, and the others return only when this runs
    // again with pickerOpen false.
    if (pickerOpen) {
        for (auto& [name, c] : children_)
            if (c != &sourcePicker)
                c->setVisible(false);
        return;
    }
    // A child that the rules do not name keeps the visibility it has.
    for (const auto& [name, shown] : editor::visibility(in))
        if (juce::Component* c = child(name))
            c->setVisible(shown);
}

// Opening marks the mode the instance is in now. toFront(false) raises the chooser above its
// siblings without taking the keyboard focus. relayout() runs in both cases, after chooserShown
// has its new value.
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
