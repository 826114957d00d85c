/*
 * Puts the audio interface in front of a shared Core, which owns the connection and the device
 * cache. Calls that read devices or sessions take Core::Lock, usually bring the cache up to date
 * with refresh(), and copy what they need before the lock goes, since the records may change
 * afterwards. Calls that open something check the connection or the endpoint in the same way and
 * then pass the Core to a new stream or meter engine.
 */
#include "platform/audio/pulse/PulseAudioSystem.h"

#include "base/log/Log.h"
#include "platform/audio/RealtimePriority.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/audio/pulse/PulseStream.h"

#include <map>

namespace kestrelux::audio::pulse {

using detail::Core;

std::unique_ptr<PulseAudioSystem> PulseAudioSystem::create() {
    return create(Options{});
}

std::unique_ptr<PulseAudioSystem> PulseAudioSystem::create(Options options) {
    const int timeout = options.connectTimeoutMs;
    auto core = std::make_shared<Core>(std::move(options));
    core->start();
    std::unique_ptr<PulseAudioSystem> system(new PulseAudioSystem(core));
    // Returns on the first success or the first failure, whichever comes before the time-out, so a
    // missing server does not cost the full wait. The result is ignored because the system is
    // handed out either way.
    core->waitFirstAttempt(timeout);
    return system;
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PulseAudioSystem::~PulseAudioSystem() = default;

bool PulseAudioSystem::connected() const {
    Core::Lock lock(*core_);
    return core_->available() == Errc::Ok;
}

bool PulseAudioSystem::waitConnected(int timeoutMs) const {
    // Blocks on a condition variable that the loop thread notifies, so a call from a callback on
    // that thread would hold up the very event it waits for.
    return core_->waitReady(timeoutMs);
}

std::string PulseAudioSystem::statusMessage() const {
    if (connected()) {
        return {};
    }
    std::string message = core_->statusMessage();
    // The text is empty before the first attempt has ended, and also when the connection came up
    // between the check above and this read, since the lock is not held across both.
    return message.empty() ? std::string("Connecting to the audio server...") : message;
}

const os::IClock& PulseAudioSystem::clock() const {
    return core_->clock();
}

Result<std::vector<EndpointInfo>> PulseAudioSystem::endpoints(DataFlow flow, uint32_t stateMask) {
    Core::Lock lock(*core_);
    if (const Errc e = core_->refresh(); e != Errc::Ok) {
        return e;
    }
    return core_->endpointList(flow, stateMask);
}

Result<EndpointInfo> PulseAudioSystem::endpoint(const std::string& endpointId) {
    Core::Lock lock(*core_);
    if (const Errc e = core_->refresh(); e != Errc::Ok) {
        return e;
    }
    auto info = core_->endpointInfo(endpointId);
    if (!info) {
        return Errc::NotFound;
    }
    return *info;
}

Result<std::string> PulseAudioSystem::defaultEndpoint(DataFlow flow, Role) {
    Core::Lock lock(*core_);
    if (const Errc e = core_->refresh(); e != Errc::Ok) {
        return e;
    }
    std::string id = core_->defaultId(flow);
    if (id.empty()) {
        return Errc::NotFound;
    }
    return id;
}

Result<MixFormat> PulseAudioSystem::defaultRenderMixFormat() {
    Core::Lock lock(*core_);
    // Uses available() where the other queries use refresh(), so the lock is not given up for a
    // server reply and the answer can lag behind a change that is still on its way.
    if (const Errc e = core_->available(); e != Errc::Ok) {
        return e;
    }
    const auto info = core_->endpointInfo(core_->defaultId(DataFlow::Render));
    if (!info || (info->state & state::Active) == 0 || !info->mixFormat) {
        return Errc::NotFound;
    }
    return *info->mixFormat;
}

Result<std::shared_ptr<ICaptureStream>> PulseAudioSystem::openStream(const std::string& endpointId) {
    {
        // The lock covers the lookup and ends before the engine is built, so the endpoint can
        // still disappear between this check and the start of the stream.
        Core::Lock lock(*core_);
        if (const Errc e = core_->refresh(); e != Errc::Ok) {
            return e;
        }
        const auto info = core_->endpointInfo(endpointId);
        if (!info) {
            return Errc::NotFound;
        }
        if (info->state != state::Active) {
            return Errc::DeviceInvalidated;
        }
    }
    auto engine = std::make_unique<detail::StreamEngine>(core_, endpointId, std::nullopt);
    return std::shared_ptr<ICaptureStream>(std::make_shared<detail::PulseCaptureStream>(std::move(engine)));
}

Result<std::shared_ptr<IPeakMeter>> PulseAudioSystem::openMeter(const std::string& endpointId) {
    // The name is copied out of the record because the pointers found below are good only while
    // the lock is held.
    std::string source;
    {
        Core::Lock lock(*core_);
        if (const Errc e = core_->refresh(); e != Errc::Ok) {
            return e;
        }
        if (const auto* sink = core_->sinkById(endpointId)) {
            source = sink->monitorSource;
        } else if (const auto* src = core_->sourceById(endpointId)) {
            source = src->name;
        } else {
            return Errc::NotFound;
        }
    }
    auto engine = std::make_unique<detail::MeterEngine>(core_, source);
    if (const Errc e = engine->open(); e != Errc::Ok) {
        return e;
    }
    return std::shared_ptr<IPeakMeter>(std::make_shared<detail::PulseMeter>(std::move(engine)));
}

Result<std::shared_ptr<IActivation>>
PulseAudioSystem::activateProcessLoopback(const ProcessLoopbackParams& params) {
    {
        Core::Lock lock(*core_);
        if (const Errc e = core_->available(); e != Errc::Ok) {
            return e;
        }
    }
    // A process capture has no endpoint of its own: the id stays empty and the parameters say
    // which streams to take.
    auto engine = std::make_unique<detail::StreamEngine>(core_, std::string(), params);
    auto stream =
        std::shared_ptr<ICaptureStream>(std::make_shared<detail::PulseCaptureStream>(std::move(engine)));
    return std::shared_ptr<IActivation>(std::make_shared<detail::PulseActivation>(std::move(stream)));
}

Result<std::vector<AudioSessionInfo>> PulseAudioSystem::sessions(const std::string& renderEndpointId) {
    Core::Lock lock(*core_);
    if (const Errc e = core_->refresh(); e != Errc::Ok) {
        return e;
    }
    const detail::SinkRecord* sink = core_->sinkById(renderEndpointId);
    if (!sink) {
        return Errc::NotFound;
    }
    // One session per process and kind (event sounds apart), as the streams of a process group;
    // streams without a process each count alone.
    std::vector<AudioSessionInfo> out;
    std::map<std::tuple<uint32_t, bool, uint32_t>, size_t> seen;
    for (const auto& [index, input] : core_->sinkInputs()) {
        if (input.sink != sink->index) {
            continue;
        }
        // Process 1234 with streams 7 and 9 gives the key (1234, false, 0) twice and so one
        // session. Two streams with pid 0 keep 7 and 9 in their keys and stay two sessions.
        const auto key = std::make_tuple(input.pid, input.eventRole, input.pid == 0 ? index : 0u);
        const SessionState st = input.corked ? SessionState::Inactive : SessionState::Active;
        auto it = seen.find(key);
        if (it == seen.end()) {
            // Stores the position in the list, not a pointer, because push_back may move the
            // elements.
            seen.emplace(key, out.size());
            out.push_back({input.pid, st, input.eventRole, input.binary});
        } else if (st == SessionState::Active) {
            // The state is only ever raised to Active, so one playing stream makes the session
            // active in whatever order the streams come.
            out[it->second].state = SessionState::Active;
        }
    }
    return out;
}

Errc PulseAudioSystem::registerNotifications(std::shared_ptr<IEndpointNotificationClient> client) {
    return core_->registerClient(std::move(client));
}

Errc PulseAudioSystem::unregisterNotifications(const std::shared_ptr<IEndpointNotificationClient>& client) {
    return core_->unregisterClient(client);
}

Result<std::unique_ptr<IThreadPriorityScope>> PulseAudioSystem::enterRealtimePriority() {
    return requestRealtimeThreadPriority();
}

Errc PulseAudioSystem::setAudioThreadRealtime(bool on) {
    return core_->setLoopRealtime(on);
}

} // namespace kestrelux::audio::pulse
