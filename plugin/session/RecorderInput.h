#pragma once
// What the capture-record thread hands audio to: the take recorder's real-time entry. The recorder
// keeps `recording` and the take's rate as atomic values, so the record thread reads them without a
// lock, and `pushAudio` never blocks. Until a recorder is plugged in, nothing records.

#include <cstdint>

namespace kestrelux::plugin {

class RecorderInput {
public:
    virtual ~RecorderInput() = default;
    // A take is running.
    virtual bool recording() const { return false; }
    // The running take's sample rate.
    virtual double takeSampleRate() const { return 0.0; }
    // Writes silence for a suspended stretch of the running take; true when it wrote some.
    virtual bool bridgePendingGap() { return false; }
    // `channels` holds `numChannels` pointers of `numSamples` samples each.
    virtual void pushAudio(const float* const* /*channels*/, int /*numChannels*/, int /*numSamples*/) {}
};

} // namespace kestrelux::plugin
