/*
 * Runs the tray's popup: it shows AppState through its sections, forwards their callbacks to its
 * own hooks, and sizes, places and hides its window. News arrives at refreshIfShown, which either
 * redraws through refreshStatus or marks the panel stale for catchUp to redraw when it is next
 * shown or the settings open. Each redraw ends in layout, which adds up the sections' heights and
 * hands the size to applySize. The source picker is a page that covers the whole panel while
 * sourcePageOpen is set, so visibility depends on that flag as well as on connected. On the
 * desktop the panel takes the keyboard focus when shown and hides once it has lost it.
 */
#include "tray/ui/panel/TrayPopupPanel.h"

#include "base/os/DesktopOpen.h"
#include "tray/services/GlobalHotkey.h"
#include "tray/ui/TrayIcon.h"
#include "tray/ui/panel/PanelStyle.h"
#include "ui/feedback/OpenFailure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <spdlog/spdlog.h>

#ifndef KX_SUPPORT_ADDRESS
#define KX_SUPPORT_ADDRESS "support@kestrelux.app"
#endif
#ifndef KX_PRODUCT_SITE_HOST
#define KX_PRODUCT_SITE_HOST "kestrelux.app"
#endif

namespace kestrelux::tray {

namespace {

using namespace panelstyle;

// The display holding `point`, else the nearest one, else the primary one.
const juce::Displays::Display* displayNear(juce::Point<int> point) {
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (const auto* d = displays.getDisplayForPoint(point))
        return d;
    const juce::Displays::Display* best = nullptr;
    double bestDistance = std::numeric_limits<double>::max();
    // The distance runs to the closest spot of each display: for one spanning x 0 to 1920, a point
    // at x 2000 on the same height is 80 away. The caller still tests the result for null.
    for (const auto& d : displays.displays) {
        const auto nearest = d.totalArea.getConstrainedPoint(point);
        const double distance = nearest.getDistanceFrom(point);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &d;
        }
    }
    return best != nullptr ? best : displays.getPrimaryDisplay();
}

// Moves p so that a window of w by h stays within area, which has to be at least that large. With
// an area from 0 to 1920 and a width of 300, x 1800 becomes 1620 and x -50 becomes 0.
juce::Point<int> clampInto(juce::Rectangle<int> area, juce::Point<int> p, int w, int h) {
    const int x = p.x < area.getX() ? area.getX() : std::min(p.x, area.getRight() - w);
    const int y = p.y < area.getY() ? area.getY() : std::min(p.y, area.getBottom() - h);
    return {x, y};
}

} // namespace

// JUCE sends mouseUp to the component that was pressed, wherever the pointer is by then. The test
// lets the user drag off the label to cancel, as with a button.
void TrayPopupPanel::ClickableLabel::mouseUp(const juce::MouseEvent& event) {
    if (onClick && getLocalBounds().contains(event.getPosition()))
        onClick();
}

TrayPopupPanel::TrayPopupPanel(AppState& s) : TrayPopupPanel(s, Options{}) {}

// After this openExternal can be called without a test, which openLink relies on. The other
// options may stay unset: RecordSection has its own default for reveal, and services and appLister
// are tested where they are used.
TrayPopupPanel::Options TrayPopupPanel::withDefaults(Options o) {
    if (!o.openExternal)
        o.openExternal = [](const std::string& uri) { return os::openExternal(uri); };
    if (o.supportAddress.empty())
        o.supportAddress = KX_SUPPORT_ADDRESS;
    if (o.siteHost.empty())
        o.siteHost = KX_PRODUCT_SITE_HOST;
    return o;
}

// openLink takes the bare address back out of this link, from behind "mailto:" up to the "?" that
// starts the subject.
juce::URL TrayPopupPanel::supportUrl() const {
    return juce::URL("mailto:" + utf8(options.supportAddress)).withParameter("subject", "Kestrelux support");
}

juce::URL TrayPopupPanel::guidesUrl() const {
    return juce::URL("https://" + utf8(options.siteHost) + "/guides");
}

// Members are built in the order the header declares them, so options has to come before
// recordSection and the two links, which read it here.
TrayPopupPanel::TrayPopupPanel(AppState& s, Options o)
    : options(withDefaults(std::move(o))), recordSection(s, options.reveal), state(s),
      supportLink(utf8(options.supportAddress), supportUrl()), guidesLink("DAW guides", guidesUrl()) {

    // This already runs layout through resized, so the height given is only a first value.
    setSize(kWidth, 340);
    // The panel itself has to accept the focus: the closing logic works from losing it, and just
    // after opening no child has been clicked yet.
    setWantsKeyboardFocus(true);

    titleLabel.setText("Kestrelux", juce::dontSendNotification);
    style(titleLabel, 15.0f, kPrimary, juce::Justification::centredLeft, juce::Font::bold);
    style(statusLabel, 11.0f, kRed, juce::Justification::centredRight);
    statusLabel.setText("Offline", juce::dontSendNotification);
    style(hotkeyLabel, 11.0f, kSecondary, juce::Justification::centredRight, juce::Font::bold);
    hotkeyLabel.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    hotkeyLabel.setTooltip("Global hotkey, press anywhere to start or stop recording. Click to change it.");
    // openSettings goes first, since it creates the window and sets the height handler that a
    // change of page may need. The 3 is a page index and has to follow any reordering of the
    // settings pages.
    hotkeyLabel.onClick = [this] {
        openSettings();
        settingsSection.selectPage(3);
    };

    updateBanner.onInstall = [this] {
        if (options.services != nullptr)
            options.services->checkForUpdates();
    };
    // The hooks are looked up when the event comes, not now, so the owner can set them after
    // construction, and an unset one is skipped. The callbacks below follow the same pattern.
    controlSection.onToggle = [this](bool on) {
        if (onFeedbackProtectionChanged)
            onFeedbackProtectionChanged(on);
    };
    sourceSection.setCompact(1);
    sourceSection.onClick = [this] { showSourcePicker(true); };
    recordSection.onRecord = [this] {
        if (onStartRecording)
            onStartRecording();
    };
    recordSection.onStop = [this] {
        if (onStopRecording)
            onStopRecording();
    };
    recordSection.onDiscard = [this] {
        if (onDiscardRecording)
            onDiscardRecording();
    };

    // The picker: the host hooks, then the input hooks, then Done.
    sourcePicker.onChooseAppsToggled = [this](bool chosen) {
        if (onSourceModeChanged)
            onSourceModeChanged(chosen);
    };
    sourcePicker.onChosenAppsChanged = [this](std::vector<identity::ChosenApp> apps) {
        if (onChosenAppsChanged)
            onChosenAppsChanged(std::move(apps));
    };
    // The order of the arguments differs: the picker gives use first, the panel's hook takes it
    // last.
    sourcePicker.onInputChanged = [this](bool use, std::string id, std::string name) {
        if (onInputDeviceChanged)
            onInputDeviceChanged(std::move(id), std::move(name), use);
    };
    sourcePicker.onSystemAudioToggled = [this](bool on) {
        if (onSystemAudioToggled)
            onSystemAudioToggled(on);
    };
    if (options.appLister)
        sourcePicker.setAppLister(options.appLister);
    picker::attachWinInputs(sourcePicker, options.inputs);
    sourcePicker.onDone = [this] { showSourcePicker(false); };

    settingsSection.onSampleRateChanged = [this](unsigned rate) {
        if (onSampleRateChanged)
            onSampleRateChanged(rate);
    };
    settingsSection.onBitDepthChanged = [this](int bits) {
        if (onBitDepthChanged)
            onBitDepthChanged(bits);
    };
    settingsSection.onRecordingFolderChanged = [this](const juce::File& folder) {
        if (onRecordingFolderChanged)
            onRecordingFolderChanged(folder);
    };
    settingsSection.onExportLogs = [this] {
        if (onExportLogs)
            onExportLogs();
    };
    settingsSection.onOverlayToggled = [this](bool show) {
        if (onOverlayToggled)
            onOverlayToggled(show);
    };
    settingsSection.onIndicatorStyleChanged = [this](int style) {
        if (onIndicatorStyleChanged)
            onIndicatorStyleChanged(style);
    };
    settingsSection.onIndicatorColourChanged = [this](unsigned argb) {
        if (onIndicatorColourChanged)
            onIndicatorColourChanged(argb);
    };
    settingsSection.onDaemonModeChanged = [this](const juce::String& mode) {
        if (onDaemonModeChanged)
            onDaemonModeChanged(mode);
    };
    settingsSection.onHotkeyChanged = [this](unsigned modifiers, int key) {
        if (onHotkeyChanged)
            onHotkeyChanged(modifiers, key);
    };
    settingsSection.onHotkeyCaptureActive = [this](bool listening) {
        if (onHotkeyCaptureActive)
            onHotkeyCaptureActive(listening);
    };

    settingsButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    settingsButton.setColour(juce::TextButton::textColourOffId, juce::Colour(kSecondary));
    settingsButton.onClick = [this] { openSettings(); };

    offlineTitle.setText("Daemon Not Running", juce::dontSendNotification);
    style(offlineTitle, 15.0f, kOrange, juce::Justification::centred, juce::Font::bold);
    offlineText.setText("Kestrelux daemon is not running.\nStart it to enable audio capture.",
                        juce::dontSendNotification);
    style(offlineText, 11.0f, kSecondary, juce::Justification::centred);
    startDaemonButton.onClick = [this] {
        if (onStartDaemon)
            onStartDaemon();
    };

    // The version comes from the services if there are any, else from the running application.
    // With neither the string stays empty and the label reads just "v".
    juce::String appVersion;
    if (options.services != nullptr)
        appVersion = options.services->version();
    else if (auto* app = juce::JUCEApplicationBase::getInstance())
        appVersion = app->getApplicationVersion();
    // Nothing follows the version on its row (Quit stands at the other end): no separator after it.
    versionLabel.setText("v" + appVersion, juce::dontSendNotification);
    style(versionLabel, 10.5f, kSecondary, juce::Justification::centredLeft);
    // A label's default border would indent the text; without it the version starts at the same x
    // as the links' row and has its narrow width to itself.
    versionLabel.setBorderSize(juce::BorderSize<int>(0));

    quitButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    quitButton.setColour(juce::TextButton::textColourOffId, juce::Colour(kSecondary));
    quitButton.onClick = [this] {
        if (options.services != nullptr)
            options.services->quit();
    };

    supportLink.setFont(juce::Font(10.5f), false, juce::Justification::centredRight);
    supportLink.setColour(juce::HyperlinkButton::textColourId, juce::Colour(kAccent));
    supportLink.setTooltip(juce::CharPointer_UTF8("Email support \xe2\x80\x94 opens your mail client"));
    // The link is passed as the anchor too, so a failure message appears beside the one that was
    // clicked.
    supportLink.open = [this] { openLink(supportLink.getURL(), supportLink); };
    guidesLink.setFont(juce::Font(10.5f), false, juce::Justification::centredLeft);
    guidesLink.setColour(juce::HyperlinkButton::textColourId, juce::Colour(kAccent));
    guidesLink.setTooltip("Open the Kestrelux DAW setup guides");
    guidesLink.open = [this] { openLink(guidesLink.getURL(), guidesLink); };

    // child finds components by these ids, so renaming one breaks lookups at run time and not at
    // compile time. This list starts visible, the next one hidden.
    const std::pair<juce::Component*, const char*> visible[] = {
        {&titleLabel, "titleLabel"},         {&statusLabel, "statusLabel"},
        {&hotkeyLabel, "hotkeyLabel"},       {&statusSection, "statusSection"},
        {&controlSection, "controlSection"}, {&sourceSection, "sourceSection"},
        {&recordSection, "recordSection"},   {&settingsButton, "settingsButton"},
        {&versionLabel, "versionLabel"},     {&quitButton, "quitButton"},
        {&supportLink, "supportLink"},       {&guidesLink, "guidesLink"}};
    const std::pair<juce::Component*, const char*> hidden[] = {{&updateBanner, "updateBanner"},
                                                               {&sourcePicker, "sourcePicker"},
                                                               {&offlineTitle, "offlineTitle"},
                                                               {&offlineText, "offlineText"},
                                                               {&startDaemonButton, "startDaemonButton"}};
    for (const auto& [component, id] : visible) {
        component->setComponentID(id);
        addAndMakeVisible(*component);
    }
    for (const auto& [component, id] : hidden) {
        component->setComponentID(id);
        addChildComponent(*component);
    }
    // Not a child of the panel: the settings window shows it, which is why child has a case of its
    // own for it.
    settingsSection.setComponentID("settingsSection");
}

TrayPopupPanel::~TrayPopupPanel() {
    // No tick may come while the members it uses are being destroyed.
    focusTaker.stopTimer();
    // The window shows the section without owning it: it goes first.
    settingsWindow.reset();
}

// Looks at direct children only and returns null for an unknown id. The section is a member, so a
// const method needs the cast to hand it out like the children.
juce::Component* TrayPopupPanel::child(const juce::String& id) const {
    if (id == "settingsSection")
        return const_cast<SettingsSection*>(&settingsSection);
    for (auto* c : getChildren())
        if (c->getComponentID() == id)
            return c;
    return nullptr;
}

void TrayPopupPanel::openLink(const juce::URL& url, juce::Component& anchor) {
    const auto text = url.toString(true).toStdString();
    if (options.openExternal(text))
        return;
    SPDLOG_WARN("TrayPopupPanel: could not open {}", text);
    // Told beside the link, with what it names on the clipboard (the address alone for mail).
    const bool mail = text.rfind("mailto:", 0) == 0;
    std::string target = text;
    // Cuts out the part between "mailto:" (7 characters) and the "?". In "mailto:help?subject=x"
    // the "?" is at 11, so 11 - 7 = 4 characters are taken: "help". Without a "?" the rest of the
    // text is taken.
    if (mail)
        target = text.substr(7, text.find('?') == std::string::npos ? std::string::npos : text.find('?') - 7);
    feedback::showOpenFailure(anchor, mail ? feedback::OpenKind::Mail : feedback::OpenKind::Link, target);
}

void TrayPopupPanel::refreshIfShown(const AppState& s) {
    // The settings window shows the panel's settings section; and a panel is brought up to date
    // once after start-up whatever it shows (the stored settings fill its sections).
    if (refreshes_ == 0 || isShowing() || (settingsWindow != nullptr && settingsWindow->isShowing())) {
        refreshStatus(s);
    } else {
        // Only the fact is noted, not the state: catchUp reads the current AppState, so several
        // missed updates cost one redraw.
        stale_ = true;
    }
}

void TrayPopupPanel::catchUp() {
    if (!stale_)
        return;
    // refreshStatus needs the lock held. The mutex is recursive, so a caller that already holds it
    // on this thread can come through here as well.
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    refreshStatus(state);
}

// Expects AppState::lock to be held by the caller. The flags come first, then the content of the
// sections, and the layout last, because it depends on both.
void TrayPopupPanel::refreshStatus(const AppState& s) {
    ++refreshes_;
    stale_ = false;
    connected = s.daemonConnected;
    statusLabel.setText(connected ? "Connected" : "Offline", juce::dontSendNotification);
    statusLabel.setColour(juce::Label::textColourId, juce::Colour(connected ? kAccent : kRed));

    hotkeyLabel.setText(utf8(GlobalHotkey::describeChord(static_cast<int>(s.hotkeyModifiers), s.hotkeyKey)),
                        juce::dontSendNotification);
    hotkeyLabel.setVisible(!hotkeyLabel.getText().isEmpty() && !sourcePageOpen);

    statusSection.setVisible(connected && !sourcePageOpen);
    controlSection.setVisible(connected && !sourcePageOpen);

    // A recording (from the hotkey or the overlay) closes the page.
    if (sourcePageOpen && s.recording)
        showSourcePicker(false);

    // Tested after the page may have been closed just above. In that case showSourcePicker has
    // already shown the sections again, and this and the tests below see the flag cleared.
    sourceSection.setVisible(connected && !sourcePageOpen);
    sourceSection.update(s.sourceChosenApps, s.recording, s.chosenApps);
    // The first argument is true for either input mode, the last for the mixed one only.
    sourceSection.setInput(s.sourceInputOnly || s.sourceInputMixed, utf8(s.inputDeviceName),
                           s.sourceInputMixed);

    recordSection.setVisible(connected && !sourcePageOpen);
    settingsButton.setVisible(!sourcePageOpen);

    offlineTitle.setVisible(!connected && !sourcePageOpen);
    offlineText.setVisible(!connected && !sourcePageOpen);
    startDaemonButton.setVisible(!connected && !sourcePageOpen);

    // While offline the three sections are hidden and keep their last content; layout leaves their
    // heights out as well.
    if (!connected) {
        // A full stop and the hint are appended, so the error text is expected to come without
        // one.
        if (!s.daemonError.empty())
            offlineText.setText(utf8(s.daemonError) + ".\nClick Start to try again.",
                                juce::dontSendNotification);
        else
            offlineText.setText("Audio capture is not running yet.\nClick Start to enable it.",
                                juce::dontSendNotification);
    } else {
        statusSection.update(s);
        controlSection.update(s);
        recordSection.update(s);
    }
    // The stored choices, whether the daemon answers or not: the settings open from the offline
    // panel too.
    settingsSection.update(s);

    if (options.services != nullptr && options.services->isUpdateAvailable()) {
        const auto available = options.services->availableUpdateVersion();
        // Repaints only for a new version, as this runs with each refresh.
        if (available != updateBanner.version) {
            updateBanner.version = available;
            updateBanner.repaint();
        }
        updateBanner.setVisible(true);
    } else {
        updateBanner.setVisible(false);
    }
    // Has to follow the updates above: it asks the sections for heights that depend on what they
    // now show, and whether the banner is visible.
    layout();
}

void TrayPopupPanel::setUnresolvedApps(const std::vector<std::string>& names) {
    sourceSection.setUnresolvedApps(names);
}

// A call for the state it is already in does nothing, so refreshStatus and the picker's Done
// button can both close the page.
void TrayPopupPanel::showSourcePicker(bool open) {
    if (open == sourcePageOpen)
        return;
    sourcePageOpen = open;
    if (open) {
        {
            // The lock covers only the hand-over of the state to the picker and is released before
            // the changes of visibility and the layout.
            std::lock_guard<std::recursive_mutex> guard(state.lock);
            sourcePicker.open(state.sourceChosenApps, state.chosenApps,
                              state.sourceInputOnly || state.sourceInputMixed, state.inputDeviceId,
                              !state.sourceInputOnly);
        }
        sourcePicker.setVisible(true);
        // Brings the page above its siblings; false leaves the keyboard focus where it is.
        sourcePicker.toFront(false);
        for (juce::Component* c :
             {static_cast<juce::Component*>(&statusSection), static_cast<juce::Component*>(&controlSection),
              static_cast<juce::Component*>(&sourceSection), static_cast<juce::Component*>(&recordSection)})
            c->setVisible(false);
    } else {
        sourcePicker.close();
        sourcePicker.setVisible(false);
        // Closing shows the sections only if the daemon is connected, since the offline view has
        // no place for them.
        for (juce::Component* c :
             {static_cast<juce::Component*>(&statusSection), static_cast<juce::Component*>(&controlSection),
              static_cast<juce::Component*>(&sourceSection), static_cast<juce::Component*>(&recordSection)})
            c->setVisible(connected);
    }
    for (juce::Component* c :
         {static_cast<juce::Component*>(&settingsButton), static_cast<juce::Component*>(&titleLabel),
          static_cast<juce::Component*>(&statusLabel), static_cast<juce::Component*>(&versionLabel),
          static_cast<juce::Component*>(&quitButton), static_cast<juce::Component*>(&supportLink),
          static_cast<juce::Component*>(&guidesLink)})
        c->setVisible(!open);
    // An empty chord stays hidden after the page closes, the same rule as in refreshStatus.
    hotkeyLabel.setVisible(!open && hotkeyLabel.getText().isNotEmpty());
    layout();
}

void TrayPopupPanel::openSettings() {
    catchUp(); // the section it shows may have missed news while the panel was closed
    // The window is built on the first call and kept after that; closing only hides it, so it
    // comes back where the user left it.
    if (settingsWindow == nullptr) {
        settingsWindow = std::make_unique<SettingsWindow>("Kestrelux Settings", juce::Colour(kBackground),
                                                          juce::DocumentWindow::closeButton);
        settingsWindow->setUsingNativeTitleBar(true);
        // Its size is the section's, the least and the most it may have (below it the texts are cut),
        // also when a page changes the height.
        settingsWindow->setResizable(false, false);
        settingsWindow->setDropShadowEnabled(true);
        // Hides and does not delete: the window itself is making this call and must outlive it.
        settingsWindow->onClose = [this] {
            if (settingsWindow != nullptr)
                settingsWindow->setVisible(false);
        };
        // A page of another height resizes the window around its centre: growing by 100 moves the
        // top up by 50 and the bottom down by 50. The limits follow, as the least and the most are
        // one size.
        settingsSection.onHeightChanged = [this](int h) {
            if (settingsWindow == nullptr)
                return;
            const auto centre = settingsWindow->getBounds().getCentre();
            settingsSection.setSize(480, h);
            settingsWindow->setResizeLimits(480, h, 480, h);
            settingsWindow->setContentComponentSize(480, h);
            settingsWindow->setCentrePosition(centre);
        };
        settingsSection.setSize(480, settingsSection.getPreferredHeight());
        settingsWindow->setResizeLimits(480, settingsSection.getPreferredHeight(), 480,
                                        settingsSection.getPreferredHeight());
        // The section is a member of the panel, so the window must not delete it. The true makes
        // the window take its size from the content.
        settingsWindow->setContentNonOwned(&settingsSection, true);
        settingsWindow->centreWithSize(settingsWindow->getWidth(), settingsWindow->getHeight());
        settingsWindow->addToDesktop();
    }
    settingsWindow->setVisible(true);
    // Taking the focus here draws it away from the panel, which does not count this window as its
    // own and so closes itself after the delay.
    settingsWindow->toFront(true);
}

// Takes the header off the top of r, which leaves the sections the space below it. The 40 is also
// where paint draws the line.
void TrayPopupPanel::placeHeader(juce::Rectangle<int>& r, int& extra) {
    const int w = getWidth();
    r.removeFromTop(40);
    juce::Rectangle<int> row(12, 8, std::max(w - 24, 0), 24);
    titleLabel.setBounds(row.removeFromLeft(std::min(row.getWidth(), 110)));
    statusLabel.setBounds(row.removeFromRight(72));
    // Placed after the status, so it ends up to its left; a hidden label takes no room from the
    // row.
    if (hotkeyLabel.isVisible())
        hotkeyLabel.setBounds(row.removeFromRight(60));
    extra = 0;
    if (updateBanner.isVisible()) {
        r.removeFromTop(6);
        updateBanner.setBounds(r.removeFromTop(UpdateBanner::kHeight).withX(12).withWidth(w - 24));
        // The same 46 that layout adds to the window's height. Both have to equal the gap of 6
        // plus UpdateBanner::kHeight.
        extra = 46;
    }
}

// Measured from the bottom, so it does not depend on how much the sections took. The second row
// ends 42 into the 52, which leaves a margin of 10.
void TrayPopupPanel::placeFooter() {
    const int w = getWidth();
    const int footerTop = getHeight() - 52;
    const int inner = std::max(w - 24, 0);
    // The links share the width 65 to 35 around a gap of 14. At a width of 300, inner is 276 and
    // mail is 262 * 0.65, rounded to 170; the guides link then runs from 196 to 288, 12 short of
    // the edge.
    const int mail = std::min(inner, juce::roundToInt((inner - 14) * 0.65));
    supportLink.setBounds(12, footerTop, mail, 18);
    guidesLink.setBounds(12 + mail + 14, footerTop, std::max(inner - 14 - mail, 0), 18);
    versionLabel.setBounds(12, footerTop + 22, std::min(inner, 54), 20);
    quitButton.setBounds(w - 12 - 40, footerTop + 22, 40, 20);
}

void TrayPopupPanel::applySize(int w, int h, juce::Rectangle<int> old, bool onDesktop) {
    // Without a window of its own the panel changes only its size and leaves its position to its
    // parent.
    if (!onDesktop) {
        if (getWidth() != w || getHeight() != h)
            setSize(w, h);
        return;
    }
    // Keep the bottom-right corner (or go back to where the page was opened from), inside the
    // work area of the display the panel was on. Size and place change in one step, so the window
    // never shows half off the screen in between.
    juce::Point<int> topLeft{old.getRight() - w, old.getBottom() - h};
    // For the corner rule: an old right edge of 1900, a bottom of 1040 and a new size of 300 by
    // 500 give a top left of 1600, 540. The display is chosen from the old place, since the new
    // one may reach over an edge.
    juce::Point<int> displayPoint = old.getBottomRight();
    if (sourcePageOpen) {
        displayPoint = old.getCentre();
    } else if (savedTopLeftValid) {
        // The saved place is used once. Clearing the flag lets the next opening of the page save a
        // new one.
        topLeft = savedTopLeft;
        savedTopLeftValid = false;
    }
    if (const auto* display = displayNear(displayPoint))
        topLeft = clampInto(displayUserArea(*display), topLeft, w, h);
    const juce::Rectangle<int> target(topLeft.x, topLeft.y, w, h);
    // Compared in screen coordinates, like old, so a refresh that changes nothing leaves the
    // window alone. The resized that setBounds brings on returns at the guard in layout.
    if (getScreenBounds() != target)
        setBounds(target);
}

void TrayPopupPanel::layout() {
    // applySize changes the size, which calls resized and so this method again. The inner call
    // returns here, and the outer one places the children with the final size.
    if (layoutInProgress)
        return;
    layoutInProgress = true;
    // Clears the flag on each way out, including the early return for the source page; left set,
    // it would stop every later layout.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{layoutInProgress};

    const bool onDesktop = isOnDesktop();
    const auto old = onDesktop ? getScreenBounds() : juce::Rectangle<int>();

    if (sourcePageOpen) {
        // Saved only on the first pass with the page open. A refresh lays out again while it is
        // open, and would otherwise store the page's own position.
        if (onDesktop && !savedTopLeftValid) {
            savedTopLeft = old.getPosition();
            savedTopLeftValid = true;
        }
        applySize(kPageWidth, kPageHeight, old, onDesktop);
        sourcePicker.setBounds(getLocalBounds());
        return;
    }

    const int extra = updateBanner.isVisible() ? 46 : 0;
    // The 264 covers what does not vary: header 40, five gaps of 4, status 120, settings button 24
    // and footer 52 make 256, with 8 to spare. The offline rows add up to 178, with header and
    // footer 270 of the 290. A row added below has to be added here too.
    const int wanted = connected ? 264 + extra + controlSection.getPreferredHeight() +
                                       sourceSection.rowHeight() + recordSection.getPreferredHeight()
                                 : 290 + extra;
    applySize(kWidth, wanted, old, onDesktop);

    int placedExtra = 0;
    // Read after applySize, so the rows are cut from the new size.
    auto r = getLocalBounds();
    placeHeader(r, placedExtra);
    const int w = getWidth();
    if (connected) {
        // Each call takes the next strip from the top with margins of 12, so the order of the
        // calls is the order on screen.
        auto take = [&](juce::Component& c, int height) {
            r.removeFromTop(4);
            c.setBounds(r.removeFromTop(height).withX(12).withWidth(w - 24));
        };
        take(statusSection, StatusSection::kHeight);
        take(controlSection, controlSection.getPreferredHeight());
        take(sourceSection, sourceSection.rowHeight());
        take(recordSection, recordSection.getPreferredHeight());
        take(settingsButton, 24);
    } else {
        auto take = [&](juce::Component& c, int gap, int height) {
            r.removeFromTop(gap);
            c.setBounds(r.removeFromTop(height).withX(12).withWidth(w - 24));
        };
        take(offlineTitle, 30, 24);
        take(offlineText, 8, 40);
        r.removeFromTop(12);
        const auto row = r.removeFromTop(30);
        // The button has a fixed width and is centred, unlike the rows that take places.
        startDaemonButton.setBounds((w - 140) / 2, row.getY() + 1, 140, 28);
        take(settingsButton, 10, 24);
    }
    placeFooter();
}

// A size set from outside does not last: layout goes back to the one it works out from the state.
void TrayPopupPanel::resized() {
    layout();
}

void TrayPopupPanel::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(kBackground));
    g.setColour(juce::Colour(kOutline));
    g.drawRoundedRectangle(getLocalBounds().toFloat().reduced(0.5f), 6.0f, 1.0f);
    g.drawHorizontalLine(40, 8.0f, static_cast<float>(getWidth() - 8));
    // The dot stands in the middle of the gap between the links. With one ending at 182 and the
    // other starting at 196 that is 189. While the source page hides the links there is no dot.
    if (supportLink.isVisible() && guidesLink.isVisible()) {
        const int mid = (supportLink.getRight() + guidesLink.getX()) / 2;
        const int centreY = supportLink.getBounds().getCentreY();
        g.setColour(juce::Colour(kSecondary));
        g.setFont(juce::Font(11.0f));
        g.drawText(juce::CharPointer_UTF8("\xc2\xb7"), juce::Rectangle<int>(mid - 6, centreY - 8, 12, 16),
                   juce::Justification::centred, false);
    }
}

// Counts children at any depth. The focused component is null when none in this process has the
// focus, as when another application is in front.
bool TrayPopupPanel::focusIsInside() const {
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    return focused != nullptr && (focused == this || isParentOf(focused));
}

void TrayPopupPanel::checkFocusLater() {
    if (focusIsInside())
        return;
    // Focus moving from one child to another can be outside for a moment, so the panel hides only
    // if it is still gone after the delay. The SafePointer covers a panel deleted in the meantime.
    juce::Timer::callAfterDelay(kHideDelayMs, [safe = juce::Component::SafePointer<TrayPopupPanel>(this)] {
        if (safe == nullptr)
            return;
        if (!safe->focusIsInside())
            safe->setVisible(false);
    });
}

void TrayPopupPanel::focusLost(FocusChangeType) {
    checkFocusLater();
}

// When a child (a button that was clicked) holds the focus, leaving reaches only the child; the
// panel learns of it here.
void TrayPopupPanel::focusOfChildComponentChanged(FocusChangeType) {
    checkFocusLater();
}

void TrayPopupPanel::visibilityChanged() {
    // The timer stops first, so a hidden panel no longer tries to take the focus.
    if (!isVisible()) {
        focusTaker.stopTimer();
        if (onHidden)
            onHidden();
        // A closed panel gives its window back (the X window and its back buffer); opening it again
        // makes a new one. Not from inside this call: the window may be handling the event that
        // hid the panel.
        if (isOnDesktop()) {
            // All is tested again when the call runs: by then the panel may have been deleted,
            // shown again, or taken off the desktop.
            juce::MessageManager::callAsync([safe = juce::Component::SafePointer<TrayPopupPanel>(this)] {
                if (safe != nullptr && !safe->isVisible() && safe->isOnDesktop())
                    safe->removeFromDesktop();
            });
        }
        return;
    }
    // Brings in what was missed while hidden, including the size, before the focus is taken.
    catchUp();
    if (isOnDesktop()) {
        // Only a panel with its own window takes the focus. Without it focusLost would not come,
        // and a click elsewhere would not close the panel.
        focusTaker.tries = 0;
        focusTaker.startTimer(10);
    }
}

// Tries again on each tick, as a new window may not get the focus at once. It ends when the panel
// or a child has it, when the panel is hidden, or after 200 ticks of 10 ms, about two seconds.
void TrayPopupPanel::FocusTaker::timerCallback() {
    if (!panel.isVisible() || panel.hasKeyboardFocus(true) || ++tries > 200) {
        stopTimer();
        return;
    }
    if (panel.isShowing())
        panel.grabKeyboardFocus();
}

} // namespace kestrelux::tray
