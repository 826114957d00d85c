#pragma once
// One audio system per process for the programs that only look (the plug-in's session resolving
// chosen applications, the source picker listing them): made from the environment on first use and
// shared by reference count, so any number of plug-in instances in one host open one connection to
// the audio server. It goes when its last holder lets go; the next use makes a new one.

#include "platform/audio/AudioSystem.h"

#include <memory>

namespace kestrelux {

// Null when the environment names no usable backend.
std::shared_ptr<audio::IAudioSystem> sharedAudioSystem();

} // namespace kestrelux
