#include "core/dsp/PcmMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrelux {

namespace {

// Samples mixed per pass through the inputs; the accumulator lives on the stack.
constexpr size_t kChunk = 1024;

} // namespace

PcmMixer::PcmMixer(const AudioDescription& format, std::vector<float> gains) : gains_(std::move(gains)) {
    if (format.channels != 1 && format.channels != 2) {
        throw std::runtime_error("PcmMixer: unsupported number of channels: " +
                                 std::to_string(format.channels));
    }
    switch (format.format) {
    case SampleFormat::Pcm:
        if (format.bitsPerSample != 16) {
            throw std::runtime_error("PcmMixer: unsupported sample size: " +
                                     std::to_string(format.bitsPerSample));
        }
        integer_ = true;
        break;
    case SampleFormat::Float:
        if (format.bitsPerSample != 32) {
            throw std::runtime_error("PcmMixer: float requires 32 bits, got " +
                                     std::to_string(format.bitsPerSample));
        }
        integer_ = false;
        break;
    default:
        throw std::runtime_error("PcmMixer: unsupported sample format: " +
                                 std::to_string(static_cast<uint32_t>(format.format)));
    }
}

float PcmMixer::clampGain(float gain) {
    if (std::isnan(gain)) {
        return 1.0f;
    }
    return std::clamp(gain, 0.0f, 1.0f);
}

void PcmMixer::removeGain(size_t index) {
    if (index < gains_.size()) {
        gains_.erase(gains_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void PcmMixer::mix(const std::vector<const uint8_t*>& inputs, size_t bytes, uint8_t* out) const {
    if (inputs.size() > gains_.size()) {
        throw std::invalid_argument("PcmMixer: " + std::to_string(inputs.size()) + " buffers but only " +
                                    std::to_string(gains_.size()) + " gains");
    }
    if (integer_) {
        const size_t samples = bytes / 2;
        int32_t acc[kChunk];
        int16_t in[kChunk];
        for (size_t base = 0; base < samples; base += kChunk) {
            const size_t n = std::min(kChunk, samples - base);
            std::fill(acc, acc + n, 0);
            for (size_t k = 0; k < inputs.size(); ++k) {
                const float gain = gains_[k];
                std::memcpy(in, inputs[k] + base * 2, n * 2);
                for (size_t i = 0; i < n; ++i) {
                    acc[i] += static_cast<int32_t>(static_cast<float>(in[i]) * gain);
                }
            }
            for (size_t i = 0; i < n; ++i) {
                in[i] = static_cast<int16_t>(std::clamp(acc[i], -32768, 32767));
            }
            std::memcpy(out + base * 2, in, n * 2);
        }
        return;
    }
    const size_t samples = bytes / 4;
    float acc[kChunk];
    float in[kChunk];
    for (size_t base = 0; base < samples; base += kChunk) {
        const size_t n = std::min(kChunk, samples - base);
        std::fill(acc, acc + n, 0.0f);
        for (size_t k = 0; k < inputs.size(); ++k) {
            const float gain = gains_[k];
            std::memcpy(in, inputs[k] + base * 4, n * 4);
            for (size_t i = 0; i < n; ++i) {
                acc[i] += in[i] * gain;
            }
        }
        std::memcpy(out + base * 4, acc, n * 4);
    }
}

} // namespace kestrelux
