#pragma once
// The mixing kernel of the application mixer: sums interleaved 16-bit integer or 32-bit float
// inputs of one format, each with its own gain.

#include "core/dsp/MediaTypes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrelux::dsp {

class PcmMixer {
public:
    // Checks the format: 1 or 2 channels, 16-bit integer PCM or 32-bit float. Throws
    // std::runtime_error "PcmMixer: unsupported number of channels: N", "PcmMixer: unsupported sample
    // size: N" (integer PCM) or "PcmMixer: float requires 32 bits, got N". The gains are used as given.
    PcmMixer(const AudioDescription& format, std::vector<float> gains);

    // A gain as the mixer uses it: clamped to 0..1; NaN counts as a missing gain (1.0).
    static float clampGain(float gain);

    // Mixes `bytes` bytes of every input into `out` (as many bytes). Input i is scaled by gain i.
    // 16-bit: each product is truncated toward zero before summing and the sum saturates at
    // -32768..32767. Float: summed in input order, not clamped. No inputs give silence. Throws
    // std::invalid_argument "PcmMixer: <n> buffers but only <m> gains" when there are more inputs
    // than gains. Inputs and output need no particular alignment; `out` must not overlap an input.
    void mix(const std::vector<const uint8_t*>& inputs, size_t bytes, uint8_t* out) const;

    // Drops the gain of input `index`, so the inputs after it keep theirs.
    void removeGain(size_t index);

    const std::vector<float>& gains() const { return gains_; }
    bool isInteger() const { return integer_; }

private:
    std::vector<float> gains_;
    bool integer_ = false;
};

} // namespace kestrelux::dsp
