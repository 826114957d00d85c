#pragma once
// Pushes silence into a sink in packets of at most 100 ms, from one zeroed buffer prepared before
// capture starts, so that a long hole or idle stretch never costs a large allocation on the capture
// thread and never reaches a sink as one oversized packet.

#include "core/dsp/MediaNode.h"

#include <cstdint>
#include <vector>

namespace kestrelux::dsp {

class SilencePusher {
public:
    static constexpr uint32_t kMaxChunkMs = 100;

    // Prepares the zero buffer for frames of `bytesPerFrame` bytes at `sampleRate`.
    void prepare(uint32_t sampleRate, uint32_t bytesPerFrame);

    // Pushes `frames` frames of silence on stream 0, the first chunk stamped at `stamp` and each
    // following one at `stamp` plus the duration of the frames before it.
    void push(IMediaSink& sink, int64_t stamp, uint64_t frames) const;

    uint32_t maxChunkFrames() const { return chunkFrames_; }

private:
    uint32_t sampleRate_ = 0;
    uint32_t bytesPerFrame_ = 0;
    uint32_t chunkFrames_ = 0;
    std::vector<uint8_t> zeros_;
};

} // namespace kestrelux::dsp
