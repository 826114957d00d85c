#pragma once
// The sample-rate conversion engine behind the resampler transform: interleaved 32-bit float frames
// in, the same channel count at another rate out. Streaming: the engine may hold frames back (its
// filter's reach and its block size) until more input or the end of the input arrives.
//
// `makeRateConverter` picks libsoxr at a linear-phase, 20-bit quality (passband flat to within
// 0.01 dB up to 91% of Nyquist, images and aliases below -120 dB) with small processing blocks, so a
// 10 ms packet always yields output and no more than about 10 ms is held. Equal rates get a
// converter that passes frames through untouched.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrelux::dsp {

class IRateConverter {
public:
    virtual ~IRateConverter() = default;

    // Feeds `frames` frames and appends every output frame that became ready to `out` (which is
    // resized to hold exactly what it had plus the new frames). Throws DeviceError when the engine
    // fails.
    virtual void process(const float* in, size_t frames, std::vector<float>& out) = 0;

    // Ends the input: appends every frame still held to `out`, then readies the engine for a fresh
    // signal (same rates and channels). Throws DeviceError when the engine fails.
    virtual void drain(std::vector<float>& out) = 0;

    // Drops whatever is held; ready for a fresh signal.
    virtual void clear() = 0;

    // Output frames owed for the input fed so far: what `drain` would still produce now.
    virtual double heldFrames() const = 0;

    uint32_t inputRate() const { return inRate_; }
    uint32_t outputRate() const { return outRate_; }
    uint32_t channels() const { return channels_; }

protected:
    IRateConverter(uint32_t inRate, uint32_t outRate, uint32_t channels)
        : inRate_(inRate), outRate_(outRate), channels_(channels) {}

private:
    uint32_t inRate_;
    uint32_t outRate_;
    uint32_t channels_;
};

// A converter from `inRate` to `outRate` for `channels` interleaved channels (all non-zero). Throws
// DeviceError when the engine cannot be created.
std::unique_ptr<IRateConverter> makeRateConverter(uint32_t inRate, uint32_t outRate, uint32_t channels);

} // namespace kestrelux::dsp
