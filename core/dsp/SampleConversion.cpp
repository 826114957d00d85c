/*
 * Converts samples between packed bytes and floats, and rearranges interleaved channels.
 * decodeToFloat and encodeFromFloat copy Float32 directly and otherwise loop over a codec that
 * withIntegerCodec picks once per buffer. mapChannels settles equal counts and mono itself and
 * leaves the rest to mapStereoToChannels. No state is kept, and callers must size the destination
 * beforehand.
 */
#include "core/dsp/SampleConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrelux::dsp {

namespace {

// Each scale is 2 to the power of bits - 1 and serves both directions, so 16- and 24-bit samples
// survive a round trip through float exactly.
constexpr float kInt16Scale = 32768.0f;
constexpr float kInt24Scale = 8388608.0f;
constexpr double kInt32Scale = 2147483648.0;

// Rounds to the nearest integer step and saturates at [lo, hi]. NaN becomes 0.
inline int64_t roundClamp(double v, int64_t lo, int64_t hi) {
    // NaN is the one value unequal to itself. It would slip past both range tests below and reach
    // llround, which has no defined result for it.
    if (!(v == v)) {
        return 0;
    }
    if (v <= static_cast<double>(lo)) {
        return lo;
    }
    // Full scale lands here: 1.0 * 32768 exceeds 32767 and becomes 32767, while -1.0 gives -32768
    // exactly. Infinities are caught by these tests too, so llround sees only values in range.
    if (v >= static_cast<double>(hi)) {
        return hi;
    }
    return std::llround(v);
}

} // namespace

void mapStereoToChannels(const float* src, float* dst, size_t frames, uint32_t dstChannels) {
    if (dstChannels == 0) {
        return;
    }
    if (dstChannels == 1) {
        // Halving the sum keeps two full-scale channels within range: 1.0 and 1.0 give 1.0, not
        // 2.0.
        for (size_t f = 0; f < frames; ++f) {
            dst[f] = (src[2 * f] + src[2 * f + 1]) * 0.5f;
        }
        return;
    }
    if (dstChannels == 2) {
        std::memcpy(dst, src, frames * 2 * sizeof(float));
        return;
    }
    for (size_t f = 0; f < frames; ++f) {
        float* out = dst + f * dstChannels;
        out[0] = src[2 * f];
        out[1] = src[2 * f + 1];
        std::fill(out + 2, out + dstChannels, 0.0f);
    }
}

std::optional<SampleEncoding> encodingOf(const AudioDescription& description) {
    switch (description.format) {
    case SampleFormat::Float:
        if (description.bitsPerSample == 32) {
            return SampleEncoding::Float32;
        }
        return std::nullopt;
    case SampleFormat::Pcm:
        switch (description.bitsPerSample) {
        case 16:
            return SampleEncoding::Int16;
        case 24:
            return SampleEncoding::Int24;
        case 32:
            return SampleEncoding::Int32;
        default:
            return std::nullopt;
        }
    }
    // Reached only by a format value that is neither of the two cases above.
    return std::nullopt;
}

uint32_t bytesPerSample(SampleEncoding encoding) {
    switch (encoding) {
    case SampleEncoding::Int16:
        return 2;
    case SampleEncoding::Int24:
        return 3;
    case SampleEncoding::Int32:
    case SampleEncoding::Float32:
        return 4;
    }
    return 0;
}

namespace {

// One codec per encoding: the bytes of a sample and its value as a float.
struct Int16Codec {
    static constexpr size_t kBytes = 2;
    static float decode(const uint8_t* p) {
        int16_t s;
        // Copied bytewise because a packet's data may be unaligned for int16_t; the bytes are
        // taken in the host's order.
        std::memcpy(&s, p, 2);
        return static_cast<float>(s) / kInt16Scale;
    }
    static void encode(float v, uint8_t* p) {
        const auto s = static_cast<int16_t>(roundClamp(double{v} * kInt16Scale, -32768, 32767));
        std::memcpy(p, &s, 2);
    }
};

struct Int24Codec {
    static constexpr size_t kBytes = 3;
    static float decode(const uint8_t* p) {
        // Assemble in the top three bytes of a 32-bit word, then shift down to sign-extend.
        const uint32_t u = (uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24);
        // Bytes 00 00 80 assemble to 0x80000000; shifted down by 8 that is -8388608, which decodes
        // to -1.0.
        return static_cast<float>(static_cast<int32_t>(u) >> 8) / kInt24Scale;
    }
    static void encode(float v, uint8_t* p) {
        // The unsigned cast keeps the two's complement bits, so -1 is written as FF FF FF.
        const auto s = static_cast<uint32_t>(roundClamp(double{v} * kInt24Scale, -8388608, 8388607));
        p[0] = static_cast<uint8_t>(s);
        p[1] = static_cast<uint8_t>(s >> 8);
        p[2] = static_cast<uint8_t>(s >> 16);
    }
};

struct Int32Codec {
    static constexpr size_t kBytes = 4;
    static float decode(const uint8_t* p) {
        int32_t s;
        std::memcpy(&s, p, 4);
        // A float has fewer bits than the sample, so large values are rounded: INT32_MAX decodes
        // to 1.0, which encode saturates back to INT32_MAX.
        return static_cast<float>(static_cast<double>(s) / kInt32Scale);
    }
    static void encode(float v, uint8_t* p) {
        const auto s = static_cast<int32_t>(roundClamp(double{v} * kInt32Scale, INT32_MIN, INT32_MAX));
        std::memcpy(p, &s, 4);
    }
};

// Calls `run` with the codec of an integer encoding; floats are copied by the callers.
template <class Run>
void withIntegerCodec(SampleEncoding encoding, Run run) {
    // `run` is a generic callable, compiled once per codec, so the choice is made outside the
    // sample loop.
    switch (encoding) {
    case SampleEncoding::Int16:
        run(Int16Codec{});
        return;
    case SampleEncoding::Int24:
        run(Int24Codec{});
        return;
    case SampleEncoding::Int32:
        run(Int32Codec{});
        return;
    case SampleEncoding::Float32:
        return;
    }
}

} // namespace

void decodeToFloat(SampleEncoding encoding, const uint8_t* src, float* dst, size_t samples) {
    if (encoding == SampleEncoding::Float32) {
        std::memcpy(dst, src, samples * sizeof(float));
        return;
    }
    withIntegerCodec(encoding, [&](auto codec) {
        for (size_t i = 0; i < samples; ++i) {
            dst[i] = codec.decode(src + codec.kBytes * i);
        }
    });
}

void encodeFromFloat(SampleEncoding encoding, const float* src, uint8_t* dst, size_t samples) {
    // Floats bypass roundClamp: values beyond full scale and NaN go out unchanged.
    if (encoding == SampleEncoding::Float32) {
        std::memcpy(dst, src, samples * sizeof(float));
        return;
    }
    withIntegerCodec(encoding, [&](auto codec) {
        for (size_t i = 0; i < samples; ++i) {
            codec.encode(src[i], dst + codec.kBytes * i);
        }
    });
}

void mapChannels(const float* src, uint32_t srcChannels, float* dst, uint32_t dstChannels, size_t frames) {
    if (srcChannels == 0 || dstChannels == 0) {
        return;
    }
    // Must come before the stereo rules, or 6 channels into 6 would lose the last four.
    if (srcChannels == dstChannels) {
        std::memcpy(dst, src, frames * srcChannels * sizeof(float));
        return;
    }
    if (srcChannels == 1) {
        // Mono into 6 fills two channels and silences four; mono into 1 would be caught above.
        const uint32_t copies = std::min<uint32_t>(dstChannels, 2);
        for (size_t f = 0; f < frames; ++f) {
            float* out = dst + f * dstChannels;
            std::fill(out, out + copies, src[f]);
            std::fill(out + copies, out + dstChannels, 0.0f);
        }
        return;
    }
    if (srcChannels == 2) {
        mapStereoToChannels(src, dst, frames, dstChannels);
        return;
    }
    // More than two channels: the first two as stereo, a frame at a time.
    for (size_t f = 0; f < frames; ++f) {
        // For 6 channels into 1, channels 0 and 1 are averaged and the other four are ignored.
        mapStereoToChannels(src + f * srcChannels, dst + f * dstChannels, 1, dstChannels);
    }
}

} // namespace kestrelux::dsp
