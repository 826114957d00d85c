#pragma once
// Our audio layer: the abstract audio engine the capture sources, device pickers, device lists and
// playback census talk to. Two backends implement it: the deterministic simulated engine
// (platform/audio/sim, on a virtual clock) and PulseAudio (platform/audio/pulse). Programs pick one
// with audioSystemFromEnvironment (platform/audio/select).
//
// Threading: every operation may be called from any thread; notifications and activation
// completions arrive on threads of the backend (the simulated engine uses the thread that scripts
// or steps it). Times are in 100 ns units of clock(); waits count on that clock too.

#include "base/os/Clock.h"
#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrelux::audio {

// Why an application stream was disconnected from its endpoint.
enum class DisconnectReason : uint32_t {
    DeviceRemoval = 0,
    ServerShutdown = 1,
    FormatChanged = 2,
    SessionLogoff = 3,
    SessionDisconnected = 4,
    ExclusiveModeOverride = 5,
};

// Receives the events of one application stream (session). Called on a backend thread; must not
// block, throw, or register and unregister handlers.
class ISessionEvents {
public:
    virtual ~ISessionEvents() = default;
    virtual void onStateChanged(SessionState state) { (void)state; }
    virtual void onSessionDisconnected(DisconnectReason reason) { (void)reason; }
};

// The session a capture stream belongs to.
class IAudioSession {
public:
    virtual ~IAudioSession() = default;
    virtual SessionState state() const = 0;
    virtual Errc registerEvents(std::shared_ptr<ISessionEvents> events) = 0;
    // When it returns, no callback of `events` runs any more (unless called from inside one).
    virtual Errc unregisterEvents(const std::shared_ptr<ISessionEvents>& events) = 0;
};

// Receives endpoint notifications. Called on a backend thread; must not block, throw, or register
// and unregister clients.
class IEndpointNotificationClient {
public:
    virtual ~IEndpointNotificationClient() = default;
    virtual void onDeviceStateChanged(const std::string& endpointId, uint32_t newState) {
        (void)endpointId;
        (void)newState;
    }
    virtual void onDeviceAdded(const std::string& endpointId) { (void)endpointId; }
    virtual void onDeviceRemoved(const std::string& endpointId) { (void)endpointId; }
    // One call per role whose default changed; an empty id means there is no default any more.
    virtual void onDefaultDeviceChanged(DataFlow flow, Role role, const std::string& endpointId) {
        (void)flow;
        (void)role;
        (void)endpointId;
    }
    virtual void onPropertyValueChanged(const std::string& endpointId, EndpointProperty key) {
        (void)endpointId;
        (void)key;
    }
};

// The current peak of an endpoint's signal, 0.0 to 1.0.
class IPeakMeter {
public:
    virtual ~IPeakMeter() = default;
    virtual Result<float> peak() = 0;
};

// A capture stream on an endpoint (a render endpoint delivers what it plays) or on a process tree.
// Life: open → initialize → start ⇄ stop → destroy. Packets the engine captured stay readable after
// stop, so an owner can drain them.
class ICaptureStream {
public:
    virtual ~ICaptureStream() = default;

    // The endpoint the stream was opened on; empty for a process-loopback stream.
    virtual std::string endpointId() const = 0;
    // The engine's shared-mode format for this endpoint.
    virtual Result<MixFormat> mixFormat() = 0;
    // Sets the stream up in `params.format`. FormatRefused when the engine cannot run it;
    // AccessDenied when capturing is not allowed.
    virtual Errc initialize(const StreamParams& params) = 0;
    // The engine's default period and the stream's latency, 100 ns.
    virtual Result<int64_t> devicePeriod() = 0;
    virtual Result<int64_t> streamLatency() = 0;
    // Engine period details; NotSupported when the backend does not know them.
    virtual Result<EnginePeriod> enginePeriod() = 0;
    // For a stream on a render endpoint (its loopback): how much later than its stamps the captured
    // audio is really heard, 100 ns. A device-loopback source adds it to every stamp so the system
    // mix lines up with the other streams. The backend alone decides it, so that it is applied
    // exactly once: a backend whose stamps already account for the output latency reports 0.
    // 0 for every other stream.
    virtual Result<int64_t> loopbackTimestampShift() { return int64_t{0}; }

    virtual Errc start() = 0;
    virtual Errc stop() = 0;

    // With the EventCallback flag: waits at most `timeoutMs` (on the audio system's clock) until a
    // packet arrives or wake() is called. Like an auto-reset event: one signal releases one wait.
    virtual WaitResult waitForData(uint32_t timeoutMs) = 0;
    // Releases the current or next waitForData.
    virtual void wake() = 0;
    // A thread will call waitForData in a loop from now until endReading. Lets an engine that steps
    // time (the simulated one) wait for the reader before it moves on; real engines ignore it.
    virtual void beginReading() {}
    virtual void endReading() {}
    // For a backend that receives packets on a thread of its own: runs `handler` on that thread
    // right after each packet is queued, in place of signalling waitForData, so the reader needs no
    // wake-up of its own. A handler that returns false could not take the packets now: the wait is
    // signalled as usual. Returns whether the backend does this; false leaves the stream as it was.
    // Setting an empty handler returns once no call of the old one is running. Between two calls of
    // the handler the stream may still signal waitForData (a packet queued by stop, say).
    virtual bool setArrivalHandler(std::function<bool()> handler) {
        (void)handler;
        return false;
    }

    // Whether the stream's audio is only late: the engine runs the stream and would deliver, but no
    // packet came for a moment (an audio server held up on a busy machine). The late audio comes in
    // a burst, so a reader that keeps a time line while idle must not fill the wait with silence of
    // its own: the audio would then overlap that silence and be cut. The same holds for the first
    // packet of a stream just started, which an engine may deliver a period later. False where an
    // idle engine delivers nothing (a loopback while nothing plays), and once the wait is too long
    // to be a hold-up.
    virtual bool audioOwed() { return false; }

    // Whether every loss of audio is flagged (DataDiscontinuity on the packet after it). Where it
    // is, a stamp that moves ahead without the flag is the engine correcting its estimate of when
    // the audio plays, not a hole: a reader that fills holes must not put silence there.
    virtual bool flagsEveryLoss() const { return false; }

    // How often the engine hands packets over, 100 ns: every `period` or so from now on, once the
    // engine took the request (it may round it, and keeps its own period as the least). A reader
    // that plays the audio at once asks for the engine's period; one that only stores it may ask
    // for a longer one, so that this process and the audio server wake less often. A change
    // loses nothing: packets go on from where they were, only their size changes. May be called
    // before initialize (the stream then starts with it) and while it runs. NotSupported where the
    // backend's period is fixed.
    virtual Errc setPacketPeriod(int64_t period) {
        (void)period;
        return Errc::NotSupported;
    }

    // Frames in the next packet; 0 when none is waiting.
    virtual Result<uint32_t> nextPacketSize() = 0;
    // The next packet; valid until releaseBuffer.
    virtual Errc getBuffer(CaptureBuffer& buffer) = 0;
    // Releases the packet got last; `frames` is its frame count (or 0 to keep it for the next call).
    virtual Errc releaseBuffer(uint32_t frames) = 0;

    // The stream's session, for its events.
    virtual Result<std::shared_ptr<IAudioSession>> session() = 0;
};

// A process-loopback activation in flight. The backend completes it on one of its threads.
class IActivation {
public:
    virtual ~IActivation() = default;
    // Waits at most `timeoutMs` (on the audio system's clock) for completion; true when it completed.
    virtual bool wait(uint32_t timeoutMs) = 0;
    // After a completed wait: the stream, or the error that ended the activation.
    virtual Result<std::shared_ptr<ICaptureStream>> result() = 0;
    // Gives up. A completion that arrives afterwards releases what it activated and changes nothing.
    virtual void abandon() = 0;
};

// Held by a thread that runs at raised (real-time) priority; destroying it restores the thread's
// previous priority. Must be destroyed on the thread that obtained it.
class IThreadPriorityScope {
public:
    virtual ~IThreadPriorityScope() = default;
};

class IAudioSystem {
public:
    virtual ~IAudioSystem() = default;

    // "sim", "pulse".
    virtual const char* backendName() const = 0;
    // Empty while the engine answers; otherwise one sentence for the user saying why it does not and
    // what to do (calls then fail with ServiceUnavailable).
    virtual std::string statusMessage() const { return {}; }
    // The clock of every stamp and wait of this system (100 ns through now100ns()).
    virtual const os::IClock& clock() const = 0;

    // Endpoints of `flow` whose state has a bit of `stateMask`, in the engine's order.
    virtual Result<std::vector<EndpointInfo>> endpoints(DataFlow flow, uint32_t stateMask) = 0;
    // One endpoint by id, in any state; NotFound when unknown.
    virtual Result<EndpointInfo> endpoint(const std::string& endpointId) = 0;
    // The default endpoint's id for a flow and role; NotFound when there is none.
    virtual Result<std::string> defaultEndpoint(DataFlow flow, Role role) = 0;

    // The mix format of the default render endpoint (the first role that has an active default),
    // read from what the engine already announced: no stream is opened, so it is cheap enough to
    // answer every status request. NotFound when there is no active default output or its format
    // cannot be read. Backends that keep a device cache answer from it without a round trip.
    virtual Result<MixFormat> defaultRenderMixFormat() {
        for (const Role role : {Role::Console, Role::Multimedia, Role::Communications}) {
            const auto id = defaultEndpoint(DataFlow::Render, role);
            if (!id.ok()) {
                continue;
            }
            const auto info = endpoint(id.value());
            if (!info.ok() || (info.value().state & state::Active) == 0) {
                continue;
            }
            if (!info.value().mixFormat) {
                return Errc::NotFound;
            }
            return *info.value().mixFormat;
        }
        return Errc::NotFound;
    }

    // Opens a capture stream on an endpoint (a render endpoint: its loopback). Not yet initialised.
    virtual Result<std::shared_ptr<ICaptureStream>> openStream(const std::string& endpointId) = 0;
    // A peak meter on an endpoint.
    virtual Result<std::shared_ptr<IPeakMeter>> openMeter(const std::string& endpointId) = 0;
    // Starts opening a capture stream on a process tree; the result arrives asynchronously.
    virtual Result<std::shared_ptr<IActivation>>
    activateProcessLoopback(const ProcessLoopbackParams& params) = 0;

    // The application streams on a render endpoint.
    virtual Result<std::vector<AudioSessionInfo>> sessions(const std::string& renderEndpointId) = 0;
    // A peak meter on what one application's session (its process's streams) plays on a render
    // endpoint: the peak of its recent audio, 0.0 to 1.0. NotSupported where the backend has none.
    virtual Result<std::shared_ptr<IPeakMeter>> openSessionMeter(const std::string& renderEndpointId,
                                                                 uint32_t processId) {
        (void)renderEndpointId;
        (void)processId;
        return Errc::NotSupported;
    }

    // Endpoint notifications. When unregister returns, the client receives nothing more.
    virtual Errc registerNotifications(std::shared_ptr<IEndpointNotificationClient> client) = 0;
    virtual Errc unregisterNotifications(const std::shared_ptr<IEndpointNotificationClient>& client) = 0;

    // Raises the calling thread to real-time priority for audio capture. The request may be refused
    // (no permission); the caller then goes on at normal priority.
    virtual Result<std::unique_ptr<IThreadPriorityScope>> enterRealtimePriority() = 0;

    // Whether the backend's own audio thread, the one that delivers captured packets (where it has
    // one), runs at real-time priority: on while a consumer needs the audio on time, off while the
    // capture is only stored. A backend raises it at start where it may; this moves it back to
    // normal scheduling and up again. NotSupported where there is no such thread.
    virtual Errc setAudioThreadRealtime(bool on) {
        (void)on;
        return Errc::NotSupported;
    }
};

} // namespace kestrelux::audio
