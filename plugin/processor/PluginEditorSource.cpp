// The editor's source choice: the summary row and the picker over the window, its answers as edits
// of the shared source-selection file, the push to the session thread and the row's refresh.
#include "core/identity/SourceSelection.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "ui/picker/InputHooks.h"

namespace kestrelux::plugin {

using namespace editorparts;

// The source summary row and the picker it opens over the whole window.
void PluginEditor::buildSourceSection() {
    sourceSection.setCompact(0);
    sourceSection.onClick = [this] { setSourcePickerOpen(true); };
    body_.addAndMakeVisible(sourceSection);
    sourcePicker.sharedWith = "the Kestrelux app";
    picker::attachWinInputs(sourcePicker);
    sourcePicker.onChooseAppsToggled = [this](bool choose) { setChooseApps(choose); };
    sourcePicker.onChosenAppsChanged = [this](std::vector<identity::ChosenApp> list) {
        const bool choose = !list.empty();
        persistSourceSelection(choose, std::move(list));
    };
    sourcePicker.onInputChanged = [this](bool use, std::string id, std::string name) {
        selectInput(use, id, name);
    };
    sourcePicker.onSystemAudioToggled = [this](bool on) { setSystemAudioOn(on); };
    sourcePicker.onDone = [this] { setSourcePickerOpen(false); };
    addChildComponent(sourcePicker); // over the whole window, not scrolled
}

void PluginEditor::setSourcePickerOpen(bool open) {
    if (open == pickerOpen)
        return;
    pickerOpen = open;
    if (open) {
        refreshSourceSection();
        bool choose = false;
        std::vector<identity::ChosenApp> apps;
        std::vector<uint32_t> pids;
        {
            std::lock_guard lock(state_.listLock);
            choose = state_.cachedChooseApps;
            apps = state_.cachedApps;
            pids = state_.excludedPids;
        }
        const identity::SourceSelection sel = identity::loadSourceSelection();
        sourcePicker.setExcludedApps(pids, "can't record your host");
        sourcePicker.open(choose, apps, editor::inputInUse(sel), sel.inputId, !sel.inputOnly);
        sourcePicker.setVisible(true);
        sourcePicker.toFront(false);
    } else {
        sourcePicker.close();
        if (sizeBeforePickerW != 0 || sizeBeforePickerH != 0) {
            const int w = sizeBeforePickerW, h = sizeBeforePickerH;
            sizeBeforePickerW = sizeBeforePickerH = 0;
            setSize(w, h);
        }
        sourcePicker.setVisible(false);
    }
    for (juce::Component* c :
         {static_cast<juce::Component*>(&titleLabel), static_cast<juce::Component*>(&statusLabel),
          static_cast<juce::Component*>(&versionLabel), static_cast<juce::Component*>(&sourceSection),
          static_cast<juce::Component*>(&recordTab), static_cast<juce::Component*>(&liveTab),
          static_cast<juce::Component*>(&whichModeLink), static_cast<juce::Component*>(&supportLink)})
        c->setVisible(!open);
    if (open) {
        errorLabel.setVisible(false);
        applyVisibility();
        sourcePicker.toFront(false);
        sizeBeforePickerW = getWidth();
        sizeBeforePickerH = getHeight();
        if (getWidth() < 600 || getHeight() < 640)
            setSize(std::max(getWidth(), 600), std::max(getHeight(), 640));
        resized();
    } else {
        modeChooser.setVisible(chooserShown);
        updateNotice.setVisible(
            !editor::updateNotice(restartNoticeText, offeredUpdateVersion).message.empty());
        updateModeUi();
        resized();
        fitHeightToContent();
    }
}

void PluginEditor::refreshSourceSection() {
    const identity::SourceSelection sel = identity::loadSourceSelection();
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

// The source row follows the shared selection once a second while the picker is closed.
void PluginEditor::pollSourceSection(int64_t now) {
    if (!pickerOpen && now - lastSourceRefresh > 1000) {
        lastSourceRefresh = now;
        refreshSourceSection();
    }
}

void PluginEditor::selectInput(bool use, const std::string& id, const std::string& name) {
    changeSourceSelection([&](identity::SourceSelection& s) { editor::applySelectInput(s, use, id, name); });
}

void PluginEditor::setSystemAudioOn(bool on) {
    changeSourceSelection([on](identity::SourceSelection& s) { editor::applySystemAudio(s, on); });
}

void PluginEditor::setChooseApps(bool choose) {
    // Only the switch: the applications stay as the file has them, whoever chose them.
    changeSourceSelection([choose](identity::SourceSelection& s) { s.chooseApps = choose; });
}

void PluginEditor::persistSourceSelection(bool choose, std::vector<identity::ChosenApp> apps) {
    changeSourceSelection(
        [&](identity::SourceSelection& s) { editor::applyChosenApps(s, choose, std::move(apps)); });
}

void PluginEditor::changeSourceSelection(const std::function<void(identity::SourceSelection&)>& change) {
    // Read, changed and written back under the writers' lock: what another program (the tray, the
    // picker, another instance) chose meanwhile stays, only what this change touches is replaced.
    if (!identity::updateSourceSelection(os::processEnv(), change))
        SPDLOG_WARN("PluginEditor: could not write the shared source selection to {}",
                    identity::sourceSelectionPath());
    requestSourcePush();
    refreshSourceSection();
}

void PluginEditor::requestSourcePush() {
    processor_.notifySourceChanged();
}

} // namespace kestrelux::plugin
