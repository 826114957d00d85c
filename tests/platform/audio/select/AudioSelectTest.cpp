#include "platform/audio/select/AudioSelect.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>

namespace kestrelux::audio {
namespace {

os::EnvLookup envWith(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

// No audio server answers for the test: a socket that does not exist.
class AudioSelect : public ::testing::Test {
protected:
    kxtest::IsolatedUser user_;
    kxtest::TempDir dir_;
    kxtest::ScopedEnv server_{"PULSE_SERVER", "unix:" + (dir_.path() / "nobody-here").string()};
    kxtest::ScopedEnv config_{"PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").string()};
    kxtest::ScopedEnv pipewireDir_{"PIPEWIRE_RUNTIME_DIR", dir_.path().string()};
    kxtest::ScopedEnv pipewireRemote_{"PIPEWIRE_REMOTE", "nobody-here-either"};
};

TEST_F(AudioSelect, SimIsChosenByName) {
    auto sim = audioSystemFromEnvironment(envWith({{"KESTRELUX_AUDIO", "sim"}}));
    ASSERT_NE(sim.system, nullptr);
    EXPECT_TRUE(sim.answering);
    EXPECT_STREQ(sim.system->backendName(), "sim");
    EXPECT_EQ(sim.message, "using the simulated audio engine (KESTRELUX_AUDIO=sim)");
    // The ready-made scenario: a default output and a default input.
    EXPECT_EQ(sim.system->defaultEndpoint(DataFlow::Render, Role::Console).value(), "sim-speakers");
    EXPECT_EQ(sim.system->defaultEndpoint(DataFlow::Capture, Role::Console).value(), "sim-microphone");

    auto odd = audioSystemFromEnvironment(
        envWith({{"KESTRELUX_AUDIO", "pulse\n\x1b[2Jfake log line and more text"}}));
    EXPECT_EQ(odd.system, nullptr);
    EXPECT_FALSE(odd.answering);
    EXPECT_EQ(odd.message, "unknown audio backend 'pulse??[2Jfake log line and more...' in KESTRELUX_AUDIO "
                           "(known: pulse, pipewire, sim, sim-counter)");
    EXPECT_EQ(audioSystemFromEnvironment(envWith({{"KESTRELUX_AUDIO", "SIM"}})).system, nullptr);
}

TEST_F(AudioSelect, PulseAudioIsTheDefaultAndWithoutAServerTheMessageSaysWhatToDo) {
    for (const std::map<std::string, std::string>& vars :
         {std::map<std::string, std::string>{}, {{"KESTRELUX_AUDIO", ""}}, {{"KESTRELUX_AUDIO", "pulse"}}}) {
        auto none = audioSystemFromEnvironment(envWith(vars));
        // Kept, so that it serves once a server appears; meanwhile it says why it does not.
        ASSERT_NE(none.system, nullptr);
        EXPECT_STREQ(none.system->backendName(), "pulse");
        EXPECT_FALSE(none.answering);
        EXPECT_EQ(none.system->statusMessage(), none.message);
        EXPECT_EQ(none.system->endpoints(DataFlow::Render, state::All).error(), Errc::ServiceUnavailable);
        EXPECT_EQ(none.message.find("No audio server answered: start PulseAudio ('pulseaudio --start')"), 0u)
            << none.message;
        EXPECT_NE(none.message.find("set KESTRELUX_AUDIO=sim"), std::string::npos);
        EXPECT_NE(none.message.find("nobody-here"), std::string::npos) << "where it looked";
        EXPECT_EQ(none.message.find('\n'), std::string::npos);
    }
}

TEST_F(AudioSelect, PipeWireChosenByNameIsUsedOrNothingIs) {
    // No PipeWire answers either: nothing is handed out, and the message says what was asked and why
    // it failed, rather than a PulseAudio system that the user did not ask for.
    auto none = audioSystemFromEnvironment(envWith({{"KESTRELUX_AUDIO", "pipewire"}}));
    EXPECT_EQ(none.system, nullptr);
    EXPECT_FALSE(none.answering);
    EXPECT_EQ(none.message.find("cannot use PipeWire (KESTRELUX_AUDIO=pipewire): no PipeWire server answers"),
              0u)
        << none.message;
}

} // namespace
} // namespace kestrelux::audio
