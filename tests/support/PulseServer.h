#pragma once
// A private PulseAudio server for integration tests: its own runtime folder and socket, a null sink,
// started by the test and stopped by its pid. While it lives, PULSE_SERVER (and PULSE_COOKIE,
// PULSE_CLIENTCONFIG) point at it, so the code under test, pactl and players started by the test all
// talk to it and never to the user's own server.
// With KX_TEST_AUDIO_SERVER=pipewire (AudioServerKind.h) the server is PipeWire's PulseAudio server
// in a private PipeWire session (PipeWireSession.h) instead, reached the same way; PIPEWIRE_RUNTIME_DIR
// then points native PipeWire clients (pw-play, pw-record) at the session too.
//
//   kxtest::PulseServer server;                         // null sink "kx_speakers", 48 kHz float
//   auto mic = server.loadModule("module-sine-source", "source_name=kx_mic frequency=330");
//   kxtest::ChildProcess tone(kxtest::tonePlayerPath(), {"--sine", "440"});

#include "tests/support/AudioServerKind.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

class PipeWireSession;

// What a finished command printed.
struct CommandResult {
    int code = -1; // exit code; -1 when it could not run or was killed
    std::string out;
};
// Runs a program to its end (at most `timeout`), collecting its standard output.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// The test signal player (tests/support/TonePlayer.cpp).
std::string tonePlayerPath();
// A copy of the player as `dir`/`name` (the folder made when missing), for a player the audio server
// lists under a name of its own; returns its path.
std::string tonePlayerCopy(const std::filesystem::path& dir, const std::string& name);
// How often the server ran out of a player's audio, from the file of its --underruns (0 before it
// wrote one). After such an underrun the server drops what comes late: the numbers of a --counter
// player then skip at the source, which no recorder can be blamed for.
int playerUnderruns(const std::filesystem::path& file);

class PulseServer {
public:
    struct Options {
        std::string sinkName = "kx_speakers";
        std::string sinkDescription = "Kestrelux Test Speakers";
        std::string sinkFormat = "float32le";
        uint32_t rate = 48000;
        uint32_t channels = 2;
    };

    PulseServer();
    explicit PulseServer(Options options);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Whether the server came up (a test fails at once when it did not).
    bool ok() const { return pid() > 0; }
    // The process serving the PulseAudio protocol.
    int pid() const;
    // Every process of the server, for what it costs: PulseAudio's one; on PipeWire the daemon,
    // WirePlumber and the PulseAudio server (not the session's D-Bus).
    std::vector<int> serverPids() const;
    // PulseAudio or PipeWire.
    AudioServerKind kind() const { return kind_; }
    // "unix:<dir>/pulse-native"
    const std::string& serverString() const { return server_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const Options& options() const { return options_; }

    // pactl against this server.
    CommandResult pactl(const std::vector<std::string>& args) const;
    // Loads a module; its index, or nullopt when pactl failed. On PipeWire, which has no
    // module-sine-source, that module is a pipe source the test support writes the same sine
    // into (amplitude 0.5, one channel).
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& args = "") const;
    bool unloadModule(uint32_t index) const;
    // The sink's configured latency, µs: the least its monitor's record streams (and players that
    // adjust the latency) asked for; nullopt when pactl does not say.
    std::optional<int64_t> configuredSinkLatencyUs() const;
    // One command of the server's command-line interface (what pacmd speaks), e.g.
    // "update-sink-proplist kx_speakers device.description=Studio"; what it answered. PipeWire's
    // PulseAudio server has no such interface: nothing is done there.
    std::string cli(const std::string& command) const;

    // Stops the server (SIGTERM, then SIGKILL after 5 s; on PipeWire the whole session); the
    // socket stays configured.
    void stop();
    // Starts it again on the same socket and folder; false when it does not come up.
    bool start();
    // What the server logged.
    std::string log() const;

private:
    // A sine written into a pipe source for as long as the module is loaded.
    class SineWriter;
    bool startPulseAudio();
    bool startPipeWire();
    bool loadSinkAsDefault();
    std::optional<uint32_t> loadSineSource(const std::string& args) const;

    Options options_;
    AudioServerKind kind_;
    TempDir dir_;
    std::string server_;
    int pid_ = -1;
    std::unique_ptr<PipeWireSession> pipewire_;
    mutable std::map<uint32_t, std::unique_ptr<SineWriter>> sines_; // by module index
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

} // namespace kxtest
