/*
 * Feeds microphone packets to an EchoCancellerTransform and speaker packets to its Reference, and
 * checks the audio, stamps and log lines that result. Most tests use a fake engine that halves its
 * input and counts its blocks, so processed, untouched and dropped audio can be told apart. The
 * transform gathers frames into 10 ms blocks and keeps the rest pending; many tests ask what
 * becomes of that rest after a break, a switch or a new format. The last tests run the default
 * engine on a simulated echo and compare energies.
 */
#include "core/dsp/EchoCancellerTransform.h"
#include "tests/core/dsp/AlignTestSupport.h"
#include "tests/core/dsp/FakeEchoEngine.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace kestrelux {
namespace {

using kxtest::FakeEchoState;
using kxtest::FloatBlock;
using kxtest::RecordingSink;

constexpr int64_t kT = 50'000'000'000;

// Stereo frames with distinct channels, so the mono processing shows: left 0.2, right 0.9.
FloatBlock micFrames(uint64_t frames) {
    FloatBlock b;
    for (uint64_t i = 0; i < frames; ++i) {
        b.samples.push_back(0.2f);
        b.samples.push_back(0.9f);
    }
    return b;
}

// Length of a run of frames in 100 ns stamp units, rounded to the nearest: 1000 frames at 48000 Hz
// give 208'333.
int64_t span(uint64_t frames, uint32_t rate) {
    return std::llround(static_cast<double>(frames) * 1e7 / rate);
}

struct CancellerFixture {
    explicit CancellerFixture(uint32_t rate = 48000, bool enable = true)
        : state(std::make_shared<FakeEchoState>()), sink(std::make_shared<RecordingSink>()),
          canceller(std::make_shared<dsp::EchoCancellerTransform>(
              sink, dsp::AudioDescription::float32(rate, 2), kxtest::fakeEchoFactory(state))) {
        canceller->setEnabled(enable);
        canceller->start();
    }
    std::shared_ptr<FakeEchoState> state;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<dsp::EchoCancellerTransform> canceller;
};

TEST(EchoCanceller, MicIsProcessedIn10msBlocksAsMonoIntoEveryChannel) {
    CancellerFixture f;
    EXPECT_EQ(f.state->rate.load(), 48000u);
    EXPECT_EQ(f.state->channels.load(), 2u);
    const auto first = micFrames(1000);
    f.canceller->push(1, first.packet(kT));
    auto got = f.sink->packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stream, 1u);
    EXPECT_EQ(got[0].stamp, kT);
    ASSERT_EQ(got[0].samples.size(), 960u * 2) << "40 frames stay pending";
    // The engine is fed the left channel: 0.2 halved is 0.1, in both outputs. An average of the
    // two channels would give 0.275.
    for (float v : got[0].samples) {
        ASSERT_FLOAT_EQ(v, 0.1f);
    }
    EXPECT_EQ(f.state->nearBlocks.load(), 2);

    // The 40 pending frames and 920 new ones make two more blocks, stamped where the pending began.
    f.canceller->push(1, micFrames(920).packet(kT + span(1000, 48000)));
    got = f.sink->packets();
    ASSERT_EQ(got.size(), 2u);
    // The 960 frames already sent are 20 ms, so the first pending frame belongs at kT + 200'000,
    // not at the second packet's own stamp of kT + 208'333.
    EXPECT_EQ(got[1].stamp, kT + 200'000);
    EXPECT_EQ(got[1].samples.size(), 960u * 2);
}

TEST(EchoCanceller, BlocksAt44100HzAre441Frames) {
    CancellerFixture f(44100);
    f.canceller->push(0, micFrames(1000).packet(kT));
    auto got = f.sink->packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].samples.size(), 882u * 2);
    // 1000 - 882 leaves 118 frames pending, and 323 more fill the third block of 441 exactly.
    f.canceller->push(0, micFrames(323).packet(kT + span(1000, 44100)));
    got = f.sink->packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].samples.size(), 441u * 2);
    EXPECT_EQ(got[1].stamp, kT + span(882, 44100));
}

TEST(EchoCanceller, BreakOfMoreThan20msDropsThePartialBlock) {
    struct Case {
        int64_t gap;
        bool drops;
    } cases[] = {{300'000, true}, {-300'000, true}, {150'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        CancellerFixture f;
        f.canceller->push(0, micFrames(1000).packet(kT)); // 40 frames pending
        // This is where the stream should go on, moved by the gap. With 30 ms either way the 40
        // pending frames are dropped, and the 920 new ones give one block of 480 stamped at next.
        // With 15 ms they are joined: 40 + 920 make two blocks, and the stamp still follows from
        // kT.
        const int64_t next = kT + span(1000, 48000) + c.gap;
        f.canceller->push(0, micFrames(920).packet(next));
        const auto got = f.sink->packets();
        ASSERT_EQ(got.size(), 2u);
        if (c.drops) {
            EXPECT_EQ(got[1].stamp, next);
            EXPECT_EQ(got[1].samples.size(), 480u * 2);
        } else {
            EXPECT_EQ(got[1].stamp, kT + 200'000);
            EXPECT_EQ(got[1].samples.size(), 960u * 2);
        }
    }
}

// Covers 16-bit samples, a rate of 6000 Hz, and 32-bit PCM, which is as wide as float and differs
// only in its sample format. In each case the factory is not called, turning on is refused and
// packets go on untouched.
TEST(EchoCanceller, FormatItCannotRunOnPassesTheMicThrough) {
    struct Case {
        dsp::AudioDescription format;
        std::string warning;
    } cases[] = {
        {{48000, 2, 16, dsp::SampleFormat::Pcm, 4, 192000},
         "EchoCanceller: 48000Hz 2ch is not a float format"},
        {dsp::AudioDescription::float32(6000, 2), "EchoCanceller: 6000Hz 2ch is not a float format"},
        {{48000, 2, 32, dsp::SampleFormat::Pcm, 8, 384000},
         "EchoCanceller: 48000Hz 2ch is not a float format"},
    };
    for (const auto& c : cases) {
        kxtest::LogCapture log;
        auto state = std::make_shared<FakeEchoState>();
        auto sink = std::make_shared<RecordingSink>();
        dsp::EchoCancellerTransform canceller(sink, c.format, kxtest::fakeEchoFactory(state));
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
        EXPECT_FALSE(canceller.hasEngine());
        EXPECT_EQ(state->created.load(), 0);
        canceller.setEnabled(true);
        EXPECT_TRUE(log.contains(spdlog::level::warn,
                                 "EchoCanceller: asked to turn on, but this build has no canceller"));
        EXPECT_FALSE(canceller.enabled());
        const auto block = micFrames(1000);
        const auto packet = block.packet(kT);
        canceller.push(0, packet);
        EXPECT_EQ(sink->lastPacket(), packet) << "passed on as it came";
        EXPECT_EQ(state->nearBlocks.load(), 0);
    }
}

TEST(EchoCanceller, EngineThatCannotBeSetUpLeavesThePassThrough) {
    kxtest::LogCapture log;
    auto sink = std::make_shared<RecordingSink>();
    // An empty pointer is how this factory reports failure; the transform must accept it and carry
    // on without an engine.
    dsp::EchoCancellerTransform canceller(
        sink, dsp::AudioDescription::float32(48000, 2),
        [](uint32_t, uint32_t) { return std::unique_ptr<dsp::IEchoEngine>(); });
    EXPECT_TRUE(log.contains("EchoCanceller: the canceller could not be set up for 48000Hz 2ch"));
    EXPECT_FALSE(canceller.hasEngine());
}

TEST(EchoCanceller, TurningOffSendsThePendingAudioFirstThenPassesThrough) {
    CancellerFixture f;
    f.canceller->push(0, micFrames(680).packet(kT)); // 480 out, 200 pending
    f.canceller->setEnabled(false);
    const auto block = micFrames(100);
    const auto packet = block.packet(kT + span(680, 48000));
    f.canceller->push(0, packet);
    const auto got = f.sink->packets();
    ASSERT_EQ(got.size(), 3u);
    // The 200 pending frames never filled a block, so they go out unprocessed in a packet of their
    // own, stamped 10 ms after kT, where they began. They must come before the newer packet to
    // keep the stream in order.
    EXPECT_EQ(got[1].stamp, kT + 100'000);
    ASSERT_EQ(got[1].samples.size(), 200u * 2);
    EXPECT_EQ(got[1].samples[0], 0.2f) << "pending audio goes out as it came";
    EXPECT_EQ(got[1].samples[1], 0.9f);
    EXPECT_EQ(f.sink->lastPacket(), packet);

    f.sink->clear();
    f.canceller->push(0, packet);
    EXPECT_EQ(f.sink->packets().size(), 1u) << "nothing pending any more";
}

TEST(EchoCanceller, SwitchLogsOnlyChanges) {
    kxtest::LogCapture log;
    // The fixture already calls setEnabled(false) here, so the single off line counted below also
    // shows that switching off what is off logs nothing.
    CancellerFixture f(48000, false);
    f.canceller->setEnabled(true);
    f.canceller->setEnabled(true);
    EXPECT_EQ(log.count("EchoCanceller: on"), 1);
    f.canceller->setEnabled(false);
    f.canceller->setEnabled(false);
    EXPECT_EQ(log.count("EchoCanceller: off"), 1);
}

TEST(EchoCanceller, BlockTheEngineFailsOnPassesThroughUnchanged) {
    kxtest::LogCapture log;
    CancellerFixture f;
    {
        std::lock_guard lock(f.state->mutex);
        // Blocks 1 and 3 of the four fail, with a good one between. Each failure starts a run of
        // its own, which gives two error lines, and block 2 gives the line about recovery. The
        // engine reads this set under the same mutex.
        f.state->failNear = {1, 3};
    }
    f.canceller->push(0, micFrames(480 * 4).packet(kT));
    const auto out = f.sink->samples();
    ASSERT_EQ(out.size(), 4u * 480 * 2);
    // The fake writes 12345 into its output before it fails, so a failed block must come from the
    // microphone samples, both channels as they were, and not from the engine's buffer.
    for (size_t frame = 0; frame < 4 * 480; ++frame) {
        const bool failed = frame / 480 == 1 || frame / 480 == 3;
        ASSERT_FLOAT_EQ(out[frame * 2], failed ? 0.2f : 0.1f) << frame;
        ASSERT_FLOAT_EQ(out[frame * 2 + 1], failed ? 0.9f : 0.1f) << frame;
    }
    EXPECT_EQ(log.count("EchoCanceller: the canceller failed on a microphone block (error -8)"), 2)
        << "once per run of failures";
    EXPECT_TRUE(log.contains("EchoCanceller: the canceller works again after 1 failed blocks"));
}

TEST(EchoCanceller, ReferenceFeedsTheFarEndAndPassesEveryPacketOn) {
    kxtest::LogCapture log;
    CancellerFixture f;
    auto mixer = std::make_shared<RecordingSink>();
    dsp::EchoCancellerTransform::Reference reference(f.canceller, mixer);

    const auto a = micFrames(1000);
    const auto packet = a.packet(kT);
    reference.push(0, packet);
    EXPECT_EQ(mixer->lastPacket(), packet) << "unchanged, same stream";
    EXPECT_EQ(f.state->farBlocks.load(), 2);
    reference.push(0, micFrames(920).packet(kT + span(1000, 48000)));
    EXPECT_EQ(f.state->farBlocks.load(), 4) << "the 40 pending frames completed a block";

    // Disabled: the far end is not fed and what was pending is dropped.
    reference.push(0, micFrames(400).packet(kT));
    f.canceller->setEnabled(false);
    reference.push(0, micFrames(100).packet(kT));
    f.canceller->setEnabled(true);
    // Had the 400 frames survived, these 100 would complete a block and the count would be 5. It
    // stays at 4, and 380 more then make exactly 480.
    reference.push(0, micFrames(100).packet(kT));
    EXPECT_EQ(f.state->farBlocks.load(), 4);
    reference.push(0, micFrames(380).packet(kT));
    EXPECT_EQ(f.state->farBlocks.load(), 5);
    EXPECT_EQ(mixer->packets().size(), 6u);

    // A failing far end is reported once and never stops the packets.
    f.state->failFar = true;
    reference.push(0, micFrames(960).packet(kT));
    EXPECT_EQ(log.count("EchoCanceller: the canceller refused a speaker block (error -11)"), 1);
    EXPECT_EQ(mixer->packets().size(), 7u);

    const dsp::MediaFormat format{dsp::kMediaKindPcm, dsp::AudioDescription::float32(44100, 2)};
    EXPECT_TRUE(reference.reconfigureInput(format));
    EXPECT_EQ(mixer->reconfigured().size(), 1u);
}

TEST(EchoCanceller, ReferenceOutlivingItsCancellerOnlyPassesPacketsOn) {
    auto state = std::make_shared<FakeEchoState>();
    auto canceller = std::make_shared<dsp::EchoCancellerTransform>(
        nullptr, dsp::AudioDescription::float32(48000, 2), kxtest::fakeEchoFactory(state));
    canceller->setEnabled(true);
    auto mixer = std::make_shared<RecordingSink>();
    dsp::EchoCancellerTransform::Reference reference(canceller, mixer);
    std::weak_ptr<dsp::EchoCancellerTransform> watch = canceller;
    canceller.reset();
    EXPECT_TRUE(watch.expired()) << "the Reference does not keep its canceller alive";
    reference.push(0, micFrames(960).packet(kT));
    EXPECT_EQ(mixer->packets().size(), 1u);
    EXPECT_EQ(state->farBlocks.load(), 0);

    // With neither a canceller nor a sink a push must simply return, and a new format has no one
    // to accept it.
    dsp::EchoCancellerTransform::Reference noSink(nullptr, nullptr);
    noSink.push(0, micFrames(10).packet(kT));
    EXPECT_FALSE(noSink.reconfigureInput({}));
}

TEST(EchoCanceller, StartAndReconfigureDropWhatIsPending) {
    CancellerFixture f;
    f.canceller->push(0, micFrames(200).packet(kT));
    f.canceller->start();
    // 200 + 280 would make a full block, so an empty sink shows that the old frames went.
    f.canceller->push(0, micFrames(280).packet(kT + span(200, 48000)));
    EXPECT_TRUE(f.sink->packets().empty()) << "the 200 frames from before the start are gone";

    const dsp::MediaFormat format{dsp::kMediaKindPcm, dsp::AudioDescription::float32(44100, 2)};
    EXPECT_TRUE(f.canceller->reconfigureInput(format));
    // Blocks are 441 frames at the new rate; the 280 old frames with these 200 would have filled
    // one.
    f.canceller->push(0, micFrames(200).packet(kT + span(480, 48000)));
    EXPECT_TRUE(f.sink->packets().empty()) << "the 280 frames from before are gone";
    f.sink->acceptFormats = false;
    EXPECT_FALSE(f.canceller->reconfigureInput(format));
}

// ---- with the real engine ----

struct EchoRun {
    double micEnergy = 0.0;
    double outEnergy = 0.0;
    // Each 10 dB means a tenth of the energy. The floor under outEnergy keeps a silent output from
    // dividing by zero.
    double reductionDb() const { return 10.0 * std::log10(micEnergy / std::max(outEnergy, 1e-30)); }
};

// Four seconds of 48 kHz stereo in 512-frame packets. The far end is noise (or silence); the
// microphone hears it through an echo path (20 ms and 21 ms taps), plus its own noise when asked.
// Energies are measured on channel 0 from 2 s on.
EchoRun runRealCanceller(bool farEndPlays, bool nearEndTalks) {
    constexpr uint32_t rate = 48000;
    constexpr int total = rate * 4;
    constexpr int packet = 512;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> far(total);
    std::vector<float> near(total);
    float smooth = 0.0f;
    for (int i = 0; i < total; ++i) {
        // The noise is drawn even when the far end is silent, so the near-end noise later starts
        // at the same place in the random sequence.
        smooth = 0.7f * smooth + noise(rng);
        far[i] = farEndPlays ? smooth : 0.0f;
    }
    for (int i = 0; i < total; ++i) {
        // 48000 / 50 is 960 frames, or 20 ms, and 48 more reach 21 ms. The index checks keep both
        // taps from reading before the start of far.
        const int d = rate / 50;
        near[i] = (i >= d ? 0.5f * far[i - d] : 0.0f) + (i >= d + 48 ? 0.2f * far[i - d - 48] : 0.0f);
        if (nearEndTalks) {
            near[i] += 0.3f * noise(rng);
        }
    }

    auto out = std::make_shared<RecordingSink>();
    auto canceller =
        std::make_shared<dsp::EchoCancellerTransform>(out, dsp::AudioDescription::float32(rate, 2));
    EXPECT_TRUE(canceller->hasEngine());
    canceller->setEnabled(true);
    canceller->start();
    dsp::EchoCancellerTransform::Reference reference(canceller, nullptr);

    EchoRun run;
    // Packets of 512 do not line up with blocks of 480, so pending frames are exercised too. The
    // 192000 frames are exactly 375 packets, with no tail left over.
    for (int at = 0; at + packet <= total; at += packet) {
        FloatBlock f;
        FloatBlock n;
        for (int i = at; i < at + packet; ++i) {
            f.samples.insert(f.samples.end(), {far[i], far[i]});
            n.samples.insert(n.samples.end(), {near[i], near[i]});
        }
        const int64_t stamp = kT + span(at, rate);
        // Speaker first, then microphone, so that the engine has heard a sound before its echo
        // arrives.
        reference.push(0, f.packet(stamp));
        canceller->push(1, n.packet(stamp));
    }
    for (const auto& g : out->packets()) {
        // Turns the output stamp back into a frame index, 200'000 giving 960, so that output
        // energy is summed over the same frames as the microphone's.
        const auto first = static_cast<int>((g.stamp - kT) * rate / 10'000'000);
        for (size_t k = 0; k < g.samples.size() / 2; ++k) {
            const int i = first + static_cast<int>(k);
            EXPECT_EQ(g.samples[2 * k], g.samples[2 * k + 1]);
            // The first 2 s are left out because the engine needs time to adapt to the echo path.
            if (i >= 2 * static_cast<int>(rate)) {
                run.micEnergy += static_cast<double>(near[i]) * near[i];
                run.outEnergy += static_cast<double>(g.samples[2 * k]) * g.samples[2 * k];
            }
        }
    }
    return run;
}

TEST(EchoCancellerEngine, RemovesTheEchoOfTheReferenceAfterConverging) {
    const auto run = runRealCanceller(true, false);
    ASSERT_GT(run.micEnergy, 0.0);
    EXPECT_GE(run.reductionDb(), 10.0);
}

TEST(EchoCancellerEngine, LeavesTheMicrophoneAloneWhileNothingPlays) {
    const auto run = runRealCanceller(false, true);
    // 3 dB is about a factor of two, so roughly half of the microphone's energy or more must
    // remain.
    EXPECT_LT(run.reductionDb(), 3.0) << "a canceller must not simply mute the microphone";
}

} // namespace
} // namespace kestrelux
