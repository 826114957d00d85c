/*
 * Runs ProcessLoopbackSource against a simulated audio engine whose clock moves only in virtual
 * time, so frame counts and stamps can be checked exactly. Most cases follow one path: script the
 * engine, build a source, call config(), which activates and opens the stream, then start(),
 * advance the clock, stop(), and read what the recording sink received. Edits to a stream go
 * between config() and start(), because the stream does not exist earlier and its first packets
 * would otherwise already be gone. The captured log serves as a second output, checked for its
 * exact wording and for how often a line appears.
 */
#include "daemon/capture/ProcessLoopbackSource.h"

#include "base/os/Env.h"
#include "core/dsp/Errors.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/SimEndpoints.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>

namespace kestrelux::daemon {
namespace {

using audio::sim::PacketEdit;
using audio::sim::Signal;
using audio::sim::SimAudioSystem;
using audio::sim::SimOp;

// Stamps and the simulated clock count in units of 100 ns, so one millisecond is 10'000 of them
// and a hole of 30 * kMs lasts 30 ms.
constexpr int64_t kMs = 10'000;

using kxtest::FramedRecordingSink;

// googletest builds a new fixture for every test, so refused rates, activation delays and stalls
// scripted in one test cannot leak into the next. Within a test they do carry over, as does the
// log, which matters to the tests that loop over several sources.
class ProcessLoopback : public ::testing::Test {
protected:
    void SetUp() override { speakers(48000); }
    void speakers(uint32_t rate) { kxtest::addSpeakers(sim, rate); }
    // Each call replaces the fixture's sink, so sink belongs to the source built last. Read the
    // packets of one source before building the next. The sink is told the frame size in bytes,
    // channels times 4 for 32-bit floats: 8 for stereo, 24 for six channels.
    std::unique_ptr<ProcessLoopbackSource> source(uint32_t channels = 2) {
        sink = std::make_shared<FramedRecordingSink>((channels == 0 ? 2 : channels) * 4);
        auto s = std::make_unique<ProcessLoopbackSource>(sim, sink);
        s->requestedChannels = channels;
        return s;
    }
    SimAudioSystem sim;
    std::shared_ptr<FramedRecordingSink> sink;
    kxtest::LogCapture log;
};

// The order is the requested rate, then the mix rate, then 48000, with repeats dropped. 96000 on
// 44100 therefore gives all three, while 48000 on 48000 gives one. A mix rate of 0 adds no
// candidate: 44100 on 0 leaves 44100 and 48000.
TEST(ProcessLoopbackRates, CandidateTable) {
    struct Case {
        uint32_t requested;
        uint32_t mix;
        std::vector<uint32_t> candidates;
    } cases[] = {
        {44100, 48000, {44100, 48000}},
        {48000, 44100, {48000, 44100}},
        {48000, 48000, {48000}},
        {44100, 0, {44100, 48000}},
        {48000, 0, {48000}},
        {44100, 44100, {44100, 48000}},
        {96000, 44100, {96000, 44100, 48000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessLoopbackSource::candidateRates(c.requested, c.mix), c.candidates)
            << c.requested << " on " << c.mix;
    }
}

// Mono is the mean of left and right: (0.2 + 0.6) / 2 = 0.4 and (-1.0 + 0.5) / 2 = -0.25. With six
// channels, left and right keep the first two places and the other four are zero.
TEST(ProcessLoopbackMapping, StereoToOneTwoAndSixChannels) {
    const float stereo[] = {0.2f, 0.6f, -1.0f, 0.5f};
    struct Case {
        uint32_t channels;
        std::vector<float> expected;
    } cases[] = {
        {1, {0.4f, -0.25f}},
        {2, {0.2f, 0.6f, -1.0f, 0.5f}},
        {6, {0.2f, 0.6f, 0, 0, 0, 0, -1.0f, 0.5f, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // The 99.0 prefill shows up in the comparison if the mapping leaves a sample unwritten, so
        // the silent channels must be written as zeros and not merely skipped.
        std::vector<float> out(2 * c.channels, 99.0f);
        dsp::mapStereoToChannels(stereo, out.data(), 2, c.channels);
        EXPECT_EQ(out, c.expected) << c.channels;
    }
}

// The fixture's speakers mix at 48000, so the candidates here are 44100 and then 48000. The
// description returned by config() carries the rate really captured, not the requested one, and
// whatever follows the source has to go by it.
TEST_F(ProcessLoopback, RefusedRateFallsBackToTheMixRate) {
    sim.refuseLoopbackRate(44100);
    auto s = source();
    s->requestedSampleRate = 44100;
    const dsp::AudioDescription d = s->config("default");
    EXPECT_EQ(d, dsp::AudioDescription::float32(48000, 2));
    EXPECT_EQ(s->capturedRate(), 48000u);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "ProcessLoopbackSource: Initialize at 44100Hz/2ch refused (hr=0x8a100004)"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ProcessLoopbackSource: 44100Hz refused, capturing at "
                                                  "48000Hz instead (the pipeline resamples to 44100Hz)"));
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "ProcessLoopbackSource: configured (48000Hz/2ch/32bit float)"));
    const auto stream = sim.lastStream();
    EXPECT_EQ(stream.params().format.sampleRate, 48000u);
    EXPECT_TRUE(stream.initialized());
}

TEST_F(ProcessLoopback, EveryCandidateRefusedThrowsWithTheLastCode) {
    // The 48000 endpoint from SetUp has to go first, so that the new one supplies a 44100 mix rate
    // and both candidates can be refused.
    sim.endpointHandle("spk").remove();
    speakers(44100);
    sim.refuseLoopbackRate(48000);
    sim.refuseLoopbackRate(44100);
    auto s = source();
    try {
        s->config("default");
        FAIL() << "no throw";
    } catch (const dsp::DeviceError& e) {
        // When no candidate is left, the error names the failing call and carries the engine's
        // code, both in the text and through code().
        EXPECT_STREQ(e.what(), "IAudioClient::Initialize (process loopback) failed (hr=0x8a100004)");
        EXPECT_EQ(e.code(), audio::code(audio::Errc::FormatRefused));
    }
    // 48000 then the 44100 mix rate: two activations, nothing held.
    EXPECT_EQ(sim.activationRequests().size(), 2u);
    EXPECT_EQ(log.count("refused (hr=0x8a100004)"), 2);
    EXPECT_EQ(sim.openStreamCount(), 0u);
}

// With targetPid left at 0 and includeProcessTree unset, the source excludes its own process tree,
// so the daemon does not capture the sound it plays itself. The second source shows the opposite
// mode, where a given process id is passed on unchanged.
TEST_F(ProcessLoopback, TargetZeroMeansTheDaemonItself) {
    auto s = source();
    s->config("default");
    const auto requests = sim.activationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].targetProcessId, os::currentProcessId());
    EXPECT_EQ(requests[0].mode, audio::ProcessLoopbackMode::ExcludeTargetProcessTree);
    EXPECT_TRUE(log.contains(spdlog::level::info, "ProcessLoopbackSource: activating (EXCLUDE target_pid=" +
                                                      std::to_string(os::currentProcessId()) + ")"));
    auto app = source();
    app->includeProcessTree = true;
    app->targetPid = 4242;
    app->config("default");
    EXPECT_EQ(sim.activationRequests().back().targetProcessId, 4242u);
    EXPECT_EQ(sim.activationRequests().back().mode, audio::ProcessLoopbackMode::IncludeTargetProcessTree);
}

// Activation can fail in three places: the call itself, the result delivered on completion, and
// the wait for that completion. Each has its own message. The first two scripts fail one
// operation, while the delay stays set, so the row that never completes comes last.
TEST_F(ProcessLoopback, ActivationFailuresAndTimeout) {
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string message;
    } cases[] = {
        {"call fails", [&] { sim.failNext(SimOp::ActivateProcessLoopback, audio::Errc::ServiceUnavailable); },
         "ActivateAudioInterfaceAsync failed (hr=0x8a10000a)"},
        {"completes with an error", [&] { sim.failNext(SimOp::ActivationResult, audio::Errc::AccessDenied); },
         "Process loopback activation failed (hr=0x8a100002)"},
        {"never completes", [&] { sim.setActivationDelay(-1); }, "Process loopback activation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        auto s = source();
        try {
            s->config("default");
            FAIL() << "no throw";
        } catch (const dsp::DeviceError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // A failed config() leaves nothing to start, so start() throws as well instead of running
        // without a stream.
        EXPECT_THROW(s->start(), dsp::DeviceError);
    }
}

TEST_F(ProcessLoopback, TimeoutThenLateCompletionChangesNothing) {
    // The completion is due after 6000 ms but config() gives up after 5000 ms. The later advance
    // of 2000 ms reaches 7000 ms and so passes the moment of completion.
    sim.setActivationDelay(6000);
    auto s = source();
    const int64_t t0 = sim.now100ns();
    // The inner handler checks the text and code, then rethrows so that EXPECT_THROW sees the
    // exception too; if nothing were thrown, the outer check would fail. The code is 0 because a
    // timeout has no engine result to report.
    EXPECT_THROW(
        {
            try {
                s->config("default");
            } catch (const dsp::DeviceError& e) {
                EXPECT_STREQ(e.what(), "Process loopback activation timed out");
                EXPECT_EQ(e.code(), 0u);
                throw;
            }
        },
        dsp::DeviceError);
    EXPECT_EQ(sim.now100ns(), t0 + 5000 * kMs); // it waited 5 s of virtual time
    sim.advance(2000);                          // the completion arrives late
    EXPECT_EQ(sim.openStreamCount(), 0u);       // and its stream was released at once
    try {
        s->start();
        FAIL() << "no throw";
    } catch (const dsp::DeviceError& e) {
        EXPECT_STREQ(e.what(), "ProcessLoopbackSource::start() without config()");
    }
    // The source is still usable: a prompt activation succeeds.
    sim.setActivationDelay(0);
    EXPECT_NO_THROW(s->config("default"));
    EXPECT_NO_THROW(s->start());
    s->stop();
}

TEST_F(ProcessLoopback, CapturedSecondsArriveExactlyInOrderWithMonotonicStamps) {
    // The counter signal rises by one per frame on the left and carries the negated value on the
    // right, so a lost, repeated or swapped frame breaks the sequence.
    sim.addProcess(100, 1, "player", Signal::counter());
    auto s = source();
    s->includeProcessTree = true;
    s->targetPid = 100;
    s->config("default");
    const auto stream = sim.lastStream();
    s->start();
    sim.advance(3000);
    s->stop();
    const auto packets = sink->packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(sink->frames(), stream.framesProduced());
    // 3 s at 48000 Hz is 144'000 frames. Floats hold whole numbers exactly up to 2^24, so adding
    // 1.0 per frame stays exact over this length.
    EXPECT_EQ(sink->frames(), 144'000u);
    int64_t lastStamp = 0;
    // Counting begins at whatever value the first packet holds, so the check does not depend on
    // where the engine's counter stood at the start.
    float next = packets.front().samples[0];
    for (const auto& p : packets) {
        EXPECT_GT(p.stamp, lastStamp);
        if (lastStamp != 0) {
            EXPECT_EQ(p.stamp, lastStamp + 10 * kMs);
        }
        lastStamp = p.stamp;
        for (uint64_t i = 0; i < p.frames; ++i) {
            ASSERT_EQ(p.samples[2 * i], next);
            ASSERT_EQ(p.samples[2 * i + 1], -next);
            next += 1.0f;
        }
    }
    EXPECT_TRUE(log.contains(spdlog::level::info, "ProcessLoopbackSource: started"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "ProcessLoopbackSource: stopped"));
}

// Checks the mapping on the whole path, not just in the dsp function. The stream stays stereo in
// all three rows; the source maps each packet before pushing it, and the returned description
// gives the mapped channel count.
TEST_F(ProcessLoopback, ChannelMappingOnCapturedAudio) {
    sim.addProcess(100, 1, "player",
                   Signal::custom([](int64_t, uint32_t c, uint32_t) { return c == 0 ? 0.2f : 0.6f; }));
    struct Case {
        uint32_t channels;
        std::vector<float> frame;
        const char* configured;
    } cases[] = {
        {1,
         {0.4f},
         "ProcessLoopbackSource: configured (48000Hz/1ch/32bit float, captured in stereo and mapped as "
         "(L+R)/2)"},
        {2, {0.2f, 0.6f}, "ProcessLoopbackSource: configured (48000Hz/2ch/32bit float)"},
        {6,
         {0.2f, 0.6f, 0, 0, 0, 0},
         "ProcessLoopbackSource: configured (48000Hz/6ch/32bit float, captured in stereo and mapped: L/R on "
         "1-2, "
         "silence above)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        auto s = source(c.channels);
        EXPECT_EQ(s->config("default"), dsp::AudioDescription::float32(48000, c.channels));
        EXPECT_TRUE(log.contains(spdlog::level::info, c.configured));
        s->start();
        sim.advance(30);
        s->stop();
        const auto packets = sink->packets();
        ASSERT_FALSE(packets.empty());
        // The sink was given the frame size for c.channels, so a packet still in stereo layout
        // would not fit what it expects.
        EXPECT_EQ(sink->rejectedPackets(), 0u);
        for (const auto& p : packets) {
            for (uint64_t i = 0; i < p.frames; ++i) {
                // Samples are interleaved, so frame i covers the range from i * channels up to (i
                // + 1) * channels. In six channels, frame 2 is samples 12 to 17.
                const std::vector<float> frame(p.samples.begin() + i * c.channels,
                                               p.samples.begin() + (i + 1) * c.channels);
                ASSERT_EQ(frame, c.frame);
            }
        }
    }
}

TEST_F(ProcessLoopback, FlaggedHoleBecomesSilenceAndSilentPacketsAreZero) {
    sim.addProcess(100, 1, "player", Signal::constant(0.5f));
    auto s = source();
    s->config("default");
    const int64_t t0 = sim.now100ns();
    // Each entry edits one packet in order, and an empty entry leaves its packet as it is. The
    // inserted silence is a packet of its own, so from the second entry on, the sink's index is
    // one ahead of the entry's.
    sim.lastStream().edit({{},
                           {.holeBefore = 30 * kMs, .flags = audio::bufferflag::DataDiscontinuity},
                           {.flags = audio::bufferflag::Silent},
                           {.flags = audio::bufferflag::Silent, .nullData = true}});
    s->start();
    sim.advance(100);
    s->stop();
    const auto packets = sink->packets();
    ASSERT_GE(packets.size(), 5u);
    EXPECT_EQ(packets[0].stamp, t0);
    EXPECT_EQ(packets[1].stamp, t0 + 10 * kMs); // the silence, at the expected time
    // 30 ms at 48 frames per millisecond is 1440 frames, or 2880 samples in stereo. An ordinary 10
    // ms packet has 480 frames, hence the 960 samples below.
    EXPECT_EQ(packets[1].frames, 1440u);
    EXPECT_EQ(packets[1].samples, std::vector<float>(2880, 0.0f));
    EXPECT_EQ(packets[2].stamp, t0 + 40 * kMs);
    EXPECT_EQ(packets[2].samples[0], 0.5f);
    EXPECT_EQ(packets[3].samples, std::vector<float>(960, 0.0f)); // Silent: the filler is not copied
    EXPECT_EQ(packets[4].samples, std::vector<float>(960, 0.0f)); // no data at all
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ProcessLoopbackSource: 30.0 ms hole - inserting silence"));
}

TEST_F(ProcessLoopback, LongHoleSilenceGoesOutInPacketsOfAtMost100ms) {
    auto s = source();
    s->config("default");
    const int64_t t0 = sim.now100ns();
    // The first packet covers 10 ms and the hole the next 950 ms, so real audio resumes at 960 ms.
    // The silence between them splits into nine packets of 4800 frames and one of 2400, together
    // 45'600.
    sim.lastStream().edit({{}, {.holeBefore = 950 * kMs, .flags = audio::bufferflag::DataDiscontinuity}});
    s->start();
    sim.advance(1000);
    s->stop();
    const auto packets = sink->packets();
    ASSERT_GE(packets.size(), 11u);
    uint64_t silence = 0;
    for (size_t i = 1; i <= 10; ++i) {
        EXPECT_EQ(packets[i].stamp, t0 + 10 * kMs + static_cast<int64_t>(i - 1) * 100 * kMs);
        EXPECT_LE(packets[i].frames, 4800u);
        silence += packets[i].frames;
    }
    EXPECT_EQ(silence, 45'600u); // 950 ms
    EXPECT_EQ(packets[11].stamp, t0 + 960 * kMs);
}

TEST_F(ProcessLoopback, UnflaggedHoleIsFilledOnlyWithGapFilling) {
    // The log is not cleared between rounds, so the round without filling has to come first;
    // otherwise it would find the warning left by the other.
    for (const bool fill : {false, true}) {
        SCOPED_TRACE(fill);
        auto s = source();
        // The first argument turns on filling of holes the engine did not flag; the second, for
        // idle time, stays off here so that it cannot add silence of its own.
        s->setGapFilling(fill, false);
        s->config("default");
        sim.lastStream().edit({{}, {.holeBefore = 30 * kMs}});
        s->start();
        sim.advance(60);
        s->stop();
        uint64_t silence = 0;
        for (const auto& p : sink->packets()) {
            // Filler is recognised by its size: the 30 ms hole gives one packet of 1440 frames,
            // while captured packets have 480.
            silence += p.frames == 1440 ? p.frames : 0;
        }
        EXPECT_EQ(silence, fill ? 1440u : 0u);
        EXPECT_EQ(log.contains(spdlog::level::warn,
                               "ProcessLoopbackSource: 30.0 ms hole (unflagged) - inserting silence"),
                  fill);
    }
}

TEST_F(ProcessLoopback, IdleFillKeepsTheTimelineAndResumedAudioNeverRunsTimeTwice) {
    sim.addProcess(100, 1, "player", Signal::constant(0.5f));
    auto s = source();
    s->setGapFilling(true, true);
    s->config("default");
    const int64_t t0 = sim.now100ns();
    s->start();
    sim.advance(100); // audio flows
    // The stall holds packets back without dropping them. Idle silence runs 100 ms behind the
    // clock, so it covers roughly 400 of the 500 ms; when the held audio comes out, the part whose
    // time is already covered must not be pushed again.
    sim.lastStream().stall(500);
    sim.advance(500); // nothing arrives: idle filling covers the time, 100 ms behind
    // Remembered so that the later size check proves packets were pushed after the stall ended,
    // not just silence during it.
    const size_t beforeResume = sink->packets().size();
    sim.advance(100); // the held-back audio arrives
    s->stop();
    const auto packets = sink->packets();
    ASSERT_GT(packets.size(), beforeResume);
    // One continuous timeline in push order: every packet starts where the previous one ended.
    int64_t end = packets.front().stamp;
    uint32_t silentPackets = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        EXPECT_NEAR(static_cast<double>(p.stamp), static_cast<double>(end), 1.0 * kMs) << i;
        // Multiplying before dividing keeps the integer result exact: 480 * 10'000'000 / 48000 is
        // 100'000 units, or 10 ms.
        end = p.stamp + static_cast<int64_t>(p.frames) * 10'000'000 / 48000;
        EXPECT_LE(p.frames, 4800u); // never more than 100 ms in one packet
        if (p.samples[0] == 0.0f) {
            ++silentPackets;
            EXPECT_LE(p.frames, 1200u) << "idle silence comes in steps of about 20 ms";
        }
    }
    // About 400 ms in steps of 20 ms makes some 20 silent packets; 15 leaves room for where the
    // steps fall.
    EXPECT_GE(silentPackets, 15u);
    EXPECT_EQ(end, t0 + 700 * kMs); // the timeline ends with the last real audio
}

TEST_F(ProcessLoopback, AnomalyLogIsLimitedButEveryStampIsCorrected) {
    auto s = source();
    s->config("default");
    const int64_t t0 = sim.now100ns();
    // 25 packets carry an unusable stamp, but the log stops at 20 lines. Each such packet is
    // placed where the previous one ended, so all 30 packets of the 300 ms stay 10 ms apart, the
    // last one at 290 ms.
    std::vector<PacketEdit> edits(25, PacketEdit{.flags = audio::bufferflag::TimestampError});
    sim.lastStream().edit(edits);
    s->start();
    sim.advance(300);
    s->stop();
    EXPECT_EQ(log.count("ProcessLoopbackSource: PTS not used: reason=noStamp"), 20);
    const auto packets = sink->packets();
    ASSERT_EQ(packets.size(), 30u);
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].stamp, packets[i - 1].stamp + 10 * kMs) << i;
    }
    EXPECT_EQ(packets.back().stamp, t0 + 290 * kMs);
    // A new start counts afresh.
    log.clear();
    // The same source is started again without a new config() and uses the same stream. A negative
    // timestamp counts as unusable even without the error flag, and it is logged again although
    // the first run had used up its limit.
    sim.lastStream().edit({PacketEdit{.timestamp = int64_t{-5}}});
    s->start();
    sim.advance(20);
    s->stop();
    EXPECT_EQ(log.count("PTS not used"), 1);
}

TEST_F(ProcessLoopback, RealtimePriorityGrantedOrRefused) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        // Both rounds share one log, so the message from the first round would otherwise satisfy
        // or break the checks of the second.
        log.clear();
        sim.refuseRealtimePriority(refuse);
        auto s = source();
        s->config("default");
        s->start();
        sim.advance(20);
        s->stop();
        EXPECT_EQ(log.contains(spdlog::level::info,
                               "ProcessLoopbackSource: capture thread joined MMCSS 'Pro Audio' (critical)"),
                  !refuse);
        EXPECT_EQ(
            log.contains(spdlog::level::warn,
                         "ProcessLoopbackSource: AvSetMmThreadCharacteristics failed (0x8a100002) — capture "
                         "thread stays at normal priority"),
            refuse);
        EXPECT_GT(sink->frames(), 0u); // capture goes on either way
    }
}

// The simulated engine, except that asking for real-time priority throws, as a backend might.
class ThrowingPriority final : public audio::IAudioSystem {
public:
    // Keeps a plain reference, so the simulated system must outlive this wrapper, and the wrapper
    // must outlive a source built on it.
    explicit ThrowingPriority(SimAudioSystem& sim) : sim_(sim) {}
    const char* backendName() const override { return sim_.backendName(); }
    const os::IClock& clock() const override { return sim_.clock(); }
    audio::Result<std::vector<audio::EndpointInfo>> endpoints(audio::DataFlow f, uint32_t mask) override {
        return sim_.endpoints(f, mask);
    }
    audio::Result<audio::EndpointInfo> endpoint(const std::string& id) override { return sim_.endpoint(id); }
    audio::Result<std::string> defaultEndpoint(audio::DataFlow f, audio::Role r) override {
        return sim_.defaultEndpoint(f, r);
    }
    audio::Result<std::shared_ptr<audio::ICaptureStream>> openStream(const std::string& id) override {
        return sim_.openStream(id);
    }
    audio::Result<std::shared_ptr<audio::IPeakMeter>> openMeter(const std::string& id) override {
        return sim_.openMeter(id);
    }
    audio::Result<std::shared_ptr<audio::IActivation>>
    activateProcessLoopback(const audio::ProcessLoopbackParams& params) override {
        return sim_.activateProcessLoopback(params);
    }
    audio::Result<std::vector<audio::AudioSessionInfo>> sessions(const std::string& id) override {
        return sim_.sessions(id);
    }
    audio::Errc registerNotifications(std::shared_ptr<audio::IEndpointNotificationClient> c) override {
        return sim_.registerNotifications(std::move(c));
    }
    audio::Errc
    unregisterNotifications(const std::shared_ptr<audio::IEndpointNotificationClient>& c) override {
        return sim_.unregisterNotifications(c);
    }
    // An exception takes a different way out than the error result of refuseRealtimePriority(), so
    // the source has to handle both.
    audio::Result<std::unique_ptr<audio::IThreadPriorityScope>> enterRealtimePriority() override {
        throw std::runtime_error("no scheduler");
    }

private:
    SimAudioSystem& sim_;
};

TEST_F(ProcessLoopback, APriorityRequestThatThrowsLeavesTheThreadCapturingAtNormalPriority) {
    sim.addProcess(100, 1, "player", Signal::constant(0.25f));
    // Declared before the source, so it is destroyed after it.
    ThrowingPriority audio(sim);
    auto recorded = std::make_shared<FramedRecordingSink>(8);
    ProcessLoopbackSource s(audio, recorded);
    s.config("default");
    s.start();
    sim.advance(50);
    s.stop();
    // 50 ms at 48 frames per millisecond is 2400: no frame is lost to the exception, and its text
    // takes the place of the result code in the warning.
    EXPECT_EQ(recorded->frames(), 2400u);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "ProcessLoopbackSource: AvSetMmThreadCharacteristics failed "
                             "(no scheduler) — capture thread stays at normal priority"));
}

TEST_F(ProcessLoopback, CaptureThreadFailureReachesTheOwnerAsCaptureException) {
    auto s = source();
    // The callback can run on another thread than the test, hence the atomics. It stores node
    // before code, so once the wait sees a code other than 0, the node is set too.
    std::atomic<int> code{0};
    std::atomic<dsp::IMediaFilter*> node{nullptr};
    s->setErrorCallback([&](dsp::IMediaFilter* n, const dsp::MediaFilterError& e) {
        node = n;
        code = static_cast<int>(e);
    });
    s->config("default");
    s->start();
    sim.advance(20);
    // Scripted after 20 ms of normal capture, so the failure hits a running thread and cannot be
    // reported by throwing from start(). The error callback is how the owner learns of it.
    sim.failNext(SimOp::GetBuffer, audio::Errc::DeviceInvalidated);
    sim.advance(20);
    ASSERT_TRUE(kxtest::waitFor([&] { return code.load() != 0; }));
    EXPECT_EQ(code.load(), 2);
    EXPECT_EQ(node.load(), s.get());
    EXPECT_TRUE(log.contains(spdlog::level::err, "GetBuffer failed: 0x8a100003"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "ProcessLoopbackSource captureLoop exception: "
                                                 "IAudioCaptureClient::GetBuffer failed (hr=0x8a100003)"));
    EXPECT_TRUE(s->isRunning()); // until the owner stops it
    s->stop();
    EXPECT_FALSE(s->isRunning());
    s->stop(); // a second stop does nothing
}

TEST_F(ProcessLoopback, StopDrainsWhatTheStreamStillHolds) {
    sim.addProcess(100, 1, "player", Signal::constant(0.25f));
    auto s = source();
    s->config("default");
    s->start();
    sim.advance(50);
    EXPECT_EQ(sink->frames(), 2400u);
    // Packets keep arriving but the engine's signal is lost: the thread never drains them.
    sim.lastStream().muteEvents(true);
    sim.advance(30);
    EXPECT_EQ(sink->frames(), 2400u);
    s->stop(); // stopping drains what the stream holds
    EXPECT_EQ(sink->frames(), 3840u);
    EXPECT_EQ(sim.lastStream().packetsPending(), 0u);
}

} // namespace
} // namespace kestrelux::daemon
