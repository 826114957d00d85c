// A microphone on a private PulseAudio server (its sine-source module) reaches the capture layer: the
// input-device list names it, never the sink's monitor, and MicrophoneSourceWasapi records its tone,
// picked by id or as the default input.

#include "core/devices/InputDevices.h"
#include "core/dsp/TimestampLatch.h"
#include "daemon/capture/MicrophoneSourceWasapi.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PulseServer.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

namespace kestrelux::daemon {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;

TEST(PulseMicrophone, ASineSourceIsListedAsAnInputAndRecordedAtItsFrequency) {
    KX_SKIP_ON_PIPEWIRE(
        "the microphone there is a pipe source (PipeWire has no sine source), and now and then "
        "the stamps of its packets run back by about 20 ms, which this row checks");
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    ASSERT_TRUE(server.loadModule("module-sine-source",
                                  "source_name=kx_mic rate=48000 frequency=330 "
                                  "source_properties='device.description=\"Studio Mic\"'"));
    auto system = audio::pulse::PulseAudioSystem::create();
    ASSERT_TRUE(system->connected()) << system->statusMessage();

    // Listed as a microphone; the sink's monitor is no input unless everything is asked for.
    const auto inputs = devices::listInputDevices(*system, false);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, "source:kx_mic");
    EXPECT_EQ(inputs[0].friendlyName, "Studio Mic");
    EXPECT_TRUE(inputs[0].isVirtual);
    EXPECT_FALSE(inputs[0].isLoopback);
    EXPECT_EQ(inputs[0].sampleRate, kRate);

    for (const std::string requested : {"source:kx_mic", "default"}) {
        SCOPED_TRACE(requested);
        auto sink = std::make_shared<kxtest::FramedRecordingSink>(sizeof(float)); // mono float
        MicrophoneSourceWasapi mic(*system, sink);
        std::atomic<float> loudest{0.0f};
        mic.levelCallback = [&](float peak) { loudest = std::max(loudest.load(), peak); };
        const dsp::AudioDescription format = mic.config(requested);
        EXPECT_EQ(format.sampleRate, kRate);
        EXPECT_EQ(format.channels, 1u);
        EXPECT_EQ(mic.activeDeviceId(), "source:kx_mic");
        EXPECT_EQ(mic.deviceName(), "Studio Mic");
        EXPECT_EQ(mic.deviceKind(), "virtual");

        mic.start();
        ASSERT_TRUE(kxtest::waitFor([&] { return sink->frames() >= 2 * kRate + kRate / 4; }, 15s));
        mic.stop();

        audio::pulse::test::Capture got;
        got.channels = 1;
        got.rate = kRate;
        // Stamps run on with the audio: each packet starts where the previous one ended, give or take
        // the latch's tolerance (within it a stream's own stamps are taken as they come, so a packet
        // shorter than the tolerance may even start before the previous one did).
        int64_t lastEnd = -1;
        for (const auto& p : sink->packets()) {
            got.samples.insert(got.samples.end(), p.samples.begin(), p.samples.end());
            if (lastEnd >= 0) {
                EXPECT_GE(p.stamp, lastEnd - dsp::TimestampLatch::kTolerance) << "stamps run on";
            }
            lastEnd = p.stamp + static_cast<int64_t>(p.frames * 10'000'000 / kRate);
        }
        // Past the start, and in the longest stretch without inserted silence: a server kept from the
        // CPU can deliver late, and the source then fills the gap with silence to keep time (it logs
        // "Capture gap"). The tone is measured where it arrived whole.
        const size_t start = kRate / 4;
        size_t bestFrom = start, bestLength = 0, runFrom = start, zeros = 0;
        for (size_t i = start; i <= got.samples.size(); ++i) {
            const bool end = i == got.samples.size();
            zeros = !end && got.samples[i] == 0.0f ? zeros + 1 : 0;
            if (end || zeros == 48) { // a millisecond of exact zeros is no part of a 330 Hz tone
                const size_t stop = end ? i : i + 1 - zeros;
                if (stop > runFrom && stop - runFrom > bestLength) {
                    bestFrom = runFrom;
                    bestLength = stop - runFrom;
                }
            }
            if (zeros >= 48) {
                runFrom = i + 1;
            }
        }
        ASSERT_GE(bestLength, kRate / 2) << "no half second of the tone arrived whole";
        audio::pulse::test::Capture whole;
        whole.channels = 1;
        whole.rate = kRate;
        whole.samples.assign(got.samples.begin() + static_cast<std::ptrdiff_t>(bestFrom),
                             got.samples.begin() + static_cast<std::ptrdiff_t>(bestFrom + bestLength));
        EXPECT_NEAR(audio::pulse::test::zeroCrossingFrequency(whole, 0, 0), 330.0, 1.0);
        // 100 ms windows hold whole cycles of 330 Hz; within the stretch a late server can still
        // break the tone's phase, which lowers only the windows it falls in.
        const double level = audio::pulse::test::steadiestToneAmplitude(whole, 330.0, 0, 0, kRate / 10);
        EXPECT_GT(level, 0.1);
        EXPECT_NEAR(audio::pulse::test::peakOf(whole, 0), level, 0.02) << "a pure tone's peak is its level";
        EXPECT_NEAR(loudest.load(), level, 0.02) << "the meter saw the same level";
    }
}

} // namespace
} // namespace kestrelux::daemon
