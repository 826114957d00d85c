/*
 * Pins the defaults, derived fields and numeric codes of the media types, and the behaviour that a
 * sink inherits when it overrides only start, stop and push. Each test stands alone and shares no
 * state with the others.
 */
#include "core/dsp/MediaNode.h"

#include <gtest/gtest.h>

namespace kestrelux {
namespace {

TEST(MediaTypes, DefaultDescriptionIsZeroIntegerPcm) {
    const dsp::AudioDescription d;
    EXPECT_EQ(d.sampleRate, 0u);
    EXPECT_EQ(d.channels, 0u);
    EXPECT_EQ(d.bitsPerSample, 0u);
    EXPECT_EQ(d.format, dsp::SampleFormat::Pcm);
    EXPECT_EQ(static_cast<uint32_t>(d.format), 1u);
    EXPECT_EQ(d.blockAlign, 0u);
    EXPECT_EQ(d.bytesPerSecond, 0u);
    // A default format has kind 2, while the description inside it is all zero apart from the
    // format tag.
    EXPECT_EQ(dsp::MediaFormat{}.kind, 2u);
}

TEST(MediaTypes, Float32DescriptionDerivesFrameAndByteRates) {
    const auto d = dsp::AudioDescription::float32(44100, 6);
    EXPECT_EQ(d.format, dsp::SampleFormat::Float);
    EXPECT_EQ(d.bitsPerSample, 32u);
    // Six channels of 4 bytes give a 24-byte frame.
    EXPECT_EQ(d.blockAlign, 24u);
    EXPECT_EQ(d.bytesPerSecond, 44100u * 24u);
}

TEST(MediaTypes, WholeFramesRejectsPartialFramesAndZeroFrameSize) {
    const uint8_t bytes[64] = {};
    struct Case {
        uint64_t size;
        uint32_t blockAlign;
        // An empty optional means refused, which differs from 0: an empty packet is a valid count
        // of zero frames, but a zero frame size has no answer, and the division must not be tried.
        std::optional<uint64_t> frames;
    } cases[] = {
        {64, 8, 8},           {0, 8, 0}, {63, 8, std::nullopt}, {12, 8, std::nullopt}, {24, 24, 1},
        {8, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto packet = dsp::makePacket(1, bytes, c.size);
        EXPECT_EQ(dsp::wholeFrames(*packet, c.blockAlign), c.frames) << c.size << "/" << c.blockAlign;
    }
}

TEST(MediaTypes, SinkWithoutReconfigureRefusesEveryFormat) {
    struct Sink : dsp::IMediaSink {
        void start() override {}
        void stop() override {}
        void push(uint32_t, const std::shared_ptr<dsp::MediaPacketSample>&) override {}
    } sink;
    // The format is a plausible one, so the refusal comes from the inherited default and not from
    // the values.
    EXPECT_FALSE(sink.reconfigureInput(
        dsp::MediaFormat{dsp::kMediaKindPcm, dsp::AudioDescription::float32(48000, 2)}));
    // The base error callback is a no-op and never calls back.
    bool called = false;
    sink.setErrorCallback([&](dsp::IMediaFilter*, const dsp::MediaFilterError&) { called = true; });
    EXPECT_FALSE(called);
}

TEST(MediaTypes, FilterErrorCodes) {
    EXPECT_EQ(static_cast<uint32_t>(dsp::MediaFilterError::CaptureHResult), 1u);
    EXPECT_EQ(static_cast<uint32_t>(dsp::MediaFilterError::CaptureException), 2u);
    EXPECT_EQ(static_cast<uint32_t>(dsp::MediaFilterError::DeviceChanged), 50u);
}

} // namespace
} // namespace kestrelux
