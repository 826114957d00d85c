#pragma once
// Which audio backend a program runs on, from its environment: PulseAudio (or PipeWire's PulseAudio
// server) unless KESTRELUX_AUDIO says otherwise; KESTRELUX_AUDIO=sim selects the simulated engine
// (with its ready-made scenario, its clock following real time); KESTRELUX_AUDIO=sim-counter the same
// with its player counting frames instead of its tone (frame n as (1 + n mod 2^24) / 2^24 on the
// left, negated on the right), for checking that every frame arrives once and in order. When no audio server
// answers yet, the PulseAudio system is still handed out, not answering: it keeps trying and serves once a
// server appears, and the message says why it does not answer and what to do. When the variable names no
// backend, there is no system and the message says so.

#include "base/os/Env.h"
#include "platform/audio/AudioSystem.h"

#include <memory>
#include <string>

namespace kestrelux::audio {

inline constexpr const char* kAudioBackendVariable = "KESTRELUX_AUDIO";

struct AudioSystemChoice {
    std::unique_ptr<IAudioSystem> system; // null when none could be made
    // Whether `system` answers now; false for PulseAudio while no server does (it keeps trying).
    bool answering = false;
    std::string message; // what was chosen, or why it does not answer, or why nothing was
};

// Unset, empty or "pulse": PulseAudio, waiting a few seconds for its server (and kept when none
// answers); "sim" and "sim-counter": the simulated engine; anything else: no system.
AudioSystemChoice audioSystemFromEnvironment(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::audio
