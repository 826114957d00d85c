#pragma once
// Feeds the audio-application list (core/apps) from the audio layer: the application streams of
// every active render endpoint. Kept here so that core/apps depends on interfaces only.

#include "core/apps/AppSources.h"
#include "core/apps/AudioApps.h"
#include "platform/audio/AudioSystem.h"

namespace kestrelux::devices {

class AudioLayerSessionSource final : public apps::IAudioSessionSource {
public:
    explicit AudioLayerSessionSource(audio::IAudioSystem& audio) : audio_(audio) {}
    // Endpoints or sessions that cannot be read contribute nothing.
    std::vector<apps::AudioSessionRecord> sessions() override;

private:
    audio::IAudioSystem& audio_;
};

// The list on this desktop: /proc, the X server (when there is a display) and `audio`'s sessions.
std::vector<apps::AudioApp> listAudioApps(audio::IAudioSystem& audio, bool withIcons);

} // namespace kestrelux::devices
