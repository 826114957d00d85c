/*
 * Sends silence as a run of stamped packets that all read one shared zero buffer, which prepare
 * must size first.
 */
#include "core/dsp/SilencePusher.h"

#include "core/dsp/TimeBase.h"

#include <algorithm>

namespace kestrelux::dsp {

void SilencePusher::prepare(uint32_t sampleRate, uint32_t bytesPerFrame) {
    sampleRate_ = sampleRate;
    bytesPerFrame_ = bytesPerFrame;
    // 48 kHz gives 4800 frames. The minimum of 1 keeps push's loop advancing at very low rates.
    chunkFrames_ = std::max<uint32_t>(1, sampleRate * kMaxChunkMs / 1000);
    zeros_.assign(static_cast<size_t>(chunkFrames_) * bytesPerFrame, 0);
}

void SilencePusher::push(IMediaSink& sink, int64_t stamp, uint64_t frames) const {
    // Before prepare the chunk size is 0 and the loop would never end.
    if (bytesPerFrame_ == 0) {
        return;
    }
    uint64_t done = 0;
    while (done < frames) {
        const uint64_t n = std::min<uint64_t>(frames - done, chunkFrames_);
        sink.push(0,
                  makePacket(stamp + framesToDuration(done, sampleRate_), zeros_.data(), n * bytesPerFrame_));
        done += n;
    }
}

} // namespace kestrelux::dsp
