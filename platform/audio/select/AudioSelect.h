#pragma once
// Which audio backend a program runs on, from its environment: PulseAudio (or PipeWire's PulseAudio
// server) unless KESTRELUX_AUDIO says otherwise; KESTRELUX_AUDIO=sim selects the simulated engine
// (with its ready-made scenario, its clock following real time). When no audio server answers, or
// the variable names no backend, there is no system and the message says why and what to do.

#include "platform/audio/AudioSystem.h"
#include "platform/os/Env.h"

#include <memory>
#include <string>

namespace kestrelux::audio {

inline constexpr const char* kAudioBackendVariable = "KESTRELUX_AUDIO";

struct AudioSystemChoice {
    std::unique_ptr<IAudioSystem> system; // null when none could be made
    std::string message;                  // what was chosen, or why nothing was
};

// Unset, empty or "pulse": PulseAudio, waiting a few seconds for its server; "sim": the simulated
// engine; anything else: no system.
AudioSystemChoice audioSystemFromEnvironment(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::audio
