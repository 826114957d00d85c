#include "plugin/takes/TakePlayer.h"

#include "tests/support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <mutex>
#include <numbers>

using namespace kestrelux::plugin;

namespace {

// A take file: a sine of `hz` on channel 0 and, for stereo, half of it inverted on channel 1.
juce::File writeTake(const kxtest::TempDir& dir, const std::string& name, double rate, int channels,
                     double hz, double seconds) {
    const juce::File file(juce::String((dir / name).string()));
    juce::WavAudioFormat wav;
    // The writer takes over the released stream, and its destruction on return completes the WAV
    // header, so the take is readable once the caller has the file.
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
        file.createOutputStream().release(), rate, static_cast<unsigned>(channels), 24, {}, 0));
    const int frames = static_cast<int>(rate * seconds);
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / rate));
        buffer.setSample(0, i, v);
        if (channels > 1) {
            // Opposite sign and half the level keep the channels apart: peaks are 0.5 on the left
            // and 0.25 on the right, so a test can tell left alone from a mix.
            buffer.setSample(1, i, -0.5f * v);
        }
    }
    writer->writeFromAudioSampleBuffer(buffer, 0, frames);
    return file;
}

// An output device the test drives by hand: it renders a block when asked.
class FakeDevice final : public juce::AudioIODevice {
public:
    FakeDevice() : juce::AudioIODevice("Fake Out", "Fake") {}
    juce::StringArray getOutputChannelNames() override { return {"L", "R"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    // The one rate and block size on offer match the current values reported below; open ignores
    // its arguments, so the device stays at 48000 Hz with 480-frame blocks of 10 ms.
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {480}; }
    int getDefaultBufferSize() override { return 480; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override {
        open_ = true;
        return {};
    }
    void close() override { open_ = false; }
    bool isOpen() override { return open_; }
    void start(juce::AudioIODeviceCallback* callback) override {
        // Shared with render, so the callback has been told about the device before a block can be
        // requested from it.
        std::lock_guard lock(lock_);
        callback_ = callback;
        if (callback_ != nullptr) {
            callback_->audioDeviceAboutToStart(this);
        }
    }
    void stop() override {
        // Waits for a block in progress before the callback is told to stop and dropped; a render
        // after that yields silence.
        std::lock_guard lock(lock_);
        if (callback_ != nullptr) {
            callback_->audioDeviceStopped();
        }
        callback_ = nullptr;
    }
    bool isPlaying() override { return callback_ != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 480; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    // 3 is binary 11, so outputs 0 and 1 are active, matching the two channel pointers that render
    // passes.
    juce::BigInteger getActiveOutputChannels() const override { return juce::BigInteger(3); }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    // One 480-frame block; returns its peak on both channels.
    std::pair<float, float> render() {
        std::lock_guard lock(lock_);
        juce::AudioBuffer<float> out(2, 480);
        // A new buffer holds undefined samples; clearing it makes the peaks 0 when no callback is
        // set.
        out.clear();
        if (callback_ != nullptr) {
            callback_->audioDeviceIOCallbackWithContext(nullptr, 0, out.getArrayOfWritePointers(), 2, 480,
                                                        {});
        }
        return {out.getMagnitude(0, 0, 480), out.getMagnitude(1, 0, 480)};
    }

private:
    std::mutex lock_;
    juce::AudioIODeviceCallback* callback_ = nullptr;
    bool open_ = false;
};

// Offers one output, backed by FakeDevice, to a JUCE device manager. The device it creates is also
// stored in the test's pointer, which is how a test gets to call render on an object the manager
// owns. That pointer owns nothing and is usable only while the manager keeps the device.
class FakeDeviceType final : public juce::AudioIODeviceType {
public:
    explicit FakeDeviceType(FakeDevice*& created) : juce::AudioIODeviceType("Fake"), created_(created) {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool input) const override {
        return input ? juce::StringArray() : juce::StringArray("Fake Out");
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    // -1 means not found: the answer for a null device and for the input side, which lists no
    // devices.
    int getIndexOfDevice(juce::AudioIODevice* d, bool input) const override {
        return d != nullptr && !input ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // An empty output name is accepted as a request for the default; a name other than the listed
    // one gives null.
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String&) override {
        if (output.isNotEmpty() && output != "Fake Out") {
            return nullptr;
        }
        created_ = new FakeDevice();
        return created_;
    }

private:
    FakeDevice*& created_;
};

// Shared setup for the player tests. The environments capture this object by address, so it has to
// outlive the player; tests get that by declaring it first.
struct Fixture {
    TakePlayer::Environment environment() {
        TakePlayer::Environment env;
        env.millisecondCounter = [this] { return ms; };
        // Counts the attempt and fails with a reason, so a test can see both that the player
        // turned to a device and what it did when there was none.
        env.openDevice = [this](juce::String& error) -> std::unique_ptr<juce::AudioDeviceManager> {
            ++deviceAttempts;
            error = "no device in this test";
            return nullptr;
        };
        return env;
    }
    // The same, with the fake output device (`device` is set when the player opens it).
    TakePlayer::Environment withFakeDevice(FakeDevice*& device) {
        TakePlayer::Environment env = environment();
        // Replaces the failing opener, so deviceAttempts does not move with this environment. The
        // test's pointer is held by reference and must outlive the player.
        env.openDevice = [&device](juce::String& error) -> std::unique_ptr<juce::AudioDeviceManager> {
            auto manager = std::make_unique<juce::AudioDeviceManager>();
            // Has to be registered before initialise, which picks the device from the types the
            // manager knows.
            manager->addAudioDeviceType(std::make_unique<FakeDeviceType>(device));
            // No inputs, two outputs, no saved settings, default device as fallback. JUCE returns
            // an empty string on success, but that alone does not prove a device is open, hence
            // the second check below.
            error = manager->initialise(0, 2, nullptr, true);
            return error.isEmpty() && manager->getCurrentAudioDevice() != nullptr ? std::move(manager)
                                                                                  : nullptr;
        };
        return env;
    }

    // Members are built in this order and destroyed in reverse, so the isolated user is in place
    // before JUCE starts and remains until after it shuts down.
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    kxtest::TempDir dir;
    uint32_t ms = 5000;
    int deviceAttempts = 0;
};

// Renders one host block once the preview thread has a whole block ready (it needs a moment to
// fill after a start; a host calls at the pace of its device, not as fast as it can); true when the
// block carries the preview from its first to its last frame.
bool renderFullBlock(TakePlayer& player, juce::AudioBuffer<float>& block) {
    const int n = block.getNumSamples();
    if (!kxtest::waitFor([&] { return player.bufferedFrames() >= n; }, std::chrono::seconds(20))) {
        return false;
    }
    // process adds to what the block already holds, so samples left from an earlier call would
    // pass for preview audio.
    block.clear();
    player.process(block);
    // At 48 kHz a 440 Hz cycle is about 109 frames, so 64 frames span more than half a cycle and
    // cannot be silent just because the sine passes through zero.
    return block.getMagnitude(0, 0, 64) > 0.0f && block.getMagnitude(0, n - 64, 64) > 0.0f;
}

// Frequency from the first and last rising zero crossings of channel 0.
double measuredHz(const juce::AudioBuffer<float>& block, double rate) {
    const float* d = block.getReadPointer(0);
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (int i = 1; i < block.getNumSamples(); ++i) {
        if (d[i - 1] < 0.0f && d[i] >= 0.0f) {
            // Interpolates between the two samples for a sub-frame position: -0.1 followed by 0.3
            // gives -0.1 / -0.4 = 0.25, a quarter frame after i - 1.
            const double at = (i - 1) + d[i - 1] / (d[i - 1] - d[i]);
            if (first < 0.0) {
                first = at;
            }
            last = at;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 periods. With fewer than two there is no period to measure, and 0
    // makes the caller's comparison fail instead of dividing by zero.
    return crossings < 2 ? 0.0 : (crossings - 1) / ((last - first) / rate);
}

} // namespace

TEST(TakePlayer, MonoTakePlaysOnBothChannelsAndStereoIntoMonoPlaysLeft) {
    Fixture f;
    TakePlayer player(f.environment());
    player.prepare(48000.0, 4096);
    {
        SCOPED_TRACE("mono take, stereo host");
        ASSERT_TRUE(player.play(writeTake(f.dir, "mono.wav", 48000.0, 1, 440.0, 3.0)));
        EXPECT_EQ(player.mode(), TakePlayer::Host);
        juce::AudioBuffer<float> block(2, 4096);
        ASSERT_TRUE(renderFullBlock(player, block));
        for (int i = 0; i < 4096; ++i) {
            // Exact equality holds because both outputs should carry the same mono samples, not
            // separately computed ones.
            ASSERT_EQ(block.getSample(0, i), block.getSample(1, i)) << i;
        }
        EXPECT_GT(player.positionSeconds(), 0.0);
        EXPECT_NEAR(player.lengthSeconds(), 3.0, 1e-6);
    }
    {
        SCOPED_TRACE("stereo take, mono host; the host's own content stays under the preview");
        ASSERT_TRUE(player.play(writeTake(f.dir, "stereo.wav", 48000.0, 2, 440.0, 3.0)));
        juce::AudioBuffer<float> block(1, 4096);
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                // Refilled on each attempt because process mixes in place; otherwise previews from
                // earlier attempts would pile up on the host's 0.25.
                for (int i = 0; i < 4096; ++i) {
                    block.setSample(0, i, 0.25f);
                }
                player.process(block);
                // An untouched stretch has a magnitude of exactly 0.25, so a difference at both
                // ends shows that the preview spans the block.
                return block.getMagnitude(0, 0, 64) != 0.25f && block.getMagnitude(0, 4032, 64) != 0.25f;
            },
            std::chrono::seconds(20)));
        // Left is the positive sine: host 0.25 plus a full-scale 0.5 sine reaches above 0.7.
        EXPECT_GT(block.findMinMax(0, 0, 4096).getEnd(), 0.7f);
        // Left alone bottoms out at 0.25 - 0.5 = -0.25. The right channel would peak at only 0.5,
        // and an average of both at 0.375, so neither would pass the check above.
        EXPECT_GT(block.findMinMax(0, 0, 4096).getStart(), -0.3f);
    }
}

TEST(TakePlayer, A44kTakeInA48kHostKeepsItsPitch) {
    Fixture f;
    TakePlayer player(f.environment());
    player.prepare(48000.0, 9600);
    ASSERT_TRUE(player.play(writeTake(f.dir, "take.wav", 44100.0, 2, 441.0, 4.0)));
    juce::AudioBuffer<float> block(2, 9600);
    ASSERT_TRUE(renderFullBlock(player, block));
    // The block is 0.2 seconds, about 88 cycles. Played without resampling, the take would read
    // 441 * 48000 / 44100 = 480 Hz, far outside the tolerance.
    EXPECT_NEAR(measuredHz(block, 48000.0), 441.0, 1.0);
}

// Pins the two waiting times by stepping the clock to either side of them. The opener fails here,
// so giving up on the host shows as one more device attempt followed by Idle.
TEST(TakePlayer, MovesOffAHostThatNeverRendersOrStopsCalling) {
    Fixture f;
    TakePlayer player(f.environment());
    const juce::File take = writeTake(f.dir, "take.wav", 48000.0, 2, 440.0, 3.0);
    {
        SCOPED_TRACE("never prepared: straight to the device, none here: a clean false");
        EXPECT_FALSE(player.play(take));
        EXPECT_EQ(f.deviceAttempts, 1);
        EXPECT_EQ(player.mode(), TakePlayer::Idle);
        EXPECT_EQ(player.currentFile(), juce::File());
    }
    player.prepare(48000.0, 512);
    {
        SCOPED_TRACE("prepared but never called");
        ASSERT_TRUE(player.play(take));
        f.ms += 200;
        player.tick();
        EXPECT_EQ(player.mode(), TakePlayer::Host);
        // 300 ms after play without a single process call is too long, while 200 ms was still
        // tolerated.
        f.ms += 100;
        player.tick();
        EXPECT_EQ(f.deviceAttempts, 2);
        EXPECT_EQ(player.mode(), TakePlayer::Idle);
    }
    {
        SCOPED_TRACE("called, then the host stops calling");
        ASSERT_TRUE(player.play(take));
        juce::AudioBuffer<float> block(2, 512);
        player.process(block);
        f.ms += 400;
        player.tick();
        EXPECT_EQ(player.mode(), TakePlayer::Host);
        player.process(block);
        // 800 ms have passed since the first process call but only 400 since the latest, so
        // staying on the host shows that each call restarts the wait.
        f.ms += 400;
        player.tick();
        EXPECT_EQ(player.mode(), TakePlayer::Host);
        // Now 600 ms since the last call. A host that has rendered is given longer than one that
        // never did.
        f.ms += 200;
        player.tick();
        EXPECT_EQ(f.deviceAttempts, 3);
        EXPECT_EQ(player.mode(), TakePlayer::Idle);
    }
}

TEST(TakePlayer, StopsAtTheEndAndOnANewPreview) {
    Fixture f;
    TakePlayer player(f.environment());
    player.prepare(48000.0, 4800);
    const juce::File first = writeTake(f.dir, "first.wav", 48000.0, 2, 440.0, 0.5);
    const juce::File second = writeTake(f.dir, "second.wav", 48000.0, 1, 440.0, 0.5);
    ASSERT_TRUE(player.play(first));
    ASSERT_TRUE(player.play(second));
    EXPECT_EQ(player.currentFile(), second);
    // A file that cannot be opened still ends the preview that was running, so the player is left
    // Idle and not on the second take.
    EXPECT_FALSE(player.play(juce::File(juce::String((f.dir / "missing.wav").string()))));
    EXPECT_EQ(player.mode(), TakePlayer::Idle);

    ASSERT_TRUE(player.play(first));
    juce::AudioBuffer<float> block(2, 4800);
    // The take is 24000 frames, five blocks of 4800. The clock stands still in this loop, so the
    // host timeouts cannot be what brings the player to Idle.
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            player.process(block);
            player.tick();
            return player.mode() == TakePlayer::Idle;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(player.currentFile(), juce::File());
    block.clear();
    player.process(block); // idle: nothing added
    EXPECT_EQ(block.getMagnitude(0, 4800), 0.0f);
}

// Without a sound card the default device is a clean failure with a reason.
TEST(TakePlayer, DefaultDeviceIsADeviceOrAReason) {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    juce::String error;
    auto device = TakePlayer::openDefaultDevice(error);
    // Either outcome passes, since the machine may or may not have a sound card; what is checked
    // is that the error text agrees with the result.
    if (device != nullptr) {
        EXPECT_NE(device->getCurrentAudioDevice(), nullptr);
        EXPECT_TRUE(error.isEmpty());
    } else {
        EXPECT_TRUE(error.isNotEmpty());
    }
}

// Before the host prepares the plug-in the preview plays on the output device at once, and to the
// end; a host that never renders hands a running preview to the device.
TEST(TakePlayer, PlaysOnTheOutputDeviceWhenTheHostDoesNot) {
    Fixture f;
    FakeDevice* device = nullptr;
    TakePlayer player(f.withFakeDevice(device));
    const juce::File take = writeTake(f.dir, "mono.wav", 44100.0, 1, 440.0, 0.5);
    {
        SCOPED_TRACE("never prepared");
        ASSERT_TRUE(player.play(take));
        EXPECT_EQ(player.mode(), TakePlayer::Device);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                // Early blocks may be silent while the buffer fills. Once it has, a 480-frame
                // block holds over four cycles, so its peak nears 0.5 and clears 0.3 on both sides
                // of a mono take.
                const auto [left, right] = device->render();
                return left > 0.3f && right > 0.3f;
            },
            std::chrono::seconds(20)));
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                // The fake device has no thread of its own, so the take advances only through
                // these calls; tick then lets the player notice the end.
                device->render();
                player.tick();
                return player.mode() == TakePlayer::Idle;
            },
            std::chrono::seconds(20)));
        EXPECT_EQ(player.currentFile(), juce::File());
    }
    {
        SCOPED_TRACE("prepared, never called");
        player.prepare(48000.0, 512);
        ASSERT_TRUE(player.play(take));
        EXPECT_EQ(player.mode(), TakePlayer::Host);
        // Just past the wait for a host that has not called yet; the fake opener succeeds, so the
        // same preview continues on the device.
        f.ms += 251;
        player.tick();
        EXPECT_EQ(player.mode(), TakePlayer::Device);
        ASSERT_TRUE(kxtest::waitFor([&] { return device->render().first > 0.3f; }, std::chrono::seconds(20)));
        juce::AudioBuffer<float> block(2, 512);
        block.clear();
        player.process(block); // the host is no longer asked
        EXPECT_EQ(block.getMagnitude(0, 512), 0.0f);
        player.stop();
        EXPECT_EQ(player.mode(), TakePlayer::Idle);
    }
}

// A preview the host stopped calling in the middle moves to the device where it was, not back to
// the start; the position is what the audio side took out of the preview's buffer.
TEST(TakePlayer, MovingToTheDeviceKeepsThePosition) {
    Fixture f;
    FakeDevice* device = nullptr;
    TakePlayer player(f.withFakeDevice(device));
    player.prepare(48000.0, 4800);
    ASSERT_TRUE(player.play(writeTake(f.dir, "take.wav", 48000.0, 2, 440.0, 3.0)));
    juce::AudioBuffer<float> block(2, 4800);
    // Ten blocks of 4800 frames are 48000 frames, hence the position of at least 1.0 second below.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(renderFullBlock(player, block)); // a second of the take, block by block
    }
    const double before = player.positionSeconds();
    EXPECT_GE(before, 1.0);
    f.ms += 600;
    player.tick();
    ASSERT_EQ(player.mode(), TakePlayer::Device);
    // Nothing has been rendered on the device yet, so the position should be unchanged; the
    // tolerance of 0.001 seconds is 48 frames.
    EXPECT_NEAR(player.positionSeconds(), before, 0.001) << "where it was";
    ASSERT_TRUE(kxtest::waitFor([&] { return device->render().first > 0.3f; }, std::chrono::seconds(20)));
    // A restart from the beginning would leave the position far below one second after this short
    // wait.
    EXPECT_GT(player.positionSeconds(), 1.0);
    player.stop();
}
