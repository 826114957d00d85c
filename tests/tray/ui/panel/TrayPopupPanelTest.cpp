// The panel off screen: its size in every view, which child shows in which state, the page closed
// by a recording, the offline texts, the links and the callbacks it passes on.

#include "tray/ui/panel/TrayPopupPanel.h"

#include "tests/support/JuceTestSupport.h"
#include "tests/tray/ui/panel/PanelFixture.h"

#include <gtest/gtest.h>
#include <map>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// Builds TrayPopupPanel objects off screen, drives them by writing an AppState and calling
// refresh, and reads back bounds, visibility, texts and recorded calls. The fixture holds what a
// panel is built from: the state, fake services that supply the update and count quits and checks,
// and a list that collects the links it opens. Tests write the state first, refresh next and check
// last. Panels are locals of the tests, so they go before the fixture members they refer to.
// Deferred work, such as a triggered click or the hide after lost focus, needs the message loop to
// be pumped before it can be checked.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME already names this directory by now, because the members are built before SetUp
        // runs. It has to exist before the take is written into it.
        std::filesystem::create_directories(user.root() / "home");
        take = user.root() / "home" / "take.wav";
        // Four bytes, not a whole WAV: tests can rely on the take's path and on the file being
        // there, not on any audio in it.
        kxtest::writeFile(take, "RIFF");
    }
    std::unique_ptr<TrayPopupPanel> makePanel() {
        return std::make_unique<TrayPopupPanel>(state, paneltest::panelOptions(&services, &opened));
    }
    void refresh(TrayPopupPanel& panel) {
        // refreshStatus is called with state.lock held. The lock is recursive, so code under this
        // call may take it again on the same thread without a deadlock.
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        panel.refreshStatus(state);
    }

    // The order of these members matters: home reads user.root(), so user must be declared before
    // it, and both environment variables are set before the message loop and the state are built.
    kxtest::IsolatedUser user;
    kxtest::ScopedEnv audio{"KESTRELUX_AUDIO", "sim"};
    kxtest::ScopedEnv home{"HOME", (user.root() / "home").string()};
    kxtest::JuceMessageLoop loop;
    AppState state;
    paneltest::FakeServices services;
    std::vector<std::string> opened;
    std::filesystem::path take;
};

} // namespace

TEST_F(PanelTest, HeightInEveryView) {
    auto panel = makePanel();
    // record section states: idle 44, a last file 56, recording 60, silent 98, a last file and silent 110
    struct Record {
        bool file, silent, recording;
        int height;
    };
    // A last file adds 12 to the idle 44 and the silent warning adds 54. The two add up when both
    // apply: 44 + 12 + 54 = 110.
    const Record records[] = {{false, false, false, 44},
                              {true, false, false, 56},
                              {false, false, true, 60},
                              {false, true, false, 98},
                              {true, true, false, 110}};
    // One panel goes through all 2 x 2 x 2 x 5 = 40 combinations, so it has to shrink as well as
    // grow: the record section falls from 110 back to 44 whenever the inner loop starts again.
    for (bool connected : {true, false}) {
        for (bool banner : {false, true}) {
            for (int control : {26, 58}) {
                for (const auto& r : records) {
                    SCOPED_TRACE(std::to_string(connected) + std::to_string(banner) +
                                 std::to_string(control) + " record " + std::to_string(r.height));
                    state.daemonConnected = connected;
                    services.update = banner;
                    state.feedbackProtection = true;
                    // With protection on, the control section is 58 high when processes are
                    // excluded and 26 when the count is 0. The host name stays set in both cases,
                    // so the count alone makes the difference.
                    state.excludedPidCount = control == 58 ? 2 : 0;
                    state.excludedHosts = "Ardour";
                    state.lastTakeFile = r.file ? take : std::filesystem::path();
                    state.silentTakeWarning = r.silent;
                    state.recording = r.recording;
                    refresh(*panel);
                    const int extra = banner ? 46 : 0;
                    // Connected, the sections add up: without a banner, with nothing excluded and
                    // an idle recorder it is 264 + 0 + 26 + 26 + 44 = 360. Offline, the control
                    // and record states must not count, so the height is 290, or 336 with the
                    // banner.
                    const int expected = connected ? 264 + extra + control + 26 + r.height : 290 + extra;
                    EXPECT_EQ(panel->getWidth(), 300);
                    EXPECT_EQ(panel->getHeight(), expected);
                    // The footer sits at the bottom, the settings row above it.
                    EXPECT_EQ(panel->child("quitButton")->getBounds(),
                              juce::Rectangle<int>(248, expected - 30, 40, 20));
                    // Offline only this limit holds for the settings button. Connected, it must
                    // also end exactly 60 above the bottom, at 300 in a panel 360 high.
                    EXPECT_LE(panel->child("settingsButton")->getBottom(), expected - 52);
                    if (connected) {
                        EXPECT_EQ(panel->child("settingsButton")->getBottom(), expected - 60);
                    }
                }
            }
        }
    }
    // The loops end offline with the banner on, so the connection is restored before the page
    // opens. The banner is still on, yet the page measures 600 by 640 and the picker fills all of
    // it.
    state.recording = false;
    state.daemonConnected = true;
    refresh(*panel);
    panel->showSourcePicker(true);
    EXPECT_EQ(panel->getBounds(), juce::Rectangle<int>(0, 0, 600, 640));
    EXPECT_EQ(panel->picker().getBounds(), juce::Rectangle<int>(0, 0, 600, 640));
    panel->showSourcePicker(false);
    EXPECT_EQ(panel->getWidth(), 300);
}

TEST_F(PanelTest, EveryChildsVisibilityByViewPageHotkeyAndUpdate) {
    // This list and the map below must name the same children. A name missing from the map makes
    // at() throw, and a child added to the panel but not to this list fails the count check.
    const char* ids[] = {"titleLabel",        "statusLabel",    "hotkeyLabel",   "updateBanner",
                         "statusSection",     "controlSection", "sourceSection", "recordSection",
                         "sourcePicker",      "settingsButton", "offlineTitle",  "offlineText",
                         "startDaemonButton", "versionLabel",   "quitButton",    "supportLink",
                         "guidesLink"};
    for (bool connected : {true, false}) {
        for (bool page : {false, true}) {
            for (bool hotkey : {false, true}) {
                for (bool update : {false, true}) {
                    SCOPED_TRACE("connected " + std::to_string(connected) + " page " + std::to_string(page) +
                                 " hotkey " + std::to_string(hotkey) + " update " + std::to_string(update));
                    // A new panel for each combination, so that no visibility left over from the
                    // previous one can make a check pass.
                    auto panel = makePanel();
                    state.daemonConnected = connected;
                    state.hotkeyModifiers = hotkey ? 6 : 0;
                    state.hotkeyKey = hotkey ? 'R' : 0;
                    services.update = update;
                    refresh(*panel);
                    if (page)
                        panel->showSourcePicker(true);
                    refresh(*panel); // a refresh with the page open keeps it open
                    // An open page hides everything but the picker and the banner, and the banner
                    // follows the update alone. The hotkey label needs both a closed page and a
                    // hotkey that is set. With the page closed, the connection decides between the
                    // four sections and the three offline children.
                    const std::map<std::string, bool> expected = {
                        {"titleLabel", !page},
                        {"statusLabel", !page},
                        {"hotkeyLabel", !page && hotkey},
                        {"updateBanner", update},
                        {"statusSection", connected && !page},
                        {"controlSection", connected && !page},
                        {"sourceSection", connected && !page},
                        {"recordSection", connected && !page},
                        {"sourcePicker", page},
                        {"settingsButton", !page},
                        {"offlineTitle", !connected && !page},
                        {"offlineText", !connected && !page},
                        {"startDaemonButton", !connected && !page},
                        {"versionLabel", !page},
                        {"quitButton", !page},
                        {"supportLink", !page},
                        {"guidesLink", !page},
                    };
                    ASSERT_EQ(panel->getNumChildComponents(), static_cast<int>(std::size(ids)));
                    for (const char* id : ids) {
                        auto* c = panel->child(id);
                        ASSERT_NE(c, nullptr) << id;
                        EXPECT_EQ(c->isVisible(), expected.at(id)) << id;
                    }
                    EXPECT_EQ(panel->isSourcePageOpen(), page);
                    EXPECT_EQ(panel->settings().getParentComponent(), nullptr); // never a child of the panel
                    if (page)
                        panel->showSourcePicker(false);
                }
            }
        }
    }
}

TEST_F(PanelTest, ARecordingClosesTheSourcePage) {
    auto panel = makePanel();
    state.daemonConnected = true;
    // The choice is in the state before the page opens. The picker must take over both the mode
    // and the list from there, without a click in it.
    state.sourceChosenApps = true;
    state.chosenApps = {{"kx-tone-player", "Tone", 0.5f}};
    refresh(*panel);
    panel->showSourcePicker(true);
    EXPECT_TRUE(panel->isSourcePageOpen());
    EXPECT_TRUE(panel->picker().isChooseAppsMode());
    ASSERT_EQ(panel->picker().currentChosenApps().size(), 1u);
    EXPECT_EQ(panel->picker().currentChosenApps()[0].identity, "kx-tone-player");
    // Nothing asks the panel to close the page: the refresh that sees the recording has to do it,
    // bring back the width of 300 and show the record section as recording.
    state.recording = true;
    refresh(*panel);
    EXPECT_FALSE(panel->isSourcePageOpen());
    EXPECT_FALSE(panel->picker().isVisible());
    EXPECT_TRUE(panel->record().isVisible());
    EXPECT_TRUE(panel->record().isRecording());
    EXPECT_EQ(panel->getWidth(), 300);
}

TEST_F(PanelTest, OfflineTexts) {
    auto panel = makePanel();
    // Before the first refresh the label has a text of its own. After that daemonError decides:
    // empty gives the "not running yet" wording, while any other text is shown with a full stop
    // added and an offer to try again.
    EXPECT_EQ(panel->offlineMessage().getText(),
              "Kestrelux daemon is not running.\nStart it to enable audio capture.");
    state.daemonConnected = false;
    state.daemonError.clear();
    refresh(*panel);
    EXPECT_EQ(panel->offlineMessage().getText(),
              "Audio capture is not running yet.\nClick Start to enable it.");
    state.daemonError = "Background process is not running";
    refresh(*panel);
    EXPECT_EQ(panel->offlineMessage().getText(),
              "Background process is not running.\nClick Start to try again.");
    EXPECT_EQ(dynamic_cast<juce::Label*>(panel->child("statusLabel"))->getText(), "Offline");
    // The offline stack: title 30 below the header, Start Daemon centred.
    EXPECT_EQ(panel->child("offlineTitle")->getBounds(), juce::Rectangle<int>(12, 70, 276, 24));
    EXPECT_EQ(panel->child("startDaemonButton")->getBounds(), juce::Rectangle<int>(80, 155, 140, 28));
}

// The settings show the stored choices from the first refresh on, also while the daemon does not
// answer (the settings open from the offline panel, and a panel refreshed once offline while hidden
// was not refreshed again until shown).
TEST_F(PanelTest, TheSettingsShowTheStoredChoicesWhileOffline) {
    auto panel = makePanel();
    state.daemonConnected = false;
    // One offline refresh has to carry all of these into the settings. Modifiers 6 with key 'K'
    // must read "Ctrl+Alt+K".
    state.recordingSampleRate = 44100;
    state.recordingBitDepth = 16;
    state.showOverlay = true;
    state.hotkeyModifiers = 6;
    state.hotkeyKey = 'K';
    refresh(*panel);
    auto& settings = panel->settings();
    EXPECT_EQ(settings.rateCombo().getText(), "44100");
    EXPECT_EQ(settings.bitDepthCombo().getText(), "16-bit");
    EXPECT_TRUE(settings.overlayToggle().getToggleState());
    EXPECT_EQ(settings.hotkeyButton().getButtonText(), "Ctrl+Alt+K");
}

TEST_F(PanelTest, CallbacksLinksAndQuitLeaveThroughTheirMembers) {
    auto panel = makePanel();
    // All callbacks append to one list, so the comparison at the end checks their order, their
    // arguments and how often each ran.
    std::vector<std::string> calls;
    panel->onStartRecording = [&] { calls.push_back("start"); };
    panel->onStopRecording = [&] { calls.push_back("stop"); };
    panel->onDiscardRecording = [&] { calls.push_back("discard"); };
    panel->onStartDaemon = [&] { calls.push_back("daemon"); };
    panel->onFeedbackProtectionChanged = [&](bool on) { calls.push_back(on ? "fp:on" : "fp:off"); };
    panel->onInputDeviceChanged = [&](std::string id, std::string name, bool use) {
        calls.push_back("input:" + id + ":" + name + ":" + (use ? "1" : "0"));
    };
    panel->onHotkeyChanged = [&](unsigned m, int k) {
        calls.push_back("hotkey:" + std::to_string(m) + ":" + std::to_string(k));
    };
    panel->onSampleRateChanged = [&](unsigned rate) { calls.push_back("rate:" + std::to_string(rate)); };

    state.daemonConnected = true;
    refresh(*panel);
    // The same button starts or stops, depending on the state the panel last saw. Without the
    // refresh between the two clicks it would not know of the recording.
    panel->record().record().onClick();
    state.recording = true;
    refresh(*panel);
    panel->record().record().onClick();
    panel->record().discard().onClick(); // asks
    panel->record().discard().onClick(); // confirms
    dynamic_cast<juce::Button*>(panel->child("startDaemonButton"))->onClick();
    // dontSendNotification changes the toggle without running its handler. The handler is then
    // called once by hand and reads the new state, which gives a single "fp:off".
    panel->control().toggle().setToggleState(false, juce::dontSendNotification);
    panel->control().toggle().onClick();
    // The picker reports the flag first, the panel passes it on last: (true, id, name) becomes
    // (id, name, true). The settings' values go through unchanged, a rate of 0 included.
    panel->picker().onInputChanged(true, "alsa_input.usb", "USB Mic");
    panel->settings().onHotkeyChanged(6, 82);
    panel->settings().onSampleRateChanged(0);
    const std::vector<std::string> expected = {"start",       "stop",   "discard",
                                               "daemon",      "fp:off", "input:alsa_input.usb:USB Mic:1",
                                               "hotkey:6:82", "rate:0"};
    EXPECT_EQ(calls, expected);

    // Links go to the desktop through the opener: the support mail with its subject, the guides.
    panel->support().triggerClick();
    panel->guides().triggerClick();
    // triggerClick only posts a message, unlike the direct onClick calls above, so neither link
    // opens until the loop is pumped.
    loop.pumpUntil([&] { return opened.size() == 2; });
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "mailto:help@example.org?subject=Kestrelux%20support");
    EXPECT_EQ(opened[1], "https://example.org/guides");
    EXPECT_EQ(panel->support().getButtonText(), "help@example.org");

    dynamic_cast<juce::Button*>(panel->child("quitButton"))->onClick();
    EXPECT_EQ(services.quits, 1);
    services.update = true;
    services.updateVersion = "2.0.0";
    refresh(*panel);
    EXPECT_EQ(panel->banner().version, "2.0.0");
    panel->banner().onInstall();
    EXPECT_EQ(services.checks, 1);
    // The version alone: nothing follows it on its row.
    EXPECT_EQ(dynamic_cast<const juce::Label*>(&panel->version())->getText(), juce::String("v1.4.2"));
}

TEST_F(PanelTest, WithoutAnApplicationThereIsNoBannerAndQuitDoesNothing) {
    // The fixture's services are left out on purpose here. The last two calls have no expectation
    // after them: the test holds as long as both handlers are set, since an empty std::function
    // would throw, and return with no services behind them.
    auto o = paneltest::panelOptions(nullptr, &opened);
    TrayPopupPanel panel(state, o);
    state.daemonConnected = true;
    refresh(panel);
    EXPECT_FALSE(panel.banner().isVisible());
    dynamic_cast<juce::Button*>(panel.child("quitButton"))->onClick();
    panel.banner().onInstall();
}

TEST_F(PanelTest, ClickableLabelReportsOnlyAReleaseOnIt) {
    TrayPopupPanel::ClickableLabel label;
    label.setSize(60, 24);
    int clicks = 0;
    label.onClick = [&] { ++clicks; };
    // The two calls differ only in the first point: x 90 lies right of the 60 pixel wide label, x
    // 10 lies on it. The second point is on the label both times and does not make a click by
    // itself.
    label.mouseUp(paneltest::mouseAt(label, {90, 12}, {10, 12}));
    EXPECT_EQ(clicks, 0);
    label.mouseUp(paneltest::mouseAt(label, {10, 12}, {10, 12}));
    EXPECT_EQ(clicks, 1);
}

TEST_F(PanelTest, AHideDueAfterThePanelIsGoneTouchesNothing) {
    // Focus leaves (nothing holds it here), the panel goes before the 50 ms are up: the deferred
    // check must not reach it (an ASan build reports any touch).
    auto panel = makePanel();
    int hidden = 0;
    panel->onHidden = [&] { ++hidden; };
    panel->setVisible(true);
    panel->focusLost(juce::Component::focusChangedDirectly);
    panel.reset();
    // 200 ms is well past the delay of 50 ms, so the check has come due by the time the count is
    // read. The counter outlives the panel and would show a late call.
    loop.pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(hidden, 0);

    // And one that stays is hidden by it.
    auto kept = makePanel();
    // Without this half, a count of zero could simply mean that the check never runs in this
    // setup. The counter is shared, so 1 at the end counts this panel's hide and none from the
    // first.
    kept->onHidden = [&] { ++hidden; };
    kept->setVisible(true);
    kept->focusLost(juce::Component::focusChangedDirectly);
    EXPECT_TRUE(loop.pumpUntil([&] { return !kept->isVisible(); }));
    EXPECT_EQ(hidden, 1);
}

TEST_F(PanelTest, TheControlsTheUsersPathClicksSitWhereItsDriverLooks) {
    // Connected, nothing excluded: the rows the end-to-end path clicks through xdotool, in panel
    // coordinates (the panel keeps its bottom-right corner 8 pixels inside the work area's).
    auto panel = makePanel();
    state.daemonConnected = true;
    refresh(*panel);
    // Some controls sit inside a section, where getBounds would be relative to that section.
    // getLocalArea turns their area into panel coordinates.
    auto at = [&](juce::Component& c) { return panel->getLocalArea(&c, c.getLocalBounds()); };
    EXPECT_EQ(panel->getHeight(), 360);
    EXPECT_EQ(at(*panel->child("statusLabel")), juce::Rectangle<int>(216, 8, 72, 24));
    EXPECT_EQ(at(panel->source()), juce::Rectangle<int>(12, 198, 276, 26));
    EXPECT_EQ(at(panel->record().record()), juce::Rectangle<int>(12, 230, 276, 22));
    EXPECT_EQ(at(*panel->child("settingsButton")), juce::Rectangle<int>(12, 276, 276, 24));
    EXPECT_EQ(at(*panel->child("quitButton")), juce::Rectangle<int>(248, 330, 40, 20));
    EXPECT_EQ(at(panel->support()), juce::Rectangle<int>(12, 308, 170, 18));
    EXPECT_EQ(at(panel->guides()), juce::Rectangle<int>(196, 308, 92, 18));

    state.recording = true;
    refresh(*panel);
    // Recording adds 16 to the height, and the record button shrinks from the full row at y 230 to
    // 84 pixels at y 254. A click aimed at the Start position would miss Stop.
    EXPECT_EQ(panel->getHeight(), 376);
    EXPECT_EQ(at(panel->record().record()), juce::Rectangle<int>(204, 254, 84, 28)); // Stop
    EXPECT_EQ(at(panel->record().discard()), juce::Rectangle<int>(12, 254, 104, 28));
    EXPECT_EQ(at(panel->record().levelMeter()), juce::Rectangle<int>(154, 236, 134, 6));

    state.recording = false;
    state.lastTakeFile = take;
    refresh(*panel);
    // 360 + 12 for the row of the last file. The name ends at 12 + 176 = 188, exactly where the
    // reveal button starts.
    EXPECT_EQ(panel->getHeight(), 372);
    EXPECT_EQ(at(panel->record().reveal()), juce::Rectangle<int>(188, 256, 100, 20));
    // file() returns a const reference and the helper takes a plain one. Only the bounds are read.
    EXPECT_EQ(at(const_cast<juce::Label&>(panel->record().file())), juce::Rectangle<int>(12, 256, 176, 20));
}
