#pragma once
// Which audio backend a program runs on, from its environment. Unset or empty KESTRELUX_AUDIO: where
// the PulseAudio server that answers is PipeWire's ("PulseAudio (on PipeWire ...)") and PipeWire itself
// answers natively (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR as libpipewire reads them),
// the PipeWire backend (platform/audio/pipewire: PipeWire's own capture nodes over the PulseAudio
// backend); otherwise PulseAudio. KESTRELUX_AUDIO=pulse keeps PulseAudio (through PipeWire's
// PulseAudio server too); =pipewire asks for the PipeWire backend and gets it or no system;
// =sim selects the simulated engine (with its ready-made scenario, its clock following real time);
// =sim-counter the same with its player counting frames instead of its tone (frame n as
// (1 + n mod 2^24) / 2^24 on the left, negated on the right), for checking that every frame arrives
// once and in order. When no audio server answers yet, the PulseAudio system is still handed out,
// not answering: it keeps trying and serves once a server appears, and the message says why it does
// not answer and what to do. When the variable names no backend, there is no system and the message
// says so.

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

// Unset or empty: PipeWire where it serves the sound, else PulseAudio, waiting a few seconds for its
// server (and kept when none answers); "pulse": PulseAudio; "pipewire": the PipeWire backend or no
// system; "sim" and "sim-counter": the simulated engine; anything else: no system.
AudioSystemChoice audioSystemFromEnvironment(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::audio
