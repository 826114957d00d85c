#pragma once
// Base of sinks that work on whole frames. push checks every packet against the frame size of its
// input stream and drops one that does not hold whole frames (counting it, and logging the first
// few), so no sink ever reads part of a frame or past the end of a packet.

#include "core/dsp/MediaNode.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kestrelux::dsp {

class FramedSink : public IMediaSink {
public:
    static constexpr uint64_t kLoggedRejections = 5;

    void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) final;

    // Packets dropped because they did not hold whole frames.
    uint64_t rejectedPackets() const { return rejected_.load(std::memory_order_relaxed); }

protected:
    // `component` names the sink in log lines.
    explicit FramedSink(std::string component) : component_(std::move(component)) {}

    // Bytes per frame of input stream `streamIndex`; 0 refuses every packet of that stream.
    virtual uint32_t inputFrameBytes(uint32_t streamIndex) const = 0;
    // A packet of `frames` whole frames (possibly 0).
    virtual void pushFrames(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet,
                            uint64_t frames) = 0;

private:
    std::string component_;
    std::atomic<uint64_t> rejected_{0};
};

} // namespace kestrelux::dsp
