// The panel's texts as tables: rate, frame counts from the daemon's byte counter, what Feedback
// Protection leaves out, recording time and size, and the home folder written as "~".

#include "tray/ui/panel/PanelText.h"

#include <gtest/gtest.h>

using namespace kestrelux::tray;

namespace {
// An em dash as UTF-8 bytes, the text expected wherever there is no value to show.
const std::string kDash = "\xe2\x80\x94";
}

// The ring's rate comes first, and a ring rate of zero or below falls back to the capture rate. A
// capture rate of 0 means unknown, so it is not named as a difference. The dash appears only when
// neither rate is usable.
TEST(PanelText, RateNamesTheDeviceRateOnlyWhenItDiffers) {
    struct Case {
        int32_t ring;
        uint32_t capture;
        std::string text;
    };
    const Case cases[] = {
        {48000, 44100, "48000 Hz  (device 44100)"},
        {48000, 48000, "48000 Hz"},
        {48000, 0, "48000 Hz"},
        {0, 48000, "48000 Hz"},
        {-1, 48000, "48000 Hz"},
        {-48000, 0, kDash},
        {0, 0, kDash},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rateText(c.ring, c.capture), c.text) << c.ring << " / " << c.capture;
}

TEST(PanelText, FramesAreCountedInRingFramesNotBytes) {
    struct Case {
        uint64_t n;
        std::string text;
    };
    // The unit changes strictly above its threshold: 1000 stays plain and 1001 becomes 1.0K. It is
    // also chosen before rounding, so 999999 is 999.999 thousand and prints as 1000.0K instead of
    // moving up to 1.0M.
    const Case counts[] = {
        {0, kDash},           {1, "1"},          {1000, "1000"},   {1001, "1.0K"}, {999999, "1000.0K"},
        {1000000, "1000.0K"}, {1000001, "1.0M"}, {1500000, "1.5M"}};
    for (const auto& c : counts)
        EXPECT_EQ(countText(c.n), c.text) << c.n;

    // A stereo float ring: 8 bytes a frame; mono: 4.
    struct Bytes {
        uint64_t bytes;
        uint32_t channels;
        std::string text;
    };
    // 4004 mono bytes are 1001 frames, just past the K threshold, as are 8008 stereo bytes. Seven
    // stereo bytes are less than one whole frame and count as zero, which gives the dash. Zero
    // channels must give the dash too, since the frame size would be a division by zero.
    const Bytes bytes[] = {
        {4000, 1, "1000"},     {4004, 1, "1.0K"},    {8000, 2, "1000"}, {8008, 2, "1.0K"},
        {12000000, 2, "1.5M"}, {6000000, 1, "1.5M"}, {7, 2, kDash},     {8000, 0, kDash},
    };
    for (const auto& c : bytes)
        EXPECT_EQ(framesText(c.bytes, c.channels), c.text) << c.bytes << " bytes, " << c.channels;
}

// Each row is checked twice, the second time with protection off, where the text must be empty
// whatever the count and host. All rows therefore keep `on` true.
TEST(PanelText, ExclusionLineForEveryCountHostAndSwitch) {
    struct Case {
        int32_t count;
        std::string hosts;
        bool on;
        std::string text;
    };
    // Without a host name the line counts all processes. With one, the host is taken out of the
    // count and the rest are helpers, so a count of 2 gives "1 helper" in the singular. Zero and
    // negative counts give no line at all.
    const Case cases[] = {
        {0, "", true, ""},
        {1, "", true, "Excluding 1 process (plug-in host)"},
        {2, "", true, "Excluding 2 processes (plug-in host)"},
        {3, "", true, "Excluding 3 processes (plug-in host)"},
        {4, "", true, "Excluding 4 processes (plug-in host)"},
        {0, "Reaper", true, ""},
        {1, "Reaper", true, "Excluding Reaper"},
        {2, "Reaper", true, "Excluding Reaper and 1 helper"},
        {3, "Reaper", true, "Excluding Reaper and 2 helpers"},
        {4, "Reaper", true, "Excluding Reaper and 3 helpers"},
        {-1, "Reaper", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exclusionText(c.count, c.hosts, c.on), c.text) << c.count << " " << c.hosts;
        EXPECT_EQ(exclusionText(c.count, c.hosts, false), "")
            << c.count << " " << c.hosts << " with protection off";
    }
}

TEST(PanelText, RecordingTimeAndSize) {
    // Seconds are cut, not rounded, so 59.9 stays 0:59. Minutes run on past 59 with no hour field:
    // 4500 s is 75:00. A negative time reads as zero.
    const std::pair<double, std::string> times[] = {{0.0, "0:00"},     {59.9, "0:59"},    {60.0, "1:00"},
                                                    {3600.0, "60:00"}, {4500.0, "75:00"}, {-3.0, "0:00"}};
    for (const auto& [s, text] : times)
        EXPECT_EQ(elapsedText(s), text) << s;
    // Units are steps of 1024 and change strictly above the threshold: 1024 is still in bytes, and
    // 1025 is 1.0 KB.
    const std::pair<uint64_t, std::string> sizes[] = {{0, "0 B"},          {1024, "1024 B"},
                                                      {1025, "1.0 KB"},    {1048576, "1024.0 KB"},
                                                      {1048577, "1.0 MB"}, {157286400, "150.0 MB"}};
    for (const auto& [b, text] : sizes)
        EXPECT_EQ(sizeText(b), text) << b;
}

TEST(PanelText, HomeFolderBecomesTildeOnlyAsAWholeLeadingFolder) {
    EXPECT_EQ(homeRelative("/home/al/Music/Kestrelux", "/home/al"), "~/Music/Kestrelux");
    EXPECT_EQ(homeRelative("/home/al", "/home/al"), "~");
    // "/home/al" is a plain text prefix of "/home/alice", so a match also needs a slash or the end
    // of the path right after it.
    EXPECT_EQ(homeRelative("/home/alice/Music", "/home/al"), "/home/alice/Music");
    EXPECT_EQ(homeRelative("/srv/takes", "/home/al"), "/srv/takes");
    EXPECT_EQ(homeRelative("/Home/al/x", "/home/al"), "/Home/al/x");
    // An empty home is a prefix of every path and needs its own case; without it this would come
    // out as "~/home/al/x".
    EXPECT_EQ(homeRelative("/home/al/x", ""), "/home/al/x");
}
