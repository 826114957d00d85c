/*
 * Filters packets before they reach pushFrames, so derived sinks receive a non-null packet and a
 * frame count that matches its size.
 */
#include "core/dsp/FramedSink.h"

#include "base/log/Log.h"

namespace kestrelux::dsp {

void FramedSink::push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) {
    const uint32_t frameBytes = inputFrameBytes(streamIndex);
    const auto frames = packet ? wholeFrames(*packet, frameBytes) : std::nullopt;
    // An empty packet may have null data and still goes through, with 0 frames.
    if (!frames || (packet->size > 0 && packet->data == nullptr)) {
        // fetch_add gives each drop its own number, even across threads, so the fifth warning,
        // which announces the silence, appears once.
        const uint64_t n = rejected_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= kLoggedRejections) {
            SPDLOG_WARN("{}: dropped a packet of {} bytes on stream {} (frames of {} bytes){}", component_,
                        packet ? packet->size : 0, streamIndex, frameBytes,
                        n == kLoggedRejections ? "; further drops are not logged" : "");
        }
        return;
    }
    pushFrames(streamIndex, packet, *frames);
}

} // namespace kestrelux::dsp
