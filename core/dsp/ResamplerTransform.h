#pragma once
// The media node that converts a stream from one format to another: sample rate, channel count,
// sample size and encoding (16-, packed 24- and 32-bit integer PCM, 32-bit float). It stamps its
// output itself: anchor + frames sent since the anchor / output rate, where the anchor is the stamp
// of the first packet after start (or after an input change). With `reanchorOnDrift` on, it follows
// the capture stamps when its output clock drifts more than 5 ms from them.
//
// Calling order: construct with the sink; config; (reanchorOnDrift); start; push...; stop. push runs
// on the producer's thread and pushes downstream with the node's lock held.

#include "core/dsp/MediaNode.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrelux::dsp {

class ResamplerTransform : public IMediaSink {
public:
    // Largest drift between the output clock and the capture stamps that is tolerated (100 ns).
    static constexpr int64_t kDriftTolerance = 50'000;

    explicit ResamplerTransform(std::shared_ptr<IMediaSink> sink);
    ~ResamplerTransform() override;
    ResamplerTransform(const ResamplerTransform&) = delete;
    ResamplerTransform& operator=(const ResamplerTransform&) = delete;

    // Re-anchor on drift: when on, push compares the output clock (counting the frames the
    // conversion engine still holds) with each positive capture stamp and re-anchors beyond 5 ms.
    // Off after construction; the owner sets it after config.
    std::atomic<bool> reanchorOnDrift{false};

    // Configures the conversion. Throws FormatError for a kind other than raw PCM ("ResamplerTransform
    // only supports raw PCM"), a sample format that is neither float nor integer PCM ("Unsupported
    // sample format for Windows resampler") or a format we cannot convert (rate, channels or sample
    // size out of range); DeviceError when the conversion engine cannot be created.
    void config(const MediaFormat& input, const MediaFormat& output);

    // Fresh anchor for the next packet.
    void start() override;
    // Drops what the conversion engine still holds; stays configured, so a later start resumes.
    void stop() override;

    // Converts the packet and pushes the result (when there is any) downstream on the same stream.
    // Packets without data or of size 0 are ignored; packets that are not whole input frames are
    // dropped with a warning. Throws std::runtime_error "ResamplerTransform not configured" before
    // config, DeviceError when the engine fails, and whatever the downstream push throws.
    void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) override;

    // Adopts a new input format while running: what the engine still held of the old format is
    // pushed downstream first, then the next packet anchors afresh. False, with nothing changed,
    // when the kind is not raw PCM, before config, or when the format cannot be converted. Never
    // throws.
    bool reconfigureInput(const MediaFormat& format) override;

    // Its lock is held only for a conversion and the push downstream, never across a wait.
    bool pushMayWait() const override;

    // Ends the input: pushes everything the engine still holds downstream, stamped on the running
    // timeline, and readies the engine for a fresh signal. Does nothing before config.
    void flush();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrelux::dsp
