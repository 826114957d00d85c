/*
 * Checks how a long silence is split into stamped packets. Each test prepares a pusher with a rate
 * and frame size, pushes a frame count into a recording sink, then compares the packets' sizes and
 * stamps, which count 100 ns units.
 */
#include "core/dsp/SilencePusher.h"

#include "tests/support/RecordingSink.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrelux {
namespace {

TEST(SilencePusher, LongSilenceGoesOutInChunksOfAtMost100ms) {
    struct Case {
        uint32_t rate;
        uint32_t bytesPerFrame;
        uint64_t frames;
        // At most a tenth of the rate each: 7000 frames at 48000 Hz give 4800 and 2200. Empty
        // means no packet.
        std::vector<uint64_t> chunkFrames;
    } cases[] = {
        {48000, 8, 1440, {1440}},
        {48000, 8, 7000, {4800, 2200}},
        {48000, 24, 14400, {4800, 4800, 4800}},
        {44100, 8, 8820, {4410, 4410}},
        {48000, 8, 0, {}},
    };
    for (const auto& c : cases) {
        dsp::SilencePusher pusher;
        pusher.prepare(c.rate, c.bytesPerFrame);
        kxtest::RecordingSink sink;
        sink.expectOnlyStream(0);
        const int64_t start = 1'000'000'000;
        pusher.push(sink, start, c.frames);
        const auto got = sink.packets();
        // Stops on a mismatch, since the loop indexes chunkFrames by packet.
        ASSERT_EQ(got.size(), c.chunkFrames.size()) << c.frames;
        uint64_t before = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].size, c.chunkFrames[i] * c.bytesPerFrame);
            // Computed from all frames before it, so rounding cannot build up across packets.
            EXPECT_EQ(got[i].stamp, start + static_cast<int64_t>(before * 10'000'000 / c.rate));
            EXPECT_TRUE(got[i].silent());
            before += c.chunkFrames[i];
        }
    }
}

TEST(SilencePusher, TenSecondsIsAHundredPackets) {
    dsp::SilencePusher pusher;
    pusher.prepare(48000, 8);
    kxtest::RecordingSink sink;
    sink.expectOnlyStream(0);
    pusher.push(sink, 1, 480'000);
    const auto got = sink.packets();
    ASSERT_EQ(got.size(), 100u);
    for (const auto& g : got) {
        EXPECT_EQ(g.size, 4800u * 8);
    }
    // 99 chunks of 100 ms precede the last packet.
    EXPECT_EQ(got.back().stamp, 1 + 99 * 1'000'000);
}

} // namespace
} // namespace kestrelux
