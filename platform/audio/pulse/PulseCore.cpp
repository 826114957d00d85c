/*
 * Keeps a connection to the audio server on a libpulse loop thread and mirrors the server's
 * devices, application streams and clients in maps. start() brings up the loop and connects;
 * onReady() subscribes to changes and asks for the first lists, and the connection counts as ready
 * once the last of those answers is in. Later events cause single queries whose replies update the
 * maps, tell the capture streams directly and post notifications to the Dispatcher's own thread.
 * onLost() empties the maps and sets a timer that connects again. The maps are guarded by the loop
 * lock, which Core::Lock takes.
 */
#include "platform/audio/pulse/PulseCore.h"

#include "base/log/Log.h"
#include "platform/audio/RealtimePriority.h"
#include "platform/audio/pulse/ProcessTree.h"
#include "platform/audio/pulse/PulseFormat.h"
#include "platform/audio/pulse/PulseStream.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

namespace kestrelux::audio::pulse::detail {

namespace {

// Percent-encodes what is not visible ASCII, and '%' itself, so two different names cannot give
// the same id: "my mic" becomes "my%20mic" and "50%" becomes "50%25".
std::string escapeName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // Read as unsigned: a negative char such as 0xC3 would be printed as FFFFFFC3, and the
    // four-byte buffer (the sign, two digits, the terminator) would keep the wrong digits.
    for (unsigned char ch : name) {
        if (ch > 0x20 && ch < 0x7F && ch != '%') {
            out.push_back(static_cast<char>(ch));
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", ch);
            out += buffer;
        }
    }
    return out;
}

// Text from the server (device descriptions, application names) can be set by any local client:
// control characters become '?', and it is cut to `max` bytes without splitting a UTF-8 sequence.
std::string cleanText(const char* text, size_t max = 255) {
    std::string out = text ? text : "";
    if (out.size() > max) {
        size_t cut = max;
        // out[cut] is the first byte to go. If a two-byte character sits at 254 and 255, byte 255
        // is a continuation byte, so the cut moves back to 254 and the whole character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
    return out;
}

const char* prop(const pa_proplist* p, const char* key) {
    if (!p) {
        return nullptr;
    }
    const char* v = pa_proplist_gets(p, key);
    // An empty value counts as missing, so callers fall through to their next key. The text
    // belongs to the property list and lives no longer than it does.
    return v && *v ? v : nullptr;
}

bool contains(const char* text, const char* needle) {
    return text && std::strstr(text, needle) != nullptr;
}

// The order decides: a stated bus wins over the driver's name, which is looked at last and only
// for parts of words. A device without a bus whose driver is "module-tunnel-sink.c" ends up as
// Network, while one with bus "usb" never gets that far.
Bus busOf(const pa_proplist* p, const char* driver) {
    const char* bus = prop(p, "device.bus");
    const char* api = prop(p, "device.api");
    if ((bus && std::strcmp(bus, "bluetooth") == 0) || (api && std::strcmp(api, "bluez") == 0)) {
        return Bus::Bluetooth;
    }
    if (bus && std::strcmp(bus, "usb") == 0) {
        return Bus::Usb;
    }
    if (bus && std::strcmp(bus, "pci") == 0) {
        return Bus::Pci;
    }
    if (bus && (std::strcmp(bus, "firewire") == 0 || std::strcmp(bus, "ieee1394") == 0)) {
        return Bus::Firewire;
    }
    if (prop(p, "tunnel.remote.server") || contains(driver, "tunnel") || contains(driver, "raop") ||
        contains(driver, "rtp") || contains(driver, "roc")) {
        return Bus::Network;
    }
    return Bus::Unknown;
}

// The adapter's name: the product or card name of hardware, else the device's own description.
std::string interfaceNameOf(const pa_proplist* p, const char* description) {
    for (const char* key : {"device.product.name", "alsa.card_name", "bluez.alias"}) {
        if (const char* v = prop(p, key)) {
            return cleanText(v);
        }
    }
    return cleanText(description);
}

uint32_t stateOf(const void* activePort, int available) {
    // Only a definite "not available" on the active port means unplugged. A device without ports,
    // or one whose port cannot sense its plug, counts as active.
    return activePort && available == PA_PORT_AVAILABLE_NO ? state::Unplugged : state::Active;
}

JackInfo jacksOf(EndpointKind kind, uint32_t ports) {
    if (kind != EndpointKind::Hardware) {
        return {JackInfo::Topology::NoConnector, 0};
    }
    // Hardware that reports no ports still gets one jack, so 0 becomes 1 and 3 stays 3.
    return {JackInfo::Topology::Known, ports == 0 ? 1 : ports};
}

// A timer on the monotonic clock when a context exists, else on the wall clock (retries only).
pa_time_event* newTimer(pa_mainloop_api* api, pa_context* context, int64_t delayMs, pa_time_event_cb_t cb,
                        void* userdata) {
    // Both branches turn milliseconds into microseconds, so 2000 ms become 2,000,000. The caller
    // owns the event and has to release it with time_free, also after it has fired.
    if (context) {
        return pa_context_rttime_new(context, pa_rtclock_now() + static_cast<pa_usec_t>(delayMs) * 1000, cb,
                                     userdata);
    }
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(delayMs) * 1000);
    return api->time_new(api, &tv, cb, userdata);
}

} // namespace

// The prefix keeps a sink and a source of the same name apart, which lets endpointInfo() search
// both maps with one id. Lookups compare whole strings, so they need the escaped form made here.
std::string sinkId(const std::string& name) {
    return "sink:" + escapeName(name);
}
std::string sourceId(const std::string& name) {
    return "source:" + escapeName(name);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher() : thread_([this] { run(); }) {}

Dispatcher::~Dispatcher() {
    // After an earlier stop() the thread is no longer joinable, so this second call only sets the
    // flag again.
    stop();
}

void Dispatcher::post(std::function<void()> task) {
    // Takes the queue's mutex and not the run mutex, so the loop thread can post while a handler
    // is busy and does not wait for it. Tasks posted after stop() are dropped.
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
        tasks_.push_back(std::move(task));
        cv_.notify_one();
    }
}

void Dispatcher::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        cv_.notify_one();
    }
    if (thread_.joinable()) {
        // A thread that joins itself would deadlock, hence the check for a call from inside a
        // task.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach(); // the last owner let go from inside a callback
        } else {
            thread_.join();
        }
    }
}

void Dispatcher::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            // Looked at before the queue, so tasks still waiting when stop() is called are
            // discarded and not run.
            if (stopping_) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Held for the length of the task, after the queue's mutex has been released. Taking this
        // mutex elsewhere therefore waits for the running handler to end. It is recursive so that
        // a handler can register or unregister clients from within its own call.
        std::lock_guard<std::recursive_mutex> running(runMu_);
        try {
            task();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("PulseAudio: a notification handler threw: {}", e.what());
        } catch (...) {
            SPDLOG_ERROR("PulseAudio: a notification handler threw");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Core: life and locking

Core::Core(PulseAudioSystem::Options options) : options_(std::move(options)) {
    // The loop is created but not started, so no callback can reach this object before start().
    loop_ = pa_threaded_mainloop_new();
    api_ = pa_threaded_mainloop_get_api(loop_);
    pa_threaded_mainloop_set_name(loop_, "kx-pulse");
}

Core::~Core() {
    if (!loop_) {
        return;
    }
    {
        // The lock has to end with this block: libpulse wants the loop unlocked when it is
        // stopped, since stopping waits for the loop thread, which needs the lock to finish.
        Lock lock(*this);
        shuttingDown_ = true;
        if (retry_) {
            api_->time_free(retry_);
            retry_ = nullptr;
        }
        if (context_) {
            // The callbacks go first. Disconnecting changes the context's state, and a callback
            // still in place would run onLost() in the middle of the destructor.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        for (pa_context* dead : deadContexts_) {
            pa_context_disconnect(dead);
            pa_context_unref(dead);
        }
        deadContexts_.clear();
    }
    // With the loop thread ended nothing there can post any more, so the dispatcher is stopped
    // after it, while the client list its tasks read still exists. The loop must not be stopped
    // from its own thread.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    dispatcher_.stop();
}

void Core::start() {
    // The loop has to run before the lock is taken, because the wait below depends on the loop
    // thread to carry out the job given to it.
    pa_threaded_mainloop_start(loop_);
    Lock lock(*this);
    if (options_.realtimeAudioThread && !loopRaised_) {
        // Run by the loop thread itself: callbacks are no place for it, since the first context
        // state change is reported on the thread that connects. Start returns once it is done
        // (and said), as it always did.
        pa_mainloop_api_once(
            api_,
            [](pa_mainloop_api*, void* self) {
                auto* core = static_cast<Core*>(self);
                core->raiseLoopThread();
                core->loopRaised_ = true;
                core->signal();
            },
            this);
        // Waiting gives up the lock so that the loop thread can run the job. loopRaised_ says that
        // the attempt was made, not that it succeeded; it is set after a refusal too, or this
        // would wait for good.
        while (!loopRaised_) {
            pa_threaded_mainloop_wait(loop_);
        }
    }
    connect();
}

// Has to run on the loop thread, since it changes the priority of whichever thread calls it. The
// thread's handle is kept only on success, and setLoopRealtime() depends on that.
void Core::raiseLoopThread() {
    std::string why;
    if (setCallingThreadRealtime(kCaptureThreadRealtimePriority, &why) == Errc::Ok) {
        SPDLOG_INFO("PulseAudio: the audio thread runs at real-time priority (SCHED_FIFO)");
        loopThread_ = pthread_self();
        loopRealtime_ = true;
    } else {
        SPDLOG_INFO(
            "PulseAudio: real-time priority for the audio thread was refused ({}); it stays at normal "
            "priority",
            why);
    }
}

Errc Core::setLoopRealtime(bool on) {
    Lock lock(*this);
    // Empty when real-time priority was switched off in the options or refused at the start. The
    // priority cannot be switched later in either case.
    if (!loopThread_) {
        return Errc::NotSupported;
    }
    if (on == loopRealtime_) {
        return Errc::Ok;
    }
    std::string why;
    const Errc e = on ? setThreadRealtime(*loopThread_, kCaptureThreadRealtimePriority, &why)
                      : setThreadNormal(*loopThread_, &why);
    if (e != Errc::Ok) {
        SPDLOG_WARN("PulseAudio: the audio thread's priority could not be changed ({})", why);
        return e;
    }
    // Updated only after the change went through, so a failed call leaves the old value and the
    // same request can be tried again.
    loopRealtime_ = on;
    SPDLOG_INFO("PulseAudio: the audio thread runs at {}",
                on ? "real-time priority (SCHED_FIFO)" : "normal priority");
    return Errc::Ok;
}

// The loop thread already holds the lock while it runs callbacks, and libpulse does not allow it
// to lock again. Noting this in taken_ lets the same methods serve callbacks and application
// threads, and keeps the destructor from releasing a lock it did not take.
Core::Lock::Lock(const Core& core) : loop_(core.loop_), taken_(!core.inLoopThread()) {
    if (taken_) {
        pa_threaded_mainloop_lock(loop_);
    }
}

Core::Lock::~Lock() {
    if (taken_) {
        pa_threaded_mainloop_unlock(loop_);
    }
}

bool Core::inLoopThread() const {
    return pa_threaded_mainloop_in_thread(loop_) != 0;
}

const os::IClock& Core::clock() const {
    return os::SteadyClock::instance();
}

bool Core::waitReady(int timeoutMs) const {
    // readyFlag_ repeats ready_ under a mutex of its own, so waiting for a connection does not
    // involve the loop lock. The loop thread must not wait here, as it is the one that sets the
    // flag.
    std::unique_lock<std::mutex> lock(readyMu_);
    return readyCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return readyFlag_; });
}

bool Core::waitFirstAttempt(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(readyMu_);
    // A failed attempt ends the wait as well, and the result then is false without the time-out
    // having passed.
    readyCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return readyFlag_ || failedAttempts_ > 0; });
    return readyFlag_;
}

std::string Core::statusMessage() const {
    // The text has its own mutex, so it can be read without the loop lock while the loop thread is
    // busy.
    std::lock_guard<std::mutex> lock(statusMu_);
    return status_;
}

void Core::setStatus(std::string message) {
    std::lock_guard<std::mutex> lock(statusMu_);
    status_ = std::move(message);
}

// Waits until `done` holds, the time runs out or the connection goes. The caller must hold the
// loop lock, which is given up during the wait, so pointers into the maps taken before the call
// may be stale after it.
bool Core::wait(const std::function<bool()>& done, int timeoutMs) {
    if (done()) {
        return true;
    }
    // The loop thread would have to deliver the very event it waits for, so it gets the answer as
    // it stands.
    if (inLoopThread()) {
        return false;
    }
    struct Expiry {
        Core* core;
        bool expired = false;
    } expiry{this};
    pa_time_event* timer = newTimer(
        api_, context_, timeoutMs,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
            auto* x = static_cast<Expiry*>(ud);
            x->expired = true;
            x->core->signal();
        },
        &expiry);
    // onReady() raises the number. If the connection is lost and restored before this thread
    // wakes, ready_ is true again, and only the changed number shows that the awaited reply
    // belonged to the old connection.
    const uint64_t generation = generation_;
    while (!done() && !expiry.expired && generation == generation_ && ready_) {
        pa_threaded_mainloop_wait(loop_);
    }
    // The timer points to `expiry` on this stack, so it has to go before the function returns.
    api_->time_free(timer);
    // Asked once more, so that a result which arrived together with the time-out still counts.
    return done();
}

// Takes over the caller's reference to `op` and releases it on each path. A null operation,
// meaning the request could not be sent, counts as failed. On the loop thread nothing can be
// waited for, so an operation still running is cancelled.
bool Core::waitOperation(pa_operation* op) {
    if (!op) {
        return false;
    }
    const bool completed =
        wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, options_.requestTimeoutMs);
    if (!completed) {
        pa_operation_cancel(op);
    }
    // Done means that the reply came, not that the server agreed to the request; a refusal is
    // reported to the operation's own callback.
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok;
}

// Needs the loop lock, and gives it up while waiting for the two replies. Look records up after
// this call, not before.
Errc Core::refresh() {
    if (!ready_) {
        return Errc::ServiceUnavailable;
    }
    // A callback cannot wait for replies, so it works with the cache as the events so far have
    // left it.
    if (inLoopThread()) {
        return Errc::Ok;
    }
    // Events the server sent before this call arrive before the first reply; the queries they caused
    // are answered before the second.
    for (int round = 0; round < 2; ++round) {
        pa_operation* op = pa_context_get_server_info(
            context_, [](pa_context*, const pa_server_info*, void* ud) { static_cast<Core*>(ud)->signal(); },
            this);
        if (!waitOperation(op)) {
            // ready_ is read again because the connection may have gone during the wait. That
            // tells a lost server apart from a request that merely failed or timed out.
            return ready_ ? Errc::Failed : Errc::ServiceUnavailable;
        }
    }
    return ready_ ? Errc::Ok : Errc::ServiceUnavailable;
}

Errc Core::errorOf(int paError) const {
    switch (paError) {
    case PA_ERR_ACCESS:
        return Errc::AccessDenied;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
        return Errc::DeviceInvalidated;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
    case PA_ERR_TOOLARGE:
        return Errc::FormatRefused;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_BADSTATE:
        // These codes can come from one request or from the loss of the whole connection; ready_
        // decides which of the two is reported.
        return ready_ ? Errc::Failed : Errc::ServiceUnavailable;
    case PA_ERR_BUSY:
        return Errc::DeviceInUse;
    case PA_ERR_TIMEOUT:
        return Errc::Failed;
    default:
        return Errc::Failed;
    }
}

// ---------------------------------------------------------------------------------------------
// Connection

void Core::connect() {
    if (shuttingDown_) {
        return;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options_.applicationName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.kestrelux");
    context_ = pa_context_new_with_proplist(api_, options_.applicationName.c_str(), props);
    pa_proplist_free(props);
    if (!context_) {
        onLost(PA_ERR_INTERNAL);
        return;
    }
    // A local copy, because a state callback during the connect call may run onLost() and clear
    // context_. onLost() only sets the context aside without releasing it, so the copy can still
    // be compared and asked for its error.
    pa_context* c = context_;
    pa_context_set_state_callback(c, &Core::contextStateCb, this);
    pa_context_set_subscribe_callback(c, &Core::subscribeCb, this);
    const char* server = options_.server ? options_.server->c_str() : nullptr;
    // The flag keeps libpulse from starting a server by itself when none answers.
    if (pa_context_connect(c, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context_ == c) {
        onLost(pa_context_errno(c)); // unless its state callback already said so
    }
}

void Core::contextStateCb(pa_context* c, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    // A context that has been replaced or given up may still report; its news must not be taken
    // for the current connection's.
    if (c != core->context_) {
        return;
    }
    core->onContextState();
}

void Core::onContextState() {
    switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY:
        onReady();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        onLost(pa_context_errno(context_));
        break;
    default:
        break;
    }
    // Wakes threads inside wait(), which then look at ready_ and the generation again.
    signal();
}

void Core::onReady() {
    ++generation_;
    constexpr auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
    // Subscribing comes before the lists are requested. A device that appears in between then
    // raises an event, where the other order could miss it.
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
        // Gives back our reference only; the request itself goes on.
        pa_operation_unref(op);
    }
    // The lists, then the server (its defaults name devices that are known by then). Clients come
    // before the streams that may need them.
    populating_ = 5;
    for (pa_operation* op :
         {pa_context_get_sink_info_list(context_, &Core::listCb<pa_sink_info, &Core::upsertSink>, this),
          pa_context_get_source_info_list(context_, &Core::listCb<pa_source_info, &Core::upsertSource>, this),
          pa_context_get_client_info_list(context_, &Core::listCb<pa_client_info, &Core::upsertClient>, this),
          pa_context_get_sink_input_info_list(context_, &Core::listCb<pa_sink_input_info, &Core::upsertInput>,
                                              this),
          pa_context_get_server_info(context_, &Core::serverListCb, this)}) {
        if (op) {
            pa_operation_unref(op);
        } else {
            // A request that could not be sent has no callback to count it off, so its share is
            // taken away here. If two of the five fail, three answers remain to be awaited.
            --populating_;
        }
    }
    if (populating_ == 0) {
        populateStep();
    }
}

void Core::populateStep() {
    // Runs once for each of the first requests: 5 goes to 4, 3, 2 and 1 and returns each time, and
    // the call that reaches 0 continues. When no request could be sent the count is 0 already, and
    // the call goes straight on.
    if (populating_ > 0 && --populating_ > 0) {
        return;
    }
    ready_ = true;
    failureLogged_ = false;
    const char* server = pa_context_get_server(context_);
    SPDLOG_INFO("PulseAudio: connected to {} at {} ({} sinks, {} sources, {} application streams)",
                serverName_.empty() ? std::string("the audio server") : serverName_, server ? server : "?",
                sinks_.size(), sources_.size(), inputs_.size());
    // Set after the first lists are stored, because notifyClients() stays silent until then. On a
    // reconnection it is already true, so the devices are announced again.
    everConnected_ = true;
    setStatus({});
    {
        std::lock_guard<std::mutex> lock(readyMu_);
        readyFlag_ = true;
    }
    readyCv_.notify_all();
    signal();
}

void Core::onLost(int error) {
    // Remembered before it is cleared, to choose between the message for a lost server and the one
    // for a server that was not reached.
    const bool wasReady = ready_;
    ready_ = false;
    populating_ = 0;
    {
        std::lock_guard<std::mutex> lock(readyMu_);
        readyFlag_ = false;
        // Releases waitFirstAttempt(), which returns on a failure as well as on a success.
        ++failedAttempts_;
    }
    std::string where;
    if (options_.server) {
        where = *options_.server;
    } else if (const char* env = std::getenv("PULSE_SERVER"); env && *env) {
        where = cleanText(env);
    } else {
        where = "the user's default socket";
    }
    const std::string reason = pa_strerror(error);
    if (wasReady) {
        setStatus("The audio server went away; reconnecting as soon as it is back (" + where + ": " + reason +
                  ").");
        SPDLOG_WARN("PulseAudio: lost the connection to the audio server ({}); reconnecting", reason);
    } else {
        // The advice first: a reply to a client has room for about 120 characters.
        setStatus("No audio server answered: start PulseAudio ('pulseaudio --start') or pipewire-pulse, or "
                  "set KESTRELUX_AUDIO=sim (tried " +
                  where + ": " + reason + ").");
        // One warning stands for a whole run of failed attempts. populateStep() clears the flag
        // once a connection succeeds.
        if (!failureLogged_) {
            SPDLOG_WARN("PulseAudio: no audio server answered at {} ({}); retrying every {} ms", where,
                        reason, options_.retryIntervalMs);
            failureLogged_ = true;
        }
    }
    // Every stream and meter ends with the connection.
    for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
        s->onServerLost();
    }
    for (MeterEngine* m : std::set<MeterEngine*>(meters_)) {
        m->onServerLost();
    }
    // The devices are gone as far as our users can tell; they come back when the server does.
    const std::string oldSink = defaultSinkName_;
    const std::string oldSource = defaultSourceName_;
    // The maps are moved out and emptied before anyone is told, while the local copies still
    // supply the ids to announce.
    auto sinks = std::move(sinks_);
    auto sources = std::move(sources_);
    sinks_.clear();
    sources_.clear();
    inputs_.clear();
    pendingInputs_.clear();
    appClients_.clear();
    awaitingClient_.clear();
    clientQueries_.clear();
    defaultSinkName_.clear();
    defaultSourceName_.clear();
    for (const auto& [index, s] : sinks) {
        const std::string id = s.info.id;
        notifyClients([id](IEndpointNotificationClient& c) { c.onDeviceRemoved(id); });
    }
    for (const auto& [index, s] : sources) {
        const std::string id = s.info.id;
        notifyClients([id](IEndpointNotificationClient& c) { c.onDeviceRemoved(id); });
    }
    for (const auto& [flow, old] :
         {std::pair{DataFlow::Render, oldSink}, std::pair{DataFlow::Capture, oldSource}}) {
        // An empty id tells clients that the role has no default now. Where there was no default
        // before, nothing has changed and nothing is said.
        if (!old.empty()) {
            for (Role r : kAllRoles) {
                const DataFlow f = flow;
                notifyClients([f, r](IEndpointNotificationClient& c) { c.onDefaultDeviceChanged(f, r, ""); });
            }
        }
    }
    if (context_) {
        // Let go of it later: this may run inside one of its own calls.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        deadContexts_.push_back(context_);
        context_ = nullptr;
    }
    readyCv_.notify_all();
    scheduleRetry();
    signal();
}

void Core::scheduleRetry() {
    // One timer is enough: a further loss while it is pending adds no second one.
    if (shuttingDown_ || retry_) {
        return;
    }
    // There is no live context to attach the timer to, so null is passed.
    retry_ = newTimer(api_, nullptr, options_.retryIntervalMs, &Core::retryCb, this);
}

void Core::retryCb(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    a->time_free(e);
    // Cleared before connect() is called. If that fails at once, onLost() asks for the next retry,
    // and scheduleRetry() would refuse while the old timer still seemed to be pending.
    core->retry_ = nullptr;
    // The timer has a turn of the loop to itself, so none of these contexts is in the middle of a
    // call and they can be released.
    for (pa_context* dead : core->deadContexts_) {
        pa_context_disconnect(dead);
        pa_context_unref(dead);
    }
    core->deadContexts_.clear();
    if (!core->context_) {
        core->connect();
    }
}

// ---------------------------------------------------------------------------------------------
// Cache

template <class Info, void (Core::*Upsert)(const Info&)>
void Core::listCb(pa_context* c, const Info* i, int eol, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (c != core->context_) {
        return;
    }
    // libpulse calls once per entry with eol 0, then once with a value above 0 at the end or below
    // 0 on an error. Either closing call counts as this list's answer, so a failed list does not
    // hold up the connection.
    if (eol == 0 && i) {
        (core->*Upsert)(*i);
    } else {
        core->populateStep();
    }
}

template <class Info, void (Core::*Upsert)(const Info&)>
void Core::infoCb(pa_context* c, const Info* i, int eol, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (c == core->context_ && eol == 0 && i) {
        (core->*Upsert)(*i);
    }
    // Sent for entries, closing calls and stale contexts alike; a woken thread checks its own
    // condition again, so a needless signal does no harm.
    core->signal();
}

// Serves the first request only, and counts it off even when no details came. Later server events
// use serverCb, which must not touch that count.
void Core::serverListCb(pa_context* c, const pa_server_info* i, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (c != core->context_) {
        return;
    }
    if (i) {
        core->updateServer(*i);
    }
    core->populateStep();
}

void Core::serverCb(pa_context* c, const pa_server_info* i, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (c == core->context_ && i) {
        core->updateServer(*i);
    }
    core->signal();
}

void Core::subscribeCb(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (c != core->context_) {
        return;
    }
    core->onSubscription(t, idx);
}

void Core::onSubscription(pa_subscription_event_type_t type, uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // New and changed objects take the same path, a query by index whose reply inserts or replaces
    // the record. Only a removal is handled from the event alone.
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation* op = nullptr;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed) {
            removeSink(index);
        } else {
            op = pa_context_get_sink_info_by_index(context_, index,
                                                   &Core::infoCb<pa_sink_info, &Core::upsertSink>, this);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) {
            removeSource(index);
        } else {
            op = pa_context_get_source_info_by_index(
                context_, index, &Core::infoCb<pa_source_info, &Core::upsertSource>, this);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed) {
            removeInput(index);
        } else {
            // An input is announced to the streams once. If "new" and "change" arrive for input 12
            // before its details do, the second insert fails and the call is not repeated; a
            // change to an input already listed is not announced either.
            if (inputs_.find(index) == inputs_.end() && pendingInputs_.insert(index).second) {
                // Its audio may reach a monitor before its details reach us: streams that leave
                // applications out hold their output until they know whose it is.
                for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
                    s->onInputAnnounced();
                }
            }
            op = pa_context_get_sink_input_info(context_, index,
                                                &Core::infoCb<pa_sink_input_info, &Core::upsertInput>, this);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        if (removed) {
            appClients_.erase(index); // its streams keep the process they were found to be
        } else {
            queryClient(index);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        op = pa_context_get_server_info(context_, &Core::serverCb, this);
        break;
    default:
        break;
    }
    // Null when the event was a removal, when the query was made by queryClient() or when the
    // request could not be sent.
    if (op) {
        pa_operation_unref(op);
    }
}

// Compares only what an endpoint shows to clients. A sink event caused by a volume change leaves
// these fields alike and so notifies nobody.
void Core::announceChanges(const EndpointInfo& before, const EndpointInfo& after) {
    // Copied into each task, because the task runs later on another thread, when the record may
    // have changed or gone.
    const std::string id = after.id;
    if (before.state != after.state) {
        const uint32_t st = after.state;
        notifyClients([id, st](IEndpointNotificationClient& c) { c.onDeviceStateChanged(id, st); });
    }
    if (before.friendlyName != after.friendlyName) {
        notifyClients([id](IEndpointNotificationClient& c) {
            c.onPropertyValueChanged(id, EndpointProperty::FriendlyName);
        });
    }
    if (before.interfaceName != after.interfaceName) {
        notifyClients([id](IEndpointNotificationClient& c) {
            c.onPropertyValueChanged(id, EndpointProperty::InterfaceName);
        });
    }
    if (before.mixFormat != after.mixFormat) {
        notifyClients(
            [id](IEndpointNotificationClient& c) { c.onPropertyValueChanged(id, EndpointProperty::Format); });
    }
}

namespace {

// What sinks and sources have in common, as an endpoint.
template <class Info>
EndpointInfo describeDevice(const Info& i, std::string id, DataFlow flow, EndpointKind kind) {
    EndpointInfo e;
    e.id = std::move(id);
    e.flow = flow;
    // The port's availability can be read only when there is an active port; without one the value
    // passed is "unknown".
    e.state = stateOf(i.active_port, i.active_port ? i.active_port->available : PA_PORT_AVAILABLE_UNKNOWN);
    e.friendlyName = cleanText(i.description ? i.description : i.name);
    e.interfaceName = interfaceNameOf(i.proplist, i.description);
    e.bus = busOf(i.proplist, i.driver);
    e.kind = kind;
    e.jacks = jacksOf(kind, i.n_ports);
    e.mixFormat = mixFormatOf(i.sample_spec, i.channel_map);
    return e;
}

} // namespace

template <class Record>
void Core::storeDevice(std::map<uint32_t, Record>& records, Record r) {
    auto it = records.find(r.index);
    if (it == records.end()) {
        // Copied before the record is moved into the map, since the notification still needs it.
        const std::string id = r.info.id;
        records.emplace(r.index, std::move(r));
        notifyClients([id](IEndpointNotificationClient& c) { c.onDeviceAdded(id); });
    } else {
        // The old details are copied before the record is overwritten, as the comparison needs
        // both.
        const EndpointInfo before = it->second.info;
        it->second = std::move(r);
        announceChanges(before, it->second.info);
    }
    // The streams are told after the map is up to date, so they look at the new state. They are
    // called even when nothing visible changed.
    for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
        s->onDevicesChanged();
    }
}

void Core::upsertSink(const pa_sink_info& i) {
    SinkRecord r;
    r.index = i.index;
    r.name = i.name ? i.name : "";
    r.monitorSource = i.monitor_source_name ? i.monitor_source_name : "";
    const EndpointKind kind = (i.flags & PA_SINK_HARDWARE) ? EndpointKind::Hardware : EndpointKind::Virtual;
    r.info = describeDevice(i, sinkId(r.name), DataFlow::Render, kind);
    storeDevice(sinks_, std::move(r));
}

void Core::upsertSource(const pa_source_info& i) {
    SourceRecord r;
    r.index = i.index;
    r.name = i.name ? i.name : "";
    r.monitorOf = i.monitor_of_sink;
    EndpointKind kind = (i.flags & PA_SOURCE_HARDWARE) ? EndpointKind::Hardware : EndpointKind::Virtual;
    // Comes after the flags and overrides them, so a monitor is listed as a monitor whatever its
    // hardware flag says.
    if (i.monitor_of_sink != PA_INVALID_INDEX) {
        kind = EndpointKind::Monitor;
    }
    r.info = describeDevice(i, sourceId(r.name), DataFlow::Capture, kind);
    storeDevice(sources_, std::move(r));
}

void Core::upsertInput(const pa_sink_input_info& i) {
    SinkInputRecord r;
    r.index = i.index;
    r.sink = i.sink;
    r.client = i.client;
    r.own = ownerPropsOf(i.proplist);
    r.streamName = cleanText(i.name);
    r.corked = i.corked != 0;
    const char* role = prop(i.proplist, PA_PROP_MEDIA_ROLE);
    r.eventRole = role && std::strcmp(role, "event") == 0;
    if (i.mute) {
        r.gain = 0.0f;
    } else if (i.has_volume && pa_cvolume_valid(&i.volume)) {
        // The channels are averaged on the server's volume scale and the result is then made
        // linear. Channels at 100% and 50% average to 75%, which the cubic scale turns into a gain
        // of about 0.42.
        r.gain = static_cast<float>(pa_sw_volume_to_linear(pa_cvolume_avg(&i.volume)));
    }
    if (!resolveOwner(r, true)) {
        // Whose it is shows once its client's details are in; until then it stays announced.
        const bool wasListed = inputs_.erase(i.index) > 0;
        pendingInputs_.insert(i.index);
        // Stored before the client is queried: if that request cannot be sent, queryClient() calls
        // clientAnswered() at once, and it has to find the record here to let it go on.
        awaitingClient_[i.index] = std::move(r);
        queryClient(i.client);
        if (wasListed) {
            inputsChanged();
        }
        return;
    }
    // The waiting entries are cleared before the streams are told, so they find the input listed
    // and no longer pending.
    inputs_[i.index] = std::move(r);
    awaitingClient_.erase(i.index);
    pendingInputs_.erase(i.index);
    inputsChanged();
}

bool Core::resolveOwner(SinkInputRecord& r, bool waitForClient) const {
    const auto client = appClients_.find(r.client);
    // Waiting makes sense only if the stream names no process itself, has a client and that client
    // is still unknown. With `waitForClient` false the function does not return false, and it
    // settles for what the stream says about itself.
    if (waitForClient && !r.own.pid && r.client != PA_INVALID_INDEX && client == appClients_.end()) {
        return false;
    }
    const StreamOwner owner =
        streamOwner(r.own, client == appClients_.end() ? nullptr : &client->second, r.streamName);
    r.pid = owner.pid;
    r.binary = cleanText(owner.name.c_str());
    return true;
}

void Core::inputsChanged() {
    for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
        s->onInputsChanged();
    }
}

void Core::queryClient(uint32_t index) {
    if (index == PA_INVALID_INDEX || !context_) {
        return;
    }
    if (pa_operation* op = pa_context_get_client_info(context_, index, &Core::clientCb, this)) {
        // Remembers the order of the queries, because the closing call of a reply does not say
        // which client it was about.
        clientQueries_.push_back(index);
        pa_operation_unref(op);
    } else {
        // No reply will come, so the streams waiting for this client are released now.
        clientAnswered(index);
    }
}

void Core::clientCb(pa_context* c, const pa_client_info* i, int eol, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (c == core->context_) {
        if (eol == 0 && i) {
            // The details alone release the waiting streams, through upsertClient(). The closing
            // call that follows finds none left for this client.
            core->upsertClient(*i);
        } else if (!core->clientQueries_.empty()) {
            // The server answers in the order it was asked, so a closing call belongs to the
            // oldest query. With 5 and 8 in the queue, the first one is for client 5. If client 5
            // was already gone, this is where its streams are released.
            const uint32_t index = core->clientQueries_.front();
            core->clientQueries_.pop_front();
            core->clientAnswered(index);
        }
    }
    core->signal();
}

void Core::upsertClient(const pa_client_info& i) {
    appClients_[i.index] = ownerPropsOf(i.proplist);
    bool changed = false;
    // Streams already listed may owe their process or name to this client, so they are worked out
    // again. The capture streams hear of it only if one of the two differs.
    for (auto& [index, input] : inputs_) {
        if (input.client == i.index) {
            const uint32_t pid = input.pid;
            const std::string binary = input.binary;
            resolveOwner(input, false);
            changed = changed || pid != input.pid || binary != input.binary;
        }
    }
    if (changed) {
        inputsChanged();
    }
    clientAnswered(i.index);
}

// The streams held back for client `index` go on, with its process when its details came and
// without one when the client went before they did.
void Core::clientAnswered(uint32_t index) {
    bool released = false;
    for (auto it = awaitingClient_.begin(); it != awaitingClient_.end();) {
        SinkInputRecord& r = it->second;
        if (r.client != index) {
            ++it;
            continue;
        }
        resolveOwner(r, false); // without its client's details when the client went first
        pendingInputs_.erase(it->first);
        // The record is moved out before its entry is erased; erase() then gives the next
        // position, so the loop goes on without using a dead iterator.
        inputs_[it->first] = std::move(r);
        it = awaitingClient_.erase(it);
        released = true;
    }
    // One call after the loop, so the streams see the released inputs together and not one after
    // another.
    if (released) {
        inputsChanged();
    }
}

void Core::removeSink(uint32_t index) {
    auto it = sinks_.find(index);
    // A removal for a sink that is not in the map is ignored, so no removal is announced for it.
    if (it == sinks_.end()) {
        return;
    }
    const std::string id = it->second.info.id;
    sinks_.erase(it);
    notifyClients([id](IEndpointNotificationClient& c) { c.onDeviceRemoved(id); });
    for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
        s->onDevicesChanged();
    }
}

void Core::removeSource(uint32_t index) {
    auto it = sources_.find(index);
    if (it == sources_.end()) {
        return;
    }
    const std::string id = it->second.info.id;
    sources_.erase(it);
    notifyClients([id](IEndpointNotificationClient& c) { c.onDeviceRemoved(id); });
    for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
        s->onDevicesChanged();
    }
}

void Core::removeInput(uint32_t index) {
    awaitingClient_.erase(index);
    // An input that was only announced matters too: streams may be holding back output because of
    // it and need to hear that it is gone. An index in neither list is passed over.
    const bool wasPending = pendingInputs_.erase(index) > 0;
    if (inputs_.erase(index) == 0 && !wasPending) {
        return;
    }
    for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
        s->onInputsChanged();
    }
}

void Core::updateServer(const pa_server_info& i) {
    serverName_ =
        std::string(i.server_name ? i.server_name : "") + " " + (i.server_version ? i.server_version : "");
    const std::string sink = i.default_sink_name ? i.default_sink_name : "";
    const std::string source = i.default_source_name ? i.default_source_name : "";
    const bool sinkChanged = sink != defaultSinkName_;
    const bool sourceChanged = source != defaultSourceName_;
    // Both names are stored before anyone is told, so a stream that asks for the default during
    // its call gets the new one.
    defaultSinkName_ = sink;
    defaultSourceName_ = source;
    if (sinkChanged) {
        const std::string id = sink.empty() ? std::string() : sinkId(sink);
        for (Role r : kAllRoles) {
            notifyClients([id, r](IEndpointNotificationClient& c) {
                c.onDefaultDeviceChanged(DataFlow::Render, r, id);
            });
        }
        // Only a new default sink is passed on to the streams; a new default source leads to
        // notifications alone.
        for (StreamEngine* s : std::set<StreamEngine*>(streams_)) {
            s->onDevicesChanged();
        }
    }
    if (sourceChanged) {
        const std::string id = source.empty() ? std::string() : sourceId(source);
        for (Role r : kAllRoles) {
            notifyClients([id, r](IEndpointNotificationClient& c) {
                c.onDefaultDeviceChanged(DataFlow::Capture, r, id);
            });
        }
    }
}

// Returns a pointer into the map, valid under the loop lock until the sink is removed or the
// connection is lost. An update overwrites the record in place.
const SinkRecord* Core::sinkByIndex(uint32_t index) const {
    auto it = sinks_.find(index);
    return it == sinks_.end() ? nullptr : &it->second;
}

const SinkRecord* Core::sinkById(const std::string& id) const {
    for (const auto& [index, s] : sinks_) {
        if (s.info.id == id) {
            return &s;
        }
    }
    return nullptr;
}

const SourceRecord* Core::sourceById(const std::string& id) const {
    for (const auto& [index, s] : sources_) {
        if (s.info.id == id) {
            return &s;
        }
    }
    return nullptr;
}

const SinkRecord* Core::defaultSink() const {
    for (const auto& [index, s] : sinks_) {
        if (s.name == defaultSinkName_) {
            return &s;
        }
    }
    return nullptr;
}

// Empty when the server names no default, and also when it names a device that is not in the map
// yet, so a returned id can be looked up at once.
std::string Core::defaultId(DataFlow flow) const {
    if (flow == DataFlow::Render) {
        for (const auto& [index, s] : sinks_) {
            if (s.name == defaultSinkName_) {
                return s.info.id;
            }
        }
    } else {
        for (const auto& [index, s] : sources_) {
            if (s.name == defaultSourceName_) {
                return s.info.id;
            }
        }
    }
    return {};
}

std::optional<EndpointInfo> Core::endpointInfo(const std::string& id) const {
    std::optional<EndpointInfo> out;
    if (const SinkRecord* s = sinkById(id)) {
        out = s->info;
    } else if (const SourceRecord* src = sourceById(id)) {
        out = src->info;
    } else {
        return std::nullopt;
    }
    if (defaultId(out->flow) == id) {
        // Added to the copy and not to the stored record, because the default can move without any
        // event for the device itself.
        for (Role r : kAllRoles) {
            out->defaultRoles |= roleBit(r);
        }
    }
    return out;
}

std::vector<EndpointInfo> Core::endpointList(DataFlow flow, uint32_t stateMask) const {
    std::vector<EndpointInfo> out;
    const std::string def = defaultId(flow);
    auto add = [&](EndpointInfo e) {
        // One shared bit is enough: a mask of Active and Unplugged keeps devices in either state,
        // and a mask of 0 gives an empty list.
        if ((e.state & stateMask) == 0) {
            return;
        }
        if (e.id == def) {
            for (Role r : kAllRoles) {
                e.defaultRoles |= roleBit(r);
            }
        }
        out.push_back(std::move(e));
    };
    if (flow == DataFlow::Render) {
        for (const auto& [index, s] : sinks_) {
            add(s.info);
        }
    } else {
        for (const auto& [index, s] : sources_) {
            add(s.info);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Our users' callbacks

void Core::notifyClients(std::function<void(IEndpointNotificationClient&)> fn) {
    if (populating_ > 0 && !everConnected_) {
        return; // the first look at the server: nothing has changed for anyone yet
    }
    dispatcher_.post([this, fn = std::move(fn)] {
        // The run mutex is held: the list cannot change while it is walked.
        for (const auto& c : std::vector<std::shared_ptr<IEndpointNotificationClient>>(clients_)) {
            try {
                // Caught for each client, so one that throws does not keep the notification from
                // those after it.
                fn(*c);
            } catch (const std::exception& e) {
                SPDLOG_ERROR("PulseAudio: a notification client threw: {}", e.what());
            } catch (...) {
                SPDLOG_ERROR("PulseAudio: a notification client threw");
            }
        }
    });
}

void Core::notifySession(const std::shared_ptr<SessionShared>& session,
                         std::function<void(ISessionEvents&)> fn) {
    // The task holds the session by shared pointer, so it outlives its stream if need be. The
    // handlers are read when the task runs, not when it is posted.
    dispatcher_.post([session, fn = std::move(fn)] {
        for (const auto& h : std::vector<std::shared_ptr<ISessionEvents>>(session->handlers)) {
            try {
                fn(*h);
            } catch (...) {
                SPDLOG_ERROR("PulseAudio: a session event handler threw");
            }
        }
    });
}

Errc Core::registerClient(std::shared_ptr<IEndpointNotificationClient> client) {
    if (!client) {
        return Errc::InvalidArgument;
    }
    // Waits for a running handler to end. Do not call this with the loop lock held: a handler that
    // calls back into the system needs that lock, and the two threads would block each other.
    std::lock_guard<std::recursive_mutex> lock(dispatcher_.runMutex());
    clients_.push_back(std::move(client));
    return Errc::Ok;
}

Errc Core::unregisterClient(const std::shared_ptr<IEndpointNotificationClient>& client) {
    // Once this returns on any thread but the dispatcher's, the client is not inside a call for
    // this registration and gets no further one. A caller must not hold a lock that a handler may
    // need.
    std::lock_guard<std::recursive_mutex> lock(dispatcher_.runMutex());
    const auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) {
        return Errc::NotFound;
    }
    // Removes one entry; a client that was registered twice stays registered once.
    clients_.erase(it);
    return Errc::Ok;
}

} // namespace kestrelux::audio::pulse::detail
