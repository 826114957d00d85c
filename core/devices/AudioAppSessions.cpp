/*
 * Flattens the audio layer's endpoints and their sessions into one list of records, then runs the
 * list builder of core/apps over it together with the desktop's sources. A record does not say
 * which endpoint it came from, so a process playing on two endpoints can appear twice.
 */
#include "core/devices/AudioAppSessions.h"

#include "core/apps/DesktopEntries.h"
#include "core/apps/DesktopSources.h"

namespace kestrelux::devices {

std::vector<apps::AudioSessionRecord> AudioLayerSessionSource::sessions() {
    std::vector<apps::AudioSessionRecord> out;
    auto endpoints = audio_.endpoints(audio::DataFlow::Render, audio::state::Active);
    if (!endpoints) {
        return out;
    }
    for (const auto& endpoint : endpoints.value()) {
        auto sessions = audio_.sessions(endpoint.id);
        if (!sessions) {
            continue;
        }
        for (const auto& s : sessions.value()) {
            out.push_back(
                {s.processId, s.state == audio::SessionState::Active, s.isSystemSounds, s.displayName});
        }
    }
    return out;
}

std::vector<apps::AudioApp> listAudioApps(audio::IAudioSystem& audio, bool withIcons) {
    apps::ProcessTableSource processes;
    apps::DesktopWindowSource desktop;
    AudioLayerSessionSource sessions(audio);
    // `desktop` is passed twice, for windows and for icons, so both use one display connection and
    // the same window listing.
    return listAudioApps(withIcons, apps::AudioAppSources{&processes, &desktop, &sessions, &desktop,
                                                          &apps::DesktopEntryCatalog::shared()});
}

} // namespace kestrelux::devices
