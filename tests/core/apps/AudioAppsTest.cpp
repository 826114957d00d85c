/*
 * Builds small made-up desktops out of processes, windows, audio sessions and icons, and compares
 * the list of applications that comes out. Windows and playing sessions both produce entries: a
 * session may light up the entry of an ancestor process, and entries with the same executable name
 * merge into one. Parents matter when registering a process, since audio is attributed along the
 * parent chain. Names are then cleaned and cut, and playing applications sort first. The last test
 * takes the output of the PNG encoder apart byte by byte.
 */
#include "core/apps/AudioApps.h"

#include "core/apps/Png.h"
#include "tests/core/apps/FakeDesktop.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace kestrelux;

namespace {

// Returns a pointer into the caller's vector, so the list must be kept in a variable for as long
// as the result is used. It is null when no entry matches.
const apps::AudioApp* byIdentity(const std::vector<apps::AudioApp>& apps, const std::string& identity) {
    for (const auto& a : apps) {
        if (a.identity == identity)
            return &a;
    }
    return nullptr;
}

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
std::vector<std::string> identities(const std::vector<apps::AudioApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps)
        out.push_back(a.identity);
    return out;
}

} // namespace

TEST(AudioAppsTest, TwoProcessesOfOneExecutableMergeIntoOneEntry) {
    FakeDesktop d;
    d.process(1, 0, "init");
    d.process(500, 1, "player.exe");
    d.process(400, 1, "player.exe"); // parent unrelated to the window process
    d.window(500, "Music Player");
    d.playing(400, "player session");
    d.icons[500] = {1, 2, 3};

    // The window gives an entry for pid 500 and the session one for pid 400. Both have the
    // identity "player.exe", so they merge: the pid comes from the playing process, the name and
    // icon from the one with the window.
    const auto apps = d.list(true);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].identity, "player.exe");
    EXPECT_EQ(apps[0].pid, 400u) << "the playing process wins";
    EXPECT_TRUE(apps[0].hasAudioSession);
    EXPECT_EQ(apps[0].name, "Music Player") << "the window process's name is kept";
    EXPECT_EQ(apps[0].icon, (std::vector<uint8_t>{1, 2, 3})) << "and its icon";
}

TEST(AudioAppsTest, MergeRulesForPidNameAndIcon) {
    // Playing outranks the pid order: 900 beats 800 when only 900 plays. If both play or neither
    // does, the lower pid wins, whichever entry came first.
    struct Case {
        const char* what;
        bool firstPlays, secondPlays;
        uint32_t firstPid, secondPid;
        uint32_t expectedPid;
    } cases[] = {
        {"neither plays: the lower pid", false, false, 700, 600, 600},
        {"neither plays, kept lower", false, false, 600, 700, 600},
        {"both play: the lower pid", true, true, 900, 800, 800},
        {"only the kept one plays", true, false, 900, 800, 900},
    };
    for (const auto& c : cases) {
        FakeDesktop d;
        d.process(c.firstPid, 1, "tool");
        d.process(c.secondPid, 1, "tool");
        // This window is registered first, so its entry is the one kept and the second is merged
        // into it, even where the second supplies the pid.
        d.window(c.firstPid, "");
        d.window(c.secondPid, "Second Name");
        d.icons[c.secondPid] = {9};
        // The session of one process must not light up the other's entry: they are unrelated.
        if (c.firstPlays)
            d.playing(c.firstPid);
        if (c.secondPlays)
            d.playing(c.secondPid);
        const auto apps = d.list(true);
        ASSERT_EQ(apps.size(), 1u) << c.what;
        EXPECT_EQ(apps[0].pid, c.expectedPid) << c.what;
        EXPECT_EQ(apps[0].hasAudioSession, c.firstPlays || c.secondPlays) << c.what;
        // The first entry had no window class: it was named after the file ("tool"), so it keeps that.
        EXPECT_EQ(apps[0].name, "tool") << c.what;
        EXPECT_EQ(apps[0].icon, std::vector<uint8_t>{9}) << c.what << ": an empty icon takes the other's";
    }
}

TEST(AudioAppsTest, AudioOfAWindowlessChildLightsUpItsParent) {
    FakeDesktop d;
    d.process(1, 0, "systemd");
    d.process(100, 1, "firefox-esr");
    d.process(101, 100, "firefox-esr"); // the audio child, no window
    d.window(100, "Firefox-esr");
    d.playing(101);

    // Process 101 has no window, so its session climbs to its parent 100, which has one. The entry
    // keeps pid 100 and no second one appears, unlike in a merge, where the playing process
    // supplies the pid.
    const auto apps = d.list();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, 100u);
    EXPECT_TRUE(apps[0].hasAudioSession);
}

TEST(AudioAppsTest, AudioOfAProgramStartedFromTheShellGetsItsOwnEntry) {
    for (const char* shell : {"explorer.exe", "gnome-terminal-server", "nautilus"}) {
        FakeDesktop d;
        d.process(1, 0, "systemd");
        d.process(10, 1, shell);
        // The chain runs from mpg123 (30) over bash (20) to the shell (10). Bash has no window and
        // the shell is passed over although it has one, so the climb finds no owner and mpg123
        // gets its own entry.
        d.process(20, 10, "bash");
        d.process(30, 20, "mpg123");
        d.window(10, "Shell");
        d.playing(30);
        const auto apps = d.list();
        ASSERT_EQ(apps.size(), 2u) << shell;
        // The playing entry sorts ahead of the silent shell, which fixes the positions checked
        // here.
        EXPECT_EQ(apps[0].identity, "mpg123") << shell;
        EXPECT_TRUE(apps[0].hasAudioSession);
        EXPECT_EQ(apps[1].identity, shell);
        EXPECT_FALSE(apps[1].hasAudioSession) << shell;
    }
    // A shell that plays audio itself is lit: only ancestors are skipped.
    FakeDesktop d;
    d.process(10, 1, "explorer.exe");
    d.window(10, "Shell");
    d.playing(10);
    const auto apps = d.list();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_TRUE(apps[0].hasAudioSession);
}

TEST(AudioAppsTest, NamesFollowTheirSource) {
    FakeDesktop d;
    d.process(1, 0, "init");
    d.process(10, 1, "Editor.exe");
    d.process(11, 1, "Daemonic.exe");
    d.process(12, 1, "paplay");
    d.process(13, 1, "a.exe");
    d.process(14, 1, "viewer");
    d.window(10);                    // no class: named after the file, without ".exe"
    d.playing(11);                   // session without a name: the file name, with ".exe"
    d.playing(12, "Sound Playback"); // session with a name
    d.window(13);                    // five characters: just long enough to lose ".exe"
    d.window(14, "Image Viewer");

    const auto apps = d.list();
    ASSERT_EQ(apps.size(), 5u);
    // Only the display name loses ".exe". The identity used for the lookup keeps it.
    EXPECT_EQ(byIdentity(apps, "Editor.exe")->name, "Editor");
    EXPECT_EQ(byIdentity(apps, "Daemonic.exe")->name, "Daemonic.exe");
    EXPECT_EQ(byIdentity(apps, "paplay")->name, "Sound Playback");
    EXPECT_EQ(byIdentity(apps, "a.exe")->name, "a");
    EXPECT_EQ(byIdentity(apps, "viewer")->name, "Image Viewer");
}

TEST(AudioAppsTest, WindowsThatAreNotApplicationsAreIgnored) {
    FakeDesktop d;
    for (uint32_t pid = 1; pid <= 8; ++pid) {
        // Pid 8 never gets a window or a session, which shows that a running process alone makes
        // no entry.
        d.process(pid, 0, "app" + std::to_string(pid));
    }
    // window() hands back the stored window, so single properties can be changed after it was
    // added.
    d.window(1).visible = false;
    d.window(2).hasOwner = true;
    d.window(3, "", "");
    d.window(4).toolWindow = true;
    d.window(5).cloaked = true;
    d.window(0);
    d.window(6);
    d.window(6); // a second window of the same process
    // A title of one blank is not empty, so this window still counts and app7 is listed.
    d.window(7).title = " ";
    d.window(99); // a process that cannot be read

    const auto apps = d.list();
    EXPECT_EQ(identities(apps), (std::vector<std::string>{"app6", "app7"}));
}

TEST(AudioAppsTest, AFramedApplicationIsListedUnderItsOwnProcess) {
    FakeDesktop d;
    d.process(50, 1, "ApplicationFrameHost.exe");
    d.process(60, 1, "Calculator.exe");
    // Pid 0 and the frame's own pid 50 are passed over, which leaves 60 as the process inside. The
    // entry takes its identity and pid from there, not from the frame.
    d.window(50, "Calculator").childPids = {0, 50, 60};
    d.window(50, "Framed").childPids = {50}; // no other process inside: skipped
    const auto apps = d.list();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].identity, "Calculator.exe");
    EXPECT_EQ(apps[0].pid, 60u);
    EXPECT_EQ(apps[0].name, "Calculator");
}

TEST(AudioAppsTest, OwnProgramsNeverAppear) {
    FakeDesktop d;
    d.process(1, 0, "init");
    d.process(10, 1, "Kestrelux");
    d.process(11, 10, "KestreluxDaemon");
    d.process(12, 11, "crashpad_handler.exe");
    d.process(13, 10, "helper"); // plays for the tray: attributed to nothing, listed on its own
    // The window of 10 and the sessions of 11 and 12 must all vanish, so own programs are dropped
    // whichever way they would enter the list.
    d.window(10, "Kestrelux");
    d.playing(11);
    d.playing(12);
    d.playing(13);
    const auto apps = d.list();
    EXPECT_EQ(identities(apps), std::vector<std::string>{"helper"});
}

TEST(AudioAppsTest, SessionsThatDoNotCountAreIgnored) {
    FakeDesktop d;
    d.process(1, 0, "init");
    d.process(10, 1, "idle");
    d.process(11, 1, "beeps");
    // Pushed directly so that the flags can be chosen: the first tells whether the session is
    // active, the second whether it carries system sounds.
    d.sessionList.push_back({10, false, false, "inactive"});
    d.sessionList.push_back({11, true, true, "system sounds"});
    d.sessionList.push_back({0, true, false, "no process"});
    d.sessionList.push_back({77, true, false, "unknown process"}); // no file name: no entry
    EXPECT_TRUE(d.list().empty());
}

TEST(AudioAppsTest, PlayingFirstThenByNameInByteOrder) {
    FakeDesktop d;
    const std::vector<std::pair<std::string, bool>> apps = {
        {"beta", false}, {"Zed", true}, {"alpha", true}, {"Beta", false}, {"bet", false}, {"Éclair", false}};
    uint32_t pid = 10;
    for (const auto& [name, plays] : apps) {
        // The file name ends in ".bin" and so differs from the window's name, which shows that
        // sorting goes by the displayed name.
        d.process(pid, 1, name + ".bin");
        d.window(pid, name);
        if (plays)
            d.playing(pid);
        ++pid;
    }
    std::vector<std::string> names;
    for (const auto& a : d.list())
        names.push_back(a.name);
    // Bytes are compared, not letters by language: "Z" (0x5A) comes before "a" (0x61), and "Beta"
    // before "bet" for the same reason. "bet" precedes "beta" as its prefix, and "É" comes last
    // because its first UTF-8 byte is 0xC3.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "Beta", "bet", "beta", "Éclair"}));
}

TEST(AudioAppsTest, NamesAreCleanedAndCutBeforeTheyGoAnywhere) {
    FakeDesktop d;
    const std::string longName = std::string(517, 'x') + "é"; // 519 bytes: fits
    // The é takes two bytes, so a cut after 519 bytes would leave half of it. The cut moves back
    // to the character's start, and 518 bytes remain.
    const std::string tooLong = std::string(518, 'y') + "é";  // 520 bytes: the é must go whole
    d.process(10, 1, "tab\tbed\r\nname");
    d.process(11, 1, longName);
    d.process(12, 1, tooLong);
    d.process(13, 1, std::string("bad\xff utf8"));
    d.process(14, 1, "fine");
    d.window(10, "Class\twith\ttabs\n");
    d.window(11);
    d.window(12);
    d.window(13);
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but a blank follows, so it is invalid and
    // is replaced. The control byte 0x01 becomes a blank between two existing ones, hence the
    // three blanks expected below.
    d.window(14, std::string("Caf\xe9 \x01 Latin-1"));
    const auto apps = d.list();
    ASSERT_EQ(apps.size(), 4u) << "an executable name that is not UTF-8 is skipped";
    // Each control character becomes one blank, so CR LF leaves two. In the window's name the
    // final line end leaves nothing, as blanks at the end are trimmed.
    const auto* tabbed = byIdentity(apps, "tab bed  name");
    ASSERT_TRUE(tabbed);
    EXPECT_EQ(tabbed->name, "Class with tabs");
    ASSERT_TRUE(byIdentity(apps, longName));
    ASSERT_TRUE(byIdentity(apps, std::string(518, 'y')));
    const auto* fine = byIdentity(apps, "fine");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->name, "Caf\xef\xbf\xbd   Latin-1") << "bad bytes of a display name become U+FFFD";
    for (const auto& a : apps) {
        EXPECT_LE(a.identity.size(), apps::kMaxNameBytes);
        EXPECT_LE(a.name.size(), apps::kMaxNameBytes);
        // Checked on the identity as well as the name, since both are cleaned of tabs and line
        // ends.
        EXPECT_EQ(a.identity.find_first_of("\t\r\n"), std::string::npos);
        EXPECT_EQ(a.name.find_first_of("\t\r\n"), std::string::npos);
    }
}

TEST(AudioAppsTest, IconsOnlyWhenAskedAndFailuresAreLoggedNotThrown) {
    kxtest::LogCapture log;
    FakeDesktop d;
    d.process(10, 1, "player");
    d.window(10, "Player");
    d.icons[10] = {7};
    d.windowList.error = 1234; // the enumeration broke off after what it returned
    auto apps = d.list(false);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_TRUE(apps[0].icon.empty());
    // Without the request the icon source is not even called, rather than called and its result
    // thrown away.
    EXPECT_EQ(d.iconCalls, 0);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "AudioAppList: EnumWindows failed (1234)"));

    apps = d.list(true);
    EXPECT_EQ(apps[0].icon, std::vector<uint8_t>{7});

    // Without any source, nothing.
    EXPECT_TRUE(listAudioApps(true, apps::AudioAppSources{}).empty());
}

TEST(PngTest, EncodesRowsThatDecodeBack) {
    const uint32_t w = 3, h = 2;
    std::vector<uint8_t> rgba(w * h * 4);
    // The 24 bytes run from 0 to 161 in steps of 7, so no two are equal and a swapped channel or
    // pixel would show.
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<uint8_t>(i * 7);
    const auto png = apps::encodePng(w, h, rgba);
    // The signature takes 8 bytes. IHDR takes 25: length 4, type 4, data 13 and CRC 4. IDAT and
    // IEND need 12 each before any data, and as IDAT holds some, the size must be larger than the
    // sum.
    ASSERT_GT(png.size(), 8u + 25 + 12 + 12);
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    // A chunk starts with its 4-byte length, so the first type stands at 8 + 4 = 12.
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    // Width and height are big-endian 32-bit numbers at offsets 16 and 20, so small values sit in
    // the last of their four bytes.
    EXPECT_EQ(png[16 + 3], w);
    EXPECT_EQ(png[20 + 3], h);
    // Bit depth 8, followed by colour type 6, which is RGB with alpha: four bytes for each pixel.
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    // The IHDR CRC covers type and data.
    const uLong crc = ::crc32(0L, png.data() + 12, 17);
    // The CRC follows the 17 covered bytes (type 4, data 13), so it begins at 12 + 17 = 29 and is
    // put together from its highest byte down.
    EXPECT_EQ((uint32_t(png[29]) << 24) | (uint32_t(png[30]) << 16) | (uint32_t(png[31]) << 8) | png[32],
              crc);
    // IDAT inflates to the rows, each behind a filter byte 0.
    const uint32_t idatLen =
        (uint32_t(png[33]) << 24) | (uint32_t(png[34]) << 16) | (uint32_t(png[35]) << 8) | png[36];
    EXPECT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");
    // One filter byte precedes the pixels of each row: (3 * 4 + 1) * 2 = 26 bytes.
    std::vector<uint8_t> rows((w * 4 + 1) * h);
    // Passed in as the size of the buffer and overwritten by uncompress with the number of bytes
    // produced, which is checked afterwards.
    uLongf rowsLen = rows.size();
    ASSERT_EQ(::uncompress(rows.data(), &rowsLen, png.data() + 41, idatLen), Z_OK);
    ASSERT_EQ(rowsLen, rows.size());
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[w * 4 + 1], 0);
    EXPECT_TRUE(std::equal(rgba.begin(), rgba.begin() + w * 4, rows.begin() + 1));
    // The file ends with the IEND type and its 4-byte CRC, so the type starts 8 bytes before the
    // end.
    EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");

    EXPECT_TRUE(apps::encodePng(0, 1, {}).empty());
    // A 2 by 2 picture needs 16 bytes. With 15 the result is empty, so the encoder does not read
    // past the input.
    EXPECT_TRUE(apps::encodePng(2, 2, std::vector<uint8_t>(15)).empty());
}
