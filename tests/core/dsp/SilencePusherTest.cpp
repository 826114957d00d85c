#include "core/dsp/SilencePusher.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrelux {
namespace {

struct RecordingSink : IMediaSink {
    struct Got {
        int64_t stamp;
        uint64_t size;
        bool allZero;
    };
    std::vector<Got> got;
    void start() override {}
    void stop() override {}
    void push(uint32_t stream, const std::shared_ptr<MediaPacketSample>& p) override {
        EXPECT_EQ(stream, 0u);
        bool zero = true;
        for (uint64_t i = 0; i < p->size; ++i) {
            zero = zero && p->data[i] == 0;
        }
        got.push_back({p->timestamp, p->size, zero});
    }
};

TEST(SilencePusher, LongSilenceGoesOutInChunksOfAtMost100ms) {
    struct Case {
        uint32_t rate;
        uint32_t bytesPerFrame;
        uint64_t frames;
        std::vector<uint64_t> chunkFrames;
    } cases[] = {
        {48000, 8, 1440, {1440}},
        {48000, 8, 7000, {4800, 2200}},
        {48000, 24, 14400, {4800, 4800, 4800}},
        {44100, 8, 8820, {4410, 4410}},
        {48000, 8, 0, {}},
    };
    for (const auto& c : cases) {
        SilencePusher pusher;
        pusher.prepare(c.rate, c.bytesPerFrame);
        RecordingSink sink;
        const int64_t start = 1'000'000'000;
        pusher.push(sink, start, c.frames);
        ASSERT_EQ(sink.got.size(), c.chunkFrames.size()) << c.frames;
        uint64_t before = 0;
        for (size_t i = 0; i < sink.got.size(); ++i) {
            EXPECT_EQ(sink.got[i].size, c.chunkFrames[i] * c.bytesPerFrame);
            EXPECT_EQ(sink.got[i].stamp, start + static_cast<int64_t>(before * 10'000'000 / c.rate));
            EXPECT_TRUE(sink.got[i].allZero);
            before += c.chunkFrames[i];
        }
    }
}

TEST(SilencePusher, TenSecondsIsAHundredPackets) {
    SilencePusher pusher;
    pusher.prepare(48000, 8);
    RecordingSink sink;
    pusher.push(sink, 1, 480'000);
    ASSERT_EQ(sink.got.size(), 100u);
    for (const auto& g : sink.got) {
        EXPECT_EQ(g.size, 4800u * 8);
    }
    EXPECT_EQ(sink.got.back().stamp, 1 + 99 * 1'000'000);
}

} // namespace
} // namespace kestrelux
