// The output format as the daemon's status requests read it: from the device list that the
// server's change events keep current, without a stream opened on the device.

#include "platform/audio/pulse/PulseAudioSystem.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrelux::audio::pulse {

TEST(PulseOutputFormat, FollowsTheDefaultSinkThroughTheServersEvents) {
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto system = PulseAudioSystem::create();
    ASSERT_TRUE(system->connected()) << system->statusMessage();

    auto format = system->defaultRenderMixFormat();
    ASSERT_TRUE(format);
    EXPECT_EQ(format.value().sampleRate, 48000u);
    EXPECT_EQ(format.value().channels, 2u);
    EXPECT_TRUE(format.value().isFloat());

    const auto module = server.loadModule("module-null-sink", "sink_name=kx_studio rate=44100 channels=6");
    ASSERT_TRUE(module);
    ASSERT_EQ(server.pactl({"set-default-sink", "kx_studio"}).code, 0);
    EXPECT_TRUE(kxtest::waitFor([&] {
        const auto f = system->defaultRenderMixFormat();
        return f && f.value().sampleRate == 44100 && f.value().channels == 6;
    })) << "the new default's format arrives with the server's events";

    ASSERT_TRUE(server.unloadModule(*module));
    EXPECT_TRUE(kxtest::waitFor([&] {
        const auto f = system->defaultRenderMixFormat();
        return f && f.value().sampleRate == 48000;
    }));
}

TEST(PulseOutputFormat, WithoutAServerThereIsNoFormat) {
    kxtest::IsolatedUser user; // PULSE_SERVER points at nothing
    PulseAudioSystem::Options o;
    o.connectTimeoutMs = 200;
    auto system = PulseAudioSystem::create(o);
    EXPECT_EQ(system->defaultRenderMixFormat().error(), Errc::ServiceUnavailable);
}

} // namespace kestrelux::audio::pulse
