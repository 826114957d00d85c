#pragma once
// Internals of the PulseAudio backend: the connection with its main loop, the cache of devices and
// application streams kept current by the server's events, and the thread that delivers our users'
// callbacks. Everything here is guarded by the main loop's lock (held on the loop thread, taken with
// Core::Lock elsewhere) unless noted.

#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/audio/pulse/StreamOwner.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrelux::audio::pulse::detail {

class StreamEngine;
class MeterEngine;

inline constexpr int64_t k100nsPerMs = 10'000;

struct SinkRecord {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string monitorSource; // name of the source that records what it plays
    EndpointInfo info;         // without default roles
};

struct SourceRecord {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    uint32_t monitorOf = PA_INVALID_INDEX; // the sink it monitors, if it is a monitor
    EndpointInfo info;
};

// One application stream playing on a sink.
struct SinkInputRecord {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    uint32_t client = PA_INVALID_INDEX;
    uint32_t pid = 0;       // application.process.id of the stream, else of its client; 0 when neither
    std::string binary;     // that process's application.process.binary, else application.name, else
                            // the stream name
    OwnerProps own;         // what the stream's own properties say (the client's may come later)
    std::string streamName; // cleaned
    bool corked = false;    // paused: plays nothing
    bool eventRole = false; // media.role "event": desktop event sounds
    float gain = 1.0f;      // its volume (average over channels) as a linear factor; 0 when muted
};

// Endpoint ids: "sink:<name>", "source:<name>", with bytes outside printable ASCII and '%' escaped
// as %XX so that ids stay ASCII.
std::string sinkId(const std::string& name);
std::string sourceId(const std::string& name);

// Runs our users' callbacks, in order, on a thread of its own.
class Dispatcher {
public:
    Dispatcher();
    ~Dispatcher();
    void post(std::function<void()> task);
    // Held while a task runs. Whoever takes it knows that no task is running; a task may take it
    // again (it is recursive).
    std::recursive_mutex& runMutex() { return runMu_; }
    void stop();

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::recursive_mutex runMu_;
    std::thread thread_;
};

// What a stream's session objects share with the stream.
struct SessionShared {
    std::atomic<SessionState> state{SessionState::Inactive};
    std::vector<std::shared_ptr<ISessionEvents>> handlers; // under Dispatcher::runMutex()
    bool disconnected = false;                             // under the main loop's lock
};

class Core {
public:
    Core(PulseAudioSystem::Options options);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Starts the main loop and the first connection attempt.
    void start();
    // Moves the loop thread (where captured packets are delivered) to normal scheduling and back to
    // real-time priority. Only a thread raised at start is moved: NotSupported otherwise.
    Errc setLoopRealtime(bool on);

    // Holds the main loop's lock; a no-op on the loop thread, which always holds it.
    class Lock {
    public:
        explicit Lock(const Core& core);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
        bool taken_;
    };
    bool inLoopThread() const;

    // Not under the lock.
    bool waitReady(int timeoutMs) const;
    // Waits until connected or until the first attempt failed; true when connected.
    bool waitFirstAttempt(int timeoutMs) const;
    std::string statusMessage() const;

    // ---- under the lock
    // Ok while connected and the cache is complete, else ServiceUnavailable.
    Errc available() const { return ready_ ? Errc::Ok : Errc::ServiceUnavailable; }
    // Whether the server is PipeWire's PulseAudio server ("PulseAudio (on PipeWire ...)").
    bool onPipeWire() const { return serverName_.find("on PipeWire") != std::string::npos; }
    // From an application thread: waits until every change the server announced before this call
    // is in the cache. On the loop thread it does nothing.
    Errc refresh();
    // Waits (releasing the lock meanwhile) until `done` holds, the connection is lost or the time-out
    // passes; returns done(). Not on the loop thread.
    bool wait(const std::function<bool()>& done, int timeoutMs);
    // Waits for an operation, then drops it; false when it did not complete.
    bool waitOperation(pa_operation* op);
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return api_; }
    const PulseAudioSystem::Options& options() const { return options_; }
    const os::IClock& clock() const;
    // A number that changes with every new connection.
    uint64_t generation() const { return generation_; }

    const SinkRecord* sinkByIndex(uint32_t index) const;
    const SinkRecord* sinkById(const std::string& id) const;
    const SourceRecord* sourceById(const std::string& id) const;
    const SinkRecord* defaultSink() const;
    const std::map<uint32_t, SinkInputRecord>& sinkInputs() const { return inputs_; }
    // Whether an application stream was announced whose details (or its client's) are still on their
    // way.
    bool inputsPending() const { return !pendingInputs_.empty(); }
    // Endpoint information with its default roles filled in; nullptr when unknown.
    std::optional<EndpointInfo> endpointInfo(const std::string& id) const;
    std::vector<EndpointInfo> endpointList(DataFlow flow, uint32_t stateMask) const;
    std::string defaultId(DataFlow flow) const;

    void addStream(StreamEngine* s) { streams_.insert(s); }
    void removeStream(StreamEngine* s) { streams_.erase(s); }
    void addMeter(MeterEngine* m) { meters_.insert(m); }
    void removeMeter(MeterEngine* m) { meters_.erase(m); }

    // ---- callbacks of our users, on the dispatcher thread
    void notifyClients(std::function<void(IEndpointNotificationClient&)> fn);
    void notifySession(const std::shared_ptr<SessionShared>& session,
                       std::function<void(ISessionEvents&)> fn);
    Errc registerClient(std::shared_ptr<IEndpointNotificationClient> client);
    Errc unregisterClient(const std::shared_ptr<IEndpointNotificationClient>& client);
    Dispatcher& dispatcher() { return dispatcher_; }

    // Error code for a failed libpulse call on this context.
    Errc errorOf(int paError) const;

private:
    void connect();
    void onContextState();
    void onReady();
    void onLost(int error);
    void scheduleRetry();
    void populateStep();
    void onSubscription(pa_subscription_event_type_t type, uint32_t index);
    template <class Record>
    void storeDevice(std::map<uint32_t, Record>& records, Record r);
    void upsertSink(const pa_sink_info& i);
    void upsertSource(const pa_source_info& i);
    void upsertInput(const pa_sink_input_info& i);
    void upsertClient(const pa_client_info& i);
    void queryClient(uint32_t index);
    void clientAnswered(uint32_t index);
    // Fills in the process of `r` from its own properties and its client's; false (nothing filled
    // in) when the stream names no process, its client is not known yet and `waitForClient` is set.
    bool resolveOwner(SinkInputRecord& r, bool waitForClient) const;
    void inputsChanged();
    void removeSink(uint32_t index);
    void removeSource(uint32_t index);
    void removeInput(uint32_t index);
    void updateServer(const pa_server_info& i);
    void announceChanges(const EndpointInfo& before, const EndpointInfo& after);
    void setStatus(std::string message);
    void raiseLoopThread();

    static void contextStateCb(pa_context* c, void* userdata);
    static void subscribeCb(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* userdata);
    // A list answered while the cache is first filled, and one entry answered after a change event.
    template <class Info, void (Core::*Upsert)(const Info&)>
    static void listCb(pa_context* c, const Info* i, int eol, void* userdata);
    template <class Info, void (Core::*Upsert)(const Info&)>
    static void infoCb(pa_context* c, const Info* i, int eol, void* userdata);
    static void serverCb(pa_context* c, const pa_server_info* i, void* userdata);
    static void clientCb(pa_context* c, const pa_client_info* i, int eol, void* userdata);
    static void serverListCb(pa_context* c, const pa_server_info* i, void* userdata);
    static void retryCb(pa_mainloop_api* a, pa_time_event* e, const struct timeval* tv, void* userdata);

    PulseAudioSystem::Options options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<pa_context*> deadContexts_; // failed connections, let go of outside their callbacks
    pa_time_event* retry_ = nullptr;
    bool ready_ = false;
    bool everConnected_ = false;
    bool failureLogged_ = false;
    bool shuttingDown_ = false;
    bool loopRaised_ = false;
    // The loop thread, when it was raised to real-time priority at start, and whether it runs so now.
    std::optional<pthread_t> loopThread_;
    bool loopRealtime_ = false;
    int populating_ = 0;
    uint64_t generation_ = 0;

    std::map<uint32_t, SinkRecord> sinks_;
    std::map<uint32_t, SourceRecord> sources_;
    std::map<uint32_t, SinkInputRecord> inputs_;
    std::set<uint32_t> pendingInputs_;          // announced, details asked for
    std::map<uint32_t, OwnerProps> appClients_; // the server's clients, by index
    // Streams that name no process, held back until their client's details are in.
    std::map<uint32_t, SinkInputRecord> awaitingClient_;
    // The clients asked about one by one, in the order asked: the server answers in that order.
    std::deque<uint32_t> clientQueries_;
    std::string defaultSinkName_;
    std::string defaultSourceName_;
    std::string serverName_;

    std::set<StreamEngine*> streams_;
    std::set<MeterEngine*> meters_;

    mutable std::mutex statusMu_;
    std::string status_;
    mutable std::mutex readyMu_;
    mutable std::condition_variable readyCv_;
    bool readyFlag_ = false; // ready_, mirrored for waiters outside the lock
    int failedAttempts_ = 0; // under readyMu_

    std::vector<std::shared_ptr<IEndpointNotificationClient>> clients_; // under the dispatcher's run mutex
    Dispatcher dispatcher_;
};

} // namespace kestrelux::audio::pulse::detail
