// The take's rate converter: capacity, copy mode, and a stream fed in uneven chunks and flushed.
#include "tray/recording/MfResampler.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

using namespace kestrelux::tray;

TEST(TrayMfResampler, CapacityAndCopyMode) {
    MfResampler r;
    ASSERT_TRUE(r.init(44100, 48000, 2));
    EXPECT_TRUE(r.isActive());
    // 4096 * 48000 / 44100 is about 4458.2 frames; rounded up to 4459, the expected 4475 leaves 16
    // frames of headroom.
    EXPECT_EQ(r.outputCapacity(4096), 4475u);

    MfResampler copy;
    ASSERT_TRUE(copy.init(48000, 48000, 2));
    EXPECT_FALSE(copy.isActive());
    EXPECT_EQ(copy.outputCapacity(4096), 4096u);
    const std::vector<float> in = {1, 2, 3, 4, 5, 6};
    std::vector<float> out(4, 0.0f);
    // With equal rates, three frames offered to room for two give two back, and the third is not
    // kept: the flush below finds nothing.
    EXPECT_EQ(copy.process(in.data(), 3, out.data(), 2), 2u);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(copy.flush(out.data(), 2), 0u);

    MfResampler bad;
    EXPECT_FALSE(bad.init(0, 48000, 2));
    EXPECT_FALSE(bad.init(48000, 44100, 0));
}

// Zero crossings per second of channel `ch`.
static double frequencyOf(const std::vector<float>& s, int channels, int ch, double rate) {
    int crossings = 0;
    const std::size_t frames = s.size() / channels;
    std::size_t first = 0, last = 0;
    for (std::size_t f = 1; f < frames; ++f) {
        // Only rising crossings count, so a sine gives one per period; a sample of exactly 0
        // belongs to the upper side and is not counted twice.
        if (s[(f - 1) * channels + ch] < 0 && s[f * channels + ch] >= 0) {
            if (crossings == 0)
                first = f;
            last = f;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 whole periods; measuring from first to last leaves out the partial
    // periods at both ends.
    return (crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(TrayMfResampler, UnevenChunksAndFlushKeepFrequencyAndLength) {
    struct Case {
        int in, out, channels;
    };
    for (const Case c : {Case{44100, 48000, 2}, Case{48000, 44100, 1}, Case{96000, 48000, 2}}) {
        SCOPED_TRACE(testing::Message() << c.in << "->" << c.out << " " << c.channels << "ch");
        MfResampler r;
        ASSERT_TRUE(r.init(c.in, c.out, c.channels));
        const std::size_t n = static_cast<std::size_t>(c.in) * 2; // 2 s
        std::vector<float> in(n * c.channels);
        for (std::size_t f = 0; f < n; ++f) {
            for (int ch = 0; ch < c.channels; ++ch) {
                in[f * c.channels + ch] =
                    0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * f / c.in));
            }
        }
        std::vector<float> out;
        std::vector<float> buf;
        // Tiny chunks between large ones make the converter carry its state across calls; the last
        // chunk is cut to what remains.
        const std::size_t chunks[] = {1, 4096, 17, 999, 4096, 3};
        std::size_t pos = 0, k = 0;
        while (pos < n) {
            const auto len = static_cast<uint32_t>(std::min(chunks[k++ % 6], n - pos));
            // A deliberately small output buffer: what does not fit must come out later.
            const uint32_t cap = std::max<uint32_t>(1, r.outputCapacity(len) / 2);
            buf.assign(std::size_t{cap} * c.channels, 0.0f);
            uint32_t got = r.process(in.data() + pos * c.channels, len, buf.data(), cap);
            out.insert(out.end(), buf.begin(), buf.begin() + got * c.channels);
            // The whole chunk counts as consumed even when the output was too small, so the
            // converter itself must hold the backlog.
            pos += len;
        }
        buf.assign(std::size_t{512} * c.channels, 0.0f);
        // The backlog can exceed 512 frames, so flush is repeated until it returns 0.
        while (uint32_t got = r.flush(buf.data(), 512)) {
            out.insert(out.end(), buf.begin(), buf.begin() + got * c.channels);
        }
        // For 44100 to 48000 this is 88200 * 48000 / 44100 = 96000 frames; lost backlog would fall
        // short of it.
        const double expected = static_cast<double>(n) * c.out / c.in;
        EXPECT_NEAR(static_cast<double>(out.size() / c.channels), expected, 2.0);
        // Samples passed through unconverted would read about 1088 Hz in the first case.
        EXPECT_NEAR(frequencyOf(out, c.channels, c.channels - 1, c.out), 1000.0, 1.0);
    }
}
