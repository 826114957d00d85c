// The tray application built in-process (TrayHarness): the news step, the source re-read, the
// wiring of the panel, the dialogs and their answers, the restart prompts, the hotkey, recording
// control, the single instance, the log export and the tear-down.

#include "base/log/Logging.h"
#include "base/os/Autostart.h"
#include "base/os/RuntimeDir.h"
#include "base/os/SharedFlag.h"
#include "core/identity/DataFolder.h"
#include "core/identity/NamedObjects.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"
#include "tests/tray/recording/RingFixture.h"
#include "tray/app/SingleInstance.h"
#include "tray/app/TrayRules.h"
#include "tray/app/TraySettings.h"
#include "tray/core/DaemonControl.h"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::tray;
using kxtest::tray::TrayHarness;

namespace {

// The fixture holds one application that a test starts itself with harness.start(), so environment
// hooks, stored settings and quit flags can be put in place first. Tests that need other options
// or several runs build their own TrayHarness and leave the fixture's unstarted. It would
// otherwise hold the single-instance claim and turn theirs into a second launch.
class TrayApp : public ::testing::Test {
protected:
    // HOME already points here by now, but the folder itself is made only at this point. It has to
    // exist before start(), and several tests write files straight into it.
    void SetUp() override { std::filesystem::create_directories(home); }

    // A reference into the running application, not a copy. The fields are shared with its
    // workers, so a test holds state().lock around each direct read or write.
    AppState& state() { return harness.app().appState(); }
    TrayPopupPanel& panel() { return *harness.app().popupPanel(); }
    // Something the workers left, then the update they trigger.
    void news(const std::function<void(AppState&)>& change) {
        {
            // The inner braces end the lock before the update below runs. The update step works on
            // this same state, so it must be entered with the lock free.
            std::lock_guard lock(state().lock);
            change(state());
        }
        // Called directly instead of being triggered through the message loop. The step has
        // therefore finished when news() returns, and a test can check dialogs, notices and log
        // lines on the next line without pumping.
        harness.app().handleAsyncUpdate();
    }
    // How often the application refreshed its panel, and what the panel's source row lists.
    int panelRefreshes() { return panel().refreshCount(); }
    // Compares the whole list, so the order of the names and an empty list count too.
    void expectUnresolvedApps(const std::vector<std::string>& names) {
        EXPECT_EQ(panel().source().unresolved(), names);
    }
    // The flag is a file in the runtime directory. A test that creates it calls
    // os::ensureRuntimeDirectory() first, since the directory need not exist in a fresh user root.
    std::filesystem::path quitFlag() const {
        return identity::namedObjectPath(os::runtimeDirectoryPath(), identity::kDaemonQuitName);
    }

    // The order of these members matters. The private user root comes first because home lies
    // inside it, HOME is redirected before the harness builds an application that reads it, and
    // the log capture is in place before anything can log. Destruction runs backwards, so the
    // application goes while its folders, HOME and the capture still stand.
    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    kxtest::LogCapture log;
    TrayHarness harness;
};

// Gives the recording tests a file name they can spell out. tm_year counts from 1900 and tm_mon
// from 0, so 125, 2, 14 with 9, 5, 7 is 2025-03-14 09:05:07, which becomes
// recording_2025-03-14_09-05-07.wav.
std::tm fixedTime() {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    return t;
}

} // namespace

// ---------------------------------------------------------------- the news step

TEST_F(TrayApp, CaptureEndedNews) {
    harness.start();
    // The last two fields are separate outcomes. A dialog needs a take in progress and a text to
    // show, while finalising needs a take in progress and an end in the middle of it. Row three
    // therefore has a dialog without finalising, and row four finalising without a dialog.
    struct Row {
        const char* what;
        std::string message;
        bool midTake;
        bool recording;
        bool dialog;
        bool finalised;
    };
    for (const auto& r :
         {Row{"mid-take while recording", "The device went away", true, true, true, true},
          // A plug-in's or the input device's capture: nothing of the tray's was recorded.
          Row{"while not recording", "Capture stopped by the daemon", true, false, false, false},
          Row{"ended between takes", "Capture ended", false, true, true, false},
          Row{"no text", "", true, true, false, true}}) {
        // Dialogs and log are emptied for each row. Without that, a hit from an earlier row would
        // satisfy the checks of a later one.
        harness.dialogs.shown.clear();
        log.clear();
        news([&](AppState& s) {
            s.captureEndedPending = true;
            s.captureEndedMessage = r.message;
            s.captureEndedMidTake = r.midTake;
            s.recording = r.recording;
        });
        EXPECT_EQ(harness.dialogs.withTitle("Recording stopped").size(), r.dialog ? 1u : 0u) << r.what;
        if (r.dialog) {
            EXPECT_EQ(harness.dialogs.last()->alert.text, r.message) << r.what;
            EXPECT_EQ(harness.dialogs.last()->alert.icon, TrayAlert::Icon::Warning);
        }
        EXPECT_EQ(log.contains("daemon ended the capture mid-take - finalising the recording"), r.finalised)
            << r.what;
        // Held to the end of the row. The recording flag was set by hand with no take behind it,
        // so it is put back by hand, and the update after the loop and the tear-down see an idle
        // tray.
        std::lock_guard lock(state().lock);
        EXPECT_FALSE(state().captureEndedPending) << r.what;
        EXPECT_FALSE(state().captureEndedMidTake) << r.what;
        state().recording = false;
    }
    // Taken once: the next update shows nothing.
    harness.dialogs.shown.clear();
    harness.app().handleAsyncUpdate();
    EXPECT_TRUE(harness.dialogs.shown.empty());
}

// An idle tray (the panel closed, no take) runs no timer of its own: nothing polls for a second
// launch's hand-over or a termination request (they wake the message thread when they come) and no
// meter off the screen looks whether it is back. JUCE's timer thread still looks every 100 ms
// whatever runs; a timer at 10 Hz alone would double that. An upper bound over the time waited.
TEST_F(TrayApp, AnIdleTrayRunsNoTimer) {
    harness.start();
    ASSERT_FALSE(panel().isShowing());
    // Lets the work that start-up left on the loop settle, so that it is not counted in the
    // measured second.
    harness.loop().pumpFor(std::chrono::milliseconds(500));
    // A running count for the named thread, so only the difference between two readings means
    // anything.
    const double sleeps0 = kxtest::threadSleeps("JUCE Timer");
    const auto t0 = std::chrono::steady_clock::now();
    harness.loop().pumpFor(std::chrono::seconds(1));
    const double sleeps = kxtest::threadSleeps("JUCE Timer") - sleeps0;
    // The time that really passed, not the second asked for. A slow machine pumps longer, and the
    // bound below grows with it.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("idle tray: JUCE Timer slept %.0f times in %.0f ms\n", sleeps, ms);
    // At one look per 100 ms, 1000 ms gives about 10 sleeps, and the bound is 10 * 1.5 + 3 = 18. A
    // further 10 Hz timer would bring the count to about 20 and go over it.
    EXPECT_LE(sleeps, ms / 100.0 * 1.5 + 3);
}

// The workers' news does not refresh a closed panel (nobody sees it) after the first time: the panel
// notes it missed news and catches up, once, when the tray icon opens it, before it is placed.
TEST_F(TrayApp, AClosedPanelIsRefreshedWhenItOpensNotOnEveryUpdate) {
    harness.start();
    ASSERT_FALSE(panel().isShowing());
    ASSERT_NE(harness.app().icon(), nullptr);
    harness.app().handleAsyncUpdate(); // the one refresh after start-up, whatever the panel shows
    const int before = panelRefreshes();
    // Seconds and bytes differ on each pass (44, 100044, up to 400044 bytes), so the panel has
    // something new to show each time. If it is not refreshed, that is because it is closed, not
    // because nothing changed.
    for (int i = 0; i < 5; ++i) {
        news([&](AppState& s) {
            s.recording = true;
            s.recordingSeconds = i;
            s.recordingBytes = 44 + 100000u * static_cast<uint64_t>(i);
        });
    }
    EXPECT_EQ(panelRefreshes(), before) << "a closed panel was refreshed";
    EXPECT_TRUE(panel().missedNews());
    harness.app().icon()->showPanel();
    // Five updates were missed but one refresh covers them, because the panel reads the current
    // state and does not replay each update.
    EXPECT_EQ(panelRefreshes(), before + 1);
    EXPECT_FALSE(panel().missedNews());
    panel().catchUp(); // nothing new since
    EXPECT_EQ(panelRefreshes(), before + 1);
    std::lock_guard lock(state().lock);
    state().recording = false;
}

// The pending flag is the queue here. The news step leaves it set while a window is open, so the
// state holds at most one waiting announcement, and a later broadcast overwrites its fields.
TEST_F(TrayApp, VersionMismatchNewsWaitsForTheOpenWindow) {
    harness.start();
    news([](AppState& s) {
        s.versionMismatchPending = true;
        s.mismatchHost = "Reaper";
        s.mismatchDaemonMajor = 1;
        s.mismatchDaemonMinor = 4;
        s.mismatchDaemonPatch = 0;
    });
    ASSERT_EQ(harness.dialogs.withTitle("Restart the computer to load Kestrelux 1.4.0").size(), 1u);
    EXPECT_NE(harness.dialogs.last()->alert.text.find("but Reaper is still using"), std::string::npos);
    EXPECT_EQ(harness.dialogs.last()->alert.icon, TrayAlert::Icon::Info);
    // A second broadcast while the window is open: no second window, the news waits.
    news([](AppState& s) {
        // Only the host and the patch number change. Major 1 and minor 4 stay from the first
        // broadcast, so the waiting window must be titled 1.4.1. An empty host is what later
        // becomes "your DAW" in the text.
        s.versionMismatchPending = true;
        s.mismatchHost = "";
        s.mismatchDaemonPatch = 1;
    });
    EXPECT_EQ(harness.dialogs.shown.size(), 1u);
    EXPECT_TRUE(harness.app().prompts().mismatchDialogOpen());
    {
        std::lock_guard lock(state().lock);
        EXPECT_TRUE(state().versionMismatchPending);
    }
    // Closed: the waiting news opens one new window, for "your DAW".
    ASSERT_TRUE(harness.dialogs.answer("Restart the computer to load Kestrelux 1.4.0", 1));
    // Answering only closes the window. The waiting news is not shown from there but by the next
    // update, which is why a bare handleAsyncUpdate() follows with no change to the state.
    EXPECT_FALSE(harness.app().prompts().mismatchDialogOpen());
    harness.app().handleAsyncUpdate();
    ASSERT_EQ(harness.dialogs.shown.size(), 2u);
    EXPECT_EQ(harness.dialogs.last()->alert.title, "Restart the computer to load Kestrelux 1.4.1");
    EXPECT_NE(harness.dialogs.last()->alert.text.find("your DAW is still using"), std::string::npos);
    // Two broadcasts before the message thread runs give one window.
    harness.dialogs.answer("Restart the computer to load Kestrelux 1.4.1", 1);
    // These calls go round the news step and its pending flag, so the prompts themselves must drop
    // the second one while the first window is still open.
    harness.app().prompts().showVersionMismatchDialog("Live", 2, 0, 0);
    harness.app().prompts().showVersionMismatchDialog("Live", 2, 0, 0);
    EXPECT_EQ(harness.dialogs.withTitle("Restart the computer to load Kestrelux 2.0.0").size(), 1u);
}

// Two flags work together: sourceUnavailable is the lasting condition behind the badge and the
// list, and sourceUnavailableIsNew marks the pass that opens an episode and earns the one notice.
// Setting the first without the second must stay quiet.
TEST_F(TrayApp, SourceUnavailableEpisodeTellsOnce) {
    harness.start();
    const std::vector<std::string> names = {"Spotify", "VLC", "mpv"};
    news([&](AppState& s) {
        s.sourceUnavailable = true;
        s.sourceUnavailableIsNew = true;
        s.unresolvedApps = names;
    });
    ASSERT_EQ(harness.notices.shown.size(), 1u);
    EXPECT_EQ(harness.notices.shown[0].title, "Nothing to capture yet");
    // The text names the first app and counts the others, so three names give one name "and 2
    // other apps". With a single name, as at the end of this test, the sentence turns to "is not
    // running".
    EXPECT_EQ(harness.notices.shown[0].text,
              "Spotify and 2 other apps are not running, so Kestrelux Input is silent. "
              "Open it, or switch the source to System audio.");
    expectUnresolvedApps(names);
    EXPECT_EQ(harness.app().icon()->shownLook(), TrayIcon::Look::Warning);
    // The same episode on the next passes: no second notice, badge and list stay.
    harness.app().handleAsyncUpdate();
    // Sets the condition again without the "new" mark and without touching unresolvedApps, as in a
    // later pass of the same episode.
    news([](AppState& s) { s.sourceUnavailable = true; });
    EXPECT_EQ(harness.notices.shown.size(), 1u);
    expectUnresolvedApps(names);
    EXPECT_TRUE(log.contains("Source: told the user the configured source is unavailable (3 app(s))"));

    // The notice's own action switches the source to system audio.
    {
        // Puts a chosen-apps selection into the state so that the save below writes it to the
        // shared file. Without it the later switch to system audio would have nothing to change,
        // and its checks would pass emptily.
        std::lock_guard lock(state().lock);
        state().sourceChosenApps = true;
        state().chosenApps = {{"spotify", "Spotify", 1.0f}};
    }
    harness.app().saveSettings();
    // The notice's click opens the panel and changes nothing.
    harness.notices.shown[0].action();
    EXPECT_TRUE(identity::loadSourceSelection().chooseApps);
    // The notifier's action 1 (from any thread) switches the source to system audio.
    std::thread([] { traynotifier::raise(traynotifier::Action::UseSystemAudio); }).join();
    // The action is raised on a thread that has already been joined, but it is carried out on the
    // message loop. The loop is pumped until the log line appears, and only then are the file and
    // the state read.
    ASSERT_TRUE(harness.pumpUntil(
        [&] { return log.contains("Source: switched to system audio from the notification"); }));
    EXPECT_FALSE(identity::loadSourceSelection().chooseApps);
    {
        std::lock_guard lock(state().lock);
        EXPECT_FALSE(state().sourceChosenApps);
        EXPECT_TRUE(state().chosenApps.empty());
        EXPECT_FALSE(state().sourceUnavailable);
    }
    // The switch itself clears list and badge. No news step was run by the test in between.
    expectUnresolvedApps({});
    EXPECT_NE(harness.app().icon()->shownLook(), TrayIcon::Look::Warning);
    // Ended and a new episode: told again.
    news([](AppState& s) { s.sourceUnavailable = false; });
    // The pass before this one ended the episode by clearing the condition. This one carries the
    // "new" mark again, so a second notice is due.
    news([](AppState& s) {
        s.sourceUnavailable = true;
        s.sourceUnavailableIsNew = true;
        s.unresolvedApps = {"VLC"};
    });
    ASSERT_EQ(harness.notices.shown.size(), 2u);
    // rfind with position 0 matches only at the very start, so this is a prefix check.
    EXPECT_EQ(harness.notices.shown[1].text.rfind("VLC is not running", 0), 0u);
}

// One event, two flags: lastTakeSilent is the news and is consumed by the update, while
// silentTakeWarning is what the panel goes on showing. Merging them would either repeat the news
// on each update or lose the warning after the first.
TEST_F(TrayApp, SilentTakeNoticeOutlivesTheNewsStep) {
    harness.start();
    news([](AppState& s) {
        s.lastTakeSilent = true;
        s.lastTakePeakDb = -144.0f;
    });
    {
        std::lock_guard lock(state().lock);
        EXPECT_FALSE(state().lastTakeSilent) << "the news is taken once";
        EXPECT_TRUE(state().silentTakeWarning) << "the Record section still has it to show";
    }
    // The fallback passed here is the opposite of the expected value, so an absent key fails the
    // check as well. Other settings checks in these tests use the same pattern.
    EXPECT_FALSE(harness.app().settingsFile()->getBoolValue("audioCapturePermissionOk", true));
    EXPECT_TRUE(log.contains("PermissionProbe: silent take — re-verifying capture permission"));
    // Later updates keep it; the next take clears it.
    harness.app().handleAsyncUpdate();
    {
        std::lock_guard lock(state().lock);
        EXPECT_TRUE(state().silentTakeWarning);
        // A capture state of 1 stands for a capture that already runs, so the take can start
        // without asking a daemon for one.
        state().captureState = 1;
    }
    harness.app().doStartRecording();
    {
        std::lock_guard lock(state().lock);
        EXPECT_FALSE(state().silentTakeWarning);
    }
    // Ends the take that was started only to clear the warning, so the tear-down does not meet a
    // running recording.
    harness.app().doStopRecording();
}

// The verdict is a standing condition and not news that is consumed. The second update brings no
// change, yet the line must appear again, which makes the count 2.
TEST_F(TrayApp, DeniedPermissionIsRecordedOnEveryUpdate) {
    harness.start();
    news([](AppState& s) { s.permissionVerdict = 2; });
    harness.app().handleAsyncUpdate();
    EXPECT_EQ(log.count("Permission: daemon reports DENIED — telling the user"), 2);
    EXPECT_FALSE(harness.app().settingsFile()->getBoolValue("audioCapturePermissionOk", true));
}

TEST_F(TrayApp, SourceReRead) {
    harness.start();
    // Saved straight to the shared file without telling the application, just as another process
    // would change it. Only the timed re-read can find it.
    identity::SourceSelection sel;
    sel.chooseApps = true;
    sel.apps = {{"spotify", "Spotify", 0.5f}};
    ASSERT_TRUE(sel.save());
    struct Row {
        const char* what;
        int64_t advanceMs;
        bool pageOpen;
        bool picked;
    };
    // The harness clock moves only when the test moves it, so the limits can be hit to the
    // millisecond. The rows add up: 10,001,000, then 10,002,001, then 10,007,001, then 10,012,001.
    harness.manualMs = 10'000'000;
    harness.app().handleAsyncUpdate(); // the first read
    for (const auto& r :
         {Row{"1000 ms later: too soon", 1000, false, false}, Row{"1001 ms later", 1001, false, true},
          Row{"source page open", 5000, true, false}, Row{"page closed again", 5000, false, true}}) {
        {
            // The state is put back to system audio before each row. After a row that picked the
            // selection up, state and file would otherwise agree, and the next re-read would have
            // no change to report.
            std::lock_guard lock(state().lock);
            state().sourceChosenApps = false;
            state().chosenApps.clear();
        }
        log.clear();
        harness.manualMs += r.advanceMs;
        // An open source page holds the re-read back even though 5000 ms have passed. Once the
        // page is closed, the next due read picks the file up, so the change is delayed and not
        // lost.
        panel().showSourcePicker(r.pageOpen);
        harness.app().handleAsyncUpdate();
        std::lock_guard lock(state().lock);
        EXPECT_EQ(state().sourceChosenApps, r.picked) << r.what;
        EXPECT_EQ(state().chosenApps.size(), r.picked ? 1u : 0u) << r.what;
        EXPECT_EQ(
            log.contains("Source: picked up a selection change from the shared file (1 app(s), mode=chosen)"),
            r.picked)
            << r.what;
    }
}

// ---------------------------------------------------------------- wiring

TEST_F(TrayApp, SourceAndInputTransitions) {
    harness.start();
    struct Row {
        const char* what;
        std::function<void()> act;
        bool inputOnly, inputMixed;
        std::string id;
    };
    auto& p = panel();
    // The rows form one sequence, each starting from what the one before left, so they cannot be
    // reordered. inputOnly and inputMixed are never both true, and both false means no input is
    // used. An empty id does not mean "off": the last row is an active default input with an empty
    // id, while switching off keeps "mic2" for later.
    const std::vector<Row> rows = {
        {"system audio off without an input: unchanged", [&] { p.onSystemAudioToggled(false); }, false, false,
         ""},
        {"an input while capturing system audio: mixed in",
         [&] { p.onInputDeviceChanged("mic1", "Mic One", true); }, false, true, "mic1"},
        {"system audio off: the input alone", [&] { p.onSystemAudioToggled(false); }, true, false, "mic1"},
        {"another input while alone: still alone", [&] { p.onInputDeviceChanged("mic2", "Mic Two", true); },
         true, false, "mic2"},
        {"system audio on: mixed back in", [&] { p.onSystemAudioToggled(true); }, false, true, "mic2"},
        {"input off: id and name kept", [&] { p.onInputDeviceChanged("", "", false); }, false, false, "mic2"},
        {"the default input", [&] { p.onInputDeviceChanged("", "Default", true); }, false, true, ""},
    };
    for (const auto& r : rows) {
        // Taken again for each row, because the count only grows. A change must bring at least one
        // refresh, and more than one is accepted.
        const int before = panelRefreshes();
        r.act();
        // Reads the file straight after the callback, with no stop or explicit save in between.
        // File and state must agree after each row, or a later re-read of the file would undo the
        // change.
        const auto sel = identity::loadSourceSelection();
        EXPECT_EQ(sel.inputOnly, r.inputOnly) << r.what;
        EXPECT_EQ(sel.inputMix, r.inputMixed) << r.what;
        EXPECT_EQ(sel.inputId, r.id) << r.what;
        std::lock_guard lock(state().lock);
        EXPECT_EQ(state().sourceInputOnly, r.inputOnly) << r.what;
        EXPECT_EQ(state().sourceInputMixed, r.inputMixed) << r.what;
        EXPECT_EQ(state().inputDeviceId, r.id) << r.what;
        EXPECT_GE(panelRefreshes(), before + 1) << r.what;
    }
    EXPECT_TRUE(log.contains("Input -> Mic One (mic1)"));
    EXPECT_TRUE(log.contains("Input -> off"));
    EXPECT_TRUE(log.contains("Input -> system default input"));

    // The app list is handed over before the mode changes. The single app must still be in the
    // file after the mode switch, which shows that the switch does not drop the list.
    p.onChosenAppsChanged({{"vlc", "VLC", 0.8f}});
    p.onSourceModeChanged(true);
    EXPECT_TRUE(identity::loadSourceSelection().chooseApps);
    EXPECT_EQ(identity::loadSourceSelection().apps.size(), 1u);
    EXPECT_TRUE(log.contains("Source mode -> chosen apps"));
}

TEST_F(TrayApp, SettingsCallbacksPersist) {
    harness.start();
    auto& p = panel();
    p.onSampleRateChanged(44100);
    p.onBitDepthChanged(24);
    p.onRecordingFolderChanged(juce::File((user.root() / "takes").string()));
    p.onIndicatorStyleChanged(1);
    p.onIndicatorColourChanged(0xFF112233u);
    // Stopped first, then read through a newly opened settings object. The values must therefore
    // have reached the disk and not only the application's memory.
    harness.stop();
    auto f = openSettingsFile(settingsFilePath());
    EXPECT_EQ(f->getIntValue("recordingSampleRate"), 44100);
    EXPECT_EQ(f->getIntValue("recordingBitDepth"), 24);
    EXPECT_EQ(f->getValue("recordingFolder"), juce::String((user.root() / "takes").string()));
    EXPECT_EQ(f->getIntValue("recordingIndicatorStyle"), 1);
    // The colour is compared as text because 0xFF112233 is 4279312947, above the largest 32-bit
    // int of 2147483647. Reading it with getIntValue would not give the number back.
    EXPECT_EQ(f->getValue("recordingIndicatorColour"), juce::String(0xFF112233u));
}

TEST_F(TrayApp, FeedbackProtectionOff) {
    harness.start();
    auto& p = panel();
    // Cancel: stays on, the panel is refreshed to show it.
    int before = panelRefreshes();
    p.onFeedbackProtectionChanged(false);
    auto shown = harness.dialogs.withTitle("Disable Feedback Protection?");
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0]->alert.toggles.size(), 1u);
    EXPECT_EQ(shown[0]->alert.toggles[0].text, "Don't show this again");
    EXPECT_EQ(shown[0]->alert.toggles[0].width, 260);
    // The tick is set together with Cancel on purpose. Only a confirmed window may store "don't
    // show this again", or a person could silence the warning while the protection stays on.
    harness.dialogs.answer("Disable Feedback Protection?", 0, {true});
    EXPECT_GE(panelRefreshes(), before + 1);
    {
        std::lock_guard lock(state().lock);
        EXPECT_TRUE(state().feedbackProtection);
        EXPECT_FALSE(state().fpDisableWarningSuppressed) << "a cancelled window stores nothing";
    }
    // Disable without the tick: off, and the next switch-off asks again.
    p.onFeedbackProtectionChanged(false);
    harness.dialogs.answer("Disable Feedback Protection?", 1, {false});
    p.onFeedbackProtectionChanged(true);
    EXPECT_EQ(harness.dialogs.shown.size(), 2u) << "switching on asks nothing";
    p.onFeedbackProtectionChanged(false);
    // One window was cancelled, one confirmed without the tick, and this is the third. Switching
    // on in between added none.
    ASSERT_EQ(harness.dialogs.withTitle("Disable Feedback Protection?").size(), 3u);
    // With the tick: off, and never asked again.
    harness.dialogs.answer("Disable Feedback Protection?", 1, {true});
    {
        std::lock_guard lock(state().lock);
        EXPECT_FALSE(state().feedbackProtection);
        EXPECT_TRUE(state().fpDisableWarningSuppressed);
    }
    // Switching on first makes the next switch-off a real change. It must take effect at once with
    // no window, so the count stays at 3.
    p.onFeedbackProtectionChanged(true);
    p.onFeedbackProtectionChanged(false);
    EXPECT_EQ(harness.dialogs.shown.size(), 3u);
    {
        std::lock_guard lock(state().lock);
        EXPECT_FALSE(state().feedbackProtection);
    }
    auto f = harness.app().settingsFile();
    EXPECT_FALSE(f->getBoolValue("feedbackProtection", true));
    EXPECT_TRUE(f->getBoolValue("fpDisableWarningSuppressed", false));
}

TEST_F(TrayApp, OnDemandModeSwitch) {
    harness.start();
    const auto autostart = os::AutostartStore::forUser();
    // Both entries must exist now, since their absence further down is taken as proof that the
    // switch removed them.
    ASSERT_TRUE(std::filesystem::exists(autostart.entryFile("Kestrelux")));
    ASSERT_TRUE(std::filesystem::exists(autostart.entryFile("KestreluxDaemon")));
    // The running daemon's quit flag.
    ASSERT_TRUE(os::ensureRuntimeDirectory().ok);
    // The test creates the flag in place of a daemon, because the tray can only signal one that is
    // already there. The runtime directory had to be made first for the file to have a place.
    auto flag = os::SharedFlag::create(quitFlag());
    ASSERT_TRUE(flag);
    const std::string title = "Switch to On-Demand Mode?";
    auto& p = panel();

    // The same mode: nothing.
    p.onDaemonModeChanged("always");
    EXPECT_TRUE(harness.dialogs.shown.empty());

    struct Row {
        const char* what;
        int result;
        bool ticked;
        std::string mode;
        bool acknowledgment;
    };
    // Only the last row changes the mode, so it has to come last. After it, asking for "on-demand"
    // again would be the same mode and open no window. The untitled middle case, confirming
    // without the tick, leads to a second window and leaves the mode at "always".
    for (const auto& r : {Row{"cancel", 0, true, "always", false}, Row{"no tick", 1, false, "always", true},
                          Row{"tick", 1, true, "on-demand", false}}) {
        harness.dialogs.shown.clear();
        const int before = panelRefreshes();
        p.onDaemonModeChanged("on-demand");
        auto shown = harness.dialogs.withTitle(title);
        ASSERT_EQ(shown.size(), 1u) << r.what;
        const auto& a = shown[0]->alert;
        EXPECT_EQ(a.text, onDemandDialogText());
        ASSERT_TRUE(a.link.has_value());
        EXPECT_NE(a.link->url.find("/guides/on-demand-mode"), std::string::npos);
        ASSERT_EQ(a.toggles.size(), 1u);
        EXPECT_EQ(a.toggles[0].width, 550);
        ASSERT_EQ(a.buttons.size(), 2u);
        EXPECT_EQ(a.buttons[1].text, "Switch to On-Demand");
        harness.dialogs.answer(title, r.result, {r.ticked});
        EXPECT_EQ(harness.dialogs.withTitle("Acknowledgment required").size(), r.acknowledgment ? 1u : 0u)
            << r.what;
        // A refusal refreshes the panel too. Its control may already show the mode that was
        // clicked, and the refresh brings it back to the one in force.
        EXPECT_GE(panelRefreshes(), before + 1) << r.what;
        std::lock_guard lock(state().lock);
        EXPECT_EQ(state().daemonMode, r.mode) << r.what;
    }
    // On-demand: both autostart entries gone, the daemon told to quit, the mode saved.
    EXPECT_FALSE(std::filesystem::exists(autostart.entryFile("Kestrelux")));
    EXPECT_FALSE(std::filesystem::exists(autostart.entryFile("KestreluxDaemon")));
    // The flag object was opened before the switch and refers to the same named flag the tray
    // sets, so the signal can be read from it directly.
    EXPECT_TRUE(flag->isSet());
    EXPECT_TRUE(log.contains("Daemon mode: signalled running daemon to quit"));
    EXPECT_EQ(harness.app().settingsFile()->getValue("daemonMode"), "on-demand");

    // Back to always: no question, entries written again.
    harness.dialogs.shown.clear();
    p.onDaemonModeChanged("always");
    EXPECT_TRUE(harness.dialogs.shown.empty());
    EXPECT_TRUE(std::filesystem::exists(autostart.entryFile("KestreluxDaemon")));
    EXPECT_TRUE(log.contains("Daemon mode: switching to always-on (installing LaunchAgents)"));
}

TEST_F(TrayApp, QuittingSignalsTheDaemonOnlyInOnDemandMode) {
    ASSERT_TRUE(os::ensureRuntimeDirectory().ok);
    for (const char* mode : {"always", "on-demand"}) {
        // A new flag for each mode. One still set by an earlier pass would make the result of the
        // next meaningless.
        auto flag = os::SharedFlag::create(quitFlag());
        ASSERT_TRUE(flag);
        {
            TrayHarness h;
            h.start();
            {
                std::lock_guard lock(h.app().appState().lock);
                // Written straight into the state and not through applyDaemonMode(), which signals
                // the daemon itself. If the flag is set afterwards, the quitting did it.
                h.app().appState().daemonMode = mode;
            }
            h.stop();
        }
        EXPECT_EQ(flag->isSet(), std::string(mode) == "on-demand") << mode;
        // The handle is let go and the file removed, so the next pass creates a fresh flag and the
        // last part of the test finds none at all.
        flag.reset();
        std::filesystem::remove(quitFlag());
    }
    // No daemon: only a warning.
    TrayHarness h;
    h.start();
    h.app().applyDaemonMode("on-demand");
    h.stop();
    EXPECT_TRUE(log.contains("on-demand mode: daemon quit event not present"));
}

// A tray that quits in on-demand mode while its supervisor still holds a daemon start (a plug-in's
// request being served, the panel's queued behind it) starts no daemon once it has asked its daemon
// to quit: one started then would outlive the tray that was to take it down.
TEST_F(TrayApp, QuittingOnDemandStartsNoDaemonAfterTheQuitIsAsked) {
    {
        // Saved before start() so that the tray is in on-demand mode from the outset, without
        // going through the mode dialog.
        auto f = openSettingsFile(settingsFilePath());
        f->setValue("daemonMode", "on-demand");
        ASSERT_TRUE(f->saveIfNeeded());
    }
    // The hooks below may run on the supervisor's thread while the test reads these values, hence
    // the atomics. spawnsAfterQuit counts only starts made once the quit was asked.
    std::atomic<int> spawns{0};
    std::atomic<int> spawnsAfterQuit{0};
    std::atomic<bool> quitAsked{false};
    auto& env = harness.environment();
    env.startSupervisor = true;
    env.supervisor.spawnDaemon = [&](const std::filesystem::path&) {
        ++spawns;
        if (quitAsked.load())
            ++spawnsAfterQuit;
        return true; // started; it never answers, so the pass waits for it
    };
    // The flag is there on the second look: the tray waits for the daemon it started.
    env.signalDaemonQuit = [&] { return quitAsked.exchange(true); };
    // The hooks are all set before this line, because the supervisor starts with the tray and
    // could call them at once. exchange(true) returns the old value, so the first quit attempt
    // reports no flag and the second reports success.
    harness.start();
    ASSERT_TRUE(os::ensureRuntimeDirectory().ok);
    // The marker file is the plug-in's request and the call below is the panel's. Both are pending
    // together, so one can still be queued while the other is served.
    kxtest::writeFile(startDaemonMarkerPath(), "");
    harness.app().supervisor()->requestDaemonStart();
    // Waits until the first start is under way. Stopping earlier could end the supervisor before
    // it had any start to hold, and the test would prove nothing.
    ASSERT_TRUE(kxtest::waitFor([&] { return spawns.load() == 1; }, std::chrono::seconds(30)));
    harness.stop();
    EXPECT_TRUE(quitAsked.load());
    EXPECT_EQ(spawnsAfterQuit.load(), 0) << "a daemon was started after the quit was asked";
    EXPECT_FALSE(log.contains("daemon quit event not present"));
}

// Kestrelux was removed: whatever the mode, nothing of it starts at login any more (the autostart
// step runs as for "on-demand", which removes both entries) and the daemon is asked to end.
TEST_F(TrayApp, AfterTheUninstallNothingStartsAtLoginAndTheDaemonIsAskedToEnd) {
    ASSERT_TRUE(os::ensureRuntimeDirectory().ok);
    auto flag = os::SharedFlag::create(quitFlag());
    ASSERT_TRUE(flag);
    TrayHarness h;
    h.start();
    {
        std::lock_guard lock(h.app().appState().lock);
        // Shows that the mode is "always", so the removal of the entries below comes from the
        // uninstall path and not from the mode.
        EXPECT_EQ(h.app().appState().daemonMode, "always");
    }
    ASSERT_EQ(h.autostartCalls, std::vector<bool>{false});
    h.app().quitAfterUninstall();
    // One recorded value per run of the autostart step: false for start-up in always mode, true
    // for the on-demand form that removes the entries.
    EXPECT_EQ(h.autostartCalls, (std::vector<bool>{false, true}));
    EXPECT_TRUE(flag->isSet());
    EXPECT_EQ(h.quits, 1);
    EXPECT_TRUE(log.contains("Uninstall: Kestrelux was removed"));
    h.stop();
    flag.reset();
    std::filesystem::remove(quitFlag());
}

// ---------------------------------------------------------------- restart prompts

TEST_F(TrayApp, RestartPromptAtStart) {
    const auto machine = user.root() / "machine-registry";
    kxtest::ScopedEnv machineEnv("KESTRELUX_MACHINE_REGISTRY", machine.string());
    const std::string title = "Restart the computer to finish the update";
    // pending and version are what the installer left in the registry, queued says whether the
    // plug-in replacement still waits for a restart, and dismissed is an answer stored by an
    // earlier run. storedAfter is compared only for rows with a positive answer.
    struct Row {
        const char* what;
        std::string pending;
        std::optional<std::string> version;
        bool queued;
        std::string dismissed;
        int answer; // -1: no window expected
        bool valuesLeft;
        std::string storedAfter;
        int restarts;
    };
    // A window needs a marker, a replacement still queued, and no stored answer for that same
    // version. A stale marker is removed instead of shown. "Later" without a version has nothing
    // to remember, so the old 1.3.9 gives way to an empty value. Closing the window otherwise
    // writes nothing, which leaves the question open for the next start.
    const std::vector<Row> rows = {
        {"no marker", "", "1.4.0", true, "", -1, true, "", 0},
        {"stale marker", "1", "1.4.0", false, "", -1, false, "", 0},
        {"answered before", "1", "1.4.0", true, "1.4.0", -1, true, "1.4.0", 0},
        {"Restart Now", "1", "1.4.0", true, "", 1, true, "1.4.0", 1},
        {"Later, no version", "1", std::nullopt, true, "1.3.9", 2, true, "", 0},
        {"closed otherwise", "1", "1.4.0", true, "", 0, true, "<none>", 0},
    };
    for (const auto& r : rows) {
        // Registry and settings are removed for each row, since an answer stored by one row would
        // silence the window in the next.
        std::filesystem::remove(machine);
        std::filesystem::remove(settingsFilePath());
        os::RegistryStore store(machine);
        if (!r.pending.empty())
            store.setString("Software\\Kestrelux", "PendingRestart", r.pending);
        if (r.version)
            store.setString("Software\\Kestrelux", "PendingRestartVersion", *r.version);
        // The registry must be on disk before start(), because the decision about the prompt is
        // made during start-up.
        ASSERT_TRUE(store.save());
        if (!r.dismissed.empty()) {
            auto f = openSettingsFile(settingsFilePath());
            f->setValue("dismissedRestartFor", juce::String(r.dismissed));
            f->saveIfNeeded();
        }
        TrayHarness h;
        h.environment().vst3PendingReplacement = [q = r.queued] { return q; };
        h.start();
        auto shown = h.dialogs.withTitle(title);
        ASSERT_EQ(shown.size(), r.answer < 0 ? 0u : 1u) << r.what;
        if (r.answer >= 0) {
            EXPECT_EQ(shown[0]->alert.text, restartPromptText(r.version.value_or(""))) << r.what;
            ASSERT_EQ(shown[0]->alert.buttons.size(), 2u);
            EXPECT_EQ(shown[0]->alert.buttons[0].text, "Restart Now");
            EXPECT_EQ(shown[0]->alert.buttons[1].result, 2);
            h.dialogs.answer(title, r.answer);
        }
        EXPECT_EQ(h.restarts, r.restarts) << r.what;
        // Loaded again from the file, because the store object above still holds what the test
        // wrote and would not show a removal made by the tray.
        const auto values = os::RegistryStore::load(machine);
        // In the "no marker" row valuesLeft is true but there never was a value, so the
        // expectation also asks whether one was written.
        EXPECT_EQ(values.readString("Software\\Kestrelux", "PendingRestart").has_value(),
                  r.valuesLeft && !r.pending.empty())
            << r.what;
        if (!r.valuesLeft) {
            EXPECT_FALSE(values.readString("Software\\Kestrelux", "PendingRestartVersion").has_value())
                << r.what;
        }
        const auto stored = h.app().settingsFile()->getValue("dismissedRestartFor", "<none>").toStdString();
        if (r.answer > 0) {
            EXPECT_EQ(stored, r.storedAfter) << r.what;
        } else if (r.answer == 0) {
            EXPECT_EQ(stored, "<none>") << r.what;
        }
        h.stop();
    }
    EXPECT_TRUE(log.contains("PendingRestart=1 but VST3 no longer queued"));
    EXPECT_TRUE(log.contains("NOT recording dismissal"));
}

// ---------------------------------------------------------------- hotkey

TEST_F(TrayApp, FailedRebindLeavesTheOldChordFiring) {
    harness.start();
    ASSERT_TRUE(harness.hotkeys.grabbed.has_value());
    // Modifiers 6 and key 82, the code of 'R', are the default chord that the log calls
    // Ctrl+Alt+R. Modifiers 2 alone, used further down, are Ctrl.
    EXPECT_EQ(*harness.hotkeys.grabbed, std::make_pair(6, 82));
    // Marks Ctrl+Alt+T as held by another program, so an attempt to grab it fails.
    harness.hotkeys.taken.insert({6, 'T'});
    auto& p = panel();
    // The capture button: listening releases the chord; it stops listening, then reports the chord.
    p.onHotkeyCaptureActive(true);
    EXPECT_FALSE(harness.hotkeys.grabbed.has_value());
    p.onHotkeyCaptureActive(false);
    p.onHotkeyChanged(6, 'T');
    EXPECT_EQ(harness.dialogs.withTitle("Hotkey unavailable").size(), 1u);
    {
        // A failed grab must leave the stored chord alone. Were the new one kept in the state, the
        // next start would try a chord that cannot be had.
        std::lock_guard lock(state().lock);
        EXPECT_EQ(state().hotkeyModifiers, 6u);
        EXPECT_EQ(state().hotkeyKey, 82);
        state().captureState = 1;
    }
    // The old chord still starts a take.
    ASSERT_TRUE(harness.hotkeys.press(6, 82));
    // The press only reports that the chord is grabbed. The take itself starts from the message
    // loop, so the loop is pumped until the engine records, and the second press ends it the same
    // way.
    ASSERT_TRUE(harness.pumpUntil([&] { return harness.app().engine()->isRecording(); }));
    ASSERT_TRUE(harness.hotkeys.press(6, 82));
    ASSERT_TRUE(harness.pumpUntil([&] { return !harness.app().engine()->isRecording(); }));

    // A free chord is taken and stored; clearing unregisters and stores 0/0.
    p.onHotkeyChanged(2, 'K');
    EXPECT_EQ(*harness.hotkeys.grabbed, std::make_pair(2, int('K')));
    EXPECT_TRUE(log.contains("GlobalHotkey: rebound to Ctrl+K"));
    p.onHotkeyChanged(0, 0);
    EXPECT_FALSE(harness.hotkeys.grabbed.has_value());
    std::lock_guard lock(state().lock);
    EXPECT_EQ(state().hotkeyKey, 0);
    // With -1 as the fallback, a stored 0 is told apart from an absent key. A cleared hotkey must
    // be saved as 0, or the default chord could return at the next start.
    EXPECT_EQ(harness.app().settingsFile()->getIntValue("hotkeyKey", -1), 0);
}

// ---------------------------------------------------------------- recording control

TEST_F(TrayApp, TakesFollowTheDaemonFormatAndNeverOverwrite) {
    // Stands in for the daemon's side of the audio ring. It is declared before the harness, so it
    // outlives the application that reads from it.
    kxrec::RingWriter ring;
    kxtest::tray::TrayHarness::Options o;
    // Both takes see the same local time and so ask for the same file name. That is what forces
    // the "_2" ending on the second one.
    o.localTime = fixedTime;
    TrayHarness h(o);
    h.start();
    auto& s = h.app().appState();
    const auto folder = user.root() / "takes";
    struct Row {
        uint32_t rate, channels;
        uint32_t wantRate, wantChannels;
        const char* file;
    };
    // The first row has a known daemon format, and the take must follow it. The second has 0 for
    // rate and channels, which means not known, and the take falls back to 48000 Hz and 2
    // channels.
    for (const auto& r : {Row{44100, 1, 44100, 1, "recording_2025-03-14_09-05-07.wav"},
                          Row{0, 0, 48000, 2, "recording_2025-03-14_09-05-07_2.wav"}}) {
        ring.setFormat(r.rate == 0 ? 48000 : r.rate, r.channels == 0 ? 2 : r.channels);
        {
            std::lock_guard lock(s.lock);
            s.recordingFolder = folder;
            s.captureState = 1; // a plug-in already captures: no StartCapture
            s.captureSampleRate = r.rate;
            s.captureChannels = r.channels;
        }
        h.app().popupPanel()->onStartRecording();
        // The recording flag is read under the lock on each look, and the frames are written only
        // once it is set, since frames written earlier need not belong to the take.
        ASSERT_TRUE(h.pumpUntil([&] {
            std::lock_guard lock(s.lock);
            return s.recording;
        }));
        ring.write(kxrec::counterFrames(0, 4800, r.channels == 0 ? 2 : r.channels),
                   r.channels == 0 ? 2 : r.channels);
        h.app().popupPanel()->onStopRecording();
        // Read straight after the stop callback with no pumping or waiting, so the file must be
        // complete by the time that callback returns.
        const auto take = kxrec::readTake(folder / r.file);
        ASSERT_TRUE(take.ok) << r.file;
        EXPECT_EQ(take.rate, r.wantRate) << r.file;
        EXPECT_EQ(take.channels, r.wantChannels) << r.file;
    }
    EXPECT_TRUE(log.contains("doStartRecording: Auto resolved to 44100 Hz"));
    EXPECT_TRUE(log.contains("doStartRecording: Auto resolved to 48000 Hz"));
}

TEST_F(TrayApp, FallbackFolderIsToldOncePerRun) {
    // A path below an ordinary file can never be created, whatever the user's rights. That makes
    // the folder unusable even when the tests run as root.
    const auto blocked = user.root() / "a-file";
    kxtest::writeFile(blocked, "");
    harness.start();
    auto& s = state();
    // Two takes with the same unusable folder: the line in the panel is set for both, while the
    // desktop notice must appear only for the first.
    for (int i = 0; i < 2; ++i) {
        {
            std::lock_guard lock(s.lock);
            s.recordingFolder = blocked / "takes";
            s.captureState = 1;
        }
        harness.app().doStartRecording();
        {
            std::lock_guard lock(s.lock);
            EXPECT_EQ(s.saveLocationNotice,
                      "Saving to ~/Music/Kestrelux - " + (blocked / "takes").string() + " is unavailable");
        }
        harness.app().doStopRecording();
    }
    ASSERT_EQ(harness.notices.shown.size(), 1u);
    EXPECT_EQ(harness.notices.shown[0].title, "Kestrelux is saving somewhere else");
    EXPECT_EQ(harness.notices.shown[0].text,
              (blocked / "takes").string() +
                  " is unavailable, so recordings are going to ~/Music/Kestrelux.");
    // The configured folder usable again: the notice clears.
    {
        std::lock_guard lock(s.lock);
        // This folder does not exist yet, so a folder counts as usable if it can be created.
        s.recordingFolder = user.root() / "fine";
    }
    harness.app().doStartRecording();
    harness.app().doStopRecording();
    std::lock_guard lock(s.lock);
    EXPECT_TRUE(s.saveLocationNotice.empty());
}

TEST_F(TrayApp, ReadOnlyConfiguredFolderFallsBack) {
    // Root is not bound by the permission bits, so the folder would be writable and no fallback
    // would happen.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a 0500 folder; FallbackFolderIsToldOncePerRun covers it";
    const auto ro = user.root() / "ro";
    std::filesystem::create_directories(ro);
    ::chmod(ro.c_str(), 0500);
    // The folder exists by now but has mode 0500, which allows listing and entering and no
    // writing. An existence check alone would accept it, so the application has to find out that
    // it cannot write there.
    harness.start();
    {
        std::lock_guard lock(state().lock);
        state().recordingFolder = ro;
        state().captureState = 1;
    }
    harness.app().doStartRecording();
    harness.app().doStopRecording();
    EXPECT_EQ(harness.notices.shown.size(), 1u);
}

TEST_F(TrayApp, NoUsableFolderRefusesTheTake) {
    harness.start();
    // Every candidate stands under a file.
    const auto blocked = user.root() / "a-file";
    kxtest::writeFile(blocked, "");
    // The fallback places are blocked the same way: a file stands where a folder would have to be,
    // so none of them can be created.
    kxtest::writeFile(home / "Music", "");
    kxtest::writeFile(home / "Documents", "");
    kxtest::writeFile(user.configHome() / "Kestrelux" / "Recordings", "");
    {
        std::lock_guard lock(state().lock);
        state().recordingFolder = blocked / "x";
    }
    harness.app().doStartRecording();
    auto shown = harness.dialogs.withTitle("Cannot Start Recording");
    ASSERT_EQ(shown.size(), 1u);
    // The message has to name the folder the person configured, not the last fallback that was
    // tried. Only the start of the text is compared.
    EXPECT_EQ(shown[0]->alert.text.rfind(
                  "Kestrelux couldn't create the recording folder:\n\n" + (blocked / "x").string(), 0),
              0u);
    EXPECT_FALSE(harness.app().engine()->isRecording());
}

TEST_F(TrayApp, DiscardAsksFirst) {
    kxrec::RingWriter ring;
    ring.setFormat(48000, 2);
    harness.start();
    {
        std::lock_guard lock(state().lock);
        state().recordingFolder = user.root() / "takes";
        state().captureState = 1;
    }
    // With no take running, the callback must not even ask.
    panel().onDiscardRecording();
    EXPECT_TRUE(harness.dialogs.shown.empty()) << "nothing to discard";
    panel().onStartRecording();
    ASSERT_TRUE(harness.app().engine()->isRecording());
    panel().onDiscardRecording();
    // Answer 0 keeps the take. The engine must still be recording afterwards, which shows that the
    // question does not stop it.
    harness.dialogs.answer("Discard recording?", 0);
    EXPECT_TRUE(harness.app().engine()->isRecording()) << "Keep recording";
    panel().onDiscardRecording();
    EXPECT_EQ(harness.dialogs.last()->alert.buttons[0].text, "Discard");
    harness.dialogs.answer("Discard recording?", 1);
    // The file is dealt with on the engine's thread, so the test waits for it to end. Looking into
    // the folder sooner could still find the take.
    harness.app().engine()->waitForThread();
    EXPECT_FALSE(harness.app().engine()->isRecording());
    std::vector<std::filesystem::path> left;
    // The iterator throws if the folder is gone, so this also shows that only the take was removed
    // and the folder stayed.
    for (const auto& e : std::filesystem::directory_iterator(user.root() / "takes"))
        left.push_back(e.path());
    EXPECT_TRUE(left.empty());
}

// ---------------------------------------------------------------- single instance and links

TEST_F(TrayApp, SecondLaunchHandsOverItsCommandLine) {
    harness.start();
    log.clear();
    SingleInstance second;
    // The claim is made while the fixture's tray holds the first place. Even in the same process
    // the second object must come out as Second.
    ASSERT_EQ(second.claim(), SingleInstance::Role::Second);
    bool delivered = false;
    // forward() runs on its own thread because it waits for the first instance, whose message loop
    // is pumped by this thread. Called here directly, it would wait for a loop that nobody runs.
    // The plain bool is read only after join(), so it needs no lock.
    std::thread t([&] { delivered = second.forward("/usr/bin/Kestrelux Kestrelux://UPDATE"); });
    // The link follows the program path and is written in mixed case, and must be recognised all
    // the same.
    ASSERT_TRUE(harness.pumpUntil(
        [&] { return log.contains("Update link received (plug-in update bar), opening the install"); }));
    t.join();
    EXPECT_TRUE(delivered);

    std::thread t2([&] { delivered = second.forward("/usr/bin/Kestrelux"); });
    // A command line without a link only asks the running tray to show itself.
    ASSERT_TRUE(harness.pumpUntil(
        [&] { return log.contains("Second Kestrelux launch — surfacing the existing window"); }));
    t2.join();

    // Bounded: an oversized command line is cut to the limit, never more.
    std::thread t3([&] { delivered = second.forward("kestrelux://update" + std::string(100000, 'x')); });
    // The link stands at the front, so it survives the cut. The count is 2 because the log was
    // cleared after start-up and the first hand-over logged the line once.
    ASSERT_TRUE(harness.pumpUntil([&] { return log.count("Update link received") == 2; }));
    t3.join();
}

TEST_F(TrayApp, SecondTrayInTheSameSessionQuits) {
    harness.start();
    TrayHarness second;
    // start() returns although this tray gives up. It passes its command line on first, so the
    // link is not lost with it.
    second.start("kestrelux://update");
    EXPECT_EQ(second.quits, 1);
    EXPECT_TRUE(log.contains("Another Kestrelux instance already running — exiting this one"));
    // The supervisor is taken as the sign that start-up stopped early. A second one would compete
    // with the first tray's for the same daemon.
    EXPECT_EQ(second.app().supervisor(), nullptr) << "nothing else was created";
    // The link is acted on by the first tray, so it is the fixture's loop that has to be pumped.
    ASSERT_TRUE(harness.pumpUntil([&] { return log.contains("Update link received"); }));
}

TEST_F(TrayApp, LinkOnTheCommandLineWaitsForStartUpToEnd) {
    harness.start("/usr/bin/Kestrelux kestrelux://update");
    // The link is only queued when start() returns. Acting on it during start-up could reach parts
    // of the application that are not built yet.
    EXPECT_FALSE(log.contains("Update link received"));
    ASSERT_TRUE(harness.pumpUntil([&] { return log.contains("Update link received"); }));
}

// ---------------------------------------------------------------- log export

TEST_F(TrayApp, LogExport) {
    harness.start();
    const auto logs = identity::logDirectory();
    // Nothing to export: the logs folder is shown, and the person is told so.
    panel().onExportLogs();
    // Each export adds one entry to the list of revealed paths, so the index tells which call it
    // came from.
    ASSERT_EQ(harness.revealed.size(), 1u);
    EXPECT_EQ(harness.revealed[0], logs);
    ASSERT_EQ(harness.dialogs.withTitle("No logs to export yet").size(), 1u);
    EXPECT_NE(harness.dialogs.last()->alert.text.find(logs.string()), std::string::npos)
        << harness.dialogs.last()->alert.text;

    std::filesystem::create_directories(logs);
    kxtest::writeFile(logs / "kestrelux-tray.log", "tray lines\n");
    kxtest::writeFile(logs / "kestrelux-daemon.log", "daemon lines\n");
    kxtest::writeFile(logs / "kestrelux-plugin-7.log", "plug-in lines\n");
    panel().onExportLogs();
    ASSERT_EQ(harness.revealed.size(), 2u);
    const auto archive = harness.revealed[1];
    EXPECT_EQ(archive.parent_path(), home / "Desktop");
    EXPECT_EQ(archive.filename().string().rfind("Kestrelux-logs-", 0), 0u);
    // Opening the archive with a zip reader checks that it is a finished file. Entry 0 is the
    // tray's log although the daemon's sorts first by name, so the order is the exporter's and not
    // alphabetical.
    juce::ZipFile zip(juce::File(archive.string()));
    ASSERT_EQ(zip.getNumEntries(), 3);
    EXPECT_EQ(zip.getEntry(0)->filename, "kestrelux-tray.log");
    EXPECT_EQ(zip.getEntry(2)->filename, "kestrelux-plugin-7.log");
    EXPECT_TRUE(log.contains("Export Logs: wrote"));
    // Where the archive went, in words.
    ASSERT_EQ(harness.dialogs.withTitle("Logs exported").size(), 1u);
    EXPECT_EQ(harness.dialogs.last()->alert.text,
              archive.filename().string() + " is in ~/Desktop. Attach it to your message to support.");
    EXPECT_EQ(harness.dialogs.last()->alert.icon, TrayAlert::Icon::Info);

    // The desktop cannot take the archive: the logs folder instead, no partial file.
    kxtest::writeFile(home / "blocked", "");
    // Changed while the application runs, so the desktop folder must be looked up for each export.
    // It lies below an ordinary file and therefore cannot be created.
    harness.app().environment().desktopFolder = home / "blocked" / "Desktop";
    panel().onExportLogs();
    ASSERT_EQ(harness.revealed.size(), 3u);
    EXPECT_EQ(harness.revealed[2], logs);
    EXPECT_TRUE(log.contains("Export Logs: could not write the zip"));
    ASSERT_EQ(harness.dialogs.withTitle("Could not export the logs").size(), 1u);
    EXPECT_NE(harness.dialogs.last()->alert.text.find("~/blocked/Desktop"), std::string::npos);
}

// ---------------------------------------------------------------- start-up and tear-down

TEST_F(TrayApp, StartUpAndTearDown) {
    // The scan takes 300 ms, so it can still be running when stop() is called. A tear-down that
    // did not join it could return with this flag false, and the scan would then write to a
    // variable that is gone.
    std::atomic<bool> scanDone{false};
    harness.environment().kernelCrashScan = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        scanDone = true;
    };
    harness.start();
    auto& app = harness.app();
    EXPECT_TRUE(app.isInitialised());
    EXPECT_EQ(harness.autostartCalls, std::vector<bool>{false});
    EXPECT_TRUE(app.settingsFile()->getBoolValue("funnel.first_launch_reported", false));
    EXPECT_EQ(app.icon()->shownLook(), TrayIcon::Look::Idle);
    EXPECT_TRUE(log.contains("GlobalHotkey: registered Ctrl+Alt+R"));
    EXPECT_TRUE(log.contains("First launch: showing welcome window"));
    // The notifier reaches the application while it runs, and never after.
    EXPECT_TRUE(traynotifier::raise(traynotifier::Action::OpenPanel));
    harness.stop();
    EXPECT_TRUE(scanDone) << "the kernel-crash run is joined, not left behind";
    // Refused after the stop, so a late notification click cannot reach an application that has
    // been torn down.
    EXPECT_FALSE(traynotifier::raise(traynotifier::Action::OpenPanel));
    EXPECT_TRUE(log.contains("Kestrelux tray app exited cleanly"));
    // The hotkey key was written by the first save, the overlay position kept its absence.
    auto f = openSettingsFile(settingsFilePath());
    EXPECT_EQ(f->getIntValue("hotkeyKey"), 82);
    // An overlay that was never moved has no position to save. Writing a made-up one would look
    // like a choice of the person's at the next start.
    EXPECT_FALSE(f->containsKey("overlayX"));
}

TEST_F(TrayApp, FirstRunCuesOnceAndTheCalloutAfterThePanelHides) {
    harness.start();
    auto& app = harness.app();
    app.firstRun().onWelcomeDismissed();
    ASSERT_TRUE(harness.pumpUntil([&] { return app.firstRun().cuesShown(); }));
    // Dismissing the welcome window brings up the cues but does not count as going through it, so
    // the permission is not marked as granted.
    EXPECT_FALSE(app.settingsFile()->getBoolValue("audioPermissionGranted", false));
    // Shown and hidden twice. The callout waits for the first hide and must not come back on the
    // second.
    panel().setVisible(true);
    panel().setVisible(false);
    panel().setVisible(true);
    panel().setVisible(false);
    ASSERT_EQ(harness.notices.shown.size(), 1u);
    EXPECT_EQ(harness.notices.shown[0].title, TrayIcon::kCalloutTitle);
    app.firstRun().onWelcomeGetStarted();
    harness.loop().pump();
    EXPECT_TRUE(app.settingsFile()->getBoolValue("audioPermissionGranted", false));
    EXPECT_EQ(harness.notices.shown.size(), 1u);
    // Stopped before another tray is built, so that the new one is the first instance and reads
    // the saved settings.
    harness.stop();
    // Granted: the next start shows no welcome.
    log.clear();
    TrayHarness again;
    again.start();
    EXPECT_FALSE(log.contains("First launch: showing welcome window"));
}

TEST_F(TrayApp, OverlaySwitchPersists) {
    harness.start();
    EXPECT_FALSE(harness.app().isOverlayEnabled());
    panel().onOverlayToggled(true);
    EXPECT_TRUE(harness.app().isOverlayEnabled());
    EXPECT_TRUE(harness.app().floatingOverlay()->isVisible());
    // The overlay's own close button must end in the same place as the panel's switch: the
    // application's flag, the window and the stored setting all change together. If the setting
    // stayed on, the overlay would return at the next start.
    harness.app().floatingOverlay()->onClose();
    EXPECT_FALSE(harness.app().isOverlayEnabled());
    EXPECT_FALSE(harness.app().floatingOverlay()->isVisible());
    EXPECT_TRUE(log.contains("Overlay: user clicked ×"));
    EXPECT_FALSE(harness.app().settingsFile()->getBoolValue("showOverlay", true));
}
