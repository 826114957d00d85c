/*
 * Tests the three steps of sample conversion: choosing an encoding for a description, converting
 * samples to and from float, and mapping channels on interleaved floats. Integer samples are
 * scaled by their negative full scale, so 16-bit values are divided by 32768 on the way in and
 * multiplied by it on the way out. Expected values are written as raw bytes or integers, so
 * decoding and encoding are first checked apart from each other and only then as a round trip.
 */
#include "core/dsp/SampleConversion.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace kestrelux {
namespace {

// Leaves rate, channels and frame size at zero; format and bit depth are enough to choose an
// encoding.
dsp::AudioDescription describe(dsp::SampleFormat format, uint32_t bits) {
    dsp::AudioDescription d;
    d.format = format;
    d.bitsPerSample = bits;
    return d;
}

TEST(SampleConversion, EncodingOfTheFormatsWeConvert) {
    struct Case {
        dsp::SampleFormat format;
        uint32_t bits;
        // An empty optional marks a pair without an encoding. Bit depth alone does not decide: 16
        // bits works as integer and not as float.
        std::optional<dsp::SampleEncoding> encoding;
    } cases[] = {
        {dsp::SampleFormat::Float, 32, dsp::SampleEncoding::Float32},
        {dsp::SampleFormat::Float, 64, std::nullopt},
        {dsp::SampleFormat::Float, 16, std::nullopt},
        {dsp::SampleFormat::Pcm, 16, dsp::SampleEncoding::Int16},
        {dsp::SampleFormat::Pcm, 24, dsp::SampleEncoding::Int24},
        {dsp::SampleFormat::Pcm, 32, dsp::SampleEncoding::Int32},
        {dsp::SampleFormat::Pcm, 8, std::nullopt},
        {static_cast<dsp::SampleFormat>(7), 32, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dsp::encodingOf(describe(c.format, c.bits)), c.encoding) << c.bits;
    }
}

// Pairs the stored bytes of one sample with the float they must decode to.
struct CodecCase {
    dsp::SampleEncoding encoding;
    std::vector<uint8_t> bytes; // one sample, little-endian
    float value;
};

TEST(SampleConversion, DecodesFullScaleAndSignOfEveryEncoding) {
    const float minus1 = -1.0f;
    const float oneFloat = 1.0f;
    std::vector<uint8_t> floatBytes(4);
    // The float's bytes are copied with memcpy in the machine's own order, unlike the integer
    // rows, which are spelled out with the lowest byte first.
    std::memcpy(floatBytes.data(), &minus1, 4);
    std::vector<uint8_t> floatOne(4);
    std::memcpy(floatOne.data(), &oneFloat, 4);
    const CodecCase cases[] = {
        {dsp::SampleEncoding::Int16, {0x00, 0x80}, -1.0f},
        {dsp::SampleEncoding::Int16, {0xFF, 0x7F}, 32767.0f / 32768.0f},
        {dsp::SampleEncoding::Int16, {0x00, 0x40}, 0.5f},
        {dsp::SampleEncoding::Int16, {0xFF, 0xFF}, -1.0f / 32768.0f},
        {dsp::SampleEncoding::Int24, {0x00, 0x00, 0x80}, -1.0f},
        {dsp::SampleEncoding::Int24, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
        {dsp::SampleEncoding::Int24, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608.0f},
        {dsp::SampleEncoding::Int24, {0x00, 0x00, 0x40}, 0.5f},
        {dsp::SampleEncoding::Int32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {dsp::SampleEncoding::Int32, {0x00, 0x00, 0x00, 0xC0}, -0.5f},
        {dsp::SampleEncoding::Float32, floatBytes, -1.0f},
        {dsp::SampleEncoding::Float32, floatOne, 1.0f},
    };
    // The scale is lopsided: 0x8000 gives exactly -1, but the largest 16-bit value gives 32767 /
    // 32768, just under 1. The 24-bit rows with a high last byte also check sign extension: FF FF
    // FF is -1, not 16777215.
    for (const auto& c : cases) {
        // Read from an odd offset: packets need not be aligned.
        std::vector<uint8_t> buffer(1 + c.bytes.size());
        std::memcpy(buffer.data() + 1, c.bytes.data(), c.bytes.size());
        // 99 lies outside every expected value, so a decoder that writes nothing is noticed.
        float out = 99.0f;
        dsp::decodeToFloat(c.encoding, buffer.data() + 1, &out, 1);
        EXPECT_FLOAT_EQ(out, c.value) << static_cast<int>(c.encoding) << " " << int{c.bytes.back()};
    }
}

TEST(SampleConversion, EncodingRoundsAndSaturates) {
    struct Case {
        dsp::SampleEncoding encoding;
        float value;
        int64_t expected;
    } cases[] = {
        {dsp::SampleEncoding::Int16, 1.0f, 32767},
        {dsp::SampleEncoding::Int16, 1.5f, 32767},
        {dsp::SampleEncoding::Int16, -1.0f, -32768},
        {dsp::SampleEncoding::Int16, -7.0f, -32768},
        {dsp::SampleEncoding::Int16, 0.5f, 16384},
        {dsp::SampleEncoding::Int16, 1.4f / 32768.0f, 1},
        {dsp::SampleEncoding::Int16, 1.6f / 32768.0f, 2},
        {dsp::SampleEncoding::Int16, -1.6f / 32768.0f, -2},
        {dsp::SampleEncoding::Int16, std::numeric_limits<float>::quiet_NaN(), 0},
        {dsp::SampleEncoding::Int24, 1.0f, 8388607},
        {dsp::SampleEncoding::Int24, -1.0f, -8388608},
        {dsp::SampleEncoding::Int24, -0.5f, -4194304},
        {dsp::SampleEncoding::Int32, 1.0f, 2147483647},
        {dsp::SampleEncoding::Int32, -1.0f, -2147483648LL},
        {dsp::SampleEncoding::Int32, 0.25f, 536870912},
        {dsp::SampleEncoding::Int32, std::numeric_limits<float>::infinity(), 2147483647},
    };
    // 1.0 scales to 32768, one above the largest 16-bit value, and has to be held at 32767.
    // Fractions go to the nearest integer, so 1.6 becomes 2 and -1.6 becomes -2, where truncation
    // would give 1 and -1. NaN becomes silence, since converting it to an integer directly is
    // undefined.
    for (const auto& c : cases) {
        // One byte of offset plus up to four bytes of sample, so the writes land on an odd offset
        // within the array.
        uint8_t bytes[5] = {};
        dsp::encodeFromFloat(c.encoding, &c.value, bytes + 1, 1);
        int64_t got = 0;
        switch (c.encoding) {
        case dsp::SampleEncoding::Int16: {
            int16_t v;
            std::memcpy(&v, bytes + 1, 2);
            got = v;
            break;
        }
        case dsp::SampleEncoding::Int24:
            // The three bytes go into the top of a 32-bit word, and the shift back down by 8
            // carries the sign along: 00 00 80 becomes 0x80000000 and then -8388608. Joined from
            // bit 0 upward, it would read as +8388608.
            got = static_cast<int32_t>((uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                                       (uint32_t{bytes[3]} << 24)) >>
                  8;
            break;
        // Covers the 32-bit integer rows; the table has no float row, which would be misread here.
        default: {
            int32_t v;
            std::memcpy(&v, bytes + 1, 4);
            got = v;
        }
        }
        EXPECT_EQ(got, c.expected) << static_cast<int>(c.encoding) << " " << c.value;
    }
}

TEST(SampleConversion, IntegerSamplesSurviveARoundTripThroughFloat) {
    // Every 16-bit value and a spread of 24-bit values come back exactly.
    std::vector<uint8_t> in16(65536 * 2);
    // The counter is an int, because an int16_t could never exceed 32767 and the loop would not
    // end. Adding 32768 turns -32768 into index 0.
    for (int v = -32768; v <= 32767; ++v) {
        const auto s = static_cast<int16_t>(v);
        std::memcpy(in16.data() + 2 * (v + 32768), &s, 2);
    }
    std::vector<float> f(65536);
    std::vector<uint8_t> out16(in16.size());
    dsp::decodeToFloat(dsp::SampleEncoding::Int16, in16.data(), f.data(), 65536);
    dsp::encodeFromFloat(dsp::SampleEncoding::Int16, f.data(), out16.data(), 65536);
    EXPECT_EQ(out16, in16);

    std::vector<uint8_t> in24;
    // A float has a 24-bit significand, so each 24-bit sample divided by 8388608 is exact and can
    // return unchanged. The values include both extremes and the places where a byte carries over.
    // 32-bit samples are left out of this test, as a float cannot hold all of them.
    for (int32_t v : {-8388608, -8388607, -65536, -1, 0, 1, 255, 256, 65535, 4194304, 8388607}) {
        // The casts keep the low 8 bits, so -65536 is stored as 00 00 FF.
        in24.push_back(static_cast<uint8_t>(v));
        in24.push_back(static_cast<uint8_t>(v >> 8));
        in24.push_back(static_cast<uint8_t>(v >> 16));
    }
    const size_t n = in24.size() / 3;
    std::vector<float> f24(n);
    std::vector<uint8_t> out24(in24.size());
    dsp::decodeToFloat(dsp::SampleEncoding::Int24, in24.data(), f24.data(), n);
    dsp::encodeFromFloat(dsp::SampleEncoding::Int24, f24.data(), out24.data(), n);
    EXPECT_EQ(out24, in24);
}

TEST(SampleConversion, ChannelMappingRules) {
    // Two frames in: mono {a, b}; stereo {L, R}; six channels 1..6 per frame (offset 10 for frame 2).
    const std::vector<float> mono = {0.5f, -0.25f};
    const std::vector<float> stereo = {0.5f, 0.25f, -1.0f, 0.0f};
    const std::vector<float> six = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char* name;
        const std::vector<float>* src;
        uint32_t srcChannels;
        uint32_t dstChannels;
        std::vector<float> expected;
    } cases[] = {
        {"1->1 copies", &mono, 1, 1, {0.5f, -0.25f}},
        {"1->2 into both", &mono, 1, 2, {0.5f, 0.5f, -0.25f, -0.25f}},
        {"1->6 into the first two", &mono, 1, 6, {0.5f, 0.5f, 0, 0, 0, 0, -0.25f, -0.25f, 0, 0, 0, 0}},
        {"2->1 averages", &stereo, 2, 1, {0.375f, -0.5f}},
        {"2->2 copies", &stereo, 2, 2, {0.5f, 0.25f, -1.0f, 0.0f}},
        {"2->3 L R then silence", &stereo, 2, 3, {0.5f, 0.25f, 0, -1.0f, 0.0f, 0}},
        {"2->6 L R then silence", &stereo, 2, 6, {0.5f, 0.25f, 0, 0, 0, 0, -1.0f, 0.0f, 0, 0, 0, 0}},
        {"6->6 copies", &six, 6, 6, six},
        {"6->2 first two", &six, 6, 2, {1, 2, 11, 12}},
        {"6->1 averages the first two", &six, 6, 1, {1.5f, 11.5f}},
        {"6->4 first two then silence", &six, 6, 4, {1, 2, 0, 0, 11, 12, 0, 0}},
    };
    // Only the first two source channels count whenever the layouts differ. Averaging them gives
    // (0.5 + 0.25) / 2 = 0.375 for stereo and (1 + 2) / 2 = 1.5 for six channels; 6->4 leaves
    // channels 3 and 4 silent rather than copying them.
    for (const auto& c : cases) {
        // Filled with 99 so that the silent channels must really be written as 0. The size is for
        // two frames, matching the frame count passed below.
        std::vector<float> dst(2 * c.dstChannels, 99.0f);
        dsp::mapChannels(c.src->data(), c.srcChannels, dst.data(), c.dstChannels, 2);
        EXPECT_EQ(dst, c.expected) << c.name;
    }
}

} // namespace
} // namespace kestrelux
