// The tray's takes in-process (TrayHarness): a take the engine refuses asks the daemon for nothing,
// one that cannot be set up stops the capture it asked for, the person is told either way, a take
// cut short is told, and the "--record-test" run's verdict.

#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"
#include "tests/tray/recording/RingFixture.h"
#include "tray/core/IPCWorker.h"

#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;
using kxtest::tray::TrayHarness;
using namespace std::chrono_literals;

namespace {

// Members are built in the order declared, so HOME already points into the isolated user's root
// when the harness is constructed, and the harness is destroyed before the log capture, HOME
// override and user it runs under. The constructor body runs after all of them, which is why
// starting the harness is left to each test.
class TrayTakes : public ::testing::Test {
protected:
    TrayTakes() {
        std::filesystem::create_directories(home);
        kxrec::Events::clear();
        sentry::setFunnelEventSink(&kxrec::Events::record);
    }
    // The harness stops while the event sink is still set, so an event raised during shutdown
    // still reaches the recorder. Only then is the sink cleared, so it does not outlast the test.
    ~TrayTakes() override {
        harness.stop();
        sentry::setFunnelEventSink(nullptr);
    }

    AppState& state() { return harness.app().appState(); }
    bool iconRecording() { return harness.app().icon()->shownLook() == TrayIcon::Look::Recording; }
    IPCWorker::Command pending() { return harness.app().supervisor()->pendingCommand(); }
    // Matches on the event's name alone; the tags are ignored.
    bool sent(const std::string& event) {
        for (const auto& [name, tags] : kxrec::Events::take()) {
            if (name == event)
                return true;
        }
        return false;
    }
    // Not gtest's SetUp hook: the lower-case name means each test calls it by hand, with its own
    // rate, before starting a take. The guard ends with the function, so the take starts with the
    // state unlocked.
    void setUp(uint32_t rate) {
        std::lock_guard lock(state().lock);
        state().recordingFolder = user.root() / "takes";
        state().recordingSampleRate = rate;
        state().captureState = 0; // nothing captures: a take asks the daemon for one
    }

    kxtest::IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    kxtest::ScopedEnv homeEnv{"HOME", home.string()};
    kxtest::LogCapture log;
    TrayHarness harness;
};

} // namespace

TEST_F(TrayTakes, ATakeTheEngineRefusesAsksTheDaemonForNothing) {
    // A ring with a valid format is present, so the rate is the only thing left for the engine to
    // refuse.
    kxrec::RingWriter ring;
    ring.setFormat(48000, 2);
    harness.start();
    // One rate is far below the ring's 48000 and one far above, so a refusal at only one end of
    // the range fails the test.
    for (const uint32_t rate : {1000u, 400000u}) {
        SCOPED_TRACE(rate);
        // Dialogs and events pile up across rows; without clearing them the second row would count
        // two dialogs where exactly one is expected.
        harness.dialogs.shown.clear();
        kxrec::Events::clear();
        setUp(rate);
        harness.app().popupPanel()->onStartRecording();
        EXPECT_FALSE(harness.app().engine()->isRecording());
        EXPECT_EQ(pending(), IPCWorker::None) << "no StartCapture for a take that does not run";
        EXPECT_FALSE(iconRecording());
        EXPECT_FALSE(sent("funnel.capture.started"));
        const auto shown = harness.dialogs.withTitle("Cannot Start Recording");
        // Fatal on purpose, since the next line indexes the first element.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0]->alert.text.find(std::to_string(rate) + " Hz"), std::string::npos)
            << shown[0]->alert.text;
    }
}

TEST_F(TrayTakes, ATakeThatCannotBeSetUpStopsTheCaptureItAskedFor) {
    harness.start();
    struct Row {
        const char* what;
        bool ring;      // the plug-in ring exists
        bool slotsFull; // every reader slot is someone else's
        const char* logged;
    };
    for (const auto& r : {Row{"no ring", false, false, "Failed to open shared memory for recording"},
                          Row{"every reader slot taken", true, true, "no free consumer slot"}}) {
        SCOPED_TRACE(r.what);
        harness.dialogs.shown.clear();
        kxrec::Events::clear();
        log.clear();
        std::unique_ptr<kxrec::RingWriter> ring;
        if (r.ring) {
            ring = std::make_unique<kxrec::RingWriter>();
            ring->setFormat(48000, 2);
            if (r.slotsFull) {
                // Claims slots until the call returns a negative number, which leaves none for the
                // engine's own reader.
                while (ring::SharedAudioBuffer::claimConsumerSlot(ring->view()) >= 0) {
                }
            }
        }
        setUp(48000);
        harness.app().popupPanel()->onStartRecording();
        // Checked before anything is pumped: the request goes out at once, while the failure shows
        // up only in the wait below. That order is what makes the later StopCapture meaningful.
        EXPECT_EQ(pending(), IPCWorker::StartCapture);
        ASSERT_TRUE(harness.pumpUntil(
            [&] { return !harness.dialogs.withTitle("Recording could not start").empty(); }, 20s))
            << log.dump();
        EXPECT_TRUE(log.contains(r.logged));
        EXPECT_EQ(pending(), IPCWorker::StopCapture) << "the capture asked for this take is given back";
        EXPECT_FALSE(iconRecording());
        EXPECT_FALSE(sent("funnel.capture.started"));
        EXPECT_TRUE(sent("funnel.capture.failed.start"));
        {
            // The inner scope drops the lock before waiting for the engine's thread, so the wait
            // is not made while holding the state.
            std::lock_guard lock(state().lock);
            EXPECT_FALSE(state().recording);
        }
        harness.app().engine()->waitForThread();
        // Removes the ring's file, so a later row finds only the ring it makes itself.
        if (ring)
            std::filesystem::remove(user.runtimeDir() / identity::kPluginRingName);
    }
}

TEST_F(TrayTakes, ATakeCutShortIsToldOnce) {
    harness.start();
    {
        std::lock_guard lock(state().lock);
        state().takeCutShortPending = true;
        state().lastTakeCutShort = true;
        state().lastTakeProblem =
            "The disk refused the recording (No space left on device); x.wav keeps the first 1.2 s.";
    }
    harness.app().handleAsyncUpdate();
    // The second call finds the flag already consumed; if it were left set, two dialogs would be
    // counted below.
    harness.app().handleAsyncUpdate();
    const auto shown = harness.dialogs.withTitle("Recording cut short");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->alert.text,
              "The disk refused the recording (No space left on device); x.wav keeps the first 1.2 s.");
}

TEST_F(TrayTakes, TheTestRunSaysWhetherAWholeTakeWasWritten) {
    struct Row {
        const char* what;
        bool ring;
        bool passed;
    };
    for (const auto& r : {Row{"a take with audio", true, true}, Row{"no ring: no take", false, false}}) {
        SCOPED_TRACE(r.what);
        log.clear();
        kxtest::TempDir out;
        std::unique_ptr<kxrec::RingWriter> ring;
        if (r.ring) {
            ring = std::make_unique<kxrec::RingWriter>();
            ring->setFormat(48000, 2);
        }
        // Each row starts its own application, because the command line is given at start and the
        // result and quit count belong to one run. The fixture's harness is not started here.
        TrayHarness h;
        h.environment().recordTestStartMs = 50;
        const auto folder = out / "folder with a blank";
        // The quotes enclose the whole option, so the blanks in the folder name do not split it
        // into several arguments.
        h.start("\"--record-test=1," + (folder / "x.wav").string() + "\"");
        // Audio flows while the take runs.
        ASSERT_TRUE(h.pumpUntil(
            [&] {
                // The wait's condition doubles as the audio source: each poll writes 480 frames,
                // 10 ms at 48000 Hz, until the run reports a result.
                if (ring)
                    ring->write(kxrec::counterFrames(0, 480, 2), 2);
                return h.app().recordTestResult().has_value();
            },
            30s))
            << log.dump();
        EXPECT_EQ(*h.app().recordTestResult(), r.passed) << log.dump();
        EXPECT_EQ(h.app().getApplicationReturnValue(), r.passed ? 0 : 1) << "the program's exit status";
        EXPECT_EQ(h.quits, 1);
        EXPECT_EQ(log.contains("--record-test: failed"), !r.passed);
        bool take = false;
        std::error_code ec;
        // With the error code overload a folder that was never created gives an empty loop instead
        // of an exception, so the row without a ring ends with no take found.
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            take = take || e.path().extension() == ".wav";
        EXPECT_EQ(take, r.passed) << "the take goes into the folder of the path given, blank and all";
        h.stop();
        if (ring)
            std::filesystem::remove(user.runtimeDir() / identity::kPluginRingName);
    }
}

// Nothing stays captured for the tray once its take ends: the stop and a discard both give the
// capture the take asked for back to the daemon, and the icon leaves its recording look.
TEST_F(TrayTakes, AnEndedTakeGivesItsCaptureBack) {
    kxrec::RingWriter ring;
    ring.setFormat(48000, 2);
    harness.start();
    struct Row {
        const char* what;
        std::function<void()> end;
    };
    const Row rows[] = {
        {"stopped", [&] { harness.app().popupPanel()->onStopRecording(); }},
        {"discarded",
         [&] {
             harness.app().popupPanel()->onDiscardRecording();
             // A fatal assertion inside a lambda leaves only the lambda, so the checks after the
             // row's end still run.
             ASSERT_TRUE(harness.dialogs.answer("Discard recording?", 1));
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        setUp(48000);
        harness.app().popupPanel()->onStartRecording();
        ASSERT_TRUE(harness.app().engine()->isRecording());
        // In the second row this also shows that a new request replaces the StopCapture left by
        // the first.
        EXPECT_EQ(pending(), IPCWorker::StartCapture);
        EXPECT_TRUE(iconRecording());
        ring.write(kxrec::counterFrames(0, 4800, 2), 2);
        r.end();
        // Joins up with the engine's thread before the checks, so the next row does not start over
        // a take still finishing.
        harness.app().engine()->waitForThread();
        EXPECT_EQ(pending(), IPCWorker::StopCapture) << "the take's capture is kept running";
        EXPECT_FALSE(iconRecording());
    }
}

// A take with a stretch missing is told once, with how much and where.
TEST_F(TrayTakes, ATakeWithAStretchMissingIsToldOnce) {
    harness.start();
    // The test supplies this sentence ready-made, so it checks that the text arrives unchanged,
    // not how the 5.1 s is worked out from 5.07.
    const std::string text = "Kestrelux could not capture 5.1 s of this recording (5.07 s at 0:04.02). The "
                             "recording went on; that stretch is silent in x.wav.";
    {
        std::lock_guard lock(state().lock);
        state().takeGapsPending = true;
        state().lastTakeGaps = text;
        state().lastTakeMissingSeconds = 5.07;
    }
    harness.app().handleAsyncUpdate();
    harness.app().handleAsyncUpdate();
    const auto shown = harness.dialogs.withTitle("Part of the recording is missing");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->alert.text, text);
    EXPECT_TRUE(log.contains("Tray: the take has gaps: " + text));
}
