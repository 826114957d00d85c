#pragma once
// The simulated audio engine: a deterministic, in-process IAudioSystem on a virtual clock.
//
// Tests script endpoints, processes (pid, parent, executable, the signal each plays), packets
// (sizes, flags, holes, stamps, silence), faults (refused rates, access denied, failing calls, late
// or hung activations, removals, default changes) and step time with advance(), which never sleeps:
//
//   SimAudioSystem sim;
//   sim.addRenderEndpoint("spk", "Speakers").makeDefault();
//   sim.addProcess(100, 1, "player", Signal::sine(440, 0.5));
//   ProcessLoopbackSource source(sim, sink);   // anything written against IAudioSystem
//   source.config("default");
//   source.start();
//   sim.advance(1000);                         // one simulated second, delivered before it returns
//
// Time model. Nothing moves until the test calls advance (or, in the daemon, until runInRealTime
// lets the virtual clock follow the steady clock). advance steps from event to event (packet due,
// a reader's wait deadline, a scheduled action) and, at every step, waits until each reading thread
// (a stream between beginReading and endReading) has consumed what was due and waits again, so
// that when advance returns everything up to the new time has been delivered. A control thread that
// waits for an activation moves the clock itself by the time it waits.
//
// Streams. A started stream produces one packet per period (10 ms by default, or the longer one its
// reader asked for with setPacketPeriod) holding the audio of that period: on a capture endpoint
// its signal, on a render endpoint the sum of the processes playing on it, on a process tree the sum
// of the processes in it (include) or of all the others (exclude). A packet's stamp is the time of
// its first frame, its device position the frames since the stream started. A packet flagged Silent
// carries non-zero filler, so a consumer that does not honour the flag shows it.
//
// Notifications and scripted changes are delivered on the thread that makes the change.

#include "platform/audio/AudioSystem.h"
#include "platform/audio/sim/Signal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::audio::sim {

namespace detail {
struct Core;
struct StreamState;
} // namespace detail

// Calls whose next invocations can be made to fail with failNext.
enum class SimOp {
    EnumerateEndpoints,
    GetEndpoint,
    DefaultEndpoint,
    OpenStream,
    OpenMeter,
    MeterPeak,
    ActivateProcessLoopback, // the call itself fails
    ActivationResult,        // the activation completes with the error
    Sessions,
    RegisterNotifications,
    RealtimePriority,
    MixFormat,
    Initialize,
    DevicePeriod,
    StreamLatency,
    Start,
    Stop,
    NextPacketSize, // a stream failing here, at GetBuffer or ReleaseBuffer counts as broken and is no
    GetBuffer,      // longer waited for by advance
    ReleaseBuffer,
    Session,
    RegisterSessionEvents,
};

// How an endpoint is made.
struct EndpointSpec {
    std::string interfaceName;
    Bus bus = Bus::Pci;
    EndpointKind kind = EndpointKind::Hardware;
    JackInfo jacks;
    MixFormat format = MixFormat::extensible(SubFormat::IeeeFloat, 48000, 2, 32, 32);
    uint32_t state = state::Active;
    bool propertiesReadable = true;
    bool mixFormatReadable = true;
    Signal signal;            // what a capture endpoint hears
    int64_t period = 100'000; // 100 ns; one packet per period
    int64_t latency = 0;      // reported stream latency, 100 ns
    // A render endpoint's loopbackTimestampShift, 100 ns.
    int64_t loopbackShift = 0;
};

// One change to the next packet a stream produces (applied in order, one per packet).
struct PacketEdit {
    uint32_t frames = 0;              // 0: the natural size
    int64_t holeBefore = 0;           // 100 ns of audio lost before this packet: positions and stamps
                                      // jump, and no packet comes while time catches up
    uint32_t flags = 0;               // added buffer flags (bufferflag::...)
    std::optional<int64_t> timestamp; // reported instead of the true stamp
    int64_t timestampShift = 0;       // added to the reported stamp
    bool nullData = false;            // the data pointer is null
};

class SimAudioSystem;

// Scripting handle of an endpoint.
class SimEndpoint {
public:
    const std::string& id() const { return id_; }
    SimEndpoint& makeDefault();          // for every role
    SimEndpoint& makeDefault(Role role); // for one role
    SimEndpoint& setFormat(const MixFormat& format);
    SimEndpoint& setSignal(Signal signal);
    SimEndpoint& refuseRate(uint32_t rate);               // initialize at this rate fails with FormatRefused
    SimEndpoint& failOpen(Errc error);                    // openStream fails with it from now on (Ok: stops)
    SimEndpoint& failInitialize(Errc error);              // initialize fails with it from now on (Ok: stops)
    SimEndpoint& setState(uint32_t state);                // notifies; streams on a non-active endpoint break
    SimEndpoint& rename(const std::string& friendlyName); // notifies a property change
    SimEndpoint& setLatency(int64_t latency100ns);
    void remove(); // notifies; streams on it break

private:
    friend class SimAudioSystem;
    SimEndpoint(SimAudioSystem* sim, std::string id) : sim_(sim), id_(std::move(id)) {}
    SimAudioSystem* sim_;
    std::string id_;
};

// Scripting handle of a process.
class SimProcess {
public:
    uint32_t pid() const { return pid_; }
    SimProcess& setSignal(Signal signal);
    SimProcess& setPlaying(bool playing);                   // an inactive session plays nothing
    SimProcess& setEndpoint(const std::string& endpointId); // empty: follow the default render endpoint
    SimProcess& setSystemSounds(bool systemSounds);
    void exit();

private:
    friend class SimAudioSystem;
    SimProcess(SimAudioSystem* sim, uint32_t pid) : sim_(sim), pid_(pid) {}
    SimAudioSystem* sim_;
    uint32_t pid_;
};

// Scripting and inspection handle of a stream that someone opened.
class SimStream {
public:
    SimStream() = default;
    explicit operator bool() const { return state_ != nullptr; }

    std::string endpointId() const;                               // empty for process loopback
    std::optional<ProcessLoopbackParams> processLoopback() const; // set for process loopback
    bool initialized() const;
    bool started() const;
    bool closed() const; // its owner released it
    StreamParams params() const;
    uint64_t framesProduced() const; // device position: frames produced, holes included
    uint64_t packetsPending() const; // produced and not yet released
    int64_t packetPeriod() const;    // 100 ns between its packets now (setPacketPeriod)

    // Changes the next packets, in order.
    void edit(std::vector<PacketEdit> edits);
    // Packets produced during the next `ms` are held back and arrive together when it ends.
    void stall(int64_t ms);
    // While muted, arriving packets do not signal waitForData (a lost engine event): they wait
    // until the next signal, wake() or drain.
    void muteEvents(bool muted);
    // The stream's device goes away: every further buffer call fails with DeviceInvalidated.
    void invalidate();
    // Tells the stream's session event handlers.
    void disconnectSession(DisconnectReason reason);
    void setSessionState(SessionState state);

private:
    friend class SimAudioSystem;
    SimStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::StreamState> state_;
};

class SimAudioSystem final : public IAudioSystem {
public:
    struct Options {
        int64_t startNs = 1'000'000'000; // virtual clock at construction
        // How long advance waits (real time) for a reading thread to come back to its wait before
        // it logs an error and goes on.
        int64_t readerTimeoutMs = 30'000;
    };

    SimAudioSystem();
    explicit SimAudioSystem(Options options);
    ~SimAudioSystem() override;
    SimAudioSystem(const SimAudioSystem&) = delete;
    SimAudioSystem& operator=(const SimAudioSystem&) = delete;

    // A ready-made system for a program run: speakers (48 kHz stereo float, default), a microphone
    // (48 kHz mono float, default, a 220 Hz tone) and a player process (kDefaultPlayerPid) playing
    // 440 Hz at half scale on the speakers (or `player`).
    static std::unique_ptr<SimAudioSystem> withDefaultScenario(Signal player = Signal::sine(440, 0.5));
    // Above the kernel's highest process id (2^22), so no real process shares it: a program on the
    // simulated engine whose own pid were the player's left it out of its own captures.
    static constexpr uint32_t kDefaultPlayerPid = (1u << 22) + 4242;

    // ---- time
    int64_t now100ns() const;
    void advance(int64_t ms);
    void advanceNs(int64_t ns);
    void advanceTo100ns(int64_t time100ns);
    // Runs `action` on the advancing thread when the clock reaches now + delay.
    void schedule(int64_t delayMs, std::function<void()> action);
    // From now on the virtual clock follows the steady clock (a pacer thread steps it every few
    // milliseconds, without waiting for readers). For programs, never for tests.
    void runInRealTime();

    // ---- endpoints
    SimEndpoint addRenderEndpoint(const std::string& id, const std::string& friendlyName,
                                  EndpointSpec spec = {});
    SimEndpoint addCaptureEndpoint(const std::string& id, const std::string& friendlyName,
                                   EndpointSpec spec = {});
    SimEndpoint endpointHandle(const std::string& id) { return SimEndpoint(this, id); }
    // Makes `id` the default for `role`, or clears the default with an empty id; notifies.
    void setDefaultEndpoint(DataFlow flow, Role role, const std::string& id);
    void setDefaultEndpoint(DataFlow flow, const std::string& id); // every role

    // ---- processes
    SimProcess addProcess(uint32_t pid, uint32_t parentPid, const std::string& executable,
                          Signal signal = Signal::silence(), const std::string& endpointId = "");
    SimProcess processHandle(uint32_t pid) { return SimProcess(this, pid); }
    struct ProcessRecord {
        uint32_t pid;
        uint32_t parentPid;
        std::string executable;
    };
    std::vector<ProcessRecord> processes() const;

    // ---- faults
    // The next `times` calls of `op` fail with `error`.
    void failNext(SimOp op, Errc error, int times = 1);
    // Process-loopback streams refuse to initialize at this rate.
    void refuseLoopbackRate(uint32_t rate);
    // Process-loopback activations complete after this much virtual time; < 0: never.
    void setActivationDelay(int64_t ms);
    // Real-time priority requests are refused with AccessDenied.
    void refuseRealtimePriority(bool refuse);
    // The simulated server's delivery thread, as setAudioThreadRealtime left it (real-time at first,
    // as a real backend starts it), and how often it was moved.
    bool audioThreadRealtime() const;
    int audioThreadMoves() const;
    // The audio server stops answering (like PulseAudio while its server is gone): statusMessage()
    // returns `message` and every call fails with ServiceUnavailable. An empty message: it answers.
    void setServerAway(const std::string& message);

    // ---- inspection
    std::vector<SimStream> streams() const; // every stream ever opened, oldest first
    SimStream lastStream() const;
    size_t openStreamCount() const; // streams not yet released by their owner
    std::vector<ProcessLoopbackParams> activationRequests() const;
    int realtimeGrants() const; // granted real-time priority requests
    int notificationClientCount() const;

    // ---- IAudioSystem
    const char* backendName() const override { return "sim"; }
    std::string statusMessage() const override;
    const os::IClock& clock() const override;
    Result<std::vector<EndpointInfo>> endpoints(DataFlow flow, uint32_t stateMask) override;
    Result<EndpointInfo> endpoint(const std::string& endpointId) override;
    Result<std::string> defaultEndpoint(DataFlow flow, Role role) override;
    Result<std::shared_ptr<ICaptureStream>> openStream(const std::string& endpointId) override;
    Result<std::shared_ptr<IPeakMeter>> openMeter(const std::string& endpointId) override;
    Result<std::shared_ptr<IActivation>>
    activateProcessLoopback(const ProcessLoopbackParams& params) override;
    Result<std::vector<AudioSessionInfo>> sessions(const std::string& renderEndpointId) override;
    // The process's signal over the last 10 ms at the endpoint's format (0 while it does not play
    // there); NotFound for an unknown process or endpoint. Fails with the script of SimOp::MeterPeak.
    Result<std::shared_ptr<IPeakMeter>> openSessionMeter(const std::string& renderEndpointId,
                                                         uint32_t processId) override;
    Errc registerNotifications(std::shared_ptr<IEndpointNotificationClient> client) override;
    Errc unregisterNotifications(const std::shared_ptr<IEndpointNotificationClient>& client) override;
    Result<std::unique_ptr<IThreadPriorityScope>> enterRealtimePriority() override;
    Errc setAudioThreadRealtime(bool on) override;

private:
    friend class SimEndpoint;
    friend class SimProcess;
    SimEndpoint addEndpoint(DataFlow flow, const std::string& id, const std::string& name, EndpointSpec spec);
    std::shared_ptr<detail::Core> core_;
};

} // namespace kestrelux::audio::sim
