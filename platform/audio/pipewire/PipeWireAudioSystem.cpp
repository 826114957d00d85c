/*
 * Divides the audio system's work between two connections kept in one shared object. Queries,
 * meters, sessions, notifications and priority requests are forwarded to the PulseAudio side,
 * while capture streams are built on the PipeWire loop. create() connects the loop, then seeds the
 * default sink's name, and a notification client registered by the constructor keeps that name
 * current. Each new stream engine is handed the same shared object.
 */
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include "base/log/Log.h"
#include "platform/audio/RealtimePriority.h"
#include "platform/audio/pipewire/PipeWireShared.h"
#include "platform/audio/pipewire/PipeWireStream.h"

namespace kestrelux::audio::pipewire {

using detail::SystemShared;

namespace {

// Follows the default output, which an exclude-mode capture takes its streams from.
class DefaultSinkFollower final : public IEndpointNotificationClient {
public:
    // The client is registered with the PulseAudio system that SystemShared owns, so a strong
    // pointer back could keep the two alive in a cycle.
    explicit DefaultSinkFollower(std::weak_ptr<SystemShared> shared) : shared_(std::move(shared)) {}
    void onDefaultDeviceChanged(DataFlow flow, Role role, const std::string& endpointId) override {
        const auto shared = shared_.lock();
        if (!shared || flow != DataFlow::Render || role != Role::Console) {
            return;
        }
        const auto name = detail::endpointName(endpointId);
        // An id that yields no name clears the stored one, so the former default does not linger.
        // The name is stored before touch(), so a capture that looks again finds the new one.
        shared->setDefaultSinkName(name ? name->name : std::string());
        // The captures that follow it look again.
        PipeWireLoop::Lock lock(*shared->loop);
        shared->loop->touch();
    }

private:
    std::weak_ptr<SystemShared> shared_;
};

} // namespace

namespace detail {

void SystemShared::raiseDataThreadOnce() {
    // Raises the thread that calls it, so the call belongs on the graph's own thread. The once
    // flag is spent by a refusal too, so later cycles do not ask again.
    std::call_once(raiseOnce, [this] {
        // Where it is refused the thread stays at normal priority; nothing to log from this thread.
        (void)setCallingThreadRealtime(kCaptureThreadRealtimePriority);
    });
}

} // namespace detail

std::unique_ptr<PipeWireAudioSystem>
PipeWireAudioSystem::create(std::unique_ptr<pulse::PulseAudioSystem> pulse, const Options& options,
                            std::string* error) {
    PipeWireLoop::Options loopOptions;
    loopOptions.remote = options.remote;
    loopOptions.applicationName = options.applicationName;
    loopOptions.connectTimeoutMs = options.connectTimeoutMs;
    // When this fails, the PulseAudio system passed in is destroyed on return; the caller does not
    // get it back.
    auto loop = PipeWireLoop::connect(loopOptions, error);
    if (!loop) {
        return nullptr;
    }
    auto shared = std::make_shared<SystemShared>();
    shared->loop = std::move(loop);
    shared->pulse = std::move(pulse);
    // Seeds the name, since the follower hears only of later changes. If there is no default yet,
    // the name is left unset until the first notification.
    if (auto sink = shared->pulse->defaultEndpoint(DataFlow::Render, Role::Console); sink.ok()) {
        if (const auto name = detail::endpointName(sink.value())) {
            shared->setDefaultSinkName(name->name);
        }
    }
    return std::unique_ptr<PipeWireAudioSystem>(new PipeWireAudioSystem(std::move(shared)));
}

PipeWireAudioSystem::PipeWireAudioSystem(std::shared_ptr<SystemShared> shared) : shared_(std::move(shared)) {
    defaults_ = std::make_shared<DefaultSinkFollower>(shared_);
    shared_->pulse->registerNotifications(defaults_);
}

PipeWireAudioSystem::~PipeWireAudioSystem() {
    // shared_ may outlive this object if something else still holds it, so the client is taken off
    // explicitly.
    shared_->pulse->unregisterNotifications(defaults_);
}

std::string PipeWireAudioSystem::statusMessage() const {
    return shared_->pulse->statusMessage();
}

const os::IClock& PipeWireAudioSystem::clock() const {
    return shared_->pulse->clock();
}

Result<std::vector<EndpointInfo>> PipeWireAudioSystem::endpoints(DataFlow flow, uint32_t stateMask) {
    return shared_->pulse->endpoints(flow, stateMask);
}

Result<EndpointInfo> PipeWireAudioSystem::endpoint(const std::string& endpointId) {
    return shared_->pulse->endpoint(endpointId);
}

Result<std::string> PipeWireAudioSystem::defaultEndpoint(DataFlow flow, Role role) {
    return shared_->pulse->defaultEndpoint(flow, role);
}

Result<MixFormat> PipeWireAudioSystem::defaultRenderMixFormat() {
    return shared_->pulse->defaultRenderMixFormat();
}

Result<std::shared_ptr<ICaptureStream>> PipeWireAudioSystem::openStream(const std::string& endpointId) {
    // Endpoint ids are the PulseAudio side's, so it decides whether this one exists. An unknown id
    // returns its error, and a known endpoint that is not active answers DeviceInvalidated.
    auto info = shared_->pulse->endpoint(endpointId);
    if (!info.ok()) {
        return info.error();
    }
    if (info.value().state != state::Active) {
        return Errc::DeviceInvalidated;
    }
    {
        // The loop thread changes the connection state, hence the lock. The block ends it before
        // the engine is built.
        PipeWireLoop::Lock lock(*shared_->loop);
        if (!shared_->loop->connected()) {
            return Errc::ServiceUnavailable;
        }
    }
    // No process parameters: the engine captures the endpoint. activateProcessLoopback does the
    // reverse, with an empty id and the parameters set.
    auto engine = std::make_unique<detail::StreamEngine>(shared_, endpointId, std::nullopt);
    return std::shared_ptr<ICaptureStream>(
        std::make_shared<detail::PipeWireCaptureStream>(std::move(engine)));
}

Result<std::shared_ptr<IPeakMeter>> PipeWireAudioSystem::openMeter(const std::string& endpointId) {
    return shared_->pulse->openMeter(endpointId);
}

Result<std::shared_ptr<IActivation>>
PipeWireAudioSystem::activateProcessLoopback(const ProcessLoopbackParams& params) {
    // No endpoint is looked up on this path, so nothing else here would show that the PulseAudio
    // side is gone.
    if (!shared_->pulse->connected()) {
        return Errc::ServiceUnavailable;
    }
    {
        PipeWireLoop::Lock lock(*shared_->loop);
        if (!shared_->loop->connected()) {
            return Errc::ServiceUnavailable;
        }
    }
    auto engine = std::make_unique<detail::StreamEngine>(shared_, std::string(), params);
    auto stream =
        std::shared_ptr<ICaptureStream>(std::make_shared<detail::PipeWireCaptureStream>(std::move(engine)));
    // The stream already exists at this point; the activation only wraps it.
    return std::shared_ptr<IActivation>(std::make_shared<detail::PipeWireActivation>(std::move(stream)));
}

Result<std::vector<AudioSessionInfo>> PipeWireAudioSystem::sessions(const std::string& renderEndpointId) {
    return shared_->pulse->sessions(renderEndpointId);
}

Result<std::shared_ptr<IPeakMeter>> PipeWireAudioSystem::openSessionMeter(const std::string& renderEndpointId,
                                                                          uint32_t processId) {
    return shared_->pulse->openSessionMeter(renderEndpointId, processId);
}

Errc PipeWireAudioSystem::registerNotifications(std::shared_ptr<IEndpointNotificationClient> client) {
    return shared_->pulse->registerNotifications(std::move(client));
}

Errc PipeWireAudioSystem::unregisterNotifications(
    const std::shared_ptr<IEndpointNotificationClient>& client) {
    return shared_->pulse->unregisterNotifications(client);
}

Result<std::unique_ptr<IThreadPriorityScope>> PipeWireAudioSystem::enterRealtimePriority() {
    return shared_->pulse->enterRealtimePriority();
}

} // namespace kestrelux::audio::pipewire
