/*
 * Checks that a sink base class passes on only packets holding whole frames of their stream, and
 * counts the rest. The small subclass supplies the frame size and records each accepted call, so
 * the list of recorded calls and the rejection counter together account for what was pushed.
 */
#include "core/dsp/FramedSink.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrelux {
namespace {

// A two-input sink: stream 0 carries stereo float, stream 1 mono 16-bit.
class TwoInputSink final : public dsp::FramedSink {
public:
    TwoInputSink() : dsp::FramedSink("TwoInputSink") {}
    void start() override {}
    void stop() override {}
    std::vector<std::pair<uint32_t, uint64_t>> got;

protected:
    uint32_t inputFrameBytes(uint32_t streamIndex) const override { return streamIndex == 0 ? 8 : 2; }
    void pushFrames(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>&,
                    uint64_t frames) override {
        got.emplace_back(streamIndex, frames);
    }
};

TEST(FramedSink, RejectsPacketsThatAreNotWholeFramesOfTheirStream) {
    kxtest::LogCapture log;
    TwoInputSink sink;
    const uint8_t bytes[64] = {};
    struct Case {
        uint32_t stream;
        uint64_t size;
        const uint8_t* data;
        bool accepted;
    } cases[] = {
        {0, 64, bytes, true}, {0, 12, bytes, false},  {1, 12, bytes, true}, {1, 13, bytes, false},
        {0, 0, bytes, true},  {0, 8, nullptr, false}, {7, 8, bytes, true},
    };
    size_t accepted = 0;
    // An empty packet still reaches pushFrames, with zero frames. Size 8 with null data does not.
    for (const auto& c : cases) {
        sink.push(c.stream, dsp::makePacket(1, c.data, c.size));
        accepted += c.accepted;
        EXPECT_EQ(sink.got.size(), accepted) << c.stream << "/" << c.size;
    }
    sink.push(0, nullptr);
    // Three table rows (0/12, 1/13 and the null data) plus the null packet make 4.
    EXPECT_EQ(sink.rejectedPackets(), 4u);
    EXPECT_EQ(log.count("TwoInputSink: dropped a packet"), 4);
    // After the first few, drops are counted but no longer logged.
    for (int i = 0; i < 10; ++i) {
        // Three bytes never fill an 8-byte frame, so ten more rejections add just one log line.
        sink.push(0, dsp::makePacket(1, bytes, 3));
    }
    EXPECT_EQ(sink.rejectedPackets(), 14u);
    EXPECT_EQ(log.count("TwoInputSink: dropped a packet"), 5);
}

} // namespace
} // namespace kestrelux
