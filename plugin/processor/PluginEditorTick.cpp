// The editor's 33 ms tick: polls the processor's session state, recorder and preview player and
// turns them into the status and rate lines, the error line, the notices and the meters. The steps
// for the takes panel, the source row, the guide link and the restart notice are beside their topics.
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"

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

// What the tick's later steps share, read once per tick.
struct PluginEditor::TickInputs {
    int64_t now = 0;
    bool connected = false;
    int mode = 0;
    bool outputOn = false;
    std::string host; // the DAW's name
};

PluginEditor::TickInputs PluginEditor::readTickInputs(int64_t now) const {
    TickInputs in;
    in.now = now;
    in.connected = state_.connected.load();
    in.mode = state_.captureMode.load();
    in.outputOn = state_.outputEnabled.load();
    in.host = hostDisplayName().toStdString();
    return in;
}

void PluginEditor::timerCallback() {
    guarded("timerCallback", [this] {
        const int64_t now = nowMs();
        const bool recording = isRecording();
        pollFirstShowAndUpdates();
        lockWhileRecording(recording);
        pollTakesPanel(now);
        const TickInputs in = readTickInputs(now);
        refreshStatus(in);
        refreshChipKey(in);
        const bool otherOwner = refreshOwnerNotice();
        refreshGuideLink(in.host);
        refreshRestartNotice();
        followDaemonAndOutput(in);
        pollSourceSection(now);
        refreshErrorLine(in, otherOwner);
        stepMeters(now);
        if (in.mode == kRecordMode)
            refreshRecordPanel();
        repaint();
    });
}

// The first tick lays the window out again; the mode is remembered once it shows; every 60th
// tick looks for an update.
void PluginEditor::pollFirstShowAndUpdates() {
    if (!firstTickDone) {
        firstTickDone = true;
        relayout();
    }
    rememberModeOnFirstShow();
    if (++tickCounter >= 60) {
        tickCounter = 0;
        checkForUpdate();
    }
}

// While a take records, the update action and the live tab are off.
void PluginEditor::lockWhileRecording(bool recording) {
    if (updateNotice.actionEnabled == recording ||
        updateNotice.tooltipWhenDisabled != "Finish recording first") {
        updateNotice.actionEnabled = !recording;
        updateNotice.tooltipWhenDisabled = "Finish recording first";
        updateNotice.repaint();
    }
    liveTab.setEnabled(!recording);
}

// The status line and its dot, and the rate line.
void PluginEditor::refreshStatus(const TickInputs& in) {
    editor::StatusInput si;
    si.capturing = state_.capturing.load();
    si.connected = in.connected;
    si.hostPrepared = state_.prepared.load();
    si.sandboxBlocked = state_.sandboxBlocked.load();
    si.host = in.host;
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
        in.connected, si.daemonRate, si.rate, processor_.getSampleRate(), in.mode, state_.nativeRate.load());
    if (!(rl == rateLine_)) {
        rateLine_ = rl;
        body_.repaint(0, layout_.rateLineY, body_.getWidth(), 20);
    }
    statusLabel.setColour(juce::Label::textColourId, juce::Colour(status.textColour));
    statusLabel.setText(str(status.text), juce::dontSendNotification);
}

// What the status chips show; the window is laid out again when it changed.
void PluginEditor::refreshChipKey(const TickInputs& in) {
    connectedSeen = in.connected;
    liveOutputSeen = in.connected && in.mode == kRouteMode && in.outputOn;
    const editor::ChipKey key{state_.excludedToolsMask.load(), liveOutputSeen, in.connected, true};
    if (!(key == chipKey_)) {
        chipKey_ = key;
        resized();
        fitHeightToContent();
        repaint();
    }
}

// The notice that another instance captures; returns whether one does.
bool PluginEditor::refreshOwnerNotice() {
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
    return otherOwner;
}

// "Start Daemon" while nothing is connected, the answer to a start request, and the layout when
// live output or the connection changes.
void PluginEditor::followDaemonAndOutput(const TickInputs& in) {
    startDaemonButton.setVisible(!in.connected && !state_.sandboxBlocked.load());
    if (in.mode == kRouteMode && in.outputOn != outputSeen) {
        outputSeen = in.outputOn;
        relayout();
    } else {
        outputSeen = in.outputOn;
        updateModeUi();
    }
    if (daemonStart_.step(in.connected, state_.daemonStartAnswers.load(), state_.lastError.load()))
        offerDaemonStart(); // answered: up, or the error line says why not
    if (in.connected != connectionSeen) {
        connectionSeen = in.connected;
        if (in.connected)
            offerDaemonStart();
        relayout();
    }
}

// The meters follow the levels read since the last tick.
void PluginEditor::stepMeters(int64_t now) {
    meters_.step(state_.takeMeters(), now);
}

// The error line: the session's error, or why live output is silent.
void PluginEditor::refreshErrorLine(const TickInputs& in, bool otherOwner) {
    std::string errorText;
    {
        std::lock_guard lock(state_.errorLock);
        errorText = state_.errorText;
    }
    const bool liveSilent = silenceWatch_.step(state_.blocks.load(), state_.delivered.load(), in.now);
    const std::string silentBecause =
        liveSilent && in.mode == kRouteMode && in.outputOn && !otherOwner
            ? shownSilenceReason(static_cast<SilenceReason>(state_.silenceReason.load()), in.connected)
            : std::string();
    const editor::ErrorLine el = editor::errorLine(state_.lastError.load(), errorText, pickerOpen,
                                                   state_.offlineRender.load(), in.mode, silentBecause);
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
}

} // namespace kestrelux::plugin
