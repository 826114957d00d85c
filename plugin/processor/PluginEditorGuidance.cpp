// The editor's preference files, the update and restart notice, links, the DAW's name and guides,
// and live mode's controls and routing advice.
#include "base/os/DesktopOpen.h"
#include "core/identity/DataFolder.h"
#include "plugin/editor/SiteSettings.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "plugin/takes/RecorderEngine.h"
#include "ui/feedback/OpenFailure.h"

#include <array>
#include <filesystem>

namespace kestrelux::plugin {

using namespace editorparts;

namespace {

// The Sends Only routing: a track strip whose output menu reads "Sends Only", drawn once and kept
// as PNG bytes like any other resource of the plug-in.
juce::MemoryBlock routingPicturePng() {
    // The image starts fully transparent, so the corners outside the rounded panel stay clear in
    // the PNG and the window shows through them.
    juce::Image img(juce::Image::ARGB, 298, 91, true);
    {
        // The graphics context lives in its own block, so it is gone and its drawing finished
        // before the image is encoded below.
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
    // The encoder's result is not checked here. The caller looks at the size of the returned block
    // instead and leaves its image unset when the block is empty.
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream(img, out);
    return out.getMemoryBlock();
}

} // namespace

// A failed write is only logged. The switch and any state the caller changed keep their new value
// for this session, while the file still holds the old preference for the next one.
void PluginEditor::setFlag(const char* file, bool on) {
    if (!editor::setFlagFile(dataFolder(), file, on))
        SPDLOG_WARN("PluginEditor: could not update {}", file);
}

std::string PluginEditor::readDataFile(const char* name) {
    std::string refused;
    std::string line = editor::readFirstLine(dataFolder() / name, 256, &refused);
    // The first read of a name inserts an empty reason, so a file that reads without trouble logs
    // nothing.
    std::string& logged = refusedDataFiles_[name];
    // Logging follows changes of the reason. Refused twice for one reason, a file logs once. Once
    // it reads again the stored reason becomes empty, so a later refusal logs anew.
    if (refused != logged) {
        if (!refused.empty())
            SPDLOG_WARN("PluginEditor: ignoring {}: {}", name, refused);
        logged = refused;
    }
    return line;
}

// The switches that follow the preference files of the data folder.
void PluginEditor::applyPreferenceFiles() {
    const auto folder = dataFolder();
    // With an error code the existence checks don't throw. A folder that can't be examined gives
    // false, which leaves the switch off.
    std::error_code ec;
    const bool autoOutput = std::filesystem::exists(folder / kAutoOutputFile, ec);
    // Two switches in different panels show this one file, so both are set. Without a notification
    // their click handlers don't run, and loading a preference doesn't write it back.
    startOutputOnToggle.setToggleState(autoOutput, juce::dontSendNotification);
    alwaysOutputToggle.setToggleState(autoOutput, juce::dontSendNotification);
    const bool transient = std::filesystem::exists(folder / kRecordingsTransientFile, ec);
    deleteUnusedToggle.setToggleState(transient, juce::dontSendNotification);
    // There may be no recorder, in which case only the switch shows the preference.
    if (auto* r = recorder())
        r->deleteUnusedOnExit.store(transient);
    const bool native = std::filesystem::exists(folder / kNativeRateFile, ec);
    nativeRateToggle.setToggleState(native, juce::dontSendNotification);
    state_.nativeRate.store(native);
    showKeyToggle.setToggleState(std::filesystem::exists(folder / kShowKeyFile, ec),
                                 juce::dontSendNotification);
}

// The result is compared with the version already on offer, so repeated calls with unchanged files
// never touch the banner.
void PluginEditor::checkForUpdate() {
    const std::string version =
        editor::offeredVersion(readDataFile("available-update"), readDataFile("update-dismissed"));
    if (version != offeredUpdateVersion) {
        offeredUpdateVersion = version;
        refreshUpdateBanner();
    }
}

// Content and visibility are handled separately. The text is brought up to date even while the
// picker hides the notice, so it is right when the picker closes. When there is nothing to show,
// the old text stays in the hidden component.
void PluginEditor::refreshUpdateBanner() {
    const editor::NoticeView v = editor::updateNotice(restartNoticeText, offeredUpdateVersion);
    if (v.visible) {
        const juce::String message = str(v.message), action = str(v.actionLabel);
        // These are plain fields that don't repaint when assigned, so they are compared first and
        // one repaint follows a real change.
        if (message != updateNotice.message || action != updateNotice.actionLabel ||
            v.closable != updateNotice.closable) {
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
        // Visibility changes first, so that the layout and the window height are worked out with
        // the notice's new state. Skipping this when nothing changed keeps regular calls from
        // resizing the window.
        updateNotice.setVisible(show);
        resized();
        fitHeightToContent();
        repaint();
    }
}

// The notice that the daemon needs a restart for this version.
void PluginEditor::refreshRestartNotice() {
    std::array<uint32_t, 3> version{state_.daemonVersion[0].load(), state_.daemonVersion[1].load(),
                                    state_.daemonVersion[2].load()};
    const std::string restart = editor::restartNoticeText(state_.versionSeverity.load(), version);
    // The text itself is the remembered state: an unchanged severity and version give an equal
    // text and end here, and a text that becomes empty withdraws the restart notice.
    if (restart != restartNoticeText) {
        restartNoticeText = restart;
        refreshUpdateBanner();
    }
}

void PluginEditor::dismissUpdate() {
    // The version has to be written before it is cleared below, since the file records which one
    // was dismissed.
    if (!editor::writeTextFile(dataFolder(), "update-dismissed", offeredUpdateVersion))
        SPDLOG_WARN("PluginEditor: could not write update-dismissed");
    offeredUpdateVersion.clear();
    // The banner may stay visible after this, because a pending restart text still counts.
    refreshUpdateBanner();
}

juce::String PluginEditor::hostDisplayName() const {
    // The separate flag lets an empty description be supplied on purpose. Testing for an empty
    // string would fall back to the wrapper's report instead.
    const juce::String desc = options_.hostDescriptionSet
                                  ? options_.hostDescription
                                  : juce::String(juce::PluginHostType().getHostDescription());
    return str(editor::dawDisplayName(desc.toStdString()));
}

std::string PluginEditor::guideSlug() {
    const juce::String desc = options_.hostDescriptionSet
                                  ? options_.hostDescription
                                  : juce::String(juce::PluginHostType().getHostDescription());
    std::string slug = editor::guideSlugForDaw(desc.toStdString());
    // When the host's description matches no guide, the DAW name held in the session state gets a
    // second try. The result can still be empty.
    if (slug.empty()) {
        std::string daw;
        {
            // The lock covers only the copy of the name, so the lookup runs without holding it.
            std::lock_guard lock(state_.dawNameLock);
            daw = state_.dawName;
        }
        slug = editor::guideSlugForDaw(daw);
    }
    return slug;
}

// The guide link names the DAW once a guide for it applies.
void PluginEditor::refreshGuideLink(const std::string& host) {
    size_t excluded = 0;
    {
        // Only the count is taken under the lock. It is released before guideSlug, which may take
        // the lock on the DAW name, so the two are never held together here.
        std::lock_guard lock(state_.listLock);
        excluded = state_.excludedPids.size();
    }
    const std::string slug = guideSlug();
    // All three must hold for the named text: at least one excluded process, a host name to print
    // and a guide to open. Otherwise the general wording stands.
    if (excluded > 0 && !host.empty() && !slug.empty())
        guideLink.setButtonText(str("How to record this in " + host + " \xe2\x86\x92"));
    else
        guideLink.setButtonText(juce::String::fromUTF8("See our recording guides \xe2\x86\x92"));
}

std::string PluginEditor::guideUrl() {
    return editor::guideUrlFor(guideSlug());
}

void PluginEditor::openLink(const std::string& uri, juce::Component& anchor) {
    bool ok = false;
    // Only the default opener fills this in. With a supplied opener the log line shows 0.
    int error = 0;
    if (options_.openLink)
        ok = options_.openLink(uri);
    else
        ok = os::openExternal(uri, &error);
    if (ok)
        return;
    SPDLOG_WARN("PluginEditor: could not open {} (error {})", uri, error);
    const bool mail = uri.rfind("mailto:", 0) == 0;
    // A mail link is given as its address (what a person pastes), a web link whole.
    std::string target = uri;
    // Skips the 7 characters of "mailto:" and stops before the query. For "mailto:abc?subject=Hi"
    // the question mark is at 10, so 10 - 7 = 3 characters remain: "abc". Without a question mark
    // the rest is taken whole.
    if (mail)
        target = uri.substr(7, uri.find('?') == std::string::npos ? std::string::npos : uri.find('?') - 7);
    feedback::showOpenFailure(anchor, mail ? feedback::OpenKind::Mail : feedback::OpenKind::Link, target);
}

void PluginEditor::reveal(const juce::File& file, juce::Component& anchor) {
    const std::string path = file.getFullPathName().toStdString();
    const bool ok = options_.reveal ? options_.reveal(file) : os::revealInFileManager(path);
    if (ok)
        return;
    SPDLOG_WARN("PluginEditor: could not show {} in the file manager", path);
    // The failure message names a folder: the path itself if it is one, else its parent. A path
    // that no longer exists isn't a directory, so it gives its parent too.
    feedback::showOpenFailure(anchor, feedback::OpenKind::Folder,
                              file.isDirectory() ? path
                                                 : file.getParentDirectory().getFullPathName().toStdString());
}

// Live mode's controls: the muted card and its routing help, the output switch and the guide link.
void PluginEditor::buildRoutePanel() {
    styleLabel(mutedTitleLabel, 16.5f, juce::Colour(0xffff9800), true);
    styleLabel(mutedAdviceLabel, 14.5f, kText, false, juce::Justification::topLeft);
    // A scale of 1 forbids squeezing the letters, so long advice wraps over the label's height.
    // The tip further down may shrink to 70% instead.
    mutedAdviceLabel.setMinimumHorizontalScale(1.0f);
    styleLink(showMeHowLink, "Show me how", 14.5f, kBlue, juce::Justification::centredLeft);
    showMeHowLink.onClick = [this] { showRoutingHelp(); };
    // If encoding or decoding fails the image stays invalid, and showRoutingHelp then opens no
    // box.
    if (const juce::MemoryBlock png = routingPicturePng(); png.getSize() > 0)
        routingImage = juce::ImageFileFormat::loadFrom(png.getData(), png.getSize());
    styleBlueButton(sendAudioButton);
    sendAudioButton.onClick = [this] {
        // The flag is stored before relayout, which shows the controls for the new output state.
        // The mute button does the same in reverse.
        state_.outputEnabled.store(true);
        SPDLOG_INFO("PluginEditor: output enabled by user");
        relayout();
    };
    alwaysOutputToggle.setColour(juce::ToggleButton::textColourId, kGrey);
    // This changes only the saved preference, not whether audio is being sent now. The twin switch
    // in the settings follows silently, so its own handler doesn't run as well.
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
    // The address is worked out at the click, so it uses the DAW name known by then.
    guideLink.onClick = [this] { openLink(guideUrl(), guideLink); };
    // The children are added hidden, and showing them is left to the code that applies visibility.
    // The casts give the list one element type, which the braces need.
    for (auto* c :
         {static_cast<juce::Component*>(&mutedTitleLabel), static_cast<juce::Component*>(&mutedAdviceLabel),
          static_cast<juce::Component*>(&showMeHowLink), static_cast<juce::Component*>(&sendAudioButton),
          static_cast<juce::Component*>(&alwaysOutputToggle), static_cast<juce::Component*>(&useRecordLink),
          static_cast<juce::Component*>(&outputLabel), static_cast<juce::Component*>(&muteButton),
          static_cast<juce::Component*>(&liveTipLabel), static_cast<juce::Component*>(&guideLink)})
        body_.addChildComponent(*c);
}

void PluginEditor::buildRoutingAdvice() {
    const juce::String desc = options_.hostDescriptionSet
                                  ? options_.hostDescription
                                  : juce::String(juce::PluginHostType().getHostDescription());
    const juce::String path =
        juce::File::getSpecialLocation(juce::File::hostApplicationPath).getFullPathName();
    // These texts replace the general ones set when the panel was built.
    const editor::RoutingAdvice a =
        editor::routingAdvice(desc.toStdString(), path.toStdString(), guideSlug());
    recordTab.getProperties().set("sub", "Record, then drag out");
    // The colour is cast because a property value has no unsigned 32-bit form. The bits are kept
    // but the number turns negative, so a reader must convert it back to unsigned.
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
    // The DAW name is a plain field, so the chooser must be told to redraw.
    modeChooser.repaint();
}

void PluginEditor::showRoutingHelp() {
    const juce::String desc = options_.hostDescriptionSet
                                  ? options_.hostDescription
                                  : juce::String(juce::PluginHostType().getHostDescription());
    // The picture shows Ableton's routing menu, so other hosts get their web guide instead.
    if (!desc.containsIgnoreCase("ableton")) {
        openLink(guideUrl(), showMeHowLink);
        return;
    }
    if (!routingImage.isValid())
        return;
    auto picture = std::make_unique<juce::ImageComponent>();
    picture->setImage(routingImage, juce::RectanglePlacement::centred);
    // The picture is at most 360 wide and leaves 40 of the window's width free. A window 480 wide
    // gives 360, and with the 298 by 91 image a height of 360 / 3.27, about 110.
    const int d = std::min(getWidth() - 40, 360);
    // The cast avoids whole-number division, which would make the ratio 3 and the picture too
    // tall.
    const double aspect = static_cast<double>(routingImage.getWidth()) / routingImage.getHeight();
    picture->setSize(d, juce::roundToInt(d / aspect));
    // The box takes over the picture and the call returns at once. The link sits in the scrolled
    // content, so its bounds are converted to the editor's coordinates for the arrow to point at
    // it.
    juce::CallOutBox::launchAsynchronously(
        std::move(picture), getLocalArea(&showMeHowLink, showMeHowLink.getLocalBounds()), this);
}

} // namespace kestrelux::plugin
