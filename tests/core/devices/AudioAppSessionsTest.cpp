/*
 * Runs the session source against a simulated audio system and checks which sessions reach the
 * application list. The first test reads the source directly; the second goes through
 * devices::listAudioApps, which joins the simulated sessions with this machine's real process
 * table.
 */
#include "core/devices/AudioAppSessions.h"

#include "platform/audio/sim/SimAudioSystem.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::audio;
using kestrelux::audio::sim::EndpointSpec;
using kestrelux::audio::sim::SimAudioSystem;

TEST(AudioAppSessionsTest, SessionsOfEveryActiveRenderEndpoint) {
    SimAudioSystem sim;
    sim.addRenderEndpoint("spk", "Speakers").makeDefault();
    sim.addRenderEndpoint("hdmi", "HDMI");
    EndpointSpec off;
    off.state = state::Disabled;
    sim.addRenderEndpoint("off", "Disabled", off);
    sim.addProcess(10, 1, "player");
    sim.addProcess(11, 1, "paused").setPlaying(false);
    sim.addProcess(12, 1, "tv", sim::Signal::silence(), "hdmi");
    sim.addProcess(13, 1, "desktop").setSystemSounds(true);
    sim.addProcess(14, 1, "ghost", sim::Signal::silence(), "off");

    devices::AudioLayerSessionSource source(sim);
    auto sessions = source.sessions();
    // Sorting by pid lets the checks below use fixed indexes whatever order the endpoints are
    // listed in.
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    // Five processes were added. "ghost" drops out because its endpoint is disabled, while
    // "paused" stays in the list with active false.
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[0].pid, 10u);
    EXPECT_TRUE(sessions[0].active);
    EXPECT_EQ(sessions[0].displayName, "player");
    EXPECT_FALSE(sessions[1].active);
    EXPECT_EQ(sessions[2].pid, 12u);
    EXPECT_TRUE(sessions[3].isSystemSounds);

    // An engine that cannot list sessions contributes nothing.
    sim.failNext(sim::SimOp::EnumerateEndpoints, Errc::ServiceUnavailable);
    EXPECT_TRUE(source.sessions().empty());
}

TEST(AudioAppSessionsTest, APlayingProcessOfThisMachineIsListed) {
    kxtest::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    SimAudioSystem sim;
    sim.addRenderEndpoint("spk", "Speakers").makeDefault();
    const auto self = static_cast<uint32_t>(::getpid());
    sim.addProcess(self, 1, "ignored: the name comes from the process table");
    // This pid is above the highest one Linux can hand out, so it cannot match a real process and
    // its session must be dropped.
    sim.addProcess(999'999'999, 1, "not a process here");

    const auto apps = devices::listAudioApps(sim, true);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].pid, self);
    EXPECT_TRUE(apps[0].hasAudioSession);
    // The identity is the executable name of the running test binary, so renaming that binary
    // breaks this check.
    EXPECT_EQ(apps[0].identity, "platform_system_tests");
    EXPECT_EQ(apps[0].name, "ignored: the name comes from the process table")
        << "a session's display name names a windowless entry";
    EXPECT_TRUE(apps[0].icon.empty()) << "no display, no icon";
}
