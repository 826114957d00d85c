#pragma once
// What the PipeWire backend's system and its capture streams share (internal): the native
// connection, the PulseAudio-protocol system that answers for endpoints and the clock, and the thread
// that runs our users' session callbacks. Streams hold it, so it lives as long as the last of them.

#include "platform/audio/pipewire/PipeWireLoop.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/audio/pulse/PulseCore.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>

namespace kestrelux::audio::pipewire::detail {

struct SystemShared {
    std::shared_ptr<PipeWireLoop> loop;
    std::shared_ptr<pulse::PulseAudioSystem> pulse;
    pulse::detail::Dispatcher dispatcher;

    // The default output's node name, as the PulseAudio layer last announced it (its sink name).
    std::string defaultSinkName() const {
        std::lock_guard<std::mutex> lock(mu);
        return defaultSink;
    }
    void setDefaultSinkName(std::string name) {
        std::lock_guard<std::mutex> lock(mu);
        defaultSink = std::move(name);
    }

    // On the graph's real-time thread of this process (the one that runs every capture node's
    // cycle), at its first cycle: raises it to real-time priority where allowed, once. libpipewire
    // leaves it at normal priority where no RealtimeKit answers.
    void raiseDataThreadOnce();

private:
    mutable std::mutex mu;
    std::string defaultSink;
    std::once_flag raiseOnce;
};

// The device name inside an endpoint id ("sink:<name>", "source:<name>", with %XX escapes), and
// whether it is a sink; nullopt for an id of neither kind.
struct EndpointName {
    bool sink = false;
    std::string name;
};
std::optional<EndpointName> endpointName(const std::string& endpointId);

} // namespace kestrelux::audio::pipewire::detail
