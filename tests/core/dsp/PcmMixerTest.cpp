/*
 * Exercises the mixer on 16-bit and float samples: which formats its constructor refuses, how
 * gains and sums are computed, and what happens with no inputs, too many inputs or long buffers.
 * Most tests build a mixer from a description and a gain list, then run typed vectors through one
 * helper that hides the byte pointers. Input i is scaled by gain i, so the order of the buffers
 * matters.
 */
#include "core/dsp/PcmMixer.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kestrelux {
namespace {

dsp::AudioDescription describe(uint32_t channels, dsp::SampleFormat format, uint32_t bits) {
    dsp::AudioDescription d;
    d.sampleRate = 48000;
    d.channels = channels;
    d.bitsPerSample = bits;
    d.format = format;
    // Bits are turned into bytes after multiplying: 2 channels of 16 bits give 4 bytes per frame.
    d.blockAlign = channels * bits / 8;
    d.bytesPerSecond = d.blockAlign * 48000;
    return d;
}

// Mixes the inputs into a fresh buffer as long as the first one. The mixer gets one byte count for
// all buffers, so the other inputs must be at least that long.
template <typename T>
std::vector<T> mixOf(const dsp::PcmMixer& mixer, const std::vector<std::vector<T>>& inputs) {
    std::vector<const uint8_t*> areas;
    for (const auto& in : inputs) {
        // Only pointers are kept here, so the input vectors must outlive the mix call.
        areas.push_back(reinterpret_cast<const uint8_t*>(in.data()));
    }
    // The output starts at 77 rather than 0, so a sample that the mixer fails to write shows up,
    // above all in the silence case, where 4 samples are used because there is no input to
    // measure.
    std::vector<T> out(inputs.empty() ? 4 : inputs[0].size(), T(77));
    mixer.mix(areas, out.size() * sizeof(T), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

TEST(PcmMixer, RefusesFormatsItCannotMix) {
    struct Case {
        dsp::AudioDescription format;
        const char* message;
    } cases[] = {
        {describe(3, dsp::SampleFormat::Float, 32), "PcmMixer: unsupported number of channels: 3"},
        {describe(0, dsp::SampleFormat::Float, 32), "PcmMixer: unsupported number of channels: 0"},
        {describe(6, dsp::SampleFormat::Pcm, 16), "PcmMixer: unsupported number of channels: 6"},
        {describe(2, dsp::SampleFormat::Pcm, 8), "PcmMixer: unsupported sample size: 8"},
        {describe(2, dsp::SampleFormat::Pcm, 24), "PcmMixer: unsupported sample size: 24"},
        {describe(2, dsp::SampleFormat::Float, 64), "PcmMixer: float requires 32 bits, got 64"},
    };
    // The refusal has to come from the constructor, before any buffer is seen. An exception of
    // another type is not caught here and fails the test.
    for (const auto& c : cases) {
        try {
            dsp::PcmMixer mixer(c.format, {1.0f});
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PcmMixer, SixteenBitTruncatesEachProductAndSaturatesTheSum) {
    struct Case {
        std::vector<float> gains;
        std::vector<int16_t> a, b;
        std::vector<int16_t> expected;
    } cases[] = {
        {{1.0f, 1.0f}, {30000, -30000, 100, 0}, {10000, -10000, -100, 0}, {32767, -32768, 0, 0}},
        {{1.0f, 1.0f}, {32767, -32768, 32767, 1}, {32767, -32768, -32768, -1}, {32767, -32768, -1, 0}},
        // 3 * 0.5 = 1.5 -> 1 and -3 * 0.5 = -1.5 -> -1 before summing (rounding would give 4 and -4).
        {{0.5f, 0.5f}, {3, -3, 3, 1}, {3, -3, -3, 1}, {2, -2, 0, 0}},
        {{0.0f, 1.0f}, {30000, 5, 5, 5}, {-7, 8, 9, 10}, {-7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        // In the first row 30000 + 10000 = 40000 is held at 32767 instead of wrapping to a
        // negative sample. In the last row a gain of 0 removes the first input entirely.
        dsp::PcmMixer mixer(describe(2, dsp::SampleFormat::Pcm, 16), c.gains);
        EXPECT_EQ(mixOf<int16_t>(mixer, {c.a, c.b}), c.expected);
    }
}

TEST(PcmMixer, FloatSumsInOrderWithoutClamping) {
    dsp::PcmMixer mixer(describe(2, dsp::SampleFormat::Float, 32), {1.0f, 0.5f, 0.25f});
    const std::vector<float> a = {0.8f, -0.9f, 0.0f, 1.0f};
    const std::vector<float> b = {0.8f, -0.9f, 0.5f, -2.0f};
    const std::vector<float> c = {0.4f, 0.0f, 0.0f, 4.0f};
    const auto out = mixOf<float>(mixer, {a, b, c});
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_FLOAT_EQ(out[i], a[i] + b[i] * 0.5f + c[i] * 0.25f) << i;
    }
    // 0.8 + 0.4 + 0.1 = 1.3, so float output may leave the range -1 to 1.
    EXPECT_FLOAT_EQ(out[0], 1.3f) << "no clamping";
}

TEST(PcmMixer, NoInputsIsSilenceAndTooFewGainsIsRefused) {
    dsp::PcmMixer mixer(describe(1, dsp::SampleFormat::Float, 32), {1.0f, 1.0f});
    // Fewer buffers than gains is allowed, here none against two; only the opposite case throws.
    EXPECT_EQ(mixOf<float>(mixer, {}), std::vector<float>(4, 0.0f));

    const std::vector<float> in(4, 0.1f);
    try {
        mixOf<float>(mixer, {in, in, in});
        ADD_FAILURE() << "three inputs mixed with two gains";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PcmMixer: 3 buffers but only 2 gains");
    }
}

TEST(PcmMixer, LongBuffersAreMixedWhole) {
    // More samples than one internal pass, and an odd count.
    const size_t n = 5000 + 3;
    std::vector<int16_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<int16_t>(i % 1000);
        // The index is cast to int before the sign changes, because negating a size_t would wrap.
        // Sums stay between -299 and 999, so saturation cannot hide a misplaced sample.
        b[i] = static_cast<int16_t>(-(static_cast<int>(i) % 300));
    }
    dsp::PcmMixer mixer(describe(1, dsp::SampleFormat::Pcm, 16), {1.0f, 1.0f});
    const auto out = mixOf<int16_t>(mixer, {a, b});
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], a[i] + b[i]) << i;
    }
}

TEST(PcmMixer, GainClamp) {
    struct Case {
        float given;
        float used;
    } cases[] = {
        {1.5f, 1.0f},
        {-0.2f, 0.0f},
        {0.3f, 0.3f},
        {std::numeric_limits<float>::infinity(), 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
    };
    for (const auto& c : cases) {
        // Infinity and NaN both end at full gain. NaN compares false with everything, so a rewrite
        // of the clamp must keep its result in mind.
        EXPECT_EQ(dsp::PcmMixer::clampGain(c.given), c.used) << c.given;
    }
}

} // namespace
} // namespace kestrelux
