#pragma once
// Which audio backend a program runs on, from its environment: KESTRELUX_AUDIO=sim selects the
// simulated engine (with its ready-made scenario, its clock following real time). The PulseAudio
// backend is not built yet; until it is, any other value, or none, yields no system and a message
// that says so.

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

AudioSystemChoice audioSystemFromEnvironment(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::audio
