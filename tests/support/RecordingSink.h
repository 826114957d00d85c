#pragma once
// Recording media sinks for the suites of sources, transforms and sinks. Each keeps every packet it
// takes (stream, stamp, the pushing thread, a copy of the bytes and the bytes read as 32-bit floats),
// the formats it was offered and how often it was stopped; all of it thread-safe. RecordingSink
// takes any packet (and can be told to refuse); FramedRecordingSink goes through FramedSink's
// whole-frame check first, as every sink a capture source feeds does.

#include "core/dsp/FramedSink.h"
#include "core/dsp/MediaNode.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

// What a recording sink took, in order.
class PacketRecord {
public:
    struct Packet {
        uint32_t stream = 0;
        int64_t stamp = 0;
        const uint8_t* data = nullptr; // the pushed packet's own pointer (to compare; it may be gone)
        uint64_t size = 0;             // as the packet said, with or without data
        uint64_t frames = 0;           // whole frames (FramedRecordingSink only)
        std::thread::id thread;        // the thread that pushed it
        std::vector<uint8_t> bytes;    // a copy of the data
        std::vector<float> samples;    // the bytes read as 32-bit floats
        // Whether every byte is zero.
        bool silent() const;
    };

    std::vector<Packet> packets() const;
    // The last packet as it was pushed (its bytes may be gone).
    std::shared_ptr<kestrelux::dsp::MediaPacketSample> lastPacket() const;
    // Every sample of every packet, in order.
    std::vector<float> samples() const;
    // Bytes and whole frames of every packet.
    uint64_t bytes() const;
    uint64_t frames() const;
    // Samples (of every channel) taken since the last clear.
    uint64_t samplesReceived() const { return samplesReceived_.load(); }
    // Forgets the packets (not the formats).
    void clear();
    // Every packet must come on `stream`: another one fails the test.
    void expectOnlyStream(uint32_t stream);

    std::atomic<int> stops{0};

protected:
    void record(uint32_t stream, const std::shared_ptr<kestrelux::dsp::MediaPacketSample>& p,
                uint64_t frames);

    mutable std::mutex mutex_;

private:
    std::vector<Packet> packets_;
    std::shared_ptr<kestrelux::dsp::MediaPacketSample> lastPacket_;
    std::optional<uint32_t> onlyStream_;
    std::atomic<uint64_t> samplesReceived_{0};
};

class RecordingSink : public kestrelux::dsp::IMediaSink, public PacketRecord {
public:
    // `pushMayWait` is the answer to the producer's question (see IMediaSink).
    explicit RecordingSink(bool pushMayWait = true) : pushMayWait_(pushMayWait) {}

    void start() override {}
    void stop() override { stops.fetch_add(1); }
    void push(uint32_t stream, const std::shared_ptr<kestrelux::dsp::MediaPacketSample>& p) override;
    bool reconfigureInput(const kestrelux::dsp::MediaFormat& format) override;
    bool pushMayWait() const override { return pushMayWait_; }

    // From now on every push throws std::runtime_error(why), as a sink that has finished does, and
    // is not recorded; an empty `why` takes packets again.
    void refuse(std::string why);
    // The formats offered, in order.
    std::vector<kestrelux::dsp::MediaFormat> reconfigured() const;

    bool acceptFormats = true; // the answer to reconfigureInput

private:
    const bool pushMayWait_;
    std::string refusal_;
    std::vector<kestrelux::dsp::MediaFormat> reconfigured_;
};

// Takes whole frames of `frameBytes` on stream 0 only, and never an empty packet.
class FramedRecordingSink final : public kestrelux::dsp::FramedSink, public PacketRecord {
public:
    explicit FramedRecordingSink(uint32_t frameBytes);
    void start() override {}
    void stop() override { stops.fetch_add(1); }

protected:
    uint32_t inputFrameBytes(uint32_t) const override { return frameBytes_; }
    void pushFrames(uint32_t stream, const std::shared_ptr<kestrelux::dsp::MediaPacketSample>& p,
                    uint64_t frames) override;

private:
    uint32_t frameBytes_;
};

} // namespace kxtest
