// The editor's record and takes panels: their controls, recording, the take list and its rows,
// preview, rename, the take and folder menus, delete with undo, Save as, the drag out into the DAW
// and the panel's part of the tick.
#include "base/words/Words.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"

#include <filesystem>

namespace kestrelux::plugin {

using namespace editorparts;

// Record mode's controls: the record button, its status lines, the take switches and the folder menu.
void PluginEditor::buildRecordPanel() {
    recordButton.setComponentID("record");
    recordButton.setName("record");
    // The button asks through callbacks instead of holding a copy, so it cannot disagree with the
    // recorder. Both answers have to cope with a recorder that is not there.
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
    // The choice goes to two places: the recorder's atomic, for the running session, and a flag
    // file in the data folder. Without a recorder the file is still written.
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
    // startNewTake reads this value when a take begins, so switching during a recording leaves
    // that take's rate alone.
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
    // addChildComponent adds the controls hidden; whether they show is decided elsewhere. They go
    // on body_ and not on the editor, so they scroll with the content and share the coordinates of
    // layout_. The casts give the list one element type.
    for (auto* c :
         {static_cast<juce::Component*>(&recordButton), static_cast<juce::Component*>(&elapsedLabel),
          static_cast<juce::Component*>(&recordStatusLabel),
          static_cast<juce::Component*>(&deleteUnusedToggle),
          static_cast<juce::Component*>(&nativeRateToggle), static_cast<juce::Component*>(&showKeyToggle),
          static_cast<juce::Component*>(&folderMenuLink), static_cast<juce::Component*>(&folderSizeLabel)})
        body_.addChildComponent(*c);
}

// The takes panel: the take's chips and waveform, the drag-out chip, the list, undo and the list note.
void PluginEditor::buildTakesPanel() {
    // Choosing a take puts the waveform view back to its start, because waveViewStart is shared by
    // the takes and would otherwise open the new one at the old one's scroll position.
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
    // The list's id is an index into takes. It is checked and turned into the take's number at
    // once, since the question that may follow is answered later, when the indexes can have
    // shifted.
    takeList.onDelete = [this](int id) {
        auto* r = recorder();
        if (r != nullptr && id >= 0 && id < static_cast<int>(r->takes.size()))
            askDeleteTake(r->takes[static_cast<size_t>(id)].number);
    };
    takeList.onRename = [this](int id, juce::String text) { renameTake(id, std::move(text)); };
    takeList.onMenu = [this](int id, juce::Rectangle<int> bounds) { showTakeMenu(id, bounds); };
    // The selected index is read when the drag starts, not when the panel is built. Having no
    // selection needs no test here, as dragTakeOut turns away an index outside the list.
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
    // The waveform can be dragged on the same condition under which paintWaveform writes its drag
    // hint, apart from the thumbnail's length: a take is selected and nothing is being recorded.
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
    // A long note may be squeezed to 80 percent of its width before the label shortens it.
    listNoteLabel.setMinimumHorizontalScale(0.8f);
    for (auto* c :
         {static_cast<juce::Component*>(&takeInfoChips), static_cast<juce::Component*>(&waveDragArea),
          static_cast<juce::Component*>(&dragOutChip), static_cast<juce::Component*>(&sessionLabel),
          static_cast<juce::Component*>(&clearListLink), static_cast<juce::Component*>(&takeList),
          static_cast<juce::Component*>(&deletedLabel), static_cast<juce::Component*>(&undoButton),
          static_cast<juce::Component*>(&listNoteLabel)})
        body_.addChildComponent(*c);
}

// Starting and stopping share the refreshes below. relayout comes last, so that it measures the
// texts and rows the two refreshes have just set.
void PluginEditor::toggleRecording() {
    auto* r = recorder();
    if (r == nullptr)
        return;
    if (r->recording())
        r->stopRecording();
    else
        startNewTake();
    refreshTakeList();
    refreshRecordPanel();
    relayout();
}

// Prepares the editor for a fresh take and starts the recorder. A failed start is logged and
// nothing is rolled back: the preview stays stopped and the meters stay reset, and the caller's
// refresh then shows the recorder's actual state.
void PluginEditor::startNewTake() {
    auto* r = recorder();
    if (r == nullptr)
        return;
    if (auto* p = player())
        p->stop();
    meters_.reset();
    waveViewStart = 0.0;
    // The host's rate is used unless it is not positive, as before the host has prepared the
    // plugin; then 48000 stands in. With the native rate switch on, the capture rate replaces
    // either one, but not while it is still 0. A host at 44100 and a capture at 96000 thus give
    // 44100 with the switch off and 96000 with it on.
    double rate = processor_.getSampleRate();
    if (rate <= 0)
        rate = 48000;
    if (state_.nativeRate.load() && state_.rate.load() != 0)
        rate = state_.rate.load();
    // Takes are mono or stereo: a host with 6 output channels records 2, and one that reports 0
    // records 1.
    const int channels = std::clamp(processor_.getTotalNumOutputChannels(), 1, 2);
    if (!r->startRecording(rate, channels))
        SPDLOG_WARN("PluginEditor: startRecording failed");
}

// Rebuilds the elapsed time, status line, button tooltip and take title from the recorder's
// present state. It keeps no state of its own, so calling it again does no harm, and the actions
// that change a take or the selection end with it.
void PluginEditor::refreshRecordPanel() {
    auto* r = recorder();
    if (r == nullptr)
        return;
    const bool recording = r->recording();
    elapsedLabel.setText(str(editor::minutesSeconds(r->currentDurationSeconds())),
                         juce::dontSendNotification);
    elapsedLabel.setColour(juce::Label::textColourId, recording ? kText : kGrey);
    juce::String status;
    if (recording) {
        status = juce::String::fromUTF8("Recording\xe2\x80\xa6");
        // The notices exclude each other in order of urgency. A failed write replaces the whole
        // line, waiting for the host comes next, and a changed audio device is named last. A
        // negative bridgedAtSeconds means no change happened; 0 is a valid time, hence the >=
        // test.
        const double bridged = r->bridgedAtSeconds.load();
        if (r->writeFailed())
            status = str(editor::kWriteFailedStatus);
        else if (r->waitingForHost())
            status += juce::String::fromUTF8(" \xc2\xb7 waiting for the DAW's audio");
        else if (bridged >= 0)
            status += str(" \xc2\xb7 audio device changed at " + editor::minutesSeconds(bridged) +
                          ", still recording");
        r->updateThumbnail();
    } else if (r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size())) {
        // A take's own mark, for one cut short or recovered, goes before the note that the host's
        // audio stopped. Without either, the line names the next take. A negative
        // hostStopAtSeconds means the host did not end the take.
        const TakeListEntry& selected = r->takes[static_cast<size_t>(r->selectedIndex)];
        const double stopAt = selected.hostStopAtSeconds;
        const editor::TakeMark mark = editor::takeMark(selected.cutShortAtSeconds, selected.recovered);
        if (!mark.status.empty())
            status = str(mark.status);
        else if (stopAt >= 0)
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
        tip = "Record a new take (Take " + juce::String(r->nextTakeNumber) +
              "). The takes you have stay in the list.";
    if (recordButton.getTooltip() != tip)
        recordButton.setTooltip(tip);
    recordButton.repaint();
    juce::String title;
    if (recording)
        title = "Take " + juce::String(r->nextTakeNumber);
    else if (r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size()))
        title = r->takes[static_cast<size_t>(r->selectedIndex)].displayName();
    // The title is compared first, so a refresh that changes nothing does not repaint the chips.
    if (title != takeInfoChips.title) {
        takeInfoChips.title = title;
        takeInfoChips.repaint();
    }
    refreshTakeInfo();
}

// Hands the analysis to the chips once per version. If the recorder is at version 4 and
// lastGeneration is 4, nothing happens; after the key switch has set lastGeneration to -1, the
// same version 4 is applied again with the new setting.
void PluginEditor::refreshTakeInfo() {
    auto* r = recorder();
    if (r == nullptr)
        return;
    const int generation = static_cast<int>(r->analysisVersion.load());
    if (generation == takeInfoChips.lastGeneration)
        return;
    takeInfoChips.lastGeneration = generation;
    takeInfoChips.setInfo(r->analysisInfo(), showKeyToggle.getToggleState());
}

// Turns a take's lasting number into its present index, or -1 when the take is gone or there is no
// recorder. Code that waits for a menu, dialog or drag keeps the number and resolves it
// afterwards. The search runs from the newest take back.
int PluginEditor::takeIndexOf(int takeNumber) const {
    auto* r = recorder();
    if (r == nullptr)
        return -1;
    for (int i = static_cast<int>(r->takes.size()) - 1; i >= 0; --i)
        if (r->takes[static_cast<size_t>(i)].number == takeNumber)
            return i;
    return -1;
}

// Rebuilds the rows from the recorder's takes, newest first, and the note beneath them. A row's id
// is the index in takes and not its place in the list: with three listed takes the top row has id
// 2. The callbacks set in buildTakesPanel depend on this.
void PluginEditor::refreshTakeList() {
    auto* r = recorder();
    if (r == nullptr)
        return;
    auto* p = player();
    const bool playing = p != nullptr && p->isPlaying();
    const juce::File playingFile = playing ? p->currentFile() : juce::File();
    std::vector<TakeRow> rows;
    int unused = 0;
    for (int i = static_cast<int>(r->takes.size()) - 1; i >= 0; --i) {
        const TakeListEntry& t = r->takes[static_cast<size_t>(i)];
        // Counted before the unlisted takes are skipped, so the note also covers takes that have
        // been cleared from the list but were neither dragged out nor saved.
        if (!t.draggedOut && !t.saved)
            ++unused;
        if (!t.listed)
            continue;
        TakeRow row;
        row.id = i;
        row.name = t.displayName();
        // A negative length is shown as zero.
        row.duration = str(editor::minutesSeconds(std::max(t.lengthSeconds, 0.0)));
        row.draggedOut = t.draggedOut;
        row.saved = t.saved;
        row.selected = i == r->selectedIndex;
        row.playing = playing && playingFile == t.file;
        const editor::TakeMark mark = editor::takeMark(t.cutShortAtSeconds, t.recovered);
        row.mark = str(mark.mark);
        row.markTip = str(mark.tip);
        rows.push_back(std::move(row));
    }
    // The heading gives the number of rows from five upward; four rows still read "This session".
    sessionLabel.setText(rows.size() < 5
                             ? juce::String("This session")
                             : "This session (" + juce::String(static_cast<int>(rows.size())) + ")",
                         juce::dontSendNotification);
    // Both counts are taken before setRows, which replaces the old rows and receives the new ones
    // by move.
    const size_t before = takeList.rows().size();
    const size_t after = rows.size();
    takeList.setRows(std::move(rows));
    // A temporary message takes the place of the unused-takes note until pollTakesPanel clears it.
    // The wording follows the count: "1 unused take is", "3 unused takes are".
    juce::String note;
    if (listNote.isNotEmpty())
        note = listNote;
    else if (deleteUnusedToggle.getToggleState() && unused > 0)
        note = (unused == 1 ? juce::String("1 unused take is") : juce::String(unused) + " unused takes are") +
               " deleted when the DAW closes.";
    const bool noteChanged = note != listNoteLabel.getText();
    listNoteLabel.setText(note, juce::dontSendNotification);
    // resized feeds the row count and the presence of a note into the layout, so geometry is
    // recomputed when either can have changed. A new selection or playing mark alone needs no
    // relayout.
    if (before != after || noteChanged)
        relayout();
}

// The recordings folder's size, the undo and list-note deadlines, the preview player and a take
// list that changed under the panel.
void PluginEditor::pollTakesPanel(int64_t now) {
    // The size is measured at intervals of more than two seconds, not on each tick. Setting
    // folderSizeStamp to 0, as the folder menu does, makes it due again early. Less than one byte
    // gives an empty label.
    if (auto* r = recorder(); r != nullptr && now - folderSizeStamp > 2000) {
        folderSizeStamp = now;
        const int64_t bytes = r->recordingsBytes();
        folderSizeLabel.setText(bytes < 1 ? juce::String() : juce::File::descriptionOfSizeInBytes(bytes),
                                juce::dontSendNotification);
    }
    // Zero means that no delete is waiting. Once the deadline is reached it is cleared, the
    // recorder makes the delete final, and the layout drops the undo row.
    if (undoDeadline != 0 && now >= undoDeadline) {
        undoDeadline = 0;
        if (auto* r = recorder())
            r->commitPendingDelete();
        relayout();
    }
    // The player is ticked before its state is read below, so a change made by the tick appears in
    // the same poll.
    if (auto* p = player())
        p->tick();
    if (auto* r = recorder()) {
        auto* p = player();
        const bool playing = p != nullptr && p->isPlaying();
        const juce::String playingFile = playing ? p->currentFile().getFullPathName() : juce::String();
        // The selection, take count and playing file are compared with what was seen last, which
        // catches changes that did not come through the panel's own buttons. The list is rebuilt
        // on a difference instead of on each tick.
        if (r->selectedIndex != seenSelected || r->takes.size() != seenTakeCount ||
            playingFile != seenPlayingFile) {
            seenSelected = r->selectedIndex;
            seenTakeCount = r->takes.size();
            seenPlayingFile = playingFile;
            refreshTakeList();
            relayout();
        }
        // Moves the playhead by repainting the waveform's rectangle alone. It is given to body_,
        // because layout_ is in the body's coordinates.
        if (playing)
            body_.repaint(toJuce(layout_.waveform));
    }
    if (listNoteExpiry != 0 && now >= listNoteExpiry) {
        listNoteExpiry = 0;
        listNote.clear();
        refreshTakeList();
    }
}

// Stops the take if it is the one playing, otherwise plays it. Stopping is tested first and works
// even during a recording, while starting is refused then, so that a preview does not run
// alongside a take. An empty file from takeFile means there is nothing to play.
void PluginEditor::togglePreview(int index) {
    auto* r = recorder();
    auto* p = player();
    if (r == nullptr || p == nullptr || index < 0 || index >= static_cast<int>(r->takes.size()))
        return;
    const juce::File file = r->takeFile(index);
    if (p->isPlaying() && file != juce::File() && p->currentFile() == file) {
        p->stop();
    } else if (!r->recording() && file != juce::File()) {
        // The previewed take becomes the selected one, because paintWaveform draws the playhead
        // just for the selected take's file.
        if (index != r->selectedIndex) {
            r->selectTake(index);
            waveViewStart = 0.0;
            refreshRecordPanel();
        }
        if (!p->play(file))
            SPDLOG_WARN("PluginEditor: could not preview {}", file.getFullPathName().toStdString());
    }
    refreshTakeList();
    repaint();
}

void PluginEditor::renameTake(int index, juce::String text) {
    auto* r = recorder();
    if (r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size()))
        return;
    const TakeListEntry& take = r->takes[static_cast<size_t>(index)];
    // Playback of this take stops before the rename, so the player does not hold the file under
    // its old name. Previews of other takes go on.
    if (auto* p = player(); p != nullptr && p->isPlaying() && p->currentFile() == take.file)
        p->stop();
    // Read before the rename, so the message below depends on the state the take had when the user
    // typed the name.
    const bool draggedOut = take.draggedOut;
    const bool ok = r->renameTake(index, text);
    // The message is for one case: a real name was typed, the file could not be renamed and the
    // take had been dragged out. A blank name gives no message. It stays for six seconds, until
    // pollTakesPanel finds listNoteExpiry reached.
    if (text.trim().isNotEmpty() && !ok && draggedOut) {
        listNote = "Renamed in the list. The file keeps its name, your DAW uses it.";
        listNoteExpiry = nowMs() + 6000;
    }
    refreshTakeList();
    refreshRecordPanel();
}

void PluginEditor::showTakeMenu(int index, juce::Rectangle<int> buttonBounds) {
    auto* r = recorder();
    if (r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size()))
        return;
    // The menu is answered later, when takes may have been added or removed, so the callback
    // carries the number and takeMenuChosen looks the index up again.
    const int number = r->takes[static_cast<size_t>(index)].number;
    // The menu does not own its look and feel. It is made on first use and kept in a member, so it
    // outlives this function while the menu is open.
    if (takeMenuLnf == nullptr)
        takeMenuLnf = std::make_unique<MenuLnf>();
    juce::PopupMenu menu;
    menu.setLookAndFeel(takeMenuLnf.get());
    menu.addItem(4, juce::String::fromUTF8("Rename\xe2\x80\xa6"));
    menu.addItem(1, juce::String::fromUTF8("Save as\xe2\x80\xa6"));
    menu.addItem(2, words::showInFileManager());
    menu.addSeparator();
    menu.addColouredItem(3, juce::String::fromUTF8("Delete take\xe2\x80\xa6"), juce::Colour(0xffff7a70));
    const auto screenArea = takeList.localAreaToGlobal(buttonBounds);
    juce::Component::SafePointer<PluginEditor> self(this);
    // The SafePointer becomes null if the editor is closed while the menu is up, and the callback
    // then does nothing. Dismissing the menu also arrives here, with result 0, so openMenus_ is
    // counted down for that too and balances the increment below.
    menu.showMenuAsync(
        juce::PopupMenu::Options().withTargetComponent(&takeList).withTargetScreenArea(screenArea),
        [self, number](int result) {
            if (auto* e = self.getComponent()) {
                --e->openMenus_;
                e->takeMenuChosen(number, result);
            }
        });
    ++openMenus_;
}

// Result 0 is a dismissed menu, and a negative index means the take went away while the menu was
// open. takeIndexOf also returns -1 without a recorder, which is why recorder() can be used below
// without a test.
void PluginEditor::takeMenuChosen(int takeNumber, int result) {
    const int index = takeIndexOf(takeNumber);
    if (result == 0 || index < 0)
        return;
    switch (result) {
    case 1:
        saveTakeAs(index);
        break;
    case 2: {
        const juce::File file = recorder()->takeFile(index);
        if (file == juce::File())
            break;
        reveal(file, takeList);
        break;
    }
    case 3:
        askDeleteTake(takeNumber);
        break;
    case 4:
        takeList.beginRename(index);
        break;
    default:
        break;
    }
}

void PluginEditor::askDeleteTake(int takeNumber) {
    auto* r = recorder();
    const int index = takeIndexOf(takeNumber);
    if (r == nullptr || index < 0)
        return;
    // A take that was never dragged out is deleted without asking, since undo remains for six
    // seconds. The question is kept for takes a DAW session may refer to.
    if (!r->takes[static_cast<size_t>(index)].draggedOut) {
        deleteTake(takeNumber);
        return;
    }
    const juce::String title = "Delete Take " + juce::String(takeNumber) + "?";
    const juce::String message =
        "You dragged this take out. If your DAW plays it from the Recordings folder, that "
        "clip goes silent once the take is deleted.";
    juce::Component::SafePointer<PluginEditor> self(this);
    // The same callback serves the supplied confirm function and the alert window, so both have to
    // report 1 for Delete. deleteTake resolves the number again, so a take that vanished while the
    // question was open is left alone.
    auto done = [self, takeNumber](int result) {
        if (auto* e = self.getComponent(); e != nullptr && result == 1)
            e->deleteTake(takeNumber);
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

void PluginEditor::deleteTake(int takeNumber) {
    auto* r = recorder();
    const int index = takeIndexOf(takeNumber);
    if (r == nullptr || index < 0)
        return;
    // The preview is stopped before the recorder deletes the take, while the index still leads to
    // its file.
    if (auto* p = player();
        p != nullptr && p->isPlaying() && p->currentFile() == r->takes[static_cast<size_t>(index)].file)
        p->stop();
    r->deleteTake(index);
    waveViewStart = 0.0;
    deletedLabel.setText("Take " + juce::String(takeNumber) + " deleted.", juce::dontSendNotification);
    // Opens the undo window: at time 10000 the deadline is 16000, and the first pollTakesPanel at
    // or after that commits the delete. relayout makes room for the undo row, which resized
    // derives from a nonzero deadline.
    undoDeadline = nowMs() + 6000;
    refreshTakeList();
    refreshRecordPanel();
    relayout();
}

void PluginEditor::undoDelete() {
    // Clearing the deadline first keeps pollTakesPanel from committing the delete that is being
    // taken back.
    undoDeadline = 0;
    if (auto* r = recorder(); r != nullptr && r->undoDelete())
        waveViewStart = 0.0;
    refreshTakeList();
    refreshRecordPanel();
    relayout();
}

// Closes the undo window early. With commit the recorder finishes the delete now; without it just
// the deadline goes and the recorder is not told. It does nothing when no delete is waiting.
void PluginEditor::finishPendingDelete(bool commit) {
    if (undoDeadline == 0)
        return;
    undoDeadline = 0;
    if (commit)
        if (auto* r = recorder())
            r->commitPendingDelete();
    relayout();
}

void PluginEditor::clearList() {
    // The waiting delete is committed before the list is cleared, so no undo row is left over an
    // empty list.
    finishPendingDelete(true);
    if (auto* r = recorder())
        r->clearSelection();
    refreshTakeList();
    relayout();
}

bool PluginEditor::saveCopy(const juce::File& take, const juce::File& target) {
    // Copy beside the target first and only then replace it: a failed copy leaves the user's file.
    const juce::File temp = target.getSiblingFile("." + target.getFileName() + ".kestrelux-saving");
    // The temporary name is the target's with a dot before it and a suffix: "Song.wav" is copied
    // to ".Song.wav.kestrelux-saving". It sits in the target's folder, so the rename below stays
    // within one folder. A partial copy is removed.
    if (!take.copyFileTo(temp)) {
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
    if (r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size()))
        return;
    const juce::File file = r->takeFileForUse(index, 1);
    // The list is rebuilt right after takeFileForUse and before the file is checked, so a change
    // to the take's entry shows even if no file comes back or the user cancels.
    refreshTakeList();
    if (file == juce::File() || !file.existsAsFile())
        return;
    // The callback holds the file by value and not the editor, so a save still completes if the
    // editor closes while the chooser is open. An empty target means the user cancelled, and the
    // take's own file is refused because there is nothing to copy.
    auto done = [file](juce::File target) {
        if (target == juce::File() || target == file)
            return;
        if (!saveCopy(file, target))
            SPDLOG_WARN("PluginEditor: could not copy take to {}", target.getFullPathName().toStdString());
    };
    const juce::File start =
        juce::File::getSpecialLocation(juce::File::userMusicDirectory).getChildFile(file.getFileName());
    if (options_.chooseSaveTarget) {
        options_.chooseSaveTarget(start, std::move(done));
        return;
    }
    // The chooser has to live until the user answers. The callback holds a shared pointer to it,
    // which keeps it alive after this function returns.
    auto chooser = std::make_shared<juce::FileChooser>("Save recording as...", start, "*.wav");
    chooser->launchAsync(
        juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
            juce::FileBrowserComponent::warnAboutOverwriting,
        [chooser, done = std::move(done)](const juce::FileChooser& fc) { done(fc.getResult()); });
}

// Starts one drag at a time for the list, the chip and the waveform alike. A second request during
// a drag, an index outside the list or a take without a file is ignored.
void PluginEditor::dragTakeOut(juce::Component& source, int index) {
    auto* r = recorder();
    if (dragInProgress_ || r == nullptr || index < 0 || index >= static_cast<int>(r->takes.size()))
        return;
    const juce::File file = r->takeFile(index);
    if (file == juce::File())
        return;
    const int number = r->takes[static_cast<size_t>(index)].number;
    // Set before the call, so a drag that reports its end from inside dragFileOut finds the flag
    // set and its reset is not overwritten. If no drag started, the flag is cleared here, or later
    // drags would be blocked.
    dragInProgress_ = true;
    juce::Component::SafePointer<PluginEditor> self(this);
    const bool started = dragFileOut(source, file, [self, number](bool outside) {
        if (auto* e = self.getComponent())
            e->dragTakeOutFinished(number, outside);
    });
    if (!started)
        dragInProgress_ = false;
}

void PluginEditor::dragTakeOutFinished(int takeNumber, bool droppedOutside) {
    dragInProgress_ = false;
    ++dragsFinished_;
    // A drop back onto the editor, or a cancelled drag, leaves the take as it was. Otherwise the
    // take is found again by number, since the list may have changed during the drag.
    if (!droppedOutside)
        return;
    auto* r = recorder();
    if (r == nullptr)
        return;
    for (int i = 0; i < static_cast<int>(r->takes.size()); ++i)
        if (r->takes[static_cast<size_t>(i)].number == takeNumber)
            r->takeFileForUse(i, 0);
    refreshTakeList();
}

// Turns a scroll distance in pixels into seconds, at ten seconds across the waveform's inner
// width. At a width of 520 that is 500 / 10 = 50 px per second, so a delta of 100 moves the view 2
// seconds earlier. The divisor is at least 1, for very narrow layouts. The range is not checked
// here; paintWaveform clamps it. Recording ignores scrolling, as its view follows the end.
void PluginEditor::scrollWaveform(float delta) {
    if (isRecording())
        return;
    const int w = layout_.waveform.w;
    if (w <= 0)
        return;
    waveViewStart -= delta / std::max(std::max(w - 20, 0) / 10.0, 1.0);
    repaint();
}

void PluginEditor::showRecordingsFolderMenu() {
    auto* r = recorder();
    if (r == nullptr)
        return;
    const juce::File folder = r->recordingsFolder();
    const bool custom = folder != r->defaultRecordingsFolder();
    folderMenuLink.setTooltip(folder.getFullPathName());
    if (folderMenuLnf == nullptr)
        folderMenuLnf = std::make_unique<MenuLnf>();
    juce::PopupMenu menu;
    menu.setLookAndFeel(folderMenuLnf.get());
    menu.addSectionHeader(folder.getFullPathName());
    menu.addItem(1, words::showInFileManager());
    menu.addItem(2, juce::String::fromUTF8("Change folder\xe2\x80\xa6"));
    // Offered as a choice just when the folder differs from the default; otherwise the entry is
    // greyed out.
    menu.addItem(3, "Reset to default", custom);
    juce::Component::SafePointer<PluginEditor> self(this);
    // The callback keeps the folder shown in the menu's header, so the choice applies to that
    // folder even if the setting changes while the menu is open.
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&folderMenuLink),
                       [self, folder](int result) {
                           if (auto* e = self.getComponent()) {
                               --e->openMenus_;
                               e->folderMenuChosen(result, folder);
                           }
                       });
    ++openMenus_;
}

void PluginEditor::folderMenuChosen(int result, const juce::File& folder) {
    auto* r = recorder();
    if (r == nullptr)
        return;
    if (result == 1) {
        // The folder is the user's own path: handed to the file manager as one argument, no shell.
        reveal(folder, folderMenuLink);
    } else if (result == 2) {
        juce::Component::SafePointer<PluginEditor> self(this);
        // Runs after the chooser closes, so the editor and the recorder are both looked up again.
        // Cancelling, or a folder that neither exists nor can be created, leaves the setting
        // unchanged. Clearing folderSizeStamp has the new folder measured without waiting out the
        // two seconds.
        auto done = [self](juce::File chosen) {
            auto* e = self.getComponent();
            if (e == nullptr || chosen == juce::File())
                return;
            if (!chosen.isDirectory() && !chosen.createDirectory().wasOk())
                return;
            if (auto* rec = e->recorder())
                rec->setRecordingsFolder(chosen);
            e->folderSizeStamp = 0;
        };
        if (options_.chooseFolder) {
            options_.chooseFolder(folder, std::move(done));
            return;
        }
        auto chooser = std::make_shared<juce::FileChooser>("Choose where to keep recordings", folder);
        chooser->launchAsync(
            juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
            [chooser, done = std::move(done)](const juce::FileChooser& fc) { done(fc.getResult()); });
    } else if (result == 3) {
        // An empty File stands for no folder of the user's own, which is how the reset entry asks
        // for the default.
        r->setRecordingsFolder(juce::File());
        folderSizeStamp = 0;
    }
}

} // namespace kestrelux::plugin
