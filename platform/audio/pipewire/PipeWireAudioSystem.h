#pragma once
// Our audio layer on PipeWire: the PulseAudio backend (through PipeWire's PulseAudio server) for
// endpoints, defaults, sessions, meters, notifications and priorities, and native PipeWire capture
// nodes for every capture stream, which PipeWire's PulseAudio layer does not hand over whole.
//
// A stream on an endpoint ("sink:<name>", "source:<name>" as the PulseAudio layer lists them) is a
// capture node the session manager links to that sink (its mix) or source. A stream on a process tree
// is a capture node we link ourselves to the output ports of the application streams of interest
// (PipeWireTreeLinks.h): PipeWire mixes them in its graph, sample for sample, each after its own
// volume. While none of them plays, the node is not run and delivers nothing (audioOwed() is false).
// See PipeWireStream.h for packets and stamps. Stamps and waits are on the PulseAudio system's clock.
//
// Threading: every call may come from any thread; session events arrive on a thread of the system,
// never under a lock of the loop, so handlers may call back into it.

#include "platform/audio/AudioSystem.h"

#include <memory>
#include <optional>
#include <string>

namespace kestrelux::audio::pulse {
class PulseAudioSystem;
}

namespace kestrelux::audio::pipewire {

namespace detail {
struct SystemShared;
}

class PipeWireAudioSystem final : public IAudioSystem {
public:
    struct Options {
        // The PipeWire remote; nullopt: libpipewire's default (PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, ...).
        std::optional<std::string> remote;
        std::string applicationName = "Kestrelux";
        int connectTimeoutMs = 3000;
    };

    // Over `pulse` (which must answer); null when no PipeWire server answers natively (`error` says
    // why).
    static std::unique_ptr<PipeWireAudioSystem> create(std::unique_ptr<pulse::PulseAudioSystem> pulse,
                                                       const Options& options, std::string* error = nullptr);
    ~PipeWireAudioSystem() override;
    PipeWireAudioSystem(const PipeWireAudioSystem&) = delete;
    PipeWireAudioSystem& operator=(const PipeWireAudioSystem&) = delete;

    const char* backendName() const override { return "pipewire"; }
    std::string statusMessage() const override;
    const os::IClock& clock() const override;
    Result<std::vector<EndpointInfo>> endpoints(DataFlow flow, uint32_t stateMask) override;
    Result<EndpointInfo> endpoint(const std::string& endpointId) override;
    Result<std::string> defaultEndpoint(DataFlow flow, Role role) override;
    Result<MixFormat> defaultRenderMixFormat() override;
    Result<std::shared_ptr<ICaptureStream>> openStream(const std::string& endpointId) override;
    Result<std::shared_ptr<IPeakMeter>> openMeter(const std::string& endpointId) override;
    Result<std::shared_ptr<IActivation>>
    activateProcessLoopback(const ProcessLoopbackParams& params) override;
    Result<std::vector<AudioSessionInfo>> sessions(const std::string& renderEndpointId) override;
    Result<std::shared_ptr<IPeakMeter>> openSessionMeter(const std::string& renderEndpointId,
                                                         uint32_t processId) override;
    Errc registerNotifications(std::shared_ptr<IEndpointNotificationClient> client) override;
    Errc unregisterNotifications(const std::shared_ptr<IEndpointNotificationClient>& client) override;
    Result<std::unique_ptr<IThreadPriorityScope>> enterRealtimePriority() override;
    // No setAudioThreadRealtime (NotSupported): the graph's thread of this process (PipeWire's
    // client library runs every capture node's cycle on it) is raised at its first cycle where
    // allowed and stays so, since the graph keeps nothing for a node that misses a cycle (PulseAudio's
    // server holds a late reader's audio).

private:
    explicit PipeWireAudioSystem(std::shared_ptr<detail::SystemShared> shared);
    std::shared_ptr<detail::SystemShared> shared_;
    std::shared_ptr<IEndpointNotificationClient> defaults_; // keeps the default output's name current
};

} // namespace kestrelux::audio::pipewire
