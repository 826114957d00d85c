#include "platform/audio/select/AudioSelect.h"

#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/audio/sim/SimAudioSystem.h"

namespace kestrelux::audio {

namespace {

// The variable's value as it may appear in a log line: printable ASCII, at most 32 characters.
std::string shown(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (out.size() == 32) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

// Frame n of the player as (1 + n mod 2^24) / 2^24, negated on odd channels: exact in a float, and
// small enough that nothing on the way clips it.
sim::Signal countingPlayer() {
    return sim::Signal::custom([](int64_t frame, uint32_t channel, uint32_t) {
        const float v = static_cast<float>(1 + frame % (int64_t{1} << 24)) / 16777216.0f;
        return channel % 2 == 1 ? -v : v;
    });
}

} // namespace

AudioSystemChoice audioSystemFromEnvironment(const os::EnvLookup& env) {
    AudioSystemChoice choice;
    const auto value = env(kAudioBackendVariable);
    if (value && (*value == "sim" || *value == "sim-counter")) {
        auto sim = *value == "sim" ? sim::SimAudioSystem::withDefaultScenario()
                                   : sim::SimAudioSystem::withDefaultScenario(countingPlayer());
        sim->runInRealTime();
        choice.system = std::move(sim);
        choice.answering = true;
        choice.message = "using the simulated audio engine (KESTRELUX_AUDIO=" + *value + ")";
        return choice;
    }
    if (!value || value->empty() || *value == "pulse") {
        auto pulse = pulse::PulseAudioSystem::create();
        choice.answering = pulse->connected();
        // Without a server: that no audio server answered, and how to start one. The system stays:
        // it reconnects by itself once one does.
        choice.message = choice.answering ? "using PulseAudio" : pulse->statusMessage();
        choice.system = std::move(pulse);
        return choice;
    }
    choice.message =
        "unknown audio backend '" + shown(*value) + "' in KESTRELUX_AUDIO (known: pulse, sim, sim-counter)";
    return choice;
}

} // namespace kestrelux::audio
