/*
 * Checks how pickNetWmIcon chooses and converts an icon from raw property words, and that opening
 * a desktop session without a display gives null. Nothing here needs an X server: the icon tests
 * build the word array in memory, through appendIcon or by hand, and pass it with its length. The
 * malformed arrays hold headers and sizes that the length does not bear out.
 */
#include "base/os/DesktopWindows.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrelux::os;

namespace {

// _NET_WM_ICON data: width, height, then the ARGB pixels, for each icon.
void appendIcon(std::vector<unsigned long>& data, unsigned long w, unsigned long h, uint32_t argb) {
    data.push_back(w);
    data.push_back(h);
    data.insert(data.end(), w * h, argb);
}

} // namespace

TEST(DesktopWindowsTest, PicksTheIconNearestTheWantedSize) {
    struct Case {
        std::vector<std::pair<unsigned long, unsigned long>> sizes;
        uint32_t preferred;
        uint32_t expectedWidth; // 0: none
    } cases[] = {
        {{{16, 16}, {32, 32}, {48, 48}}, 32, 32},
        {{{128, 128}, {48, 48}, {16, 16}}, 32, 48}, // smallest at least as big
        {{{16, 16}, {24, 24}}, 32, 24},             // else the biggest
        {{{64, 32}}, 32, 64},
        {{}, 32, 0},
    };
    for (const auto& c : cases) {
        std::vector<unsigned long> data;
        for (auto [w, h] : c.sizes) {
            // The low byte of each pixel is the icon's width, so the blue channel tells which icon
            // was picked: 48 gives 0x80FF0030, hence 0x30 in rgba[2]. Widths must stay below 256.
            appendIcon(data, w, h, 0x80FF0000u + static_cast<uint32_t>(w));
        }
        const auto icon = pickNetWmIcon(data.data(), data.size(), c.preferred);
        if (c.expectedWidth == 0) {
            EXPECT_FALSE(icon);
            continue;
        }
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->width, c.expectedWidth);
        EXPECT_EQ(icon->rgba.size(), static_cast<size_t>(icon->width) * icon->height * 4);
        // ARGB 0x80FF00ww becomes R G B A.
        EXPECT_EQ(icon->rgba[0], 0xFF);
        EXPECT_EQ(icon->rgba[1], 0x00);
        EXPECT_EQ(icon->rgba[2], static_cast<uint8_t>(c.expectedWidth));
        EXPECT_EQ(icon->rgba[3], 0x80);
    }
}

TEST(DesktopWindowsTest, MalformedIconDataIsNeverReadPastItsEnd) {
    std::vector<unsigned long> data;
    appendIcon(data, 16, 16, 0xFFFFFFFFu);
    // An icon that claims more pixels than there are: ignored, the good one before it is kept.
    data.push_back(64);
    data.push_back(64);
    data.insert(data.end(), 10, 0u);
    // 64 is wanted, so the broken icon would be the best match if its header were believed; its
    // 4096 pixels are backed by 10 words.
    auto icon = pickNetWmIcon(data.data(), data.size(), 64);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 16u);

    const unsigned long huge[] = {100000, 100000, 1, 2, 3};
    EXPECT_FALSE(pickNetWmIcon(huge, 5, 32));
    // With a zero width the pixel count is 0, which fits any remaining length, so a bounds check
    // alone would not refuse it.
    const unsigned long zero[] = {0, 5, 1};
    EXPECT_FALSE(pickNetWmIcon(zero, 3, 32));
    const unsigned long lone[] = {1};
    EXPECT_FALSE(pickNetWmIcon(lone, 1, 32));
    EXPECT_FALSE(pickNetWmIcon(nullptr, 0, 32));
}

TEST(DesktopWindowsTest, NoDisplayMeansNoSession) {
    kxtest::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_EQ(DesktopSession::open(), nullptr);
    kxtest::ScopedEnv empty("DISPLAY", "");
    EXPECT_EQ(DesktopSession::open(), nullptr);
}
