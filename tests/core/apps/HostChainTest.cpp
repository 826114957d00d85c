/*
 * Checks how a process is traced to the audio host that runs it. The first tests pin the name
 * matching: stems, prefixes, and the program's own executables. The later ones feed parent links
 * to hostProcessChain through FakeDesktop and compare the chain walked, the pids to exclude and
 * the host's name. The last walks the real process table from the test itself.
 */
#include "core/apps/AudioApps.h"
#include "tests/core/apps/FakeDesktop.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestrelux;

TEST(KnownHostsTest, StemsAndPrefixesMatchAsTheTableSays) {
    struct Case {
        const char* exe;
        const char* host;
    } cases[] = {
        {"Cubase13.exe", "Cubase"}, // row 5 before row 31
        {"CUBASE14.EXE", "Cubase"},
        {"reaper", "REAPER"},
        {"REAPER.exe", "REAPER"},
        {"bitwig-studio", "Bitwig Studio"},
        {"LiveUpdate.exe", "Ableton Live"}, // a stem that merely starts with a short prefix
        {"FLAC-tool.exe", "FL Studio"},
        {"Logic Pro X", "Logic Pro"},
        {"Hindenburg Journalist Pro.exe", "Hindenburg"},
        {"VstPluginScanner.exe", ""}, // a scanner: a host without a name
        {"pluginval", ""},
        {"firefox-esr", ""},
        {".exe", ""},
        {"", ""},
    };
    // An empty name covers both a scanner and an unknown program, so this loop cannot tell them
    // apart. The chain table below does, through the excluded pids.
    for (const auto& c : cases) {
        EXPECT_EQ(apps::knownHostName(c.exe), c.host) << c.exe;
    }
    EXPECT_EQ(apps::KnownHosts.size(), 43u);
    // Index 30 is row 31 counted from one. The first case above expects "Cubase" although this
    // longer prefix also fits, so table order decides and not the longest match.
    EXPECT_STREQ(apps::KnownHosts[30].prefix, "Cubase13");
}

TEST(KnownHostsTest, ExeStemAndOwnExecutables) {
    EXPECT_EQ(apps::exeStem("Player.EXE"), "Player");
    EXPECT_EQ(apps::exeStem("a.exe"), "a");
    EXPECT_EQ(apps::exeStem(".exe"), "");
    EXPECT_EQ(apps::exeStem("exe"), "exe");
    EXPECT_EQ(apps::exeStem("player"), "player");
    // The suffix is dropped in either case, but only at the very end of the name.
    EXPECT_EQ(apps::exeStem("player.exe.bak"), "player.exe.bak");

    for (const char* own : {"Kestrelux.exe", "kestrelux", "KestreluxDaemon", "KESTRELUXDAEMON.EXE",
                            "crashpad_handler", "crashpad_handler.exe"}) {
        EXPECT_TRUE(apps::isOwnExecutable(own)) << own;
    }
    // The whole stem has to match: a longer name that begins with an own name is not one of ours,
    // and neither is an empty one.
    for (const char* other : {"KestreluxDriverInstall", "Kestrelux2", "player.exe", ""}) {
        EXPECT_FALSE(apps::isOwnExecutable(other)) << other;
    }
}

TEST(HostChainTest, TableOfChains) {
    struct Case {
        const char* what;
        std::vector<apps::ProcessInfo> table;
        uint32_t pid;
        std::vector<uint32_t> chain;
        std::vector<uint32_t> exclude;
        std::string hostName;
    } cases[] = {
        {"scanner inside a DAW started from the shell (whose parent exited)",
         {{30, 20, "VstPluginScanner.exe"}, {20, 10, "Cubase13.exe"}, {10, 5, "explorer.exe"}},
         30,
         {30, 20, 10},
         {30, 20},
         "Cubase"},
        {"DAW found further up the chain",
         {{40, 30, "plugin-host"}, {30, 20, "sandbox"}, {20, 1, "bitwig-studio"}, {1, 0, "systemd"}},
         40,
         {40, 30, 20, 1},
         {40, 30, 20},
         "Bitwig Studio"},
        {"the outermost known host wins",
         {{3, 2, "pluginval"}, {2, 1, "Bitwig Studio"}, {1, 0, "reaper"}},
         3,
         {3, 2, 1},
         {3, 2, 1},
         "REAPER"},
        {"an outer scanner names nobody but still counts",
         {{3, 2, "reaper"}, {2, 1, "VstScanner"}, {1, 0, "init"}},
         3,
         {3, 2, 1},
         {3, 2},
         ""},
        {"no known host: the process alone",
         {{7, 6, "python3"}, {6, 1, "bash"}, {1, 0, "systemd"}},
         7,
         {7, 6, 1},
         {7},
         ""},
        {"a process that is its own parent ends the walk", {{9, 9, "odd"}}, 9, {9}, {9}, ""},
        {"a process missing from the table", {{1, 0, "systemd"}}, 77, {}, {}, ""},
        {"an empty table gives the process alone", {}, 12, {12}, {12}, ""},
        {"a process met twice keeps its first record",
         {{5, 4, "Cubase"}, {5, 1, "other"}, {4, 0, "init"}},
         5,
         {5, 4},
         {5},
         "Cubase"},
    };
    // In the first row the walk goes 30, 20, 10 and ends because parent 5 has no record. The
    // outermost host is 20, so 30 and 20 are excluded and 10 is not. A nameless scanner further
    // out also moves that boundary, and leaves the name empty even when a named host sits inside
    // it.
    for (const auto& c : cases) {
        FakeDesktop processes;
        processes.table = c.table;
        const apps::HostChain got = apps::hostProcessChain(c.pid, processes);
        EXPECT_EQ(got.chain, c.chain) << c.what;
        EXPECT_EQ(got.excludePids, c.exclude) << c.what;
        EXPECT_EQ(got.hostName, c.hostName) << c.what;
    }
}

TEST(HostChainTest, ChainIsCappedAtSixteenAndLoopsEnd) {
    FakeDesktop processes;
    // 100 → 99 → ... → 71, with the DAW at the far end beyond the cap.
    for (uint32_t pid = 100; pid > 70; --pid) {
        processes.table.push_back({pid, pid - 1, "helper"});
    }
    // Pid 70 would be the 31st link. The walk stops after 16, at pid 85, so no host is found and
    // just the starting process is excluded.
    processes.table.push_back({70, 0, "REAPER"});
    apps::HostChain got = apps::hostProcessChain(100, processes);
    ASSERT_EQ(got.chain.size(), 16u);
    EXPECT_EQ(got.chain.front(), 100u);
    EXPECT_EQ(got.chain.back(), 85u);
    EXPECT_EQ(got.excludePids, std::vector<uint32_t>{100});
    EXPECT_EQ(got.hostName, "");

    // Two processes that name each other as parent.
    processes.table = {{1, 2, "a"}, {2, 1, "Cubase"}};
    got = apps::hostProcessChain(1, processes);
    // A loop of two is not detected as such; the cap ends it. The chain runs 1, 2, 1, 2 and so on,
    // its sixteenth entry is pid 2, and everything up to that Cubase is excluded, repeats
    // included.
    EXPECT_EQ(got.chain.size(), 16u);
    EXPECT_EQ(got.hostName, "Cubase");
    EXPECT_EQ(got.excludePids.size(), 16u) << "the last Cubase sighting is the outermost";

    EXPECT_TRUE(apps::hostProcessChain(0, processes).chain.empty());
    EXPECT_TRUE(apps::hostProcessChain(0, processes).excludePids.empty());
}

TEST(HostChainTest, WalksThisProcessOnTheRealTable) {
    const apps::HostChain got = apps::hostProcessChain(static_cast<uint32_t>(::getpid()));
    // Has to be an ASSERT, because the next lines index the first two entries. What lies above the
    // parent depends on where the test runs, so it is not checked.
    ASSERT_GE(got.chain.size(), 2u);
    EXPECT_EQ(got.chain[0], static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(got.chain[1], static_cast<uint32_t>(::getppid()));
    EXPECT_FALSE(got.excludePids.empty());
    EXPECT_EQ(got.excludePids.front(), static_cast<uint32_t>(::getpid()));
}
