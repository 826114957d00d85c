// The microphone on the simulated engine: alone (input mode) or mixed into a capture, the open
// errors and the states they publish, the outage retries and their end, the test fault switch and
// the live input settings.

#include "tests/daemon/engine/EngineFixture.h"

#include <algorithm>
#include <cmath>

namespace kestrelux::daemon {
namespace {

using audio::sim::Signal;
using kxtest::kTrayClient;
using kxtest::recordedEvents;

// The helpers read the input state back through the engine's shared status block, so a test sees
// what a reader of that block sees and not the engine's own fields. Both go through the fixture's
// engine pointer, which is why the tests call make() before using them.
class InputBranch : public kxtest::SimEngine {
protected:
    // An unreadable block is recorded as a failure and then reported as Off, so the test can go
    // on. A test that expects Off still fails in that case, through the EXPECT_TRUE.
    ring::InputState published() {
        const auto s = ring::readInputStatus(engine->inputStatusBlock().view());
        EXPECT_TRUE(s);
        return s ? s->state : ring::InputState::Off;
    }
    // Unlike published() this has no fallback value: value() is called on the result directly, so
    // it suits tests that need several fields of one snapshot.
    ring::InputStatusSnapshot block() {
        return ring::readInputStatus(engine->inputStatusBlock().view()).value();
    }
};

TEST_F(InputBranch, InputModeRecordsTheMicrophoneAsStereoAndPublishesItsLevel) {
    // A constant signal makes the expected sample and the expected level the same number, 0.25,
    // whatever moment the test looks at.
    addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    auto& engine = make();
    EXPECT_EQ(block().flags, ring::kInputStatusFlagEchoCancellation) << "set at construction";
    const auto r = engine.startCapture(kTrayClient, input("mic"));
    ASSERT_EQ(r.status, 0u) << ipc::fieldText(r.message);
    EXPECT_EQ(r.sampleRate, 48000u);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_TRUE(log.contains("Input: recording Desk Microphone (48000Hz/1ch -> 48000Hz/2ch)"));
    const auto frames = readRing(500);
    // The size counts interleaved floats, not frames: 24000 floats are 12000 stereo frames, or 250
    // ms at 48 kHz. The assertion also protects the indexing from the end below.
    ASSERT_GT(frames.size(), 48000u / 2);
    // The last frame is examined, well past the start of the capture. In the interleaved data its
    // left sample is second to last and its right sample is last.
    EXPECT_NEAR(frames[frames.size() - 2], 0.25f, 1e-3f) << "left";
    EXPECT_NEAR(frames[frames.size() - 1], 0.25f, 1e-3f) << "right, the mono input doubled";

    const auto s = block();
    EXPECT_EQ(s.state, ring::InputState::Recording);
    EXPECT_EQ(s.deviceName, "Desk Microphone");
    EXPECT_FALSE(s.fellBack);
    EXPECT_NEAR(s.level, 0.25f, 1e-3f);
    EXPECT_GT(s.levelTick, 0u);
    ASSERT_FALSE(recordedEvents().empty());
    EXPECT_EQ(recordedEvents()[0].first, "funnel.capture.input_started");
    // The whole tag list is compared, so an added, dropped or renamed tag fails here.
    // follows_default is 0 because the request names the microphone; a request without a name
    // follows the default input.
    EXPECT_EQ(recordedEvents()[0].second, (sentry::Tags{{"mode", "input"},
                                                        {"kind", "builtin"},
                                                        {"rate", "48000"},
                                                        {"follows_default", "0"},
                                                        {"fell_back", "0"}}));

    // A stop takes the recording state (and the level) down.
    engine.doStop();
    EXPECT_EQ(block().state, ring::InputState::Off);
    EXPECT_EQ(block().level, 0.0f);
}

TEST_F(InputBranch, OpenErrorsMapToTheirTextsAndStatesThatOutliveTheCapture) {
    struct Case {
        const char* what;
        // Runs after the microphone was added and before the engine is made, so the fault is in
        // place for the first open.
        std::function<void(audio::sim::SimAudioSystem&)> arrange;
        // Refused access is told apart from the other failures by 1; the remaining cases give 2.
        uint32_t status;
        std::string message;
        ring::InputState state;
        // Filled only for the Error state, which says nothing about the cause by itself. The three
        // specific states leave it empty.
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"access denied",
         [](audio::sim::SimAudioSystem& sim) {
             sim.endpointHandle("mic").failOpen(audio::Errc::AccessDenied);
         },
         1, CaptureEngine::kTextMicDenied, ring::InputState::AccessDenied, "", "denied"},
        {"held exclusively",
         [](audio::sim::SimAudioSystem& sim) {
             sim.endpointHandle("mic").failInitialize(audio::Errc::DeviceInUse);
         },
         2, CaptureEngine::kTextMicInUse, ring::InputState::InUse, "", "in_use"},
        {"no microphone", [](audio::sim::SimAudioSystem& sim) { sim.endpointHandle("mic").remove(); }, 2,
         CaptureEngine::kTextNoMic, ring::InputState::NoDevice, "", "no_device"},
        {"another failure",
         [](audio::sim::SimAudioSystem& sim) {
             sim.endpointHandle("mic").failInitialize(audio::Errc::Failed);
         },
         2, "AudioClient::Initialize", ring::InputState::Error, "AudioClient::Initialize", "other"},
    };
    // A round adds the microphone, breaks it and makes a new engine, so no state published by the
    // previous round can satisfy the checks.
    for (const auto& c : cases) {
        addMic("mic", "Desk Microphone", Signal::constant(0.25f));
        c.arrange(sim);
        auto& engine = make();
        // Cleared after make(), so that the first event looked at below belongs to this round's
        // first failed start.
        recordedEvents().clear();
        // Input mode and mixing have to fail alike. The second request also shows that the first
        // failure left the engine able to try again.
        for (const auto& req : {input("mic"), mixed("mic")}) {
            const auto r = engine.startCapture(kTrayClient, req);
            EXPECT_EQ(r.status, c.status) << c.what;
            EXPECT_EQ(ipc::fieldText(r.message), c.message) << c.what;
            EXPECT_FALSE(engine.isRunning()) << c.what;
            // The state stays published after the failed capture was cleaned up.
            EXPECT_EQ(block().state, c.state) << c.what;
            EXPECT_EQ(block().text, c.text) << c.what;
        }
        ASSERT_FALSE(recordedEvents().empty()) << c.what;
        EXPECT_EQ(recordedEvents()[0].first, "funnel.capture.input_failed");
        // Only the leading tag is compared, so the reason has to stay first in the list.
        EXPECT_EQ(recordedEvents()[0].second.front(),
                  (std::pair<std::string, std::string>{"reason", c.reason}));
        // The next capture without input clears it.
        ASSERT_EQ(engine.startCapture(kTrayClient, system()).status, 0u) << c.what;
        EXPECT_EQ(block().state, ring::InputState::Off) << c.what;
        engine.doStop();
        // Takes the endpoint away before the next round adds one under the same id. In the "no
        // microphone" round it has been removed already, so this is a second removal.
        sim.endpointHandle("mic").remove();
    }
}

TEST_F(InputBranch, AnInputOnlyUnplugRetriesAfter200400800ThenEvery1500msAndEndsAfter8s) {
    auto mic = addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, input()).status, 0u) << "following the default input";
    // Lets the capture record for a while first, so that the unplug hits a running input and not
    // the opening of one.
    run(200);
    mic.remove();
    // Find the outage's start, then note when each retry fails.
    int64_t start = -1;
    std::vector<int64_t> retries;
    std::vector<EngineNotice> notices;
    // Time moves in 10 ms steps, which is also the precision of the recorded times. The 12 s limit
    // turns a take that would not end into a failed check instead of an endless loop.
    for (int64_t t = 0; t < 12'000 && notices.empty(); t += 10) {
        // The count is taken before and after the step; a rise means that a retry failed within
        // it.
        const int before = log.count("Input: not available yet");
        for (auto& n : run(10)) {
            notices.push_back(n);
        }
        if (start < 0 && engine.inputOutage()) {
            start = t;
            EXPECT_EQ(published(), ring::InputState::Reconnecting);
            EXPECT_TRUE(log.contains(spdlog::level::warn, "Input: the microphone reported"));
        }
        if (log.count("Input: not available yet") > before) {
            retries.push_back(t - start);
        }
    }
    ASSERT_GE(start, 0) << "the unplug was never noticed";
    // Sums of the delays: 200, then +400 is 600, +800 is 1400, and from there +1500 a time. The
    // time limit takes effect at a retry: at 7400 ms the 8 s are not yet over, so one more
    // follows, and its failure at 8900 ms ends the take.
    EXPECT_EQ(retries, (std::vector<int64_t>{200, 600, 1400, 2900, 4400, 5900, 7400, 8900}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, CaptureEngine::kTextMicLost);
    EXPECT_FALSE(engine.isRunning());
    EXPECT_EQ(engine.status().lastMessage, CaptureEngine::kTextMicLost);
    EXPECT_EQ(published(), ring::InputState::NoDevice);
    EXPECT_EQ(block().deviceName, "");
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Input: no microphone for 8900 ms - stopping the take"));
    const auto names = eventNames();
    // Looked up by name because other events may stand before or after it.
    EXPECT_NE(std::find(names.begin(), names.end(), "funnel.capture.input_lost"), names.end());
}

TEST_F(InputBranch, AMixedUnplugGoesOnAndAReplugRecordsAgain) {
    sim.addProcess(4242, 1, "player", Signal::sine(440, 0.5));
    auto mic = addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, mixed("mic")).status, 0u);
    EXPECT_TRUE(log.contains("Input: mixing Desk Microphone (48000Hz/1ch) into the take; level 0.0 dB, echo "
                             "cancellation off"));
    run(300);
    mic.remove();
    // 10 s is longer than the 8.9 s after which a take from the microphone alone is stopped.
    EXPECT_TRUE(run(10'000).empty()) << "a mixed take has no time limit";
    EXPECT_TRUE(engine.isRunning());
    EXPECT_TRUE(engine.inputOutage());
    EXPECT_EQ(published(), ring::InputState::Reconnecting);
    EXPECT_GT(readRing(500).size(), 0u) << "the capture goes on without the input";

    addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    // The delays have reached 1500 ms by now, so 1600 ms contain a retry wherever the replug fell
    // between two of them.
    run(1600);
    EXPECT_FALSE(engine.inputOutage());
    EXPECT_EQ(published(), ring::InputState::Recording);
    EXPECT_TRUE(log.contains("Input: recording from Desk Microphone again after"));
    const auto& last = recordedEvents().back();
    EXPECT_EQ(last.first, "funnel.capture.input_reconnected");
    // The tag carries a range instead of the exact time; an outage of a little over 10 s falls
    // into 5-30s.
    EXPECT_EQ(last.second, (sentry::Tags{{"mode", "mix"}, {"outage", "5-30s"}}));
}

// The system's sound and the microphone's, each a click at the same moment of the engine's clock,
// leave the mix within one 10 ms block of each other, each at its level.
TEST_F(InputBranch, TheMicrophoneIsMixedInTimeWithTheCaptureAtItsGain) {
    // The player clicks on the left channel only; the microphone (mono, both channels) clicks too.
    auto click = [](float level, bool leftOnly) {
        return Signal::custom([level, leftOnly](int64_t frame, uint32_t channel, uint32_t rate) {
            if (leftOnly && channel != 0) {
                return 0.0f;
            }
            // One sample per second is non-zero, in the middle of the second: at 48 kHz frames
            // 24000, 72000 and so on. Both sources use the same rule, so their clicks fall on the
            // same moment.
            return frame % rate == rate / 2 ? level : 0.0f;
        });
    };
    sim.addProcess(4242, 1, "player", click(0.8f, true));
    addMic("mic", "Desk Microphone", click(-0.6f, false));
    auto& engine = make();
    // Set before the start, so the value is stored and then taken up by the mix: -0.6 becomes
    // -0.3.
    engine.setInputGain(0.5f);
    ASSERT_EQ(engine.startCapture(kTrayClient, mixed("mic")).status, 0u);
    run(2000);
    const auto frames = readRing(3000);
    // 192000 floats are 96000 stereo frames, or 2 s, so the one-second window below lies inside
    // the data and past the start-up.
    ASSERT_GT(frames.size(), 48000u * 2 * 2);
    // The last whole second: the microphone's click alone on the right, the player's on the left.
    const std::size_t n = frames.size() / 2;
    std::size_t micAt = 0;
    std::size_t playerAt = 0;
    float micPeak = 0;
    float playerPeak = 0;
    for (std::size_t i = n - 48000; i < n; ++i) {
        const float right = frames[i * 2 + 1];
        // The left channel holds the sum of both sources and the right one the microphone alone.
        // With both clicks on one frame, 0.8 - 0.3 gives 0.5 on the left, and 0.5 - (-0.3) gives
        // back the player's 0.8.
        const float left = frames[i * 2] - right;
        // The microphone's click is negative, so its peak is searched with the sign turned round.
        if (-right > micPeak) {
            micPeak = -right;
            micAt = i;
        }
        if (left > playerPeak) {
            playerPeak = left;
            playerAt = i;
        }
    }
    EXPECT_NEAR(playerPeak, 0.8f, 0.1f);
    EXPECT_NEAR(micPeak, 0.3f, 0.1f) << "the input gain (0.5) applies";
    // The indexes are unsigned and their difference would wrap if the microphone came first, hence
    // the casts. 480 frames are 10 ms at 48 kHz.
    EXPECT_LE(std::abs(static_cast<long>(micAt) - static_cast<long>(playerAt)), 480)
        << "player at frame " << playerAt << ", microphone at " << micAt;
}

TEST_F(InputBranch, TheTestFaultSwitchIsReadOnceAndInjectsAnOutageAndAReopen) {
    // The text has to be digits throughout: "12x" gives 0, not 12. Length is limited as well: 30
    // zeros and a 7 are 31 characters and give 7, while one more zero makes 32 and gives 0.
    for (const auto& [value, ms] :
         std::vector<std::pair<std::optional<std::string>, int64_t>>{{std::nullopt, 0},
                                                                     {"5000", 5000},
                                                                     {"0", 0},
                                                                     {"", 0},
                                                                     {"abc", 0},
                                                                     {"12x", 0},
                                                                     {"-5", 0},
                                                                     {std::string(30, '0') + "7", 7},
                                                                     {std::string(31, '0') + "7", 0}}) {
        EXPECT_EQ(parseTestInputFaultMs(value), ms) << value.value_or("<unset>");
    }

    // Put into the environment before make(), so that the engine finds it.
    env[kTestInputFaultVariable] = "1000";
    addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    auto& engine = make();
    ASSERT_EQ(engine.startCapture(kTrayClient, input("mic")).status, 0u);
    // Goes just past the 1000 ms mark, so that exactly one fault has happened, and stops before
    // the first retry 200 ms later.
    run(1050);
    EXPECT_EQ(log.count("Input: TEST fault injected (KESTRELUX_TEST_INPUT_FAULT_MS)"), 1);
    EXPECT_TRUE(log.contains("Input: the microphone reported 50 - reopening it"));
    run(300);
    EXPECT_EQ(published(), ring::InputState::Recording) << "reopened after 200 ms";
    EXPECT_TRUE(engine.isRunning());
    // By now 2350 ms have passed since the start and a second fault has come, so the switch
    // repeats at its interval.
    run(1000);
    EXPECT_EQ(log.count("Input: TEST fault injected"), 2);
}

TEST_F(InputBranch, LiveSettingsApplyToARunningMixAndAreOnlyStoredOtherwise) {
    sim.addProcess(4242, 1, "player", Signal::sine(440, 0.5));
    addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    auto& engine = make();
    // Idle: stored for the next mix, nothing applied.
    EXPECT_FALSE(engine.setInputOffsetMs(12.0f));
    EXPECT_FALSE(engine.setInputOffsetMs(12.0f));
    EXPECT_FALSE(engine.setEchoCancellation(true));
    EXPECT_FALSE(engine.setInputGain(0.5f));
    EXPECT_EQ(engine.inputOffsetMs(), 12.0);
    EXPECT_TRUE(engine.echoCancellation());

    // A capture without an input mix applies nothing either.
    ASSERT_EQ(engine.startCapture(kTrayClient, system()).status, 0u);
    // Refused as a live change but stored: the mix started further down logs this 15.0 ms, not the
    // earlier 12.0.
    EXPECT_FALSE(engine.setInputOffsetMs(15.0f));
    EXPECT_FALSE(engine.setEchoCancellation(false));
    engine.doStop();

    // The capture without input stored false, so the canceller is turned on again for the mix that
    // follows.
    engine.setEchoCancellation(true);
    ASSERT_EQ(engine.startCapture(kTrayClient, mixed("mic")).status, 0u);
    EXPECT_TRUE(log.contains("Input: moved +15.0 ms by the user's setting"));
    ASSERT_NE(engine.echoCanceller(), nullptr);
    EXPECT_TRUE(engine.echoCanceller()->enabled());
    run(500);
    EXPECT_TRUE(engine.setInputOffsetMs(-5.0f));
    EXPECT_FALSE(engine.setInputOffsetMs(-5.0f)) << "the same value again changes nothing";
    EXPECT_TRUE(engine.setEchoCancellation(false));
    // Turning echo cancellation off leaves the canceller object in place and merely disables it,
    // so the pointer can still be used.
    EXPECT_FALSE(engine.echoCanceller()->enabled());
    EXPECT_TRUE(engine.setInputGain(0.25f));
    run(500);
    EXPECT_TRUE(engine.isRunning());
}

// A source change moves a running capture onto the input (and back) for the same consumers; one
// whose microphone cannot be opened ends the capture rather than leaving it on the old source.
TEST_F(InputBranch, ASourceChangeMovesTheCaptureOntoTheInputAndBack) {
    sim.addProcess(4242, 1, "player", Signal::sine(440, 0.5));
    auto mic = addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    auto& engine = make();
    // A made-up handle for a second client, so that the capture has two consumers whose number
    // must survive the source changes.
    const ClientHandle plugin = reinterpret_cast<ClientHandle>(uintptr_t{0x20});
    ASSERT_EQ(engine.startCapture(kTrayClient, system()).status, 0u);
    ASSERT_EQ(engine.startCapture(plugin, system()).status, 0u);

    // Returns true only when the change ended the capture, so false covers both a completed move
    // and no change. The fourth argument selects input mode and the last one mixing.
    EXPECT_FALSE(engine.retargetSource(false, {}, {}, false, "mic", true));
    EXPECT_TRUE(engine.mixInput());
    EXPECT_TRUE(log.contains("(the system mix -> the system mix + input, 0 pid(s))"));
    EXPECT_FALSE(engine.retargetSource(false, {}, {}, false, "mic", true)) << "no change";
    EXPECT_FALSE(engine.retargetSource(false, {}, {}, true, "mic", false));
    EXPECT_TRUE(engine.inputMode());
    EXPECT_EQ(engine.consumerCount(), 2u);
    EXPECT_EQ(published(), ring::InputState::Recording);
    EXPECT_FALSE(engine.retargetSource(false, {}, {}, false, "", false));
    EXPECT_FALSE(engine.inputMode());
    EXPECT_EQ(published(), ring::InputState::Off);

    // The capture is back on the system mix and does not use the microphone, so the removal goes
    // unnoticed until the next change tries to open it.
    mic.remove();
    EXPECT_TRUE(engine.retargetSource(false, {}, {}, true, "mic", false));
    EXPECT_FALSE(engine.isRunning());
    EXPECT_EQ(published(), ring::InputState::NoDevice);
    EXPECT_EQ(ring::SharedAudioBuffer::header(device.view())->sampleRate, 0u)
        << "the device ring starts over";
}

TEST_F(InputBranch, MixingAnInputNeedsAFloatSession) {
    addMic("mic", "Desk Microphone", Signal::constant(0.25f));
    auto& engine = make();
    auto req = mixed("mic");
    // The request is turned into 16-bit PCM. It is refused for its format before the microphone is
    // opened, so the status block still says Off and not Recording or an error.
    req.bitsPerSample = 16;
    req.format = dsp::SampleFormat::Pcm;
    const auto r = engine.startCapture(kTrayClient, req);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(ipc::fieldText(r.message), CaptureEngine::kTextMixNeedsFloat);
    EXPECT_EQ(block().state, ring::InputState::Off) << "the microphone was never opened";
}

} // namespace
} // namespace kestrelux::daemon
