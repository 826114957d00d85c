// The tray application's rules as tables: take names and formats, the unavailable-apps notice,
// where the overlay goes, what a log export takes, and the dialog texts that carry values.

#include "tray/app/TrayRules.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <thread>

using namespace kestrelux::tray;

namespace {
// Takes calendar values as people write them and shifts them to what std::tm holds: years count
// from 1900 and months from 0, so at(2025, 3, 14, ...) stores 125 and 2. Nothing normalises the
// result: weekday, day of the year and the daylight saving flag stay zero.
std::tm at(int year, int mon, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}
} // namespace

// The test itself writes each name the last call returned, so the next call has to move on: plain,
// then _2, then _3. The number counts takes, which is why no _1 appears.
TEST(TrayRules, TakeNamesInTheSameSecondGetASuffix) {
    kxtest::TempDir dir;
    const auto t = at(2025, 3, 14, 9, 5, 7);
    EXPECT_EQ(takeFileName(t), "recording_2025-03-14_09-05-07.wav");
    EXPECT_EQ(uniqueTakeFile(dir.path(), t), dir.path() / "recording_2025-03-14_09-05-07.wav");
    kxtest::writeFile(dir.path() / "recording_2025-03-14_09-05-07.wav", "first take");
    EXPECT_EQ(uniqueTakeFile(dir.path(), t), dir.path() / "recording_2025-03-14_09-05-07_2.wav");
    kxtest::writeFile(dir.path() / "recording_2025-03-14_09-05-07_2.wav", "second take");
    EXPECT_EQ(uniqueTakeFile(dir.path(), t), dir.path() / "recording_2025-03-14_09-05-07_3.wav");
    // The next second starts plain again, and the earlier takes are untouched.
    EXPECT_EQ(uniqueTakeFile(dir.path(), at(2025, 3, 14, 9, 5, 8)),
              dir.path() / "recording_2025-03-14_09-05-08.wav");
    EXPECT_EQ(kxtest::readFile(dir.path() / "recording_2025-03-14_09-05-07.wav"), "first take");
}

TEST(TrayRules, StartRateAndChannels) {
    struct Row {
        uint32_t setting, daemonRate, daemonChannels;
        int32_t bits;
        int32_t rate, channels;
        // True when the setting is 0, also when the daemon reports no rate and the fallback is
        // used.
        bool autoRate;
    };
    // A setting of 0 takes the daemon's rate, and 48000 Hz when that is 0 too. Any other setting
    // wins over the daemon: 96000 stays 96000 against 44100. The channels come from the daemon
    // whatever the setting, with 2 standing in for 0, and the bit depth passes through unchanged.
    for (const auto& r : {Row{0, 44100, 2, 24, 44100, 2, true}, Row{0, 0, 0, 32, 48000, 2, true},
                          Row{96000, 44100, 1, 16, 96000, 1, false}, Row{0, 48000, 1, 32, 48000, 1, true},
                          Row{22050, 0, 6, 32, 22050, 6, false}}) {
        const auto f = resolveTakeFormat(r.setting, r.daemonRate, r.daemonChannels, r.bits);
        EXPECT_EQ(f.sampleRate, r.rate) << r.setting << "/" << r.daemonRate;
        EXPECT_EQ(f.channels, r.channels) << r.daemonChannels;
        EXPECT_EQ(f.bitDepth, r.bits);
        EXPECT_EQ(f.autoRate, r.autoRate);
    }
}

TEST(TrayRules, UnavailableAppsTexts) {
    // The same advice ends the text for each number of names; its leading space joins it to the
    // first sentence.
    const std::string tail = " Open it, or switch the source to System audio.";
    struct Row {
        std::vector<std::string> names;
        std::string text;
    };
    // The wording follows the number of names: none gives a general subject, one takes "is", two
    // are both named, and from three on only the first is named and the rest counted, so three
    // names read "Spotify and 2 other apps".
    for (const auto& r : std::vector<Row>{
             {{}, "The apps you chose are not running, so Kestrelux Input is silent."},
             {{"Spotify"}, "Spotify is not running, so Kestrelux Input is silent."},
             {{"Spotify", "VLC"}, "Spotify and VLC are not running, so Kestrelux Input is silent."},
             {{"Spotify", "VLC", "mpv"},
              "Spotify and 2 other apps are not running, so Kestrelux Input is silent."}}) {
        EXPECT_EQ(sourceUnavailableText(r.names), r.text + tail) << r.names.size();
    }
}

TEST(TrayRules, OverlayPlacementOverDisplays) {
    // Two displays side by side; the primary has a panel of 40 at the bottom.
    const std::vector<DisplayArea> displays = {
        {0, 0, 1920, 1080, 0, 0, 1920, 1040, true},
        {1920, 0, 1280, 1024, 1920, 30, 1280, 994, false},
    };
    // x and y are the stored position of the overlay's top left corner, ex and ey where it must
    // end up.
    struct Row {
        const char* what;
        int x, y;
        int ex, ey;
    };
    // The overlay is 360 by 48. Unset, it lands at 780, 960. At x 1800 it would end at 2160, so it
    // moves back to 1560 on the first display, although 240 of its 360 pixels lie over the second.
    // The point 2500, 5 is above the second work area but still on that display, so it is moved
    // down to 30 and not treated as off screen.
    for (const auto& r :
         {Row{"unset: centred, 80 above the work area's bottom", -1, -1, (1920 - 360) / 2, 1040 - 80},
          Row{"one unset value counts as unset", 100, -1, (1920 - 360) / 2, 960},
          Row{"inside: unchanged", 200, 300, 200, 300},
          Row{"past the right edge: moved left", 1800, 500, 1920 - 360, 500},
          Row{"below the work area: moved up", 10, 1030, 10, 1040 - 48},
          Row{"second display, above its work area", 2500, 5, 2500, 30},
          Row{"second display, past its right edge", 3190, 900, 3200 - 360, 900},
          Row{"off every display: as stored", 5000, 5000, 5000, 5000}}) {
        const auto p = placeOverlay(r.x, r.y, 360, 48, displays);
        EXPECT_EQ(p.x, r.ex) << r.what;
        EXPECT_EQ(p.y, r.ey) << r.what;
    }
    // A work area narrower than the overlay: never left of its left edge.
    const std::vector<DisplayArea> narrow = {{0, 0, 300, 200, 10, 0, 290, 200, true}};
    // Fitting the right edge alone would give 10 + 290 - 360 = -60, so the left edge has to win
    // over the right one.
    EXPECT_EQ(placeOverlay(50, 50, 360, 48, narrow).x, 10);
}

TEST(TrayRules, LogExportTakesTheNewestPluginLogOnlyWhenNotEmpty) {
    kxtest::TempDir dir;
    const auto logs = dir.path();
    EXPECT_TRUE(logExportFiles(logs).empty());
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(logExportFiles(logs / "missing").empty());

    kxtest::writeFile(logs / "kestrelux-daemon-recent.log", "d");
    kxtest::writeFile(logs / "kestrelux-tray.log", "t");
    // Matches none of the known log names, so it must stay out of the lists below.
    kxtest::writeFile(logs / "other.log", "x");
    kxtest::writeFile(logs / "kestrelux-plugin-11.log", "older, not empty");
    const auto old = std::filesystem::last_write_time(logs / "kestrelux-plugin-11.log");
    kxtest::writeFile(logs / "kestrelux-plugin-22.log", "");
    // Sets the age explicitly, because two files written back to back can carry the same time and
    // leave the newest one undecided.
    std::filesystem::last_write_time(logs / "kestrelux-plugin-22.log", old + std::chrono::seconds(5));

    // The newest plug-in log is empty: no plug-in log at all, the older one is not considered.
    EXPECT_EQ(logExportFiles(logs), (std::vector<std::filesystem::path>{
                                        logs / "kestrelux-tray.log", logs / "kestrelux-daemon-recent.log"}));
    kxtest::writeFile(logs / "kestrelux-plugin-22.log", "now it says something");
    // Writing the file again renewed its time, so the fixed distance of 5 seconds is restored.
    std::filesystem::last_write_time(logs / "kestrelux-plugin-22.log", old + std::chrono::seconds(5));
    EXPECT_EQ(logExportFiles(logs).back(), logs / "kestrelux-plugin-22.log");
    EXPECT_EQ(logExportFiles(logs).size(), 3u);

    // Every log once: a "-recent" log repeats its main log's end, so it goes only without it; the
    // driver host's log too; a plug-in's newer "-recent" log is no plug-in log of its own.
    kxtest::writeFile(logs / "kestrelux-tray-recent.log", "t again");
    kxtest::writeFile(logs / "kestrelux-daemon.log", "d whole");
    kxtest::writeFile(logs / "kestrelux-driver.log", "drv");
    kxtest::writeFile(logs / "kestrelux-plugin-22-recent.log", "p again");
    // Now the newest file of all: a choice by time alone would take it in place of the plug-in's
    // main log.
    std::filesystem::last_write_time(logs / "kestrelux-plugin-22-recent.log", old + std::chrono::seconds(9));
    EXPECT_EQ(logExportFiles(logs), (std::vector<std::filesystem::path>{
                                        logs / "kestrelux-tray.log", logs / "kestrelux-daemon.log",
                                        logs / "kestrelux-driver.log", logs / "kestrelux-plugin-22.log"}));

    // The name stops at the minute, so the 7 seconds are dropped.
    EXPECT_EQ(logArchiveName(at(2025, 3, 14, 9, 5, 7)), "Kestrelux-logs-2025-03-14-0905.zip");
}

TEST(TrayRules, TextsWithValues) {
    EXPECT_EQ(restartPromptText("1.4.0"),
              "Kestrelux version 1.4.0 is installed, but your DAW was open during the update so the new "
              "plugin file "
              "couldn't be replaced immediately.\n\nRestart the computer to load the new version.");
    // rfind from position 0 can match only at the start, so this checks how the text begins when
    // no version is known.
    EXPECT_EQ(restartPromptText("").rfind("Kestrelux has been updated, but your DAW", 0), 0u);
    EXPECT_EQ(versionMismatchTitle(1, 4, 0), "Restart the computer to load Kestrelux 1.4.0");
    // With an empty host name the text says "your DAW"; the next check shows a known name in its
    // place.
    EXPECT_NE(versionMismatchText("", 1, 4, 0).find("is installed, but your DAW is still using"),
              std::string::npos);
    EXPECT_NE(versionMismatchText("Ableton Live", 1, 4, 0).find("but Ableton Live is still"),
              std::string::npos);
    EXPECT_NE(onDemandDialogText().find("  !  Virtual device (\"Kestrelux Input\"): apps like"),
              std::string::npos);
    // The plug-in path names the one format built here.
    EXPECT_NE(onDemandDialogText().find("  !  VST3 plug-in in your DAW: meters will sit"), std::string::npos);
    // The search is case-sensitive and covers the whole text, so these two capitals may not appear
    // even inside a longer word.
    EXPECT_EQ(onDemandDialogText().find("AU"), std::string::npos);

    // Links are found anywhere in the command line and in any letter case; an update link must
    // also name "update", so "open" does not count.
    EXPECT_TRUE(holdsKestreluxLink("Kestrelux KESTRELUX://update"));
    EXPECT_TRUE(holdsUpdateLink("x Kestrelux://UPDATE?from=plugin"));
    EXPECT_FALSE(holdsUpdateLink("kestrelux://open"));
    EXPECT_FALSE(holdsKestreluxLink("--record-test=3"));

    EXPECT_EQ(shortenHome("/home/ann/Music/Kestrelux", "/home/ann"), "~/Music/Kestrelux");
    // "/home/ann" is a plain prefix of "/home/anna", so the home folder must match as a whole path
    // component.
    EXPECT_EQ(shortenHome("/home/anna/Music", "/home/ann"), "/home/anna/Music");
    EXPECT_EQ(shortenHome("/srv/rec", "/home/ann/"), "/srv/rec");
}
