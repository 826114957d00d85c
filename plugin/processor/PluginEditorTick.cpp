// The editor's 33 ms tick: polls the processor's session state, recorder and preview player and
// turns them into the status and rate lines, the error line, the notices and the meters.
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"

#include <array>

namespace kestrelux::plugin {

using namespace editorparts;

namespace {

// The words for why live output is silent, where no other part of the window says it already (the
// muted card, the owner notice, the offline-render line, the status while offline); "" otherwise.
std::string shownSilenceReason(SilenceReason reason, bool connected) {
    switch (reason) {
    case SilenceReason::Playing:
    case SilenceReason::OutputOff:
    case SilenceReason::NotOwner:
    case SilenceReason::OfflineRender:
        return {};
    case SilenceReason::NoRing:
        if (!connected)
            return {};
        break;
    default:
        break;
    }
    return silenceReasonText(reason);
}

} // namespace

void PluginEditor::offerDaemonStart() {
    startDaemonButton.setButtonText("Start Daemon");
    startDaemonButton.setEnabled(true);
}

void PluginEditor::timerCallback() {
    guarded("timerCallback", [this] {
        const int64_t now = nowMs();
        const bool recording = isRecording();
        if (!firstTickDone) {
            firstTickDone = true;
            relayout();
        }
        rememberModeOnFirstShow();
        if (++tickCounter >= 60) {
            tickCounter = 0;
            checkForUpdate();
        }
        if (updateNotice.actionEnabled == recording ||
            updateNotice.tooltipWhenDisabled != "Finish recording first") {
            updateNotice.actionEnabled = !recording;
            updateNotice.tooltipWhenDisabled = "Finish recording first";
            updateNotice.repaint();
        }
        liveTab.setEnabled(!recording);
        if (auto* r = recorder(); r != nullptr && now - folderSizeStamp > 2000) {
            folderSizeStamp = now;
            const int64_t bytes = r->recordingsBytes();
            folderSizeLabel.setText(bytes < 1 ? juce::String() : juce::File::descriptionOfSizeInBytes(bytes),
                                    juce::dontSendNotification);
        }
        if (undoDeadline != 0 && now >= undoDeadline) {
            undoDeadline = 0;
            if (auto* r = recorder())
                r->commitPendingDelete();
            relayout();
        }
        if (auto* p = player())
            p->tick();
        if (auto* r = recorder()) {
            auto* p = player();
            const bool playing = p != nullptr && p->isPlaying();
            const juce::String playingFile = playing ? p->currentFile().getFullPathName() : juce::String();
            if (r->selectedIndex != seenSelected || r->takes.size() != seenTakeCount ||
                playingFile != seenPlayingFile) {
                seenSelected = r->selectedIndex;
                seenTakeCount = r->takes.size();
                seenPlayingFile = playingFile;
                refreshTakeList();
                relayout();
            }
            if (playing)
                body_.repaint(toJuce(layout_.waveform));
        }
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
        if (status.dotColour != statusDot_) {
            statusDot_ = status.dotColour;
            const auto b = statusLabel.getBounds();
            body_.repaint(b.getX() - 16, b.getY() - 4, b.getWidth() + 32, b.getHeight() + 8);
        }
        const editor::RateLine rl = editor::rateLine(
            connected, si.daemonRate, si.rate, processor_.getSampleRate(), mode, state_.nativeRate.load());
        if (!(rl == rateLine_)) {
            rateLine_ = rl;
            body_.repaint(0, layout_.rateLineY, body_.getWidth(), 20);
        }
        statusLabel.setColour(juce::Label::textColourId, juce::Colour(status.textColour));
        statusLabel.setText(str(status.text), juce::dontSendNotification);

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
                std::lock_guard lock(state_.ownerHostLock);
                owner = state_.ownerHost;
            }
            if (owner.empty())
                owner = "another instance";
            ownerNoticeLabel.setText(
                str("Kestrelux is capturing in " + owner + ".\nOnly one instance can capture at a time."),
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

        startDaemonButton.setVisible(!connected && !state_.sandboxBlocked.load());
        if (mode == kRouteMode && outputOn != outputSeen) {
            outputSeen = outputOn;
            relayout();
        } else {
            outputSeen = outputOn;
            updateModeUi();
        }
        if (daemonStart_.step(connected, state_.daemonStartAnswers.load(), state_.lastError.load()))
            offerDaemonStart(); // answered: up, or the error line says why not
        if (connected != connectionSeen) {
            connectionSeen = connected;
            if (connected)
                offerDaemonStart();
            relayout();
        }
        if (!pickerOpen && now - lastSourceRefresh > 1000) {
            lastSourceRefresh = now;
            refreshSourceSection();
        }

        std::string errorText;
        {
            std::lock_guard lock(state_.errorLock);
            errorText = state_.errorText;
        }
        const bool liveSilent = silenceWatch_.step(state_.blocks.load(), state_.delivered.load(), now);
        const std::string silentBecause =
            liveSilent && mode == kRouteMode && outputOn && !otherOwner
                ? shownSilenceReason(static_cast<SilenceReason>(state_.silenceReason.load()), connected)
                : std::string();
        const editor::ErrorLine el = editor::errorLine(state_.lastError.load(), errorText, pickerOpen,
                                                       state_.offlineRender.load(), mode, silentBecause);
        if (el.visible) {
            errorLabel.setColour(juce::Label::textColourId, juce::Colour(el.colour));
            if (errorLabel.getText() != str(el.text)) {
                errorLabel.setText(str(el.text), juce::dontSendNotification);
                errorLabel.setTooltip(str(el.text)); // the whole text, should six lines not hold it
                if (el.visible == errorShown)
                    relayout(); // a new text may need another height
            }
        }
        errorLabel.setVisible(el.visible && !pickerOpen);
        if (el.visible != errorShown) {
            errorShown = el.visible;
            relayout();
        }

        meters_.step({state_.meters[0].load(), state_.meters[1].load(), state_.meters[2].load(),
                      state_.meters[3].load()},
                     now);
        if (mode == kRecordMode)
            refreshRecordPanel();
        repaint();
    });
}

} // namespace kestrelux::plugin
