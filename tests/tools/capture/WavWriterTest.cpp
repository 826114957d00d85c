/*
 * Checks a WAV file on disk at three moments: just after opening, between appends while the writer
 * still holds it, and after closing. The bytes are read back and parsed apart from the writer, so
 * header fields and samples are compared with literal numbers. A second test covers opens that
 * must fail, an append with nothing open and the frame limit.
 */
#include "tools/capture/WavWriter.h"

#include "tests/support/TestSupport.h"
#include "tests/tools/capture/WavTestSupport.h"

#include <gtest/gtest.h>

namespace kestrelux::tools {
namespace {

TEST(WavWriter, KeepsTheHeaderTrueAfterEveryAppend) {
    kxtest::TempDir dir;
    const auto path = dir / "take.wav";
    WavWriter wav;
    ASSERT_TRUE(wav.open(path, 44100, 2)) << wav.error();

    // Right after opening: a valid, empty file.
    auto empty = kxtest::parseFloatWav(kxtest::readFile(path));
    ASSERT_TRUE(empty);
    // The 58 header bytes less the 8 of the RIFF tag and its size field.
    EXPECT_EQ(empty->riffSize, 50u);
    EXPECT_EQ(empty->dataBytes, 0u);

    const float block[] = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    ASSERT_TRUE(wav.append(block, 3));
    ASSERT_TRUE(wav.append(block, 2));
    // As a crash would leave it: still open, yet whole up to the last append.
    auto midway = kxtest::parseFloatWav(kxtest::readFile(path));
    ASSERT_TRUE(midway);
    EXPECT_EQ(midway->formatTag, 3u);
    EXPECT_EQ(midway->channels, 2u);
    EXPECT_EQ(midway->sampleRate, 44100u);
    EXPECT_EQ(midway->byteRate, 44100u * 8);
    EXPECT_EQ(midway->blockAlign, 8u);
    EXPECT_EQ(midway->bits, 32u);
    // 3 + 2 frames of 8 bytes give 40 data bytes, and 50 + 40 = 90 for RIFF.
    EXPECT_EQ(midway->factFrames, 5u);
    EXPECT_EQ(midway->dataBytes, 40u);
    EXPECT_EQ(midway->riffSize, 90u);
    EXPECT_EQ(midway->samples,
              (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f, 0.5f, -0.5f, 0.25f, -0.25f}));

    EXPECT_TRUE(wav.close());
    EXPECT_EQ(kxtest::readFile(path).size(), 58u + 40u);
    EXPECT_EQ(wav.frames(), 5u);
}

TEST(WavWriter, RefusesWhatItCannotWrite) {
    kxtest::TempDir dir;
    WavWriter wav;
    EXPECT_FALSE(wav.open(dir / "missing" / "take.wav", 48000, 2));
    EXPECT_NE(wav.error().find("cannot create"), std::string::npos) << wav.error();
    // This folder exists, so the channel count of 0 alone causes the refusal.
    EXPECT_FALSE(wav.open(dir / "take.wav", 48000, 0));
    const float f[2] = {};
    EXPECT_FALSE(wav.append(f, 1)) << "nothing is open";

    // The RIFF size field bounds a take.
    EXPECT_EQ(WavWriter::maxFrames(2), (0xFFFFFFFFull - 50) / 8);
    EXPECT_EQ(WavWriter::maxFrames(0), 0u);
}

} // namespace
} // namespace kestrelux::tools
