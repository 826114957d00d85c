#include "core/dsp/AudioMixerTransform.h"

#include "core/dsp/TimeBase.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrelux {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kT0 = 1'000'000'000;
const dsp::AudioDescription kFloat48 = dsp::AudioDescription::float32(48000, 2);
constexpr uint32_t k10msFloat48 = 3840; // bytes in 10 ms of 48 kHz stereo float

std::vector<uint8_t> floatBytes(size_t bytes, float value) {
    std::vector<float> samples(bytes / 4, value);
    std::vector<uint8_t> out(bytes);
    std::memcpy(out.data(), samples.data(), bytes);
    return out;
}

void pushBytes(dsp::IMediaSink& sink, uint32_t stream, const std::vector<uint8_t>& bytes,
               int64_t stamp = kT0) {
    sink.push(stream, dsp::makePacket(stamp, bytes.data(), bytes.size()));
}

void endStream(dsp::IMediaSink& sink, uint32_t stream) {
    sink.push(stream, dsp::makePacket(0, nullptr, 0));
}

template <typename E>
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(AudioMixerTransform, ConstructionRules) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { dsp::AudioMixerTransform m(sink, {}, kFloat48, {}); }),
              "AudioMixerTransform: At least one input stream is required.");
    dsp::AudioDescription three = dsp::AudioDescription::float32(48000, 3);
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  dsp::AudioMixerTransform m(sink, {1, 2}, three, {});
              }),
              "PcmMixer: unsupported number of channels: 3");
    dsp::AudioDescription pcm24 = kFloat48;
    pcm24.format = dsp::SampleFormat::Pcm;
    pcm24.bitsPerSample = 24;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { dsp::AudioMixerTransform m(sink, {1}, pcm24, {}); }),
              "PcmMixer: unsupported sample size: 24");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  dsp::AudioMixerTransform m(sink, {4, 5, 4}, kFloat48, {});
              }),
              "AudioMixerTransform: stream id 4 given twice");
}

TEST(AudioMixerTransform, GainsAreClampedAndMatchedToStreamsInOrder) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {7, 3, 9}, kFloat48, {1.5f, -0.2f});
    EXPECT_EQ(mixer.inputState(7)->gain, 1.0f);
    EXPECT_EQ(mixer.inputState(3)->gain, 0.0f);
    EXPECT_EQ(mixer.inputState(9)->gain, 1.0f) << "a missing gain is 1.0";
    dsp::AudioMixerTransform extra(sink, {1}, kFloat48, {0.5f, 0.7f});
    EXPECT_EQ(extra.inputState(1)->gain, 0.5f) << "extra gains are ignored";

    pushBytes(mixer, 7, floatBytes(k10msFloat48, 0.25f));
    pushBytes(mixer, 3, floatBytes(k10msFloat48, 0.5f));
    pushBytes(mixer, 9, floatBytes(k10msFloat48, 0.125f));
    ASSERT_TRUE(mixer.runMixingStep());
    EXPECT_EQ(sink->samples(), std::vector<float>(k10msFloat48 / 4, 0.375f));
}

TEST(AudioMixerTransform, MixesWhatAllInputsHaveOnceEachHoldsTenMilliseconds) {
    struct Case {
        dsp::AudioDescription format;
        uint32_t b10;
    } formats[] = {
        {kFloat48, 3840},
        {[] {
             dsp::AudioDescription d;
             d.sampleRate = 44100;
             d.channels = 1;
             d.bitsPerSample = 16;
             d.format = dsp::SampleFormat::Pcm;
             d.blockAlign = 2;
             d.bytesPerSecond = 88200;
             return d;
         }(),
         882},
    };
    for (const auto& f : formats) {
        dsp::AudioMixerTransform mixer(std::make_shared<kxtest::RecordingSink>(), {1, 2}, f.format, {});
        EXPECT_EQ(mixer.bytesPer10ms(), f.b10);
        EXPECT_EQ(mixer.inputState(1)->capacity, 50 * f.b10) << "500 ms per input";
    }

    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {1, 2}, kFloat48, {});
    pushBytes(mixer, 1, floatBytes(2000, 0.5f));
    pushBytes(mixer, 2, floatBytes(10000, 0.25f));
    EXPECT_FALSE(mixer.runMixingStep()) << "2 000 bytes is less than 10 ms";
    EXPECT_TRUE(sink->packets().empty());
    EXPECT_EQ(mixer.inputState(1)->fill, 2000u);
    EXPECT_EQ(mixer.inputState(2)->fill, 10000u);

    pushBytes(mixer, 1, floatBytes(1840, 0.5f));
    EXPECT_TRUE(mixer.runMixingStep());
    const auto packets = sink->packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes.size(), 3840u);
    EXPECT_EQ(packets[0].stream, 0u);
    EXPECT_EQ(packets[0].stamp, kT0);
    EXPECT_EQ(mixer.inputState(1)->fill, 0u);
    EXPECT_EQ(mixer.inputState(2)->fill, 6160u);
    EXPECT_EQ(sink->samples(), std::vector<float>(960, 0.75f));
}

TEST(AudioMixerTransform, RefusesPacketsItCannotPlace) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {1, 2, 3}, kFloat48, {});
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pushBytes(mixer, 1, floatBytes(60 * k10msFloat48, 0.1f)); }),
              "Too big buffer received in audio mixer");
    EXPECT_NO_THROW(pushBytes(mixer, 1, floatBytes(50 * k10msFloat48, 0.1f))) << "500 ms fits an empty input";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pushBytes(mixer, 9, floatBytes(k10msFloat48, 0.1f)); }),
              "AudioMixerTransform: push for unknown stream id 9");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { endStream(mixer, 9); }),
              "AudioMixerTransform: push for unknown stream id 9");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pushBytes(mixer, 2, std::vector<uint8_t>(12, 0)); }),
              "AudioMixerTransform: packet of 12 bytes is not a whole number of frames");

    // Stream 1 ends with data still buffered: its data is still mixed, new data is refused.
    endStream(mixer, 1);
    EXPECT_NO_THROW(endStream(mixer, 1)) << "a repeated end changes nothing";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pushBytes(mixer, 1, floatBytes(k10msFloat48, 0.1f)); }),
              "AudioMixerTransform: push for stream id 1 after its end of stream");
    // Stream 2 ends empty and leaves the mix; stream 3 is live, so the mixer goes on.
    endStream(mixer, 2);
    EXPECT_TRUE(mixer.runMixingStep());
    EXPECT_FALSE(mixer.inputState(2));
    EXPECT_FALSE(mixer.finished());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pushBytes(mixer, 2, floatBytes(k10msFloat48, 0.1f)); }),
              "AudioMixerTransform: push for stream id 2 after its end of stream");
    EXPECT_NO_THROW(endStream(mixer, 2));
}

TEST(AudioMixerTransform, EndedInputsDrainLeaveWithTheirGainsAndTheMixerFinishes) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {1, 2, 3}, kFloat48, {1.0f, 0.5f, 0.25f});
    const uint32_t ms5 = k10msFloat48 / 2;
    for (uint32_t id : {1u, 2u, 3u}) {
        pushBytes(mixer, id, floatBytes(k10msFloat48, 0.1f * static_cast<float>(1 << (id - 1))));
    }
    ASSERT_TRUE(mixer.runMixingStep()); // 10 ms of 0.1 + 0.2 * 0.5 + 0.4 * 0.25 = 0.3

    // Stream 2 ends with 5 ms buffered: the others no longer wait for 10 ms.
    pushBytes(mixer, 1, floatBytes(2 * k10msFloat48, 0.1f));
    pushBytes(mixer, 2, floatBytes(ms5, 0.2f));
    pushBytes(mixer, 3, floatBytes(2 * k10msFloat48, 0.4f));
    endStream(mixer, 2);
    ASSERT_TRUE(mixer.runMixingStep());
    // 5 ms of all three, then stream 2 left and streams 1 and 3 (both live, 15 ms each) mixed
    // with their own gains 1.0 and 0.25.
    EXPECT_FALSE(mixer.inputState(2));
    EXPECT_EQ(mixer.inputState(1)->gain, 1.0f);
    EXPECT_EQ(mixer.inputState(3)->gain, 0.25f);
    EXPECT_EQ(mixer.inputState(1)->fill, 0u);

    pushBytes(mixer, 3, floatBytes(ms5, 0.4f));
    endStream(mixer, 1);
    EXPECT_TRUE(mixer.runMixingStep()) << "stream 1 left";
    EXPECT_FALSE(mixer.inputState(1));
    EXPECT_FALSE(mixer.runMixingStep()) << "stream 3 alone and live: 5 ms is not enough";
    EXPECT_FALSE(mixer.finished());
    endStream(mixer, 3);
    EXPECT_TRUE(mixer.runMixingStep());
    EXPECT_TRUE(mixer.finished());

    std::vector<float> expected;
    expected.insert(expected.end(), 960, 0.3f);
    expected.insert(expected.end(), 480, 0.3f);
    expected.insert(expected.end(), 1440, 0.2f);
    expected.insert(expected.end(), 480, 0.1f);
    const auto got = sink->samples();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_FLOAT_EQ(got[i], expected[i]) << i;
    }
    // One continuous output time line from the first stamp.
    uint64_t frames = 0;
    for (const auto& p : sink->packets()) {
        EXPECT_EQ(p.stamp, kT0 + dsp::framesToDuration(frames, 48000));
        frames += p.bytes.size() / 8;
    }

    EXPECT_NO_THROW(mixer.stop());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pushBytes(mixer, 3, floatBytes(k10msFloat48, 0.1f)); }),
              "push received in AudioMixerTransform while it's stopped");
}

TEST(AudioMixerTransform, StopKnowsEveryInputFromConstruction) {
    dsp::AudioMixerTransform mixer(std::make_shared<kxtest::RecordingSink>(), {1, 2}, kFloat48, {});
    // Nothing has been mixed or even looked at: stop must still know that two inputs are live.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { mixer.stop(); }),
              "Cannot stop AudioMixerTransform: Not all streams have reached EOS.");
    endStream(mixer, 1);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { mixer.stop(); }),
              "Cannot stop AudioMixerTransform: Not all streams have reached EOS.");
    endStream(mixer, 2);
    EXPECT_NO_THROW(mixer.stop());
}

TEST(AudioMixerTransform, MixesTwoSourcesOnItsThread) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    auto mixer = std::make_shared<dsp::AudioMixerTransform>(sink, std::vector<uint32_t>{1, 2}, kFloat48,
                                                            std::vector<float>{1.0f, 0.5f});
    std::atomic<int> errors{0};
    mixer->setErrorCallback([&](dsp::IMediaFilter*, const dsp::MediaFilterError&) { ++errors; });
    mixer->start();
    auto source = [&](uint32_t id, float value) {
        for (int k = 0; k < 100; ++k) {
            pushBytes(*mixer, id, floatBytes(k10msFloat48, value), kT0 + k * 100'000);
        }
        endStream(*mixer, id);
    };
    std::thread a(source, 1, 0.25f);
    std::thread b(source, 2, 0.5f);
    a.join();
    b.join();
    EXPECT_TRUE(kxtest::waitFor([&] { return mixer->finished(); }, 10s));
    mixer->stop();
    EXPECT_EQ(sink->bytes(), 100u * k10msFloat48);
    for (float v : sink->samples()) {
        ASSERT_EQ(v, 0.5f);
    }
    EXPECT_EQ(errors.load(), 0);
}

TEST(AudioMixerTransform, StopBeforeTheEndThrowsAndMixingGoesOn) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {1, 2}, kFloat48, {});
    mixer.start();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { mixer.stop(); }),
              "Cannot stop AudioMixerTransform: Not all streams have reached EOS.");
    pushBytes(mixer, 1, floatBytes(k10msFloat48, 0.1f));
    pushBytes(mixer, 2, floatBytes(k10msFloat48, 0.1f));
    EXPECT_TRUE(kxtest::waitFor([&] { return sink->bytes() == k10msFloat48; }, 10s));
    endStream(mixer, 1);
    endStream(mixer, 2);
    mixer.stop();
    EXPECT_TRUE(mixer.finished());
}

// An ended input still holding data while another has none: the step can move nothing and must
// wait for a push instead of running again and again.
TEST(AudioMixerTransform, NeverSpinsWhenNothingCanMove) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {1, 2}, kFloat48, {});
    mixer.start();
    pushBytes(mixer, 1, floatBytes(k10msFloat48, 0.25f));
    endStream(mixer, 1);
    std::this_thread::sleep_for(100ms); // let the thread see both pushes
    const uint64_t before = mixer.stepCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(mixer.stepCount() - before, 2u) << "the mixing thread spins";

    pushBytes(mixer, 2, floatBytes(k10msFloat48, 0.5f));
    EXPECT_TRUE(kxtest::waitFor([&] { return sink->bytes() == k10msFloat48 && !mixer.inputState(1); }, 10s));
    endStream(mixer, 2);
    mixer.stop();
    EXPECT_EQ(sink->samples(), std::vector<float>(960, 0.75f));
}

TEST(AudioMixerTransform, AFailedThreadReleasesBlockedPushersAndStops) {
    kxtest::LogCapture logs;
    auto sink = std::make_shared<kxtest::RecordingSink>();
    sink->refuse("downstream refused");
    dsp::AudioMixerTransform mixer(sink, {1, 2}, kFloat48, {});
    std::atomic<int> reported{0};
    std::atomic<bool> wrongCode{false};
    mixer.setErrorCallback([&](dsp::IMediaFilter* node, const dsp::MediaFilterError& code) {
        wrongCode = wrongCode || node != &mixer || code != dsp::MediaFilterError::CaptureException;
        ++reported;
    });
    mixer.start();

    // Input 1 holds 490 ms while input 2 has nothing; the next pushes to 1 fill its buffer and then
    // wait for room. A full buffer makes the mixer mix input 2 as silence, and the sink's refusal
    // ends the mixing thread while a pusher may be waiting.
    pushBytes(mixer, 1, floatBytes(49 * k10msFloat48, 0.1f));
    std::atomic<bool> pusherDone{false};
    std::thread pusher([&] {
        try {
            pushBytes(mixer, 1, floatBytes(k10msFloat48, 0.1f));
            pushBytes(mixer, 1, floatBytes(2 * k10msFloat48, 0.1f));
        } catch (const std::exception&) {
            // The thread may already have failed when a push arrives; either way it returns.
        }
        pusherDone = true;
    });
    EXPECT_TRUE(kxtest::waitFor([&] { return pusherDone.load(); }, 10s)) << "the pusher is still blocked";
    pusher.join();
    EXPECT_TRUE(kxtest::waitFor([&] { return reported.load() == 1; }, 10s));
    EXPECT_FALSE(wrongCode.load());
    EXPECT_TRUE(
        logs.contains(spdlog::level::err, "Exception in AudioMixerTransform thread: downstream refused"));
    EXPECT_TRUE(mixer.finished());
    EXPECT_NO_THROW(mixer.stop()) << "inputs never ended, but the mixer has finished";
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pushBytes(mixer, 2, floatBytes(k10msFloat48, 0.1f)); }),
              "push received in AudioMixerTransform while it's stopped");
}

TEST(AudioMixerTransform, DestructionAfterAFailedStopEndsTheThread) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    auto mixer = std::make_unique<dsp::AudioMixerTransform>(sink, std::vector<uint32_t>{1, 2}, kFloat48,
                                                            std::vector<float>{});
    mixer->start();
    pushBytes(*mixer, 1, floatBytes(k10msFloat48, 0.1f));
    EXPECT_THROW(mixer->stop(), std::runtime_error);
    mixer.reset(); // must join the running thread, not terminate the process
    SUCCEED();
}

} // namespace
} // namespace kestrelux

namespace kestrelux {
namespace {

// An application that plays nothing delivers nothing: once another input's buffer is full and the
// silent one has delivered nothing for as long as the buffer holds, it is mixed as silence and no
// longer waited for, until it delivers again.
TEST(AudioMixerTransform, ASilentInputIsMixedAsSilenceOnceAnotherFillsItsBuffer) {
    kxtest::LogCapture logs;
    os::ManualClock clock;
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {0, 1}, kFloat48, {1.0f, 0.5f}, clock);

    // A full buffer alone is not enough: input 1 showed up (here: the start) too recently.
    pushBytes(mixer, 0, floatBytes(50 * k10msFloat48, 0.25f));
    clock.advanceMs(300);
    EXPECT_FALSE(mixer.runMixingStep());
    EXPECT_FALSE(mixer.inputIdle(1));
    // 500 ms without a packet and a full buffer: input 1 goes idle, the 500 ms go out with silence
    // in its place.
    clock.advanceMs(200);
    EXPECT_TRUE(mixer.runMixingStep());
    EXPECT_TRUE(mixer.inputIdle(1));
    EXPECT_EQ(sink->bytes(), 50u * k10msFloat48);
    EXPECT_TRUE(logs.contains("input 1 delivered nothing for 500 ms while another's buffer is full"));

    // While it is idle, 10 ms of input 0 are mixed at once.
    pushBytes(mixer, 0, floatBytes(k10msFloat48, 0.25f));
    EXPECT_TRUE(mixer.runMixingStep());
    EXPECT_EQ(sink->bytes(), 51u * k10msFloat48);

    // It delivers again: waited for as before, and mixed at its gain from here on.
    pushBytes(mixer, 1, floatBytes(k10msFloat48, 0.5f));
    EXPECT_FALSE(mixer.inputIdle(1));
    EXPECT_TRUE(logs.contains("input 1 delivers again"));
    pushBytes(mixer, 0, floatBytes(2 * k10msFloat48, 0.25f));
    EXPECT_TRUE(mixer.runMixingStep());
    EXPECT_EQ(sink->bytes(), 52u * k10msFloat48) << "only what both hold is mixed";
    EXPECT_FALSE(mixer.runMixingStep()) << "the second 10 ms of input 0 wait for input 1";

    const auto out = sink->samples();
    const size_t perPeriod = k10msFloat48 / 4;
    ASSERT_EQ(out.size(), 52 * perPeriod);
    for (size_t i = 0; i < 51 * perPeriod; ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.25f) << "sample " << i << " (input 1 as silence)";
    }
    for (size_t i = 51 * perPeriod; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.5f) << "sample " << i << " (0.25 + 0.5 x 0.5)";
    }
}

// An input whose audio may come late in one burst (a server that hands an application's own
// audio over late) is waited for as long as it was set to, and the audio it then brings is mixed
// in its place, not after silence.
TEST(AudioMixerTransform, AnInputAllowedToComeLateIsWaitedForThatLong) {
    kxtest::LogCapture logs;
    os::ManualClock clock;
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {0, 1}, kFloat48, {1.0f, 0.5f}, clock);
    mixer.setIdleAfter(2'000'000'000);

    pushBytes(mixer, 0, floatBytes(50 * k10msFloat48, 0.25f));
    clock.advanceMs(1500);
    EXPECT_FALSE(mixer.runMixingStep()) << "1.5 s of a 2 s allowance: still waited for";
    EXPECT_FALSE(mixer.inputIdle(1));
    EXPECT_EQ(sink->bytes(), 0u);

    // Its late audio arrives at once: mixed beside the other's, from the first frame.
    pushBytes(mixer, 1, floatBytes(50 * k10msFloat48, 0.5f));
    EXPECT_TRUE(mixer.runMixingStep());
    const auto out = sink->samples();
    ASSERT_EQ(out.size(), 50 * k10msFloat48 / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], 0.5f) << "sample " << i << " (0.25 + 0.5 x 0.5)";
    }
    EXPECT_FALSE(logs.contains("delivered nothing"));

    // Beyond the allowance it goes idle as any other input would.
    pushBytes(mixer, 0, floatBytes(50 * k10msFloat48, 0.25f));
    clock.advanceMs(2000);
    EXPECT_TRUE(mixer.runMixingStep());
    EXPECT_TRUE(mixer.inputIdle(1));
    EXPECT_TRUE(logs.contains("input 1 delivered nothing for 2000 ms while another's buffer is full"));
}

// An idle input that ends after every other input has left still ends the mixer.
TEST(AudioMixerTransform, AnIdleInputThatEndsLastFinishesTheMixer) {
    os::ManualClock clock;
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {0, 1}, kFloat48, {}, clock);
    pushBytes(mixer, 0, floatBytes(50 * k10msFloat48, 0.25f));
    clock.advanceMs(600);
    EXPECT_TRUE(mixer.runMixingStep());
    ASSERT_TRUE(mixer.inputIdle(1));
    pushBytes(mixer, 0, floatBytes(k10msFloat48 / 2, 0.25f));
    endStream(mixer, 0);
    EXPECT_TRUE(mixer.runMixingStep());
    EXPECT_EQ(sink->bytes(), 50u * k10msFloat48 + k10msFloat48 / 2) << "the ended input's rest went out";
    EXPECT_FALSE(mixer.finished());
    endStream(mixer, 1);
    mixer.runMixingStep();
    EXPECT_TRUE(mixer.finished());
    EXPECT_NO_THROW(mixer.stop());
}

// On its own thread: a player whose pushes would wait for room forever behind a silent input
// keeps going, and every frame it delivers arrives once.
TEST(AudioMixerTransform, ASilentInputNeverStallsTheOthersCaptureThread) {
    auto sink = std::make_shared<kxtest::RecordingSink>();
    dsp::AudioMixerTransform mixer(sink, {0, 1}, kFloat48, {});
    mixer.start();
    std::thread player([&] {
        for (int i = 0; i < 200; ++i) { // two seconds of 10 ms packets, four buffers' worth
            pushBytes(mixer, 0, floatBytes(k10msFloat48, 0.1f));
        }
    });
    player.join();
    EXPECT_TRUE(kxtest::waitFor([&] { return sink->bytes() >= 150u * k10msFloat48; }, 10s));
    pushBytes(mixer, 0, {}, 0);
    pushBytes(mixer, 1, {}, 0);
    mixer.stop();
    EXPECT_EQ(sink->bytes(), 200u * k10msFloat48);
}

} // namespace
} // namespace kestrelux
