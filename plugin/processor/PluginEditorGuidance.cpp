// The editor's preference files, the update and restart notice, links, the DAW's name and guides
// and the routing advice of live mode.
#include "base/os/DesktopOpen.h"
#include "core/identity/DataFolder.h"
#include "plugin/editor/SiteSettings.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "ui/feedback/OpenFailure.h"

namespace kestrelux::plugin {

using namespace editorparts;

void PluginEditor::setFlag(const char* file, bool on) {
    if (!editor::setFlagFile(dataFolder(), file, on))
        SPDLOG_WARN("PluginEditor: could not update {}", file);
}

std::string PluginEditor::readDataFile(const char* name) {
    std::string refused;
    std::string line = editor::readFirstLine(dataFolder() / name, 256, &refused);
    std::string& logged = refusedDataFiles_[name];
    if (refused != logged) {
        if (!refused.empty())
            SPDLOG_WARN("PluginEditor: ignoring {}: {}", name, refused);
        logged = refused;
    }
    return line;
}

void PluginEditor::checkForUpdate() {
    const std::string version =
        editor::offeredVersion(readDataFile("available-update"), readDataFile("update-dismissed"));
    if (version != offeredUpdateVersion) {
        offeredUpdateVersion = version;
        refreshUpdateBanner();
    }
}

void PluginEditor::refreshUpdateBanner() {
    const editor::NoticeView v = editor::updateNotice(restartNoticeText, offeredUpdateVersion);
    if (v.visible) {
        const juce::String message = str(v.message), action = str(v.actionLabel);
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
        updateNotice.setVisible(show);
        resized();
        fitHeightToContent();
        repaint();
    }
}

void PluginEditor::dismissUpdate() {
    if (!editor::writeTextFile(dataFolder(), "update-dismissed", offeredUpdateVersion))
        SPDLOG_WARN("PluginEditor: could not write update-dismissed");
    offeredUpdateVersion.clear();
    refreshUpdateBanner();
}

juce::String PluginEditor::hostDisplayName() const {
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

std::string PluginEditor::guideUrl() {
    return editor::guideUrlFor(guideSlug());
}

void PluginEditor::openLink(const std::string& uri, juce::Component& anchor) {
    bool ok = false;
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
    feedback::showOpenFailure(anchor, feedback::OpenKind::Folder,
                              file.isDirectory() ? path
                                                 : file.getParentDirectory().getFullPathName().toStdString());
}

void PluginEditor::buildRoutingAdvice() {
    const juce::String desc = options_.hostDescriptionSet
                                  ? options_.hostDescription
                                  : juce::String(juce::PluginHostType().getHostDescription());
    const juce::String path =
        juce::File::getSpecialLocation(juce::File::hostApplicationPath).getFullPathName();
    const editor::RoutingAdvice a =
        editor::routingAdvice(desc.toStdString(), path.toStdString(), guideSlug());
    recordTab.getProperties().set("sub", "Record, then drag out");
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
    const juce::String desc = options_.hostDescriptionSet
                                  ? options_.hostDescription
                                  : juce::String(juce::PluginHostType().getHostDescription());
    if (!desc.containsIgnoreCase("ableton")) {
        openLink(guideUrl(), showMeHowLink);
        return;
    }
    if (!routingImage.isValid())
        return;
    auto picture = std::make_unique<juce::ImageComponent>();
    picture->setImage(routingImage, juce::RectanglePlacement::centred);
    const int d = std::min(getWidth() - 40, 360);
    const double aspect = static_cast<double>(routingImage.getWidth()) / routingImage.getHeight();
    picture->setSize(d, juce::roundToInt(d / aspect));
    juce::CallOutBox::launchAsynchronously(
        std::move(picture), getLocalArea(&showMeHowLink, showMeHowLink.getLocalBounds()), this);
}

} // namespace kestrelux::plugin
