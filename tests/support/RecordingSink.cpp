/*
 * Copies each accepted packet into a list under one mutex and hands results out by value, so a
 * test can look while another thread still pushes. Both sinks end in record(): RecordingSink after
 * checking for a refusal, FramedRecordingSink from pushFrames() with a frame count. The totals are
 * summed from the list on each call, while samplesReceived_ is a separate atomic counter that can
 * be polled without the lock.
 */
#include "tests/support/RecordingSink.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>

namespace kxtest {

using kestrelux::dsp::MediaFormat;
using kestrelux::dsp::MediaPacketSample;

bool PacketRecord::Packet::silent() const {
    // A packet with no bytes also counts as silent, since all_of is true for an empty range.
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::vector<PacketRecord::Packet> PacketRecord::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

std::shared_ptr<MediaPacketSample> PacketRecord::lastPacket() const {
    std::lock_guard lock(mutex_);
    return lastPacket_;
}

std::vector<float> PacketRecord::samples() const {
    std::lock_guard lock(mutex_);
    std::vector<float> all;
    for (const auto& p : packets_)
        all.insert(all.end(), p.samples.begin(), p.samples.end());
    return all;
}

uint64_t PacketRecord::bytes() const {
    std::lock_guard lock(mutex_);
    uint64_t n = 0;
    for (const auto& p : packets_)
        n += p.bytes.size();
    return n;
}

uint64_t PacketRecord::frames() const {
    std::lock_guard lock(mutex_);
    uint64_t n = 0;
    for (const auto& p : packets_)
        n += p.frames;
    return n;
}

void PacketRecord::clear() {
    std::lock_guard lock(mutex_);
    // lastPacket_ and the expected stream survive a clear.
    packets_.clear();
    samplesReceived_ = 0;
}

void PacketRecord::expectOnlyStream(uint32_t stream) {
    std::lock_guard lock(mutex_);
    onlyStream_ = stream;
}

void PacketRecord::record(uint32_t stream, const std::shared_ptr<MediaPacketSample>& p, uint64_t frames) {
    // The copy is made before locking, so readers wait only for the list update. Without data,
    // size keeps the packet's claim while bytes and samples stay empty.
    Packet copy{stream, p->timestamp, p->data, p->size, frames, std::this_thread::get_id(), {}, {}};
    if (p->data != nullptr) {
        copy.bytes.assign(p->data, p->data + p->size);
        // Division drops a trailing partial float: 10 bytes give 2 samples, and 8 bytes are
        // copied.
        copy.samples.resize(p->size / sizeof(float));
        std::memcpy(copy.samples.data(), p->data, copy.samples.size() * sizeof(float));
    }
    std::lock_guard lock(mutex_);
    // EXPECT_EQ marks the test failed but carries on, so the stray packet is still recorded.
    if (onlyStream_) {
        EXPECT_EQ(stream, *onlyStream_);
    }
    samplesReceived_ += copy.samples.size();
    packets_.push_back(std::move(copy));
    lastPacket_ = p;
}

void RecordingSink::push(uint32_t stream, const std::shared_ptr<MediaPacketSample>& p) {
    {
        // This scope must end before record(), which locks the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        if (!refusal_.empty())
            throw std::runtime_error(refusal_);
    }
    record(stream, p, 0);
}

bool RecordingSink::reconfigureInput(const MediaFormat& format) {
    std::lock_guard lock(mutex_);
    reconfigured_.push_back(format);
    return acceptFormats;
}

void RecordingSink::refuse(std::string why) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(why);
}

std::vector<MediaFormat> RecordingSink::reconfigured() const {
    std::lock_guard lock(mutex_);
    return reconfigured_;
}

FramedRecordingSink::FramedRecordingSink(uint32_t frameBytes)
    : kestrelux::dsp::FramedSink("RecordingSink"), frameBytes_(frameBytes) {
    expectOnlyStream(0);
}

void FramedRecordingSink::pushFrames(uint32_t stream, const std::shared_ptr<MediaPacketSample>& p,
                                     uint64_t frames) {
    EXPECT_GT(frames, 0u) << "empty packets are never pushed";
    record(stream, p, frames);
}

} // namespace kxtest
