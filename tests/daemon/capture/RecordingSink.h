#pragma once
// The sink the capture-source tests hand their sources: it keeps a copy of every packet, as bytes
// and, for float streams, as samples, and refuses partial frames like every sink. A source pushes
// only stream 0 and never an empty packet.

#include "core/dsp/FramedSink.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace kxtest {

class RecordingSink final : public kestrelux::FramedSink {
public:
    explicit RecordingSink(uint32_t frameBytes) : FramedSink("RecordingSink"), frameBytes_(frameBytes) {}
    struct Packet {
        int64_t stamp;
        uint64_t frames;
        std::vector<uint8_t> bytes;
        std::vector<float> samples; // the bytes read as 32-bit floats
    };
    void start() override {}
    void stop() override {}
    std::vector<Packet> packets() const {
        std::lock_guard<std::mutex> lock(mu_);
        return packets_;
    }
    uint64_t frames() const {
        uint64_t n = 0;
        for (const auto& p : packets()) {
            n += p.frames;
        }
        return n;
    }

protected:
    uint32_t inputFrameBytes(uint32_t) const override { return frameBytes_; }
    void pushFrames(uint32_t stream, const std::shared_ptr<kestrelux::MediaPacketSample>& p,
                    uint64_t frames) override {
        EXPECT_EQ(stream, 0u);
        EXPECT_GT(frames, 0u) << "empty packets are never pushed";
        Packet copy{p->timestamp, frames, std::vector<uint8_t>(p->data, p->data + p->size),
                    std::vector<float>(p->size / sizeof(float))};
        std::memcpy(copy.samples.data(), p->data, copy.samples.size() * sizeof(float));
        std::lock_guard<std::mutex> lock(mu_);
        packets_.push_back(std::move(copy));
    }

private:
    uint32_t frameBytes_;
    mutable std::mutex mu_;
    std::vector<Packet> packets_;
};

} // namespace kxtest
