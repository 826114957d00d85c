// The playback census on the simulated engine: what counts as audible, whose label is shown, and
// what is never counted.
#include "core/devices/PlaybackCensus.h"

#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/SimEndpoints.h"

#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::audio;
using namespace kestrelux::audio::sim;

namespace {

// One row is one simulated session. Rows use aggregate initialisation, so field order matters: the
// system sounds row must spell out "spk" and true just to reach the last flag.
struct Player {
    uint32_t pid;
    std::string exe; // what /proc would name; "" = cannot be read
    float level;
    std::string endpoint = "spk";
    bool playing = true;
    bool systemSounds = false;
};

// `audible` counts sessions while `labels` holds distinct names in order, so two Chrome sessions
// expect 2 and a single "Chrome".
struct Row {
    const char* what;
    std::vector<Player> players;
    uint32_t audible;
    std::vector<std::string> labels;
};

// Builds a new engine for each call, so no session from one row can be counted in the next.
devices::PlaybackScan scanOf(const std::vector<Player>& players) {
    SimAudioSystem sim;
    kxtest::addSpeakers(sim);
    sim.addRenderEndpoint("hdmi", "HDMI", kxtest::floatEndpoint(48000, 2));
    std::map<uint32_t, std::string> names;
    for (const auto& p : players) {
        // The engine gets "unknown" for an unreadable process, but the map below keeps the empty
        // name, and that is what the scan's lookup returns.
        auto h = sim.addProcess(p.pid, 1, p.exe.empty() ? "unknown" : p.exe, Signal::constant(p.level),
                                p.endpoint);
        h.setPlaying(p.playing).setSystemSounds(p.systemSounds);
        names[p.pid] = p.exe;
    }
    return devices::scanPlayback(sim,
                                 [&](uint32_t pid) { return names.count(pid) ? names[pid] : std::string(); });
}

} // namespace

TEST(PlaybackCensus, EdgeCases) {
    // Counting and labelling are separate: in the last row mpv raises the count to 4 yet adds no
    // label, leaving three.
    const std::vector<Row> rows = {
        {"nothing plays", {}, 0, {}},
        {"own programs are never counted",
         {{10, "Kestrelux", 0.5f}, {11, "KestreluxDaemon", 0.5f}, {12, "kestreluxdaemon.exe", 0.5f}},
         0,
         {}},
        {"0.001 is not audible, 0.0011 is",
         {{20, "chrome.exe", 0.001f}, {21, "firefox", 0.0011f}},
         1,
         {"Firefox"}},
        {"two Chrome sessions on two endpoints",
         {{30, "chrome", 0.5f, "spk"}, {31, "chrome.exe", 0.5f, "hdmi"}},
         2,
         {"Chrome"}},
        {"Teams under both names, labelled once",
         {{40, "teams.exe", 0.3f}, {41, "ms-teams.exe", 0.3f}},
         2,
         {"Teams"}},
        {"a process that cannot be named is audible without a label", {{50, "", 0.5f}}, 1, {}},
        {"system sounds never count", {{60, "chrome.exe", 1.0f, "spk", true, true}}, 0, {}},
        {"an inactive session is not counted", {{70, "vlc", 0.5f, "spk", false}}, 0, {}},
        {"native names, any case, in order of first sight",
         {{80, "spotify", 0.2f}, {81, "VLC", 0.2f}, {82, "Bitwig Studio", 0.2f}, {83, "mpv", 0.2f}},
         4,
         {"Spotify", "VLC", "Bitwig"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const devices::PlaybackScan scan = scanOf(r.players);
        EXPECT_TRUE(scan.enumerated);
        EXPECT_EQ(scan.audibleSessions, r.audible);
        EXPECT_EQ(scan.labels, r.labels);
    }
}

// Each injected failure is meant for the scan right after it, so the order of these steps matters.
TEST(PlaybackCensus, FailuresOnlyShrinkTheResult) {
    SimAudioSystem sim;
    kxtest::addSpeakers(sim);
    sim.addProcess(5, 1, "chrome.exe", Signal::constant(0.5f));
    // Every pid resolves to a program that would be counted, so a zero below comes from the
    // injected failure and not from the name.
    const auto name = [](uint32_t) { return std::string("chrome.exe"); };

    sim.failNext(SimOp::EnumerateEndpoints, Errc::Failed);
    const devices::PlaybackScan none = devices::scanPlayback(sim, name);
    EXPECT_FALSE(none.enumerated);
    EXPECT_EQ(none.audibleSessions, 0u);

    // The endpoint list was read, so `enumerated` stays true; only the sessions are lost.
    sim.failNext(SimOp::Sessions, Errc::Failed);
    const devices::PlaybackScan skipped = devices::scanPlayback(sim, name);
    EXPECT_TRUE(skipped.enumerated);
    EXPECT_EQ(skipped.audibleSessions, 0u);

    sim.failNext(SimOp::MeterPeak, Errc::DeviceInvalidated);
    EXPECT_EQ(devices::scanPlayback(sim, name).audibleSessions, 0u);
    // Same engine, no new failure: the session counts again, so one failed meter read has no
    // lasting effect.
    EXPECT_EQ(devices::scanPlayback(sim, name).audibleSessions, 1u);
}

TEST(PlaybackCensus, NamesAndLabels) {
    // Pins the table's size; adding or removing a player means changing this number.
    EXPECT_EQ(devices::knownPlayers().size(), 22u);
    EXPECT_EQ(devices::playerLabel("SPOTIFY.EXE"), "Spotify");
    EXPECT_EQ(devices::playerLabel("ableton live"), "Ableton");
    EXPECT_EQ(devices::playerLabel("obs"), "");
    EXPECT_EQ(devices::playerLabel(""), "");
    EXPECT_TRUE(devices::isOwnProgram("KESTRELUX.exe"));
    // Sharing the prefix is not enough to be one of our own programs.
    EXPECT_FALSE(devices::isOwnProgram("kestrelux-capture"));
    EXPECT_EQ(devices::processExeName(0), "");
    EXPECT_FALSE(devices::processExeName(static_cast<uint32_t>(::getpid())).empty());
}
