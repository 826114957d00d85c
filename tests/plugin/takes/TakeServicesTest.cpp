// A real plug-in instance records and previews takes with the real pieces.
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

using namespace kestrelux::plugin;

TEST(TakeServices, AnInstanceRecordsAndPreviewsThroughItsSeams) {
    kxtest::IsolatedUser user;
    // Declared before the plug-in so that JUCE is running before it is created and until after it
    // is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<juce::AudioProcessor> base(createCapturePlugin(CaptureVariant::Instrument));
    ASSERT_NE(base, nullptr);
    auto& plugin = dynamic_cast<KestreluxCapturePlugin&>(*base);
    // The pointer casts give null if the plug-in holds other implementations than these, which the
    // asserts below turn into a test failure.
    auto* recorder = dynamic_cast<RecorderEngine*>(plugin.recorder());
    auto* player = dynamic_cast<TakePlayer*>(plugin.player());
    ASSERT_NE(recorder, nullptr);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(recorder->recordingsFolder().getFullPathName().toStdString(),
              (user.dataDir() / "Recordings").string());

    // Record a second of a tone as the capture-record thread would.
    ASSERT_TRUE(recorder->startRecording(48000.0, 2));
    std::vector<float> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    }
    const float* ptrs[2] = {tone.data(), tone.data()};
    // A hundred blocks of 480 frames make up the 48000, with both channels reading the same tone
    // at the same offset.
    for (int done = 0; done < 48000; done += 480) {
        const float* block[2] = {ptrs[0] + done, ptrs[1] + done};
        static_cast<RecorderInput&>(*recorder).pushAudio(block, 2, 480);
    }
    recorder->stopRecording();
    // Checked without waiting, so the finished take has to be listed by the time stopRecording
    // returns.
    ASSERT_EQ(recorder->takes.size(), 1u);
    const juce::File take = recorder->takeFile(0);
    ASSERT_TRUE(take.existsAsFile());

    // The host prepared the preview; record mode mixes it into the instrument's output.
    plugin.sessionState.captureMode.store(kRecordMode);
    player->prepare(48000.0, 512);
    ASSERT_TRUE(player->play(take));
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    // Repeated because the preview buffer needs time to fill; 0.3 lies well below the recorded
    // peak of 0.5.
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            plugin.processBlock(buffer, midi);
            return buffer.getMagnitude(0, 0, 512) > 0.3f && buffer.getMagnitude(1, 0, 512) > 0.3f;
        },
        std::chrono::seconds(20)));
    player->stop();
    // The buffer still holds the last audible block, so silence here means that processBlock
    // cleared the old samples as well as that the stopped player added nothing.
    plugin.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 512), 0.0f);
}
