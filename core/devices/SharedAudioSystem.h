#pragma once
// One audio system per process for the programs that only look (the plug-in's session resolving
// chosen applications, the source picker listing them): made from the environment on first use and
// shared by reference count, so any number of plug-in instances in one host open one connection to
// the audio server. It goes when its last holder lets go; the next use makes a new one.

#include "base/os/Env.h"
#include "platform/audio/AudioSystem.h"

#include <memory>

namespace kestrelux::devices {

// Null when the environment names no usable backend. The environment of the call that makes the
// system chooses its backend; later calls share what it made. Making it can wait for an audio server:
// callers on a user-interface thread make it on a thread of their own (the source picker does).
std::shared_ptr<audio::IAudioSystem> sharedAudioSystem(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::devices
