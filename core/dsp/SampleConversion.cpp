#include "core/dsp/SampleConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrelux {

namespace {

constexpr float kInt16Scale = 32768.0f;
constexpr float kInt24Scale = 8388608.0f;
constexpr double kInt32Scale = 2147483648.0;

// Rounds to the nearest integer step and saturates at [lo, hi]. NaN becomes 0.
inline int64_t roundClamp(double v, int64_t lo, int64_t hi) {
    if (!(v == v)) {
        return 0;
    }
    if (v <= static_cast<double>(lo)) {
        return lo;
    }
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

namespace {

} // namespace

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

void decodeToFloat(SampleEncoding encoding, const uint8_t* src, float* dst, size_t samples) {
    switch (encoding) {
    case SampleEncoding::Float32:
        std::memcpy(dst, src, samples * sizeof(float));
        return;
    case SampleEncoding::Int16:
        for (size_t i = 0; i < samples; ++i) {
            int16_t s;
            std::memcpy(&s, src + 2 * i, 2);
            dst[i] = static_cast<float>(s) / kInt16Scale;
        }
        return;
    case SampleEncoding::Int24:
        for (size_t i = 0; i < samples; ++i) {
            const uint8_t* p = src + 3 * i;
            // Assemble in the top three bytes of a 32-bit word, then shift down to sign-extend.
            const uint32_t u = (uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24);
            dst[i] = static_cast<float>(static_cast<int32_t>(u) >> 8) / kInt24Scale;
        }
        return;
    case SampleEncoding::Int32:
        for (size_t i = 0; i < samples; ++i) {
            int32_t s;
            std::memcpy(&s, src + 4 * i, 4);
            dst[i] = static_cast<float>(static_cast<double>(s) / kInt32Scale);
        }
        return;
    }
}

void encodeFromFloat(SampleEncoding encoding, const float* src, uint8_t* dst, size_t samples) {
    switch (encoding) {
    case SampleEncoding::Float32:
        std::memcpy(dst, src, samples * sizeof(float));
        return;
    case SampleEncoding::Int16:
        for (size_t i = 0; i < samples; ++i) {
            const auto s = static_cast<int16_t>(roundClamp(double{src[i]} * kInt16Scale, -32768, 32767));
            std::memcpy(dst + 2 * i, &s, 2);
        }
        return;
    case SampleEncoding::Int24:
        for (size_t i = 0; i < samples; ++i) {
            const auto s = static_cast<uint32_t>(roundClamp(double{src[i]} * kInt24Scale, -8388608, 8388607));
            uint8_t* p = dst + 3 * i;
            p[0] = static_cast<uint8_t>(s);
            p[1] = static_cast<uint8_t>(s >> 8);
            p[2] = static_cast<uint8_t>(s >> 16);
        }
        return;
    case SampleEncoding::Int32:
        for (size_t i = 0; i < samples; ++i) {
            const auto s =
                static_cast<int32_t>(roundClamp(double{src[i]} * kInt32Scale, INT32_MIN, INT32_MAX));
            std::memcpy(dst + 4 * i, &s, 4);
        }
        return;
    }
}

void mapChannels(const float* src, uint32_t srcChannels, float* dst, uint32_t dstChannels, size_t frames) {
    if (srcChannels == 0 || dstChannels == 0) {
        return;
    }
    if (srcChannels == dstChannels) {
        std::memcpy(dst, src, frames * srcChannels * sizeof(float));
        return;
    }
    if (srcChannels == 1) {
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
        mapStereoToChannels(src + f * srcChannels, dst + f * dstChannels, 1, dstChannels);
    }
}

} // namespace kestrelux
