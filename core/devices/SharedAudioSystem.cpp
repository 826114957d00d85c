/*
 * Hands out one audio system while anyone holds it, remembering it through a weak reference that
 * does not keep it alive.
 */
#include "core/devices/SharedAudioSystem.h"

#include "base/log/Log.h"
#include "platform/audio/select/AudioSelect.h"

#include <mutex>

namespace kestrelux::devices {

std::shared_ptr<audio::IAudioSystem> sharedAudioSystem(const os::EnvLookup& env) {
    static std::mutex lock;
    static std::weak_ptr<audio::IAudioSystem> current;
    // Held through creation, so simultaneous first callers wait and share one system. A failure is
    // not remembered: the next call tries again.
    std::lock_guard guard(lock);
    if (auto held = current.lock()) {
        return held;
    }
    audio::AudioSystemChoice choice = audio::audioSystemFromEnvironment(env);
    if (!choice.system) {
        SPDLOG_WARN("AudioSystem: no shared audio system: {}", choice.message);
        return nullptr;
    }
    std::shared_ptr<audio::IAudioSystem> made(std::move(choice.system));
    current = made;
    return made;
}

} // namespace kestrelux::devices
