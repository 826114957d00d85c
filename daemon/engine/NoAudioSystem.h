#pragma once
// The audio system the daemon runs on when no real one is available (no audio server answers, no
// backend chosen): every call fails with ServiceUnavailable, and the capture engine replies to
// every build with a pipeline error that carries `reason`.

#include "platform/audio/AudioSystem.h"

#include <string>

namespace kestrelux::daemon {

class NoAudioSystem final : public audio::IAudioSystem {
public:
    NoAudioSystem(std::string reason, const os::IClock& clock) : reason_(std::move(reason)), clock_(clock) {}

    const std::string& reason() const { return reason_; }

    const char* backendName() const override { return "none"; }
    const os::IClock& clock() const override { return clock_; }
    audio::Result<std::vector<audio::EndpointInfo>> endpoints(audio::DataFlow, uint32_t) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Result<audio::EndpointInfo> endpoint(const std::string&) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Result<std::string> defaultEndpoint(audio::DataFlow, audio::Role) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Result<std::shared_ptr<audio::ICaptureStream>> openStream(const std::string&) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Result<std::shared_ptr<audio::IPeakMeter>> openMeter(const std::string&) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Result<std::shared_ptr<audio::IActivation>>
    activateProcessLoopback(const audio::ProcessLoopbackParams&) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Result<std::vector<audio::AudioSessionInfo>> sessions(const std::string&) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Errc registerNotifications(std::shared_ptr<audio::IEndpointNotificationClient>) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Errc unregisterNotifications(const std::shared_ptr<audio::IEndpointNotificationClient>&) override {
        return audio::Errc::ServiceUnavailable;
    }
    audio::Result<std::unique_ptr<audio::IThreadPriorityScope>> enterRealtimePriority() override {
        return audio::Errc::ServiceUnavailable;
    }

private:
    std::string reason_;
    const os::IClock& clock_;
};

} // namespace kestrelux::daemon
