#pragma once
// Sinks and packet helpers shared by the alignment, clock-following and echo-cancelling suites.

#include "core/dsp/MediaNode.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kxtest {

// Interleaved float frames; keeps its bytes alive for the push that carries them.
struct FloatBlock {
    std::vector<float> samples;
    std::shared_ptr<kestrelux::MediaPacketSample> packet(int64_t stamp) const {
        return kestrelux::makePacket(stamp, reinterpret_cast<const uint8_t*>(samples.data()),
                                     samples.size() * sizeof(float));
    }
};

inline FloatBlock constantFrames(uint64_t frames, uint32_t channels, float value) {
    return {std::vector<float>(frames * channels, value)};
}

// Records every packet it receives (stream, stamp and a copy of the samples). Thread-safe.
class RecordingSink : public kestrelux::IMediaSink {
public:
    struct Got {
        uint32_t stream;
        int64_t stamp;
        std::vector<float> samples;
    };

    void start() override {}
    void stop() override { stops.fetch_add(1); }
    void push(uint32_t stream, const std::shared_ptr<kestrelux::MediaPacketSample>& p) override {
        Got g{stream, p->timestamp, std::vector<float>(p->size / sizeof(float))};
        std::memcpy(g.samples.data(), p->data, g.samples.size() * sizeof(float));
        std::lock_guard lock(mutex_);
        floatsReceived.fetch_add(g.samples.size());
        got_.push_back(std::move(g));
        lastPacket_ = p;
    }
    bool reconfigureInput(const kestrelux::MediaFormat& format) override {
        std::lock_guard lock(mutex_);
        reconfigured_.push_back(format);
        return acceptFormats;
    }

    std::vector<Got> packets() const {
        std::lock_guard lock(mutex_);
        return got_;
    }
    std::shared_ptr<kestrelux::MediaPacketSample> lastPacket() const {
        std::lock_guard lock(mutex_);
        return lastPacket_;
    }
    std::vector<kestrelux::MediaFormat> reconfigured() const {
        std::lock_guard lock(mutex_);
        return reconfigured_;
    }
    // All samples received, in order.
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        std::vector<float> all;
        for (const auto& g : got_) {
            all.insert(all.end(), g.samples.begin(), g.samples.end());
        }
        return all;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        got_.clear();
        floatsReceived = 0;
    }

    std::atomic<int> stops{0};
    std::atomic<uint64_t> floatsReceived{0}; // samples of every channel, since the last clear
    bool acceptFormats = true;

private:
    mutable std::mutex mutex_;
    std::vector<Got> got_;
    std::shared_ptr<kestrelux::MediaPacketSample> lastPacket_;
    std::vector<kestrelux::MediaFormat> reconfigured_;
};

} // namespace kxtest
