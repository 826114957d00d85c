// The recording engine against the ring's own writer: the capture rate it picks, channel mapping in
// whole frames (also after a lap), drains, the silence verdict, cancel, and a stop that never
// abandons the engine's thread.
#include "tray/recording/RecordingEngine.h"

#include "RingFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::tray;
using namespace kxrec;
using namespace std::chrono_literals;

namespace {

class CountingUpdater : public IAsyncUpdater {
public:
    void triggerAsyncUpdate() override { ++count; }
    std::atomic<int> count{0};
};

class RecordingEngineTest : public ::testing::Test {
protected:
    RecordingEngineTest() {
        Events::clear();
        sentry::setFunnelEventSink(&Events::record);
    }
    ~RecordingEngineTest() override {
        engine.reset();
        sentry::setFunnelEventSink(nullptr);
    }
    // The ring's writer here writes when the test likes: only a live one (`liveWriter`) is held to the
    // clock.
    RecordingEngine& make(
        std::function<devices::PlaybackScan()> scan =
            [] {
                return devices::PlaybackScan{true, 0, {}};
            },
        bool liveWriter = false) {
        RecordingEngineOptions o;
        o.scan = std::move(scan);
        o.liveWriter = liveWriter;
        engine = std::make_unique<RecordingEngine>(state, updater, std::move(o));
        return *engine;
    }
    // Starts a take and waits until its reader slot is claimed.
    void startAndAttach(const std::filesystem::path& file, int rate, int channels, int depth) {
        const int before = ring.readers();
        ASSERT_TRUE(engine->startRecording(file, rate, channels, depth));
        ASSERT_TRUE(kxtest::waitFor([&] { return ring.readers() > before; }, 10s));
    }
    // Waits until the engine has left the rate wait and runs its pass loop.
    void waitPastRate() {
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                std::lock_guard<std::recursive_mutex> lock(state.lock);
                return state.recording;
            },
            10s));
    }

    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    kxtest::TempDir out;
    RingWriter ring;
    AppState state;
    CountingUpdater updater;
    std::unique_ptr<RecordingEngine> engine;
};

} // namespace

TEST_F(RecordingEngineTest, CaptureRateTable) {
    struct Row {
        const char* what;
        bool reply;
        int32_t replyRate;
        uint32_t headerRate;
        int32_t expected;
        bool fallbackLogged;
        bool replyBeforeStart = false;
        // The header names its rate only after the reply's wait (a capture that starts late).
        uint32_t lateHeaderRate = 0;
    };
    const Row rows[] = {
        {"counted reply", true, 44100, 48000, 44100, false},
        {"refused rate 0", true, 0, 96000, 96000, true},
        {"no reply", false, 0, 44100, 44100, true},
        // The take's own 48 kHz is never assumed: it waits until the ring says 44.1 kHz.
        {"header named late", false, 0, 0, 44100, true, false, 44100},
        {"a reply counted before the take started", true, 44100, 48000, 48000, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        ring.setFormat(r.headerRate, 2);
        make();
        if (r.reply && r.replyBeforeStart) {
            state.publishStartReply(r.replyRate);
        }
        ASSERT_TRUE(engine->startRecording(out / "rate.wav", 48000, 2, 32));
        if (r.reply && !r.replyBeforeStart) {
            state.publishStartReply(r.replyRate);
        }
        if (r.lateHeaderRate != 0) {
            ASSERT_TRUE(kxtest::waitFor([&] { return ring.readers() > 0; }, 10s));
            // Past the reply's wait: a take that guessed its rate would be running by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * RecordingEngine::kReplyWaitMs));
            {
                std::lock_guard<std::recursive_mutex> lock(state.lock);
                EXPECT_FALSE(state.recording) << "the take ran before the capture's rate was known";
            }
            ring.setFormat(r.lateHeaderRate, 2);
        }
        waitPastRate();
        engine->stopRecording();
        EXPECT_FALSE(engine->threadRunning());
        EXPECT_EQ(log.contains("falling back to the ring's rate"), r.fallbackLogged) << log.dump();
        EXPECT_TRUE(log.contains(
            fmt::format("take complete, no audio skipped ({} Hz, 2 ch in the ring)", r.expected)))
            << log.dump();
        EXPECT_EQ(log.contains("RecordingEngine: resampling"), r.expected != 48000);
        engine.reset();
    }
}

// A daemon that never names its rate: the take does not start, and the person is told.
TEST_F(RecordingEngineTest, NoCaptureRateIsAFailedStartNotAGuess) {
    ring.setFormat(0, 2);
    RecordingEngineOptions o;
    o.scan = [] { return devices::PlaybackScan{true, 0, {}}; };
    o.rateWaitMs = 300;
    engine = std::make_unique<RecordingEngine>(state, updater, std::move(o));
    const auto file = out / "norate.wav";
    ASSERT_TRUE(engine->startRecording(file, 48000, 2, 32));
    ASSERT_TRUE(kxtest::waitFor([&] { return !engine->threadRunning(); }, 10s));
    EXPECT_FALSE(engine->isRecording());
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        EXPECT_TRUE(state.takeStartFailed);
        EXPECT_NE(state.takeStartFailure.find("did not say at which rate"), std::string::npos)
            << state.takeStartFailure;
        EXPECT_FALSE(state.recording);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(ring.readers(), 0) << "the reader slot was kept";
}

TEST_F(RecordingEngineTest, ChannelMappingInWholeFrames) {
    struct Row {
        uint32_t ringChannels;
        int takeChannels;
    };
    for (const Row r : {Row{1, 2}, Row{2, 1}, Row{6, 2}, Row{2, 2}}) {
        SCOPED_TRACE(testing::Message() << r.ringChannels << " -> " << r.takeChannels);
        ring.setFormat(48000, r.ringChannels);
        make();
        const auto file = out / "ch.wav";
        startAndAttach(file, 48000, r.takeChannels, 32);
        state.publishStartReply(48000);
        waitPastRate();
        const int64_t frames = 30000;
        ring.write(counterFrames(0, frames, r.ringChannels), r.ringChannels);
        engine->stopRecording();
        const Take t = readTake(file);
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(t.channels, r.takeChannels);
        ASSERT_EQ(t.samples.size(), static_cast<std::size_t>(frames * r.takeChannels));
        for (int64_t f = 0; f < frames; ++f) {
            const float* s = t.samples.data() + f * r.takeChannels;
            const float left = counterSample(f, 0);
            const float right = r.ringChannels >= 2 ? counterSample(f, 1) : left;
            if (r.takeChannels == 1) {
                ASSERT_FLOAT_EQ(s[0], (left + right) * 0.5f) << f;
            } else {
                ASSERT_EQ(s[0], left) << f;
                ASSERT_EQ(s[1], right) << f;
            }
        }
        engine.reset();
    }
}

TEST_F(RecordingEngineTest, ARingRebuiltWithAnotherChannelCountIsReadInItsNewLayout) {
    ring.setFormat(48000, 2);
    make();
    const auto file = out / "rebuilt.wav";
    startAndAttach(file, 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    ring.write(counterFrames(0, 10000, 2), 2);
    ASSERT_TRUE(
        kxtest::waitFor([&] { return ring::SharedAudioBuffer::available(ring.view(), 1) == 0; }, 10s));
    {
        // The daemon's rebuild: positions reset, the new format, then audio.
        std::lock_guard<std::recursive_mutex> hold(state.lock);
        ring::SharedAudioBuffer::resetPositions(ring.view());
        ring.setFormat(48000, 6);
        ring.write(counterFrames(10000, 10000, 6), 6);
    }
    ASSERT_TRUE(kxtest::waitFor([&] { return log.contains("the ring changed from 2 to 6 ch"); }, 10s));
    engine->stopRecording();
    const Take t = readTake(file);
    ASSERT_EQ(t.samples.size(), 40000u);
    for (int64_t f = 0; f < 20000; ++f) {
        ASSERT_EQ(counterFrame(t.samples[f * 2]), f);
        ASSERT_EQ(t.samples[f * 2 + 1], counterSample(f, 1));
    }
}

TEST_F(RecordingEngineTest, LappedRingsStayInWholeFramesAndTheTakeGoesOn) {
    for (const uint32_t channels : {2u, 5u}) {
        SCOPED_TRACE(channels);
        log.clear();
        ring.setFormat(48000, channels);
        make();
        const auto file = out / "lap.wav";
        startAndAttach(file, 48000, 2, 32);
        state.publishStartReply(48000);
        waitPastRate();
        int64_t next = 0;
        {
            // The engine's pass publishes under this lock: holding it keeps the reader still while
            // the writer laps it.
            std::lock_guard<std::recursive_mutex> hold(state.lock);
            const int64_t lap = static_cast<int64_t>(ring::kRingDataSize / (channels * 4)) * 2 + 777;
            ring.write(counterFrames(next, lap, channels), channels);
            next += lap;
        }
        ASSERT_TRUE(kxtest::waitFor([&] { return log.contains("fell behind the ring"); }, 10s)) << log.dump();
        ring.write(counterFrames(next, 20000, channels), channels);
        next += 20000;
        engine->stopRecording();
        EXPECT_TRUE(log.contains("take is missing"));
        const Take t = readTake(file);
        ASSERT_TRUE(t.ok);
        ASSERT_GT(t.samples.size(), 40000u);
        // Every frame is a whole frame of the ring (right = left + 1/64), in order, or the silence
        // standing for frames the writer overwrote before they were read: exactly as many silent
        // frames as the count skips, so what follows the lap lies at its own place. The take ends
        // with the last frame written.
        int64_t previous = -1;
        int64_t silent = 0;
        int64_t silentInAll = 0;
        for (std::size_t i = 0; i + 1 < t.samples.size(); i += 2) {
            if (t.samples[i] == 0.0f && t.samples[i + 1] == 0.0f) {
                ++silent;
                continue;
            }
            ASSERT_EQ(t.samples[i + 1], t.samples[i] + 1.0f / 64.0f) << i;
            const int64_t f = counterFrame(t.samples[i]);
            ASSERT_GT(f, previous) << i;
            if (previous >= 0) {
                ASSERT_EQ(f - previous - 1, silent) << i;
            }
            silentInAll += silent;
            silent = 0;
            previous = f;
        }
        EXPECT_EQ(previous, next - 1);
        EXPECT_GT(silentInAll, 0) << "the lap lost frames";
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        EXPECT_NEAR(state.lastTakeMissingSeconds, static_cast<double>(silentInAll) / 48000.0, 1e-9);
        EXPECT_NE(state.lastTakeGaps.find("Kestrelux could not capture"), std::string::npos);
        engine.reset();
    }
}

TEST_F(RecordingEngineTest, DrainsViaLocalSnapshotOrTimeout) {
    ring.setFormat(48000, 2);
    // Audio written before the stop is in the take, every frame once and in order.
    make();
    startAndAttach(out / "local.wav", 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    ring.write(counterFrames(0, 48000, 2), 2);
    engine->stopRecording();
    EXPECT_TRUE(log.contains("drain complete via local")) << log.dump();
    const Take t = readTake(out / "local.wav");
    ASSERT_EQ(t.samples.size(), 96000u);
    for (int64_t f = 0; f < 48000; ++f) {
        ASSERT_EQ(counterFrame(t.samples[f * 2]), f);
    }
    engine.reset();

    // Nothing written yet: the snapshot says so, and the drain ends at once instead of waiting.
    log.clear();
    ring::SharedAudioBuffer::resetPositions(ring.view());
    ring.setFormat(48000, 2);
    make();
    startAndAttach(out / "empty.wav", 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    engine->stopRecording();
    EXPECT_TRUE(log.contains("drain complete via local")) << log.dump();
    EXPECT_FALSE(log.contains("drain safety timeout"));
    EXPECT_TRUE(readTake(out / "empty.wav").ok);
    engine.reset();

    // No snapshot at all (the ring's name is gone) and no final position: the drain gives up after 2 s.
    log.clear();
    make();
    startAndAttach(out / "timeout.wav", 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    std::filesystem::remove(user.runtimeDir() / identity::kPluginRingName);
    engine->stopRecording();
    EXPECT_TRUE(log.contains("drain safety timeout after")) << log.dump();
    EXPECT_TRUE(log.contains("drain complete via timeout"));
    EXPECT_TRUE(readTake(out / "timeout.wav").ok);
}

TEST(RecordingEngineVerdict, SilenceTable) {
    struct Row {
        double seconds;
        float peakDb;
        uint64_t bytes;
        bool silent;
        TakeEvent event;
    };
    const Row rows[] = {
        {2.9, -70.0f, 1000000, false, TakeEvent::FirstSuccess},
        {2.9, -120.0f, 1000000, false, TakeEvent::ShortTakeNoAudio},
        {3.0, -61.0f, 1000000, true, TakeEvent::SilentTake},
        {3.0, -60.0f, 1000000, false, TakeEvent::FirstSuccess},
        {3.0, -61.0f, 102400, true, TakeEvent::NoBytes},
        {3.0, -20.0f, 102401, false, TakeEvent::FirstSuccess},
        {2.0, -20.0f, 102400, false, TakeEvent::None},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.seconds << " s " << r.peakDb << " dB " << r.bytes);
        const float peak = std::pow(10.0f, r.peakDb / 20.0f);
        const TakeVerdict v = judgeTake(r.seconds, peak, r.bytes, false);
        EXPECT_EQ(v.silent, r.silent);
        EXPECT_EQ(v.event, r.event);
        EXPECT_NEAR(v.peakDb, r.peakDb, 0.01);
    }
    EXPECT_EQ(judgeTake(10, 0.0f, 1000000, false).peakDb, -144.0f);
    const TakeVerdict cancelled = judgeTake(10, 0.0f, 1000000, true);
    EXPECT_FALSE(cancelled.silent);
    EXPECT_EQ(cancelled.event, TakeEvent::None);
}

TEST(RecordingEngineVerdict, TagsAndJoinedApps) {
    EXPECT_EQ(joinApps({"A", "B", "C", "D"}), "A,B,C,D");
    EXPECT_EQ(joinApps({"A", "B", "C", "D", "E"}), "A,B,C,D,\u2026");
    EXPECT_EQ(censusTags({0, 0, {}})[0].second, "unknown");
    EXPECT_EQ(censusTags({3, 0, {}})[0].second, "none");
    EXPECT_EQ(censusTags({3, 2, {}})[0].second, "partial");
    EXPECT_EQ(
        censusTags({3, 3, {"Spotify"}}),
        (sentry::Tags{{"audio_streams", "throughout"}, {"playing_apps", "Spotify"}, {"excluded", "none"}}));
    identity::SourceSelection sel;
    sel.chooseApps = true;
    sel.apps = {{"a", "", 0.0f}, {"b", "", 0.5f}, {"c", "", 1.0f}};
    EXPECT_EQ(
        selectionTags(sel),
        (sentry::Tags{{"mode", "chosen"}, {"apps", "3"}, {"muted_apps", "1"}, {"attenuated_apps", "1"}}));
    sel.chooseApps = false;
    EXPECT_EQ(
        selectionTags(sel),
        (sentry::Tags{{"mode", "system"}, {"apps", "0"}, {"muted_apps", "0"}, {"attenuated_apps", "0"}}));
}

TEST_F(RecordingEngineTest, SilentTakeIsExplainedByTheCensus) {
    ring.setFormat(48000, 2);
    make([] { return devices::PlaybackScan{true, 1, {"Spotify"}}; });
    const auto file = out / "silent.wav";
    startAndAttach(file, 48000, 2, 16);
    state.publishStartReply(48000);
    waitPastRate();
    // 3.5 s of digital silence at real pace.
    const auto begin = std::chrono::steady_clock::now();
    const std::vector<float> block(480 * 2, 0.0f);
    int64_t written = 0;
    while (std::chrono::steady_clock::now() - begin < 3500ms) {
        ring.write(block, 2);
        written += 480;
        std::this_thread::sleep_for(10ms);
    }
    engine->stopRecording();
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        EXPECT_TRUE(state.lastTakeSilent);
        EXPECT_EQ(state.lastTakePeakDb, -144.0f);
        EXPECT_EQ(state.lastTakeFile, file);
        EXPECT_FALSE(state.recording);
    }
    EXPECT_EQ(engine->silentTakeCount(), 1);
    EXPECT_TRUE(log.contains("take is silent")) << log.dump();
    auto events = Events::take();
    // The take counted as started once it ran, then what it found.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "funnel.capture.started");
    events.erase(events.begin());
    EXPECT_EQ(events[0].first, "funnel.capture.silent_take");
    EXPECT_EQ(events[1].first, "funnel.capture.recorded_silent");
    EXPECT_EQ(events[1].second[0], (std::pair<std::string, std::string>{"reason", "digital_silence"}));
    bool sawApps = false;
    for (const auto& [k, v] : events[0].second) {
        if (k == "playing_apps") {
            sawApps = true;
            EXPECT_EQ(v, "Spotify");
        }
    }
    EXPECT_TRUE(sawApps);
    EXPECT_EQ(readTake(file).dataBytes, static_cast<uint32_t>(written * 4));
}

TEST_F(RecordingEngineTest, CancelDeletesTheFileAndReportsNothing) {
    ring.setFormat(48000, 2);
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        state.lastTakeFile = "/earlier/take.wav";
    }
    make();
    const auto file = out / "cancel.wav";
    startAndAttach(file, 48000, 2, 24);
    state.publishStartReply(48000);
    waitPastRate();
    ring.write(counterFrames(0, 48000, 2), 2);
    ASSERT_TRUE(kxtest::waitFor([&] { return std::filesystem::exists(file); }));
    engine->cancelRecording();
    EXPECT_FALSE(engine->threadRunning());
    EXPECT_FALSE(std::filesystem::exists(file));
    std::lock_guard<std::recursive_mutex> lock(state.lock);
    EXPECT_EQ(state.lastTakeFile, "/earlier/take.wav");
    EXPECT_FALSE(state.recording);
    const auto events = Events::take();
    ASSERT_EQ(events.size(), 1u) << "the start only";
    EXPECT_EQ(events[0].first, "funnel.capture.started");
}

TEST_F(RecordingEngineTest, CancelWaitsForABusyThreadAndRefusesANewTakeMeanwhile) {
    ring.setFormat(48000, 2);
    make();
    startAndAttach(out / "busy.wav", 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    std::atomic<bool> cancelled{false};
    std::thread canceller;
    {
        // The engine's thread blocks on AppState's lock, which this test holds past the cancel's
        // 3 s: the cancel logs and goes on waiting, and no new take may start.
        std::unique_lock<std::recursive_mutex> hold(state.lock);
        canceller = std::thread([&] {
            engine->cancelRecording();
            cancelled = true;
        });
        ASSERT_TRUE(
            kxtest::waitFor([&] { return log.contains("has not ended 3000 ms after the cancel"); }, 15s));
        EXPECT_FALSE(cancelled);
        EXPECT_TRUE(engine->threadRunning());
        EXPECT_FALSE(engine->startRecording(out / "next.wav", 48000, 2, 32));
    }
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(engine->threadRunning());
    EXPECT_FALSE(std::filesystem::exists(out / "busy.wav"));
    EXPECT_TRUE(engine->startRecording(out / "next.wav", 48000, 2, 32));
    engine->cancelRecording();
}

TEST_F(RecordingEngineTest, ResampledTakeIsFlushedToItsFullLength) {
    ring.setFormat(48000, 2);
    make();
    const auto file = out / "res.wav";
    startAndAttach(file, 44100, 2, 24);
    state.publishStartReply(48000);
    waitPastRate();
    std::vector<float> tone(48000 * 2);
    for (int f = 0; f < 48000; ++f) {
        tone[f * 2] = tone[f * 2 + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * f / 48000.0));
    }
    ring.write(tone, 2);
    engine->stopRecording();
    const Take t = readTake(file);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.rate, 44100u);
    EXPECT_EQ(t.format, 1);
    EXPECT_NEAR(static_cast<double>(t.samples.size() / 2), 44100.0, 2.0);
    float peak = 0;
    for (float s : t.samples)
        peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(RecordingEngineTest, FailedOpenReportsAndPublishesNothing) {
    ring.setFormat(48000, 2);
    make();
    EXPECT_FALSE(engine->startRecording(out / "x.wav", 0, 2, 32));
    EXPECT_FALSE(engine->startRecording(out / "x.wav", 400000, 2, 32));
    EXPECT_FALSE(engine->isRecording());
    ASSERT_TRUE(engine->startRecording(out / "missing" / "x.wav", 48000, 2, 32));
    engine->waitForThread();
    EXPECT_FALSE(engine->isRecording());
    EXPECT_TRUE(log.contains("failed to open WAV file")) << log.dump();
    EXPECT_TRUE(log.contains("parentExists=no"));
    EXPECT_EQ(ring.readers(), 0);
}

TEST_F(RecordingEngineTest, NoRingWithinASecondEndsTheTake) {
    ring::SharedMemoryOpen none; // the fixture's ring exists; remove it
    std::filesystem::remove(user.runtimeDir() / identity::kPluginRingName);
    make();
    ASSERT_TRUE(engine->startRecording(out / "x.wav", 48000, 2, 32));
    engine->waitForThread();
    EXPECT_TRUE(log.contains("Failed to open shared memory for recording after")) << log.dump();
    EXPECT_TRUE(log.contains("errno="));
    EXPECT_FALSE(std::filesystem::exists(out / "x.wav"));
}

// A capture runs when Record is pressed (a plug-in's, say): the take begins with the frame
// the ring held at the press, also when more was written before the take's thread got its reader.
// Without a capture at the press it begins with the first frame written for it and says
// "Starting" until then. Either way the panel's time is what the file holds, not the time since
// the press.
TEST_F(RecordingEngineTest, ATakeBeginsAtThePressAndCountsWhatItsFileHolds) {
    ring.setFormat(48000, 2);
    ring.write(counterFrames(0, 24000, 2), 2); // half a second of a running capture
    make();
    ASSERT_TRUE(engine->startRecording(out / "press.wav", 48000, 2, 32));
    ring.write(counterFrames(24000, 4800, 2), 2); // written between the press and the reader's claim
    waitPastRate();
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            std::lock_guard<std::recursive_mutex> lock(state.lock);
            return state.recordingSeconds >= 0.1;
        },
        10s));
    // Passes go by with nothing new in the ring (updates are asked for at most four times a second):
    // the time stays at what the file holds.
    const int passes = updater.count.load();
    ASSERT_TRUE(kxtest::waitFor([&] { return updater.count.load() >= passes + 4; }, 10s));
    double shown = 0;
    bool starting = true;
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        shown = state.recordingSeconds;
        starting = state.recordingStarting;
    }
    EXPECT_DOUBLE_EQ(shown, 0.1);
    EXPECT_FALSE(starting);
    engine->stopRecording();
    const Take t = readTake(out / "press.wav");
    ASSERT_EQ(t.samples.size(), 4800u * 2);
    EXPECT_EQ(counterFrame(t.samples[0]), 24000) << "the take does not begin at the press";
    EXPECT_EQ(counterFrame(t.samples[t.samples.size() - 2]), 28799);
    engine.reset();

    // No capture at the press (the ring starts over when the daemon's capture begins).
    ring::SharedAudioBuffer::resetPositions(ring.view());
    ring.setFormat(48000, 2);
    make();
    ASSERT_TRUE(engine->startRecording(out / "cold.wav", 48000, 2, 32));
    state.publishStartReply(48000);
    waitPastRate();
    {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        EXPECT_TRUE(state.recordingStarting) << "nothing captured yet: the panel says Starting";
        EXPECT_EQ(state.recordingSeconds, 0.0);
    }
    ring.write(counterFrames(0, 4800, 2), 2);
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            std::lock_guard<std::recursive_mutex> lock(state.lock);
            return !state.recordingStarting && state.recordingSeconds == 0.1;
        },
        10s));
    engine->stopRecording();
    const Take cold = readTake(out / "cold.wav");
    ASSERT_EQ(cold.samples.size(), 4800u * 2);
    EXPECT_EQ(counterFrame(cold.samples[0]), 0);
}

// The daemon writes a block every 10 ms: the engine's thread sleeps between passes at that pace (not
// every few milliseconds) and asks the application to show the take's time and size at most four
// times a second, yet the take holds every frame written. Both counts are upper bounds over the
// time the test waited: a slow machine only makes them smaller.
TEST_F(RecordingEngineTest, WakesAtThePaceOfTheAudioAndAsksForFewUpdates) {
    ring.setFormat(48000, 2);
    make();
    const auto file = out / "paced.wav";
    startAndAttach(file, 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    double sleeps = 0;
    int updates = 0;
    double seconds = 0;
    {
        PacedWriter writer(ring, 2);
        const double sleeps0 = threadSleeps("Recording Engin");
        const int updates0 = updater.count.load();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1500ms);
        sleeps = threadSleeps("Recording Engin") - sleeps0;
        updates = updater.count.load() - updates0;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    ASSERT_TRUE(
        kxtest::waitFor([&] { return ring::SharedAudioBuffer::available(ring.view(), 1) == 0; }, 10s));
    engine->stopRecording();
    std::printf("%.0f sleeps and %d update requests in %.2f s\n", sleeps, updates, seconds);
    EXPECT_LE(sleeps, seconds * 1000.0 / RecordingEngine::kPassWaitMs * 1.5 + 10);
    EXPECT_GE(updates, 1);
    EXPECT_LE(updates, seconds * 1000.0 / RecordingEngine::kUpdateIntervalMs + 2);
    const Take t = readTake(file);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.samples.size() % 960, 0u) << "whole 10 ms blocks";
    EXPECT_GE(t.samples.size(), 960u * 100) << "a second and more of blocks";
    EXPECT_TRUE(log.contains("take complete, no audio skipped"));
}

// The census explains silent takes only: once the take has heard sound (a peak of -60 dBFS or more)
// it can no longer be silent, and the sampler scans no more (a scan under way may still finish).
TEST_F(RecordingEngineTest, ATakeWithSoundStopsTheCensus) {
    ring.setFormat(48000, 2);
    std::atomic<int> scans{0};
    make([&] {
        ++scans;
        return devices::PlaybackScan{true, 1, {"player"}};
    });
    const auto file = out / "heard.wav";
    startAndAttach(file, 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    PacedWriter writer(ring, 2, 0.01f); // -40 dBFS
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            std::lock_guard<std::recursive_mutex> lock(state.lock);
            return state.recordingBytes > 44 + 48000u * 8 / 10;
        },
        10s));
    const int heardAt = scans.load();
    std::this_thread::sleep_for(2500ms);
    const int later = scans.load();
    engine->stopRecording();
    EXPECT_LE(later, heardAt + 1) << "the census went on scanning a take with sound";
    EXPECT_FALSE(log.contains("take is silent"));
}

namespace {

// A live capture on the steady clock: every 10 ms it hands over, in 40 ms packets, the counter frames
// the clock has reached (frame n at n / 48000 s). `lose` drops what the clock passes meanwhile (a
// daemon stopped, a server gone), `hold` keeps it back and hands it over later at once (a daemon only
// late), `startOver` starts the ring over as a new capture does, `wipe` as the daemon leaves a ring
// someone cut short (its header zeroed, every reader's slot bit and position with it, then given back).
class ClockWriter {
public:
    explicit ClockWriter(RingWriter& ring) : ring_(ring) {
        thread_ = std::thread([this] { run(); });
    }
    ~ClockWriter() {
        stop_ = true;
        thread_.join();
    }
    ClockWriter(const ClockWriter&) = delete;
    ClockWriter& operator=(const ClockWriter&) = delete;

    std::atomic<bool> lose{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> startOver{false};
    std::atomic<bool> wipe{false};
    // While held: frames of the held-back audio to hand over now.
    std::atomic<int64_t> handOver{0};
    // The counter frame written last.
    int64_t lastWritten() const { return written_.load() - 1; }

private:
    void run() {
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (!stop_.load()) {
            const int64_t due = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count() *
                                48 / 1000 / 1920 * 1920;
            if (startOver.exchange(false)) {
                ring::SharedAudioBuffer::resetPositions(ring_.view());
                ring_.setFormat(48000, 2);
            }
            if (wipe.exchange(false)) {
                std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(ring_.view())->slotMask).store(0);
                ring::SharedAudioBuffer::resetForReopen(ring_.view());
                ring_.setFormat(48000, 2);
            }
            if (lose.load()) {
                written_ = due;
            } else if (const int64_t n = std::min(handOver.exchange(0), due - written_.load());
                       hold.load() && n > 0) {
                ring_.write(counterFrames(written_.load(), n, 2), 2);
                written_ += n;
            } else if (!hold.load() && due > written_.load()) {
                ring_.write(counterFrames(written_.load(), due - written_.load(), 2), 2);
                written_ = due;
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    RingWriter& ring_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> written_{0};
    std::thread thread_;
};

struct Counted {
    std::vector<std::pair<int64_t, int64_t>> runs; // (first, last) counter frames of each run
    std::vector<int64_t> silenceBefore;            // silent frames before each run
    int64_t trailingSilence = 0;
    std::string problem;
};

Counted countsOf(const Take& t) {
    Counted c;
    int64_t silent = 0;
    for (std::size_t i = 0; i + 1 < t.samples.size(); i += 2) {
        if (t.samples[i] == 0.0f && t.samples[i + 1] == 0.0f) {
            ++silent;
            continue;
        }
        if (t.samples[i + 1] != t.samples[i] + 1.0f / 64.0f) {
            c.problem = "a torn frame at " + std::to_string(i / 2);
            return c;
        }
        const int64_t f = counterFrame(t.samples[i]);
        if (silent == 0 && !c.runs.empty() && f == c.runs.back().second + 1) {
            c.runs.back().second = f;
            continue;
        }
        c.runs.emplace_back(f, f);
        c.silenceBefore.push_back(silent);
        silent = 0;
    }
    c.trailingSilence = silent;
    return c;
}

} // namespace

// A live capture that breaks under a take: what it lost becomes silence of that length where it was
// lost (the count after the silence is where the clock puts it, within 100 ms), the audio on both
// sides is whole, and the end of the take says how much is missing. A capture only late hands its
// backlog over and nothing is missing; one that never comes back is silence to the stop.
TEST_F(RecordingEngineTest, ABreakInALiveCaptureIsSilenceOfItsLengthAtItsPlace) {
    struct Row {
        const char* what;
        bool lose;      // the break drops the audio (else it is held back and handed over)
        bool startOver; // the capture starts over when it comes back
        bool backBeforeStop;
        int breakMs;
        const char* cause; // in the log; nullptr: nothing missing
        bool wipe = false; // the ring is cut short and given back when the audio comes back
    };
    const Row rows[] = {
        {"a daemon stopped for 0.7 s", true, false, true, 700, "the capture stalled"},
        {"a daemon started again after 0.6 s", true, true, true, 600, "the capture started over"},
        {"a daemon only late for 0.5 s", false, false, true, 500, nullptr},
        {"a capture that never came back", true, false, false, 800, "no audio came from there to the end"},
        {"a ring cut short under the take", false, false, true, 0, "the capture started over", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        ring::SharedAudioBuffer::resetPositions(ring.view());
        ring.setFormat(48000, 2);
        make([] { return devices::PlaybackScan{true, 0, {}}; }, true);
        const auto file = out / "break.wav";
        auto writer = std::make_unique<ClockWriter>(ring);
        startAndAttach(file, 48000, 2, 32);
        state.publishStartReply(48000);
        waitPastRate();
        const auto fileSeconds = [&] {
            std::lock_guard<std::recursive_mutex> lock(state.lock);
            return state.recordingSeconds;
        };
        ASSERT_TRUE(kxtest::waitFor([&] { return fileSeconds() >= 1.0; }, 20s));
        const auto breakStart = std::chrono::steady_clock::now();
        (r.lose ? writer->lose : writer->hold) = true;
        // The break lasts its length (the row's own time, nothing waited for).
        kxtest::waitFor(
            [&] {
                return std::chrono::steady_clock::now() - breakStart >= std::chrono::milliseconds(r.breakMs);
            },
            std::chrono::milliseconds(r.breakMs + 1000));
        if (r.backBeforeStop) {
            if (r.startOver)
                writer->startOver = true;
            if (r.wipe)
                writer->wipe = true;
            (r.lose ? writer->lose : writer->hold) = false;
            const double at = fileSeconds();
            ASSERT_TRUE(kxtest::waitFor([&] { return fileSeconds() >= at + 1.0; }, 20s)) << log.dump();
        }
        engine->stopRecording();
        const int64_t last = writer->lastWritten();
        writer.reset();
        const Counted c = countsOf(readTake(file));
        ASSERT_EQ(c.problem, "");
        ASSERT_FALSE(c.runs.empty());
        std::string runs;
        for (std::size_t k = 0; k < c.runs.size(); ++k)
            runs += "[" + std::to_string(c.silenceBefore[k]) + " silent] " + std::to_string(c.runs[k].first) +
                    ".." + std::to_string(c.runs[k].second) + " ";
        SCOPED_TRACE(runs + "[" + std::to_string(c.trailingSilence) + " silent]");
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        if (r.wipe && c.runs.size() == 1 && c.trailingSilence == 0) {
            // The reader had read everything before the ring was cut: nothing was lost, and nothing
            // is said to be.
            EXPECT_TRUE(log.contains("take complete, no audio skipped")) << log.dump();
            EXPECT_EQ(state.lastTakeMissingSeconds, 0.0);
            continue;
        }
        if (!r.cause) {
            EXPECT_EQ(c.runs.size(), 1u) << "every frame once, in order";
            EXPECT_EQ(c.trailingSilence, 0);
            EXPECT_TRUE(log.contains("take complete, no audio skipped")) << log.dump();
            EXPECT_EQ(state.lastTakeGaps, "");
            EXPECT_EQ(state.lastTakeMissingSeconds, 0.0);
            continue;
        }
        EXPECT_TRUE(log.contains(std::string("take is missing"))) << log.dump();
        EXPECT_TRUE(log.contains(r.cause)) << log.dump();
        if (r.wipe) {
            EXPECT_TRUE(log.contains("no longer held reader slot")) << "the reader claims its slot again";
        }
        EXPECT_FALSE(log.contains("take complete, no audio skipped"));
        EXPECT_NE(state.lastTakeGaps.find("Kestrelux could not capture"), std::string::npos);
        const double breakFrames = 48.0 * r.breakMs;
        if (r.backBeforeStop) {
            ASSERT_EQ(c.runs.size(), 2u) << "audio before and after the break";
            EXPECT_EQ(c.trailingSilence, 0);
            const int64_t silence = c.silenceBefore[1];
            EXPECT_NEAR(state.lastTakeMissingSeconds * 48000.0, static_cast<double>(silence), 1.0)
                << "the silence the take reports is the silence in the file";
            const int64_t jump = c.runs[1].first - c.runs[0].second - 1;
            EXPECT_NEAR(static_cast<double>(silence), static_cast<double>(jump), 4800.0)
                << "what follows the break lies where the clock puts it";
            EXPECT_NEAR(static_cast<double>(silence), breakFrames, 9600.0);
            EXPECT_GE(c.runs[1].second, last - 48000) << "the take goes on to the stop";
        } else {
            EXPECT_EQ(c.runs.size(), 1u);
            EXPECT_NEAR(state.lastTakeMissingSeconds * 48000.0, static_cast<double>(c.trailingSilence), 1.0);
            EXPECT_NEAR(static_cast<double>(c.trailingSilence), breakFrames, 9600.0)
                << "silence from the break to the stop";
        }
    }
}

// A capture held back 0.7 s that hands over one packet, and the rest only after the engine placed
// silence for the break: the file never holds both the silence and the audio it stood for (what
// follows lies where the clock puts it), and what the take reports missing is the silence in the
// file. The rest comes at once, so the silence is taken back; a thread held up past the hold finds
// it in the file and the late audio dropped instead, which these checks also accept.
TEST_F(RecordingEngineTest, AudioHandedOverAfterItsSilenceWasPlacedDoesNotLengthenTheTake) {
    ring.setFormat(48000, 2);
    make([] { return devices::PlaybackScan{true, 0, {}}; }, true);
    const auto file = out / "late.wav";
    auto writer = std::make_unique<ClockWriter>(ring);
    startAndAttach(file, 48000, 2, 32);
    state.publishStartReply(48000);
    waitPastRate();
    const auto fileSeconds = [&] {
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        return state.recordingSeconds;
    };
    ASSERT_TRUE(kxtest::waitFor([&] { return fileSeconds() >= 1.0; }, 20s));
    const auto breakStart = std::chrono::steady_clock::now();
    writer->hold = true;
    kxtest::waitFor([&] { return std::chrono::steady_clock::now() - breakStart >= 700ms; }, 1700ms);
    writer->handOver = 1920;
    ASSERT_TRUE(kxtest::waitFor([&] { return log.contains("silence in its place"); }, 20s)) << log.dump();
    writer->hold = false;
    const double at = fileSeconds();
    ASSERT_TRUE(kxtest::waitFor([&] { return fileSeconds() >= at + 1.0; }, 20s)) << log.dump();
    engine->stopRecording();
    writer.reset();
    const Counted c = countsOf(readTake(file));
    ASSERT_EQ(c.problem, "");
    ASSERT_FALSE(c.runs.empty());
    // Where each run's first frame lies in the file against its counter: the same for every run.
    int64_t position = 0;
    int64_t silence = 0;
    std::vector<int64_t> offsets;
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
        position += c.silenceBefore[k];
        silence += k > 0 ? c.silenceBefore[k] : 0;
        offsets.push_back(position - c.runs[k].first);
        position += c.runs[k].second - c.runs[k].first + 1;
    }
    EXPECT_NEAR(static_cast<double>(offsets.back()), static_cast<double>(offsets.front()), 4800.0)
        << "what follows the break lies where the clock puts it";
    EXPECT_EQ(c.trailingSilence, 0);
    std::lock_guard<std::recursive_mutex> lock(state.lock);
    EXPECT_NEAR(state.lastTakeMissingSeconds * 48000.0, static_cast<double>(silence), 1.0)
        << "the silence the take reports is the silence in the file";
    if (silence == 0) {
        EXPECT_TRUE(log.contains("take complete, no audio skipped")) << log.dump();
        EXPECT_EQ(state.lastTakeGaps, "");
    }
}
