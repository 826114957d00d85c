#pragma once
// Our audio layer on PulseAudio (or PipeWire's PulseAudio server), through libpulse's threaded main
// loop.
//
// Endpoints. Render endpoints are the server's sinks, capture endpoints its sources; a sink's monitor
// source is listed as a capture endpoint of kind Monitor (it records what the sink plays and is never
// a microphone). Ids are "sink:<name>" and "source:<name>" with the server's stable device names.
// The server's default sink and source are the defaults for every role. The list is a cache kept
// current by the server's change events; a call from an application thread first makes sure every
// change announced before it has arrived, so it sees what a command such as pactl just did.
//
// Capture streams. On a capture endpoint: a record stream on that source. On a render endpoint: a
// record stream on its monitor source. On a process tree: one monitor stream per application stream
// (sink input) of interest, mixed, paced by the default sink's monitor — include mode takes the
// streams whose application.process.id lies in the tree; exclude mode takes all the others, and
// simply the default sink's monitor while the tree plays nothing on any sink and every other stream
// plays on the default sink. Application streams that start or end during a capture are followed.
// Everything is captured as float and converted to the stream's format. Packets arrive every 10 ms;
// the device position counts frames since the stream started (holes included); stamps are the time
// the first frame was heard (a monitor) or captured (a source), on the steady clock in 100 ns,
// estimated from the frames read and the latency the server reports and smoothed (StampSmoother).
// Streams on a device do not follow it elsewhere: when it goes away their buffer calls fail with
// DeviceInvalidated and their session hears DeviceRemoval. Losing the server fails every stream with
// ServiceUnavailable (session: ServerShutdown); the system reconnects by itself and announces the
// endpoints again.
//
// Notifications and session events are delivered on a thread of the system, never under the lock
// of the main loop, so handlers may call back into the system.

#include "platform/audio/AudioSystem.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrelux::audio::pulse {

namespace detail {
class Core;
}

class PulseAudioSystem final : public IAudioSystem {
public:
    struct Options {
        // Server to connect to; nullopt: libpulse's default (PULSE_SERVER, then the user's socket).
        std::optional<std::string> server;
        std::string applicationName = "Kestrelux";
        // How long create() waits for the first connection.
        int connectTimeoutMs = 3000;
        // Pause between attempts while no server answers.
        int retryIntervalMs = 2000;
        // Time-out of a single request to the server.
        int requestTimeoutMs = 5000;
        // Run the thread that receives the audio at real-time priority when allowed.
        bool realtimeAudioThread = true;
    };

    // Starts the main loop and waits up to connectTimeoutMs for a server. Always returns a system:
    // when no server answered, statusMessage() says so, every call fails with ServiceUnavailable,
    // and the system keeps trying in the background.
    static std::unique_ptr<PulseAudioSystem> create();
    static std::unique_ptr<PulseAudioSystem> create(Options options);
    ~PulseAudioSystem() override;
    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    // Whether a server answers right now.
    bool connected() const;
    // Waits up to `timeoutMs` for a connection; true when connected.
    bool waitConnected(int timeoutMs) const;

    const char* backendName() const override { return "pulse"; }
    std::string statusMessage() const override;
    const os::IClock& clock() const override;
    Result<std::vector<EndpointInfo>> endpoints(DataFlow flow, uint32_t stateMask) override;
    Result<EndpointInfo> endpoint(const std::string& endpointId) override;
    Result<std::string> defaultEndpoint(DataFlow flow, Role role) override;
    // From the device cache as the server's change events left it, without the round trips that
    // the other calls make: status polls of hundreds of clients must not queue on the server.
    Result<MixFormat> defaultRenderMixFormat() override;
    Result<std::shared_ptr<ICaptureStream>> openStream(const std::string& endpointId) override;
    Result<std::shared_ptr<IPeakMeter>> openMeter(const std::string& endpointId) override;
    Result<std::shared_ptr<IActivation>>
    activateProcessLoopback(const ProcessLoopbackParams& params) override;
    Result<std::vector<AudioSessionInfo>> sessions(const std::string& renderEndpointId) override;
    // PulseSessionMeter.cpp: a peak-detecting monitor stream per application stream of the process.
    Result<std::shared_ptr<IPeakMeter>> openSessionMeter(const std::string& renderEndpointId,
                                                         uint32_t processId) override;
    Errc registerNotifications(std::shared_ptr<IEndpointNotificationClient> client) override;
    Errc unregisterNotifications(const std::shared_ptr<IEndpointNotificationClient>& client) override;
    Result<std::unique_ptr<IThreadPriorityScope>> enterRealtimePriority() override;
    Errc setAudioThreadRealtime(bool on) override;

private:
    explicit PulseAudioSystem(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

} // namespace kestrelux::audio::pulse
