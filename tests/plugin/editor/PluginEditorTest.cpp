// The editor on the real processor without a daemon (no screen): the first-run chooser, the mode
// switch and its file, the picker's resizing, the guarded paint, the update notice and the tick,
// why live output is silent, "Start Daemon" on a real session with nothing to start, and the source
// choice written beside another program's changes.
#include "plugin/processor/PluginEditor.h"

#include "core/identity/SourceSelection.h"
#include "plugin/ipc/PluginIPC.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/SessionServices.h"
#include "plugin/takes/RecorderEngine.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

struct EditorFixture {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    os::ManualClock clock;
    // The real recorder and player; no session thread, so the state the tests set stays as set.
    static ProcessorServices services() {
        ProcessorServices s = defaultProcessorServices();
        s.makeSession = nullptr;
        return s;
    }
    std::unique_ptr<KestreluxCapturePlugin> plugin =
        std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, services());

    std::vector<std::string> opened;
    bool openSucceeds = true;

    std::unique_ptr<PluginEditor> open() {
        PluginEditor::Options o;
        o.clock = &clock;
        o.hostDescription = "REAPER";
        o.hostDescriptionSet = true;
        o.openLink = [this](const std::string& uri) {
            opened.push_back(uri);
            return openSucceeds;
        };
        return std::make_unique<PluginEditor>(*plugin, o);
    }
    void ticks(PluginEditor& e, int n) {
        for (int i = 0; i < n; ++i) {
            clock.advanceMs(33);
            e.tick();
        }
    }
    std::string modeFile() const { return kxtest::readFile(user.dataDir() / ".vst-capture-mode"); }
};

TEST(PluginEditor, FreshInstanceAsksForTheModeAndTheAnswerIsStored) {
    EditorFixture fx;
    ASSERT_TRUE(fx.plugin->modeChoicePending.load());
    auto editor = fx.open();
    EXPECT_TRUE(editor->isChooserShown());
    EXPECT_TRUE(editor->chooser().isVisible());
    EXPECT_EQ(editor->chooser().preselected, 0);
    EXPECT_EQ(editor->contentHeight(), editor->layout().tabPanel.y + 424);
    ASSERT_TRUE(editor->chooser().onChoose);
    editor->chooser().onChoose(1);
    EXPECT_FALSE(editor->isChooserShown());
    EXPECT_FALSE(editor->chooser().isVisible());
    EXPECT_FALSE(fx.plugin->modeChoicePending.load());
    EXPECT_EQ(fx.plugin->sessionState.captureMode.load(), kRouteMode);
    EXPECT_EQ(fx.modeFile(), "route");
    // Route mode with output off: the muted card, never the record row.
    EXPECT_TRUE(editor->child("sendAudioButton")->isVisible());
    EXPECT_FALSE(editor->child("recordButton")->isVisible());
    editor.reset();
    // A second editor of the same instance does not ask again.
    EXPECT_FALSE(fx.open()->isChooserShown());
}

TEST(PluginEditor, TheModeCannotChangeWhileATakeIsRecorded) {
    EditorFixture fx;
    fx.plugin->sessionState.captureMode.store(kRecordMode);
    fx.plugin->setRateAndBufferSizeDetails(48000, 512);
    auto editor = fx.open();
    editor->toggleRecording();
    auto* recorder = dynamic_cast<RecorderEngine*>(fx.plugin->recorder());
    ASSERT_NE(recorder, nullptr);
    ASSERT_TRUE(recorder->recording());
    fx.ticks(*editor, 1);
    EXPECT_FALSE(editor->child("liveTab")->isEnabled());
    EXPECT_TRUE(editor->notice().tooltipWhenDisabled == "Finish recording first");
    editor->switchToMode(kRouteMode);
    EXPECT_EQ(fx.plugin->sessionState.captureMode.load(), kRecordMode);
    EXPECT_FALSE(std::filesystem::exists(fx.user.dataDir() / ".vst-capture-mode") &&
                 fx.modeFile() == "route");
    editor->toggleRecording();
    EXPECT_FALSE(recorder->recording());
    fx.ticks(*editor, 1);
    EXPECT_TRUE(editor->child("liveTab")->isEnabled());
    editor->switchToMode(kRouteMode);
    EXPECT_EQ(fx.modeFile(), "route");
}

// Starting the first take moves nothing: Stop is where Record was, at every width, and the window
// keeps its height.
TEST(PluginEditor, StartingATakeMovesNothing) {
    for (int w : {380, 440, 620}) {
        SCOPED_TRACE(w);
        EditorFixture fx;
        fx.plugin->modeChoicePending.store(false);
        fx.plugin->sessionState.captureMode.store(kRecordMode);
        fx.plugin->setRateAndBufferSizeDetails(48000, 512);
        auto& s = fx.plugin->sessionState;
        s.connected.store(true);
        s.prepared.store(true);
        s.capturing.store(true);
        s.daemonRate.store(48000);
        s.rate.store(48000);
        s.channels.store(2);
        auto editor = fx.open();
        editor->setSize(w, editor->getHeight());
        fx.ticks(*editor, 3);
        const auto record = editor->child("recordButton")->getBounds();
        const int height = editor->getHeight();
        editor->toggleRecording();
        ASSERT_TRUE(dynamic_cast<RecorderEngine*>(fx.plugin->recorder())->recording());
        fx.ticks(*editor, 3);
        EXPECT_EQ(editor->child("recordButton")->getBounds(), record);
        EXPECT_EQ(editor->getHeight(), height);
        editor->toggleRecording();
    }
}

TEST(PluginEditor, PickerGrowsTheWindowAndDoneOrCloseRestoresTheEarlierSize) {
    EditorFixture fx;
    fx.plugin->modeChoicePending.store(false);
    {
        auto editor = fx.open();
        editor->setSize(440, 468);
        editor->setSourcePickerOpen(true);
        EXPECT_EQ(editor->getWidth(), 600);
        EXPECT_EQ(editor->getHeight(), 640);
        EXPECT_EQ(editor->picker().getBounds(), editor->getLocalBounds());
        EXPECT_FALSE(editor->child("statusLabel")->isVisible());
        EXPECT_FALSE(editor->child("sourceSection")->isVisible());
        editor->picker().onDone();
        EXPECT_FALSE(editor->isPickerOpen());
        EXPECT_EQ(editor->getWidth(), 440);
        EXPECT_EQ(editor->getHeight(), editor::fittedHeight(editor->contentHeight()));
        EXPECT_TRUE(editor->child("statusLabel")->isVisible());

        editor->setSize(450, 500);
        editor->setSourcePickerOpen(true);
        EXPECT_EQ(editor->getWidth(), 600);
    } // closed with the picker open
    const juce::ValueTree& tree = fx.plugin->parameters.state;
    EXPECT_EQ(static_cast<int>(tree.getProperty("editorW")), 450);
    EXPECT_EQ(static_cast<int>(tree.getProperty("editorH")), 500);
    EXPECT_EQ(fx.open()->getWidth(), 450) << "a reopened editor keeps the width";
}

TEST(PluginEditor, AThrowingPaintIsLoggedAndCountedOncePerPaint) {
    EditorFixture fx;
    kxtest::LogCapture log;
    auto editor = fx.open();
    editor->paintHook = [] { throw std::runtime_error("boom"); };
    juce::Image image(juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
    juce::Graphics g(image);
    editor->paint(g);
    EXPECT_EQ(log.count("PluginEditor::paint: C++ exception swallowed: boom"), 1);
    EXPECT_EQ(log.count("plugin.editor.exception.cpp.paint"), 1);
    editor->paintHook = [] { throw 42; };
    editor->paint(g);
    EXPECT_EQ(log.count("PluginEditor::paint: unknown (likely NSException) swallowed"), 1);
    EXPECT_EQ(log.count("plugin.editor.exception.other.paint"), 1);
    editor->paintHook = nullptr;
    editor->paint(g); // the next paint starts afresh
    EXPECT_EQ(log.count("swallowed"), 2);
}

TEST(PluginEditor, UpdateNoticeFollowsTheFilesWithinTwoSeconds) {
    EditorFixture fx;
    fx.plugin->modeChoicePending.store(false);
    auto editor = fx.open();
    std::filesystem::create_directories(fx.user.dataDir());
    std::ofstream(fx.user.dataDir() / "available-update") << "1.4.1\n";
    fx.ticks(*editor, 60);
    ASSERT_TRUE(editor->notice().isVisible());
    EXPECT_EQ(editor->notice().message, "Kestrelux 1.4.1 is available");
    EXPECT_EQ(editor->notice().actionLabel, "Update");
    EXPECT_TRUE(editor->notice().closable);
    std::filesystem::remove(fx.user.dataDir() / "available-update");
    fx.ticks(*editor, 60); // 60 × 33 ms < 2 s
    EXPECT_FALSE(editor->notice().isVisible());

    // Dismissed versions stay away; a newer one comes back.
    std::ofstream(fx.user.dataDir() / "available-update") << "1.4.1";
    fx.ticks(*editor, 60);
    ASSERT_TRUE(editor->notice().isVisible());
    editor->notice().onClose();
    EXPECT_FALSE(editor->notice().isVisible());
    EXPECT_EQ(kxtest::readFile(fx.user.dataDir() / "update-dismissed"), "1.4.1");
    fx.ticks(*editor, 60);
    EXPECT_FALSE(editor->notice().isVisible());
}

TEST(PluginEditor, TheTickShowsStatusRatesErrorsAndMeters) {
    EditorFixture fx;
    fx.plugin->modeChoicePending.store(false);
    fx.plugin->setRateAndBufferSizeDetails(44100, 512);
    auto editor = fx.open();
    fx.ticks(*editor, 1);
    EXPECT_EQ(editor->statusText(), "Daemon offline");
    EXPECT_EQ(editor->statusDotColour(), juce::Colour(editor::kDotRed));
    EXPECT_TRUE(editor->child("startDaemonButton")->isVisible());
    EXPECT_FALSE(editor->layout().at("startDaemonButton").empty());

    auto& s = fx.plugin->sessionState;
    s.connected.store(true);
    s.prepared.store(true);
    s.capturing.store(true);
    s.rate.store(48000);
    s.daemonRate.store(48000);
    s.channels.store(2);
    s.meters[0].store(0.5f);
    s.meters[1].store(0.5f);
    fx.ticks(*editor, 7); // the readout follows within 200 ms
    EXPECT_EQ(editor->statusText(), juce::String::fromUTF8("Capturing \xc2\xb7 48 kHz \xc2\xb7 2 ch"));
    EXPECT_EQ(editor->rateLineText(),
              juce::String::fromUTF8("Sample rate: converting 48 \xe2\x86\x92 44.1 kHz"));
    EXPECT_FALSE(editor->child("startDaemonButton")->isVisible());
    EXPECT_EQ(editor->layout().chips.size(), 1u) << "Feedback safe";
    EXPECT_EQ(editor::readoutText(editor->meters().readout[0]), "-6.0 dB");

    s.lastError.store(8);
    fx.ticks(*editor, 1);
    EXPECT_TRUE(editor->child("errorLabel")->isVisible());
    EXPECT_EQ(static_cast<juce::Label*>(editor->child("errorLabel"))->getText(),
              "That capture source can't be recorded");
    EXPECT_FALSE(editor->layout().at("errorLabel").empty());
    s.lastError.store(0);
    fx.ticks(*editor, 1);
    EXPECT_FALSE(editor->child("errorLabel")->isVisible());

    s.ownedElsewhere.store(true);
    fx.ticks(*editor, 1);
    EXPECT_TRUE(editor->child("useCaptureHereButton")->isVisible());
    EXPECT_FALSE(editor->child("moreSettingsButton")->isVisible());
    static_cast<juce::Button*>(editor->child("useCaptureHereButton"))->onClick();
    EXPECT_TRUE(s.claimRequested.load());
}

TEST(PluginEditor, LinksOpenThroughTheOpenerAndOptionTogglesWriteTheirFlagFiles) {
    EditorFixture fx;
    fx.plugin->modeChoicePending.store(false);
    kxtest::LogCapture log;
    auto editor = fx.open();
    auto click = [&](const char* name) { static_cast<juce::Button*>(editor->child(name))->onClick(); };
    click("guideLink");
    click("supportLink");
    fx.openSucceeds = false;
    editor->notice().onAction();
    ASSERT_EQ(fx.opened.size(), 3u);
    EXPECT_EQ(fx.opened[0], "https://kestrelux.app/guides/record-system-audio-in-reaper");
    EXPECT_EQ(fx.opened[1].rfind("mailto:", 0), 0u);
    EXPECT_NE(fx.opened[1].find("subject=Kestrelux%20Capture%20support"), std::string::npos) << fx.opened[1];
    EXPECT_EQ(fx.opened[2], "kestrelux://update");
    EXPECT_EQ(log.count("could not open kestrelux://update"), 1) << "a failed open is logged";

    // The two output toggles share one file and mirror each other; native rate reaches the session.
    auto* always = static_cast<juce::ToggleButton*>(editor->child("alwaysOutputToggle"));
    auto* startOn = static_cast<juce::ToggleButton*>(editor->child("startOutputOnToggle"));
    always->setToggleState(true, juce::dontSendNotification);
    click("alwaysOutputToggle");
    EXPECT_TRUE(std::filesystem::exists(fx.user.dataDir() / ".vst-auto-output"));
    EXPECT_TRUE(startOn->getToggleState());
    EXPECT_FALSE(fx.plugin->sessionState.outputEnabled.load()) << "the running instance keeps its output";
    startOn->setToggleState(false, juce::dontSendNotification);
    click("startOutputOnToggle");
    EXPECT_FALSE(std::filesystem::exists(fx.user.dataDir() / ".vst-auto-output"));
    EXPECT_FALSE(always->getToggleState());
    auto* native = static_cast<juce::ToggleButton*>(editor->child("nativeRateToggle"));
    native->setToggleState(true, juce::dontSendNotification);
    click("nativeRateToggle");
    EXPECT_TRUE(fx.plugin->sessionState.nativeRate.load());
    EXPECT_TRUE(std::filesystem::exists(fx.user.dataDir() / ".vst-native-rate"));
    editor.reset();
    EXPECT_TRUE(fx.open()->child("nativeRateToggle") != nullptr);
    EXPECT_TRUE(static_cast<juce::ToggleButton*>(fx.open()->child("nativeRateToggle"))->getToggleState())
        << "a new editor reads the flag file";
}

} // namespace

namespace {

// The environment of a real daemon session with nothing to start: no recorded tray, nothing
// installed where one is looked for, no PATH, no daemon.
SessionEnvironment nothingToStart(const std::filesystem::path& root) {
    SessionEnvironment e;
    e.listApps = [] { return std::vector<apps::AudioApp>{}; };
    e.hostChain = [] { return apps::HostChain{}; };
    e.launch = [](const std::filesystem::path&) { return false; };
    e.modulePath = root / "elsewhere.so";
    e.installPrefix = root / "no-prefix";
    e.env = [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = name == "PATH" ? nullptr : std::getenv(name.c_str()))
            return std::string(v);
        return std::nullopt;
    };
    e.hostDescription = "Test Host";
    return e;
}

} // namespace

// A new user presses "Start Daemon" and nothing can be started: the button says "Starting…" until
// the session answers, then is offered again, and the error line says why.
TEST(PluginEditor, StartDaemonIsOfferedAgainOnceNothingCouldBeStarted) {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    ProcessorServices services = defaultProcessorServices();
    services.makeSession = [&user](CaptureSessionState& state) -> std::unique_ptr<ISessionThread> {
        return makeDaemonSession(state, nothingToStart(user.root().path()));
    };
    auto plugin = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
    plugin->modeChoicePending.store(false);
    auto editor = std::make_unique<PluginEditor>(*plugin);
    editor->tick();
    auto* button = static_cast<juce::TextButton*>(editor->child("startDaemonButton"));
    ASSERT_TRUE(button->isVisible());
    ASSERT_EQ(button->getButtonText(), "Start Daemon");
    button->onClick();
    const auto& state = plugin->sessionState;
    const bool answeredAtOnce = state.daemonStartAnswers.load() != 0;
    editor->tick();
    if (!answeredAtOnce) {
        EXPECT_EQ(button->getButtonText(), juce::String::fromUTF8("Starting\xe2\x80\xa6"));
        EXPECT_FALSE(button->isEnabled());
    }
    // The session says so after about two seconds; generous for a loaded machine.
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            editor->tick();
            return button->getButtonText() == "Start Daemon";
        },
        std::chrono::seconds(30)))
        << "still " << button->getButtonText();
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(state.lastError.load(), kDaemonStartFailed);
    EXPECT_TRUE(editor->errorLineText().contains("Kestrelux could not be started"))
        << editor->errorLineText();
    EXPECT_EQ(state.daemonStartAnswers.load(), 1u);
    // Pressed again, it waits for the new answer, although the error of the first still stands.
    button->onClick();
    editor->tick();
    if (state.daemonStartAnswers.load() == 1u) {
        EXPECT_FALSE(button->isEnabled()) << "the old error is no answer";
    }
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            editor->tick();
            return button->isEnabled();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(state.daemonStartAnswers.load(), 2u);
    editor.reset();
    plugin.reset();
}

// Why live output is silent shows in grey where the window says it nowhere else, once the host has
// run the plug-in for a second without a block reaching the track.
TEST(PluginEditor, TheErrorLineSaysWhyLiveOutputIsSilent) {
    const struct {
        const char* what;
        SilenceReason reason;
        bool connected, outputOn, ownedElsewhere;
        int mode;
        const char* shown; // "" when the line stays hidden
    } rows[] = {
        {"ratio", SilenceReason::RatioTooHigh, true, true, false, kRouteMode,
         "Nothing reaches the track: the capture's sample rate is more than 9 times the host's."},
        {"heartbeat", SilenceReason::StaleHeartbeat, true, true, false, kRouteMode,
         "Nothing reaches the track: the Kestrelux daemon stopped sending audio."},
        {"buffering", SilenceReason::Buffering, true, true, false, kRouteMode,
         "Nothing reaches the track: waiting for captured audio."},
        {"no ring, connected", SilenceReason::NoRing, true, true, false, kRouteMode,
         "Nothing reaches the track: no capture is running for this instance."},
        {"no ring, offline: the status says it", SilenceReason::NoRing, false, true, false, kRouteMode, ""},
        {"output off: the muted card says it", SilenceReason::OutputOff, true, false, false, kRouteMode, ""},
        {"not owner: the owner notice says it", SilenceReason::NotOwner, true, true, true, kRouteMode, ""},
        {"record mode", SilenceReason::RatioTooHigh, true, true, false, kRecordMode, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EditorFixture fx;
        fx.plugin->modeChoicePending.store(false);
        auto& s = fx.plugin->sessionState;
        s.captureMode.store(row.mode);
        s.connected.store(row.connected);
        s.prepared.store(true);
        s.outputEnabled.store(row.outputOn);
        s.ownedElsewhere.store(row.ownedElsewhere);
        s.silenceReason.store(static_cast<uint32_t>(row.reason));
        auto editor = fx.open();
        // The host calls the plug-in every tick, and not one block reaches the track.
        for (int i = 0; i < 20; ++i) {
            s.blocks.fetch_add(3);
            fx.ticks(*editor, 1);
        }
        EXPECT_EQ(editor->errorLineText(), "") << "not for the first 660 ms";
        for (int i = 0; i < 20; ++i) {
            s.blocks.fetch_add(3);
            fx.ticks(*editor, 1);
        }
        EXPECT_EQ(editor->errorLineText(), row.shown);
        // Audio reaches the track: the line goes.
        s.blocks.fetch_add(3);
        s.delivered.fetch_add(3);
        fx.ticks(*editor, 1);
        EXPECT_EQ(editor->errorLineText(), "");
    }
}

// Something at a notice file's name that is not a small file (a FIFO) is said in the log once, not
// at every check.
TEST(PluginEditor, ANoticeFileThatCannotBeReadIsLoggedOnce) {
    EditorFixture fx;
    fx.plugin->modeChoicePending.store(false);
    kxtest::LogCapture log;
    std::filesystem::create_directories(fx.user.dataDir());
    ASSERT_EQ(::mkfifo((fx.user.dataDir() / "available-update").c_str(), 0600), 0);
    auto editor = fx.open();
    fx.ticks(*editor, 200); // three checks
    EXPECT_EQ(log.count("ignoring available-update"), 1) << log.dump();
    EXPECT_FALSE(editor->notice().isVisible());
    // Gone, then back: said again.
    std::filesystem::remove(fx.user.dataDir() / "available-update");
    fx.ticks(*editor, 61);
    ASSERT_EQ(::mkfifo((fx.user.dataDir() / "available-update").c_str(), 0600), 0);
    fx.ticks(*editor, 61);
    EXPECT_EQ(log.count("ignoring available-update"), 2);
}

// An editor open on a choice of one application.
struct SourceFixture : EditorFixture {
    identity::SourceSelection start;
    std::unique_ptr<PluginEditor> editor;
    SourceFixture() {
        plugin->modeChoicePending.store(false);
        start.chooseApps = true;
        start.apps = {{"a.exe", "A", 1.0f}};
        EXPECT_TRUE(start.save());
        editor = open();
        ticks(*editor, 1);
    }
};

// The editor changes the shared source choice as every writer does: read, change, write back under
// the writers' lock, and only what the person changed.
TEST(PluginEditor, TheChosenAppsSwitchKeepsTheApplicationsAnotherProgramAdded) {
    SourceFixture fx;
    auto& editor = fx.editor;
    // The tray adds an application; the editor has not looked again yet when the person turns the
    // chosen applications off.
    ASSERT_TRUE(identity::updateSourceSelection(os::processEnv(), [](identity::SourceSelection& s) {
        s.apps.push_back({"b.exe", "B", 0.5f});
    }));
    editor->setChooseApps(false);
    identity::SourceSelection now = identity::loadSourceSelection();
    EXPECT_FALSE(now.chooseApps);
    ASSERT_EQ(now.apps.size(), 2u) << "the tray's application stays";
    EXPECT_EQ(now.apps[1].identity, "b.exe");
}

// Another program changing the file over and over while the person switches the input on and off:
// every change of both is in the file.
TEST(PluginEditor, AnotherProgramsChangesMadeWhileThePersonChoosesAreKept) {
    SourceFixture fx;
    auto& editor = fx.editor;
    constexpr int kChanges = 300;
    kxtest::ChildProcess other(KX_SELECTION_SAVER, {"other", std::to_string(kChanges), "increment"});
    int switches = 0;
    while (other.running() || switches < 20) {
        editor->selectInput(switches % 2 == 0, "mic", "Microphone");
        ++switches;
    }
    EXPECT_EQ(other.waitExit(std::chrono::seconds(120)), 0);
    const identity::SourceSelection now = identity::loadSourceSelection();
    EXPECT_EQ(now.inputOffsetMs, static_cast<float>(kChanges))
        << "none of the other program's changes lost (" << switches << " switches)";
    EXPECT_EQ(editor::inputInUse(now), switches % 2 == 1) << "the last switch";
    EXPECT_EQ(now.apps, fx.start.apps);
}
