#pragma once
// Packet helpers shared by the alignment, clock-following and echo-cancelling suites, and the
// recording sink they push into.

#include "core/dsp/MediaNode.h"
#include "tests/support/RecordingSink.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kxtest {

// Interleaved float frames; keeps its bytes alive for the push that carries them.
struct FloatBlock {
    std::vector<float> samples;
    std::shared_ptr<kestrelux::dsp::MediaPacketSample> packet(int64_t stamp) const {
        return kestrelux::dsp::makePacket(stamp, reinterpret_cast<const uint8_t*>(samples.data()),
                                          samples.size() * sizeof(float));
    }
};

inline FloatBlock constantFrames(uint64_t frames, uint32_t channels, float value) {
    return {std::vector<float>(frames * channels, value)};
}

} // namespace kxtest
