#pragma once
// The recording engine's rate converter: interleaved float frames from the ring's rate to the take's.
// Equal rates are a plain copy. Otherwise libsoxr (IRateConverter) does the work; output that does
// not fit the caller's buffer is kept and handed out first on the next call, and `flush` ends the
// input and hands out what the filter still holds, so a take loses neither audio nor its tail.
//
// Used by one thread; one object per take.
#include "core/dsp/RateConverter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrelux::tray {

class MfResampler {
public:
    static std::unique_ptr<MfResampler> create() { return std::make_unique<MfResampler>(); }

    // False when a rate or the channel count is 0 or the converter cannot be made.
    bool init(int32_t inputRate, int32_t outputRate, int32_t channels);
    // Initialised with two different rates.
    bool isActive() const { return converter_ != nullptr; }
    // ceil(outputRate x inputFrames / inputRate) + 16 when the rates differ, else inputFrames.
    uint32_t outputCapacity(uint32_t inputFrames) const;
    // Converts `inputFrames` and writes at most `outputCapacityFrames` frames; the rest waits.
    uint32_t process(const float* input, uint32_t inputFrames, float* output, uint32_t outputCapacityFrames);
    // Ends the input: writes at most `outputCapacityFrames` of what is still owed. Call until it
    // returns 0.
    uint32_t flush(float* output, uint32_t outputCapacityFrames);
    // Frames converted but not yet handed out.
    std::size_t pendingFrames() const {
        return channels_ ? (pending_.size() - pendingStart_) / channels_ : 0;
    }

    int32_t inputRate() const { return inputRate_; }
    int32_t outputRate() const { return outputRate_; }
    int32_t channels() const { return static_cast<int32_t>(channels_); }

private:
    uint32_t take(float* output, uint32_t capacity);

    int32_t inputRate_ = 0;
    int32_t outputRate_ = 0;
    uint32_t channels_ = 0;
    std::unique_ptr<dsp::IRateConverter> converter_;
    std::vector<float> pending_;
    std::size_t pendingStart_ = 0;
    bool flushed_ = false;
};

} // namespace kestrelux::tray
