/*
 * Mixes several buffers of one format into one, scaling each by the gain at the same index. The
 * constructor settles the sample type once, and mix uses that choice to pick the integer or float
 * version of a shared chunked loop.
 */
#include "core/dsp/PcmMixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kestrelux::dsp {

namespace {

// Samples mixed per pass through the inputs; the accumulator lives on the stack.
constexpr size_t kChunk = 1024;

// Sums `samples` samples of every input times its gain into `out`, a chunk at a time. Integer
// samples: each product is truncated toward zero, the sum saturates at the 16-bit range.
template <typename Sample, typename Acc>
void mixSamples(const std::vector<const uint8_t*>& inputs, const std::vector<float>& gains, size_t samples,
                uint8_t* out) {
    Acc acc[kChunk];
    Sample in[kChunk];
    // 2500 samples are handled as chunks of 1024, 1024 and 452, which keeps the stack buffers at a
    // fixed size.
    for (size_t base = 0; base < samples; base += kChunk) {
        const size_t n = std::min(kChunk, samples - base);
        std::fill(acc, acc + n, Acc{0});
        for (size_t k = 0; k < inputs.size(); ++k) {
            const float gain = gains[k];
            // Going through memcpy lets the byte buffers have any alignment.
            std::memcpy(in, inputs[k] + base * sizeof(Sample), n * sizeof(Sample));
            for (size_t i = 0; i < n; ++i) {
                // For integers the cast drops the fraction of each product: -3 at gain 0.5 adds
                // -1, not -2.
                acc[i] += static_cast<Acc>(static_cast<float>(in[i]) * gain);
            }
        }
        if constexpr (std::is_same_v<Sample, Acc>) {
            std::memcpy(out + base * sizeof(Sample), acc, n * sizeof(Sample));
        } else {
            for (size_t i = 0; i < n; ++i) {
                // Clamping waits until all inputs are summed, so opposite signs can still cancel.
                // 20000 at gain 1.0 plus 20000 at 0.75 gives 35000, which is stored as 32767.
                in[i] = static_cast<Sample>(std::clamp<Acc>(acc[i], -32768, 32767));
            }
            std::memcpy(out + base * sizeof(Sample), in, n * sizeof(Sample));
        }
    }
}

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
    // Needs its own test, because comparisons with NaN are false and std::clamp would hand the NaN
    // back.
    if (std::isnan(gain)) {
        return 1.0f;
    }
    return std::clamp(gain, 0.0f, 1.0f);
}

// Gains match inputs by position, so the caller must remove the same index from its buffers.
// Removing index 1 from {1.0, 0.5, 0.2} leaves 0.2 at index 1; an index past the end changes
// nothing.
void PcmMixer::removeGain(size_t index) {
    if (index < gains_.size()) {
        gains_.erase(gains_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void PcmMixer::mix(const std::vector<const uint8_t*>& inputs, size_t bytes, uint8_t* out) const {
    // Fewer inputs than gains is accepted, and the surplus gains go unused.
    if (inputs.size() > gains_.size()) {
        throw std::invalid_argument("PcmMixer: " + std::to_string(inputs.size()) + " buffers but only " +
                                    std::to_string(gains_.size()) + " gains");
    }
    if (integer_) {
        // The 32-bit accumulator leaves headroom for many full-scale 16-bit inputs before the
        // final clamp.
        mixSamples<int16_t, int32_t>(inputs, gains_, bytes / 2, out);
    } else {
        mixSamples<float, float>(inputs, gains_, bytes / 4, out);
    }
}

} // namespace kestrelux::dsp
