// The editor's source choice: the picker over the window, its answers as edits of the shared
// source-selection file, the push to the session thread and the summary row.
#include "app/vst/processor/PluginEditorParts.h"

#include "app/vst/processor/KestreluxCapturePlugin.h"
#include "core/identity/SourceSelection.h"

namespace kestrelux::plugin {

using namespace editorparts;

// Opening and closing are mirror images, and a call that changes nothing returns at once. Without
// that check, a second open would save the already enlarged window as the size to return to. The
// picker gets copies of the shared lists, taken under the lock and used after it is released.
void PluginEditor::setSourcePickerOpen(bool open) {
    if (open == pickerOpen) return;
    pickerOpen = open;
    if (open) {
        // Must come first: it reloads the file into the cached fields that are copied just below.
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
        sourcePicker.open(choose, apps, editor::inputInUse(sel), sel.inputId, !sel.inputOnly);
        sourcePicker.setVisible(true);
        sourcePicker.toFront(false);
    } else {
        sourcePicker.close();
        // Zero in both fields means no size is saved. They are cleared before setSize, which calls
        // resized() synchronously, so that layout pass already sees no pending restore.
        if (sizeBeforePickerW != 0 || sizeBeforePickerH != 0) {
            const int w = sizeBeforePickerW, h = sizeBeforePickerH;
            sizeBeforePickerW = sizeBeforePickerH = 0;
            setSize(w, h);
        }
        sourcePicker.setVisible(false);
    }
    for (juce::Component* c : {static_cast<juce::Component*>(&titleLabel), static_cast<juce::Component*>(&statusLabel),
                               static_cast<juce::Component*>(&versionLabel), static_cast<juce::Component*>(&sourceSection),
                               static_cast<juce::Component*>(&recordTab), static_cast<juce::Component*>(&liveTab),
                               static_cast<juce::Component*>(&whichModeLink), static_cast<juce::Component*>(&supportLink)})
        c->setVisible(!open);
    // The size is saved before the window grows to at least 600 by 640: 500 by 700 becomes 600 by
    // 700, and closing restores 500 by 700 before fitHeightToContent runs. The explicit resized()
    // is needed because setSize triggers no layout when the size is unchanged.
    if (open) {
        errorLabel.setVisible(false);
        applyVisibility();
        sourcePicker.toFront(false);
        sizeBeforePickerW = getWidth();
        sizeBeforePickerH = getHeight();
        if (getWidth() < 600 || getHeight() < 640) setSize(std::max(getWidth(), 600), std::max(getHeight(), 640));
        resized();
    } else {
        // These two have conditions of their own, so they can't simply be shown again with the
        // loop above.
        modeChooser.setVisible(chooserShown);
        updateNotice.setVisible(!editor::updateNotice(restartNoticeText, offeredUpdateVersion).message.empty());
        updateModeUi();
        resized();
        fitHeightToContent();
    }
}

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

// Reloads the selection and edits that copy, so settings this choice doesn't touch keep their
// stored values.
void PluginEditor::selectInput(bool use, const std::string& id, const std::string& name) {
    SourceSelection sel = loadSourceSelection();
    editor::applySelectInput(sel, use, id, name);
    saveSelectionAndRestart(sel);
}

void PluginEditor::setSystemAudioOn(bool on) {
    SourceSelection sel = loadSourceSelection();
    editor::applySystemAudio(sel, on);
    saveSelectionAndRestart(sel);
}

// Keeps the cached app list while the mode flips. The lock must be released before persisting,
// because that path ends in refreshSourceSection, which takes it again.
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

// Saving precedes the push and the refresh. The refresh reads the selection back, so after a
// failed write the row shows what is stored, not the attempted edit.
void PluginEditor::saveSelectionAndRestart(const SourceSelection& selection) {
    if (!selection.save())
        SPDLOG_WARN("PluginEditor: could not write the shared source selection to {}", sourceSelectionPath());
    requestSourcePush();
    refreshSourceSection();
}

void PluginEditor::requestSourcePush() { processor_.notifySourceChanged(); }

} // namespace kestrelux::plugin
