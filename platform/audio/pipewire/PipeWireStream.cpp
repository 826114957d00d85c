/*
 * Records an endpoint or a process tree through one PipeWire stream node and hands the audio to
 * readers as timestamped packets. initialize() checks the target, creates the node inactive and
 * opens the queue; start() and stop() switch it on and off. While it runs, onProcess() takes float
 * samples from the graph, takeCycle() converts, stamps and batches them, and deliver() puts each
 * finished packet in the queue the reader side drains. Control calls hold the loop's lock, while
 * cycleMu_ guards the pending packet and the timing state shared with the real-time thread. The
 * first failure goes through breakStream(), which fails the queue and tells the session's
 * handlers.
 */
#include "platform/audio/pipewire/PipeWireStream.h"

#include "base/log/Log.h"
#include "platform/audio/pipewire/PipeWireTreeLinks.h"
#include "platform/audio/pulse/PulseFormat.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <time.h>
#include <utility>

namespace kestrelux::audio::pipewire::detail {

namespace {

constexpr int64_t kDefaultPeriodUs = 10'000; // packets every 10 ms unless a reader asks for more
constexpr int64_t kMaxPeriodUs = 50'000;
constexpr int kConnectTimeoutMs = 5000;
// A running stream whose graph runs delivers every cycle: a pause this short means the machine held
// the graph up and its audio comes late; a longer one is no longer waited for.
constexpr int64_t kOwedFor = 20'000'000; // 100 ns (2 s)

// Durations are in units of 100 ns: 100,000 (10 ms) at 48,000 Hz gives 480 frames. Zero and
// negative durations give 0 before the cast to unsigned, which would turn a negative one into a
// huge count.
uint64_t framesIn(int64_t duration100ns, uint32_t rate) {
    return duration100ns <= 0 ? 0 : static_cast<uint64_t>(duration100ns) * rate / 10'000'000;
}
// The inverse of framesIn, rounded down: 480 frames at 48,000 Hz give 100,000. A rate of 0 gives 0
// instead of a division by zero.
int64_t durationOf(uint64_t frames, uint32_t rate) {
    return rate == 0 ? 0 : static_cast<int64_t>(frames * 10'000'000 / rate);
}

// The clock that pw_time::now is read from, so takeCycle can work out the offset between the
// graph's times and the system clock used for stamps.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// WAVE speaker bits in their order, and PipeWire's positions for them.
constexpr uint32_t kWavePositions[] = {
    SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,  SPA_AUDIO_CHANNEL_LFE,
    SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR,  SPA_AUDIO_CHANNEL_FLC, SPA_AUDIO_CHANNEL_FRC,
    SPA_AUDIO_CHANNEL_RC,  SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR,  SPA_AUDIO_CHANNEL_TC,
    SPA_AUDIO_CHANNEL_TFL, SPA_AUDIO_CHANNEL_TFC, SPA_AUDIO_CHANNEL_TFR, SPA_AUDIO_CHANNEL_TRL,
    SPA_AUDIO_CHANNEL_TRC, SPA_AUDIO_CHANNEL_TRR,
};

// The positions of `channels` channels with WAVE mask `mask`: the mask's speakers when it names
// exactly that many, else mono, stereo, or auxiliary channels.
void fillPositions(spa_audio_info_raw& info, uint32_t channels, uint32_t mask) {
    // The loop stops once it has enough speakers, so n alone cannot show that the mask names too
    // many. Two channels with mask 0x3F fill n to 2, but popcount is 6, and the fallback below
    // overwrites both positions.
    uint32_t n = 0;
    for (uint32_t bit = 0; bit < std::size(kWavePositions) && n < channels; ++bit) {
        if (mask & (1u << bit)) {
            info.position[n++] = kWavePositions[bit];
        }
    }
    if (n == channels && std::popcount(mask) == static_cast<int>(channels)) {
        return;
    }
    if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        return;
    }
    // Four channels with mask 0 become FL, FR, AUX2 and AUX3.
    for (uint32_t c = 0; c < channels; ++c) {
        info.position[c] = c < 2 ? kWavePositions[c] : SPA_AUDIO_CHANNEL_AUX0 + c;
    }
}

// Holds just the version; connectNode copies it and fills in the callbacks.
const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    return e;
}();

} // namespace

std::optional<EndpointName> endpointName(const std::string& endpointId) {
    EndpointName out;
    std::string rest;
    if (endpointId.rfind("sink:", 0) == 0) {
        out.sink = true;
        rest = endpointId.substr(5);
    } else if (endpointId.rfind("source:", 0) == 0) {
        rest = endpointId.substr(7);
    } else {
        return std::nullopt;
    }
    // Decodes the escapes: "sink:a%20b" gives the name "a b". A '%' without two hex digits after
    // it is kept as it stands. The extra step of 2 skips the digits, and the loop's own increment
    // skips the '%'.
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            out.name += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out.name += rest[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Life

StreamEngine::StreamEngine(std::shared_ptr<SystemShared> shared, std::string endpointId,
                           std::optional<ProcessLoopbackParams> loopback)
    : shared_(std::move(shared)), endpointId_(std::move(endpointId)), loopback_(loopback) {}

// The lock is released before the session is marked Expired. Session objects share session_ and
// may outlive the engine, so they still read a valid state afterwards.
StreamEngine::~StreamEngine() {
    {
        PipeWireLoop::Lock lock(*shared_->loop);
        disconnectNode();
    }
    session_->state = SessionState::Expired;
}

// Needs the loop's lock. Every part is checked and cleared, so it does nothing on a second call,
// and initialize() can use it to undo a half-made connection. The listeners capture `this` and
// must be gone before the engine is. The stream's hook comes off before the destroy, so state
// changes during teardown do not reach onStateChanged.
void StreamEngine::disconnectNode() {
    links_.reset();
    if (registryToken_) {
        shared_->loop->removeListener(registryToken_);
        registryToken_ = 0;
    }
    if (lostToken_) {
        shared_->loop->removeListener(lostToken_);
        lostToken_ = 0;
    }
    if (stream_) {
        running_ = false;
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_); // waits for the real-time thread to leave onProcess
        stream_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up

Result<MixFormat> StreamEngine::mixFormat() {
    // A process tree has no endpoint, and so no mix format of its own; the caller chooses one.
    if (loopback_) {
        return Errc::NotSupported;
    }
    if (queue_.failure() != Errc::Ok) {
        return Errc::DeviceInvalidated;
    }
    auto info = shared_->pulse->endpoint(endpointId_);
    if (!info.ok()) {
        // An endpoint the PulseAudio layer no longer lists is reported as a lost device, the same
        // error as for one that vanished during recording.
        return info.error() == Errc::NotFound ? Errc::DeviceInvalidated : info.error();
    }
    if (!info.value().mixFormat) {
        return Errc::Failed;
    }
    return *info.value().mixFormat;
}

// The PulseAudio layer is asked before the loop's lock is taken, because its queries may wait for
// the server and would hold up the loop thread. The checks on this engine's own state therefore
// come after the endpoint checks, under the lock.
Errc StreamEngine::initialize(const StreamParams& params) {
    std::optional<EndpointName> target;
    if (!loopback_) {
        // The PulseAudio layer knows the endpoints (and asks the server, so it sees what just changed).
        auto info = shared_->pulse->endpoint(endpointId_);
        if (!info.ok() && info.error() != Errc::NotFound) {
            return info.error();
        }
        if (!info.ok() || info.value().state != state::Active) {
            return Errc::DeviceInvalidated;
        }
        // The loopback flag has to match the direction: required for an output endpoint, refused
        // for an input.
        const bool loopbackFlag = (params.flags & streamflag::Loopback) != 0;
        if (loopbackFlag != (info.value().flow == DataFlow::Render)) {
            return Errc::InvalidArgument;
        }
        // Without AutoConvertPcm the format must have the same shape as the endpoint's mix format.
        // An implausible format passes this test on purpose and gets InvalidArgument further down,
        // not FormatRefused.
        if (plausibleFormat(params.format) && !(params.flags & streamflag::AutoConvertPcm) &&
            (!info.value().mixFormat || !sameShape(params.format, *info.value().mixFormat))) {
            return Errc::FormatRefused;
        }
        target = endpointName(endpointId_);
        if (!target) {
            return Errc::DeviceInvalidated;
        }
    } else if (loopback_->mode == ProcessLoopbackMode::ExcludeTargetProcessTree) {
        // Excluding a tree needs the default output, so having none fails here, and the shared
        // sink name is refreshed before the node is made.
        auto sink = shared_->pulse->defaultEndpoint(DataFlow::Render, Role::Console);
        if (!sink.ok()) {
            return sink.error();
        }
        if (const auto name = endpointName(sink.value())) {
            shared_->setDefaultSinkName(name->name);
        }
    }
    PipeWireLoop::Lock lock(*shared_->loop);
    if (initialized_) {
        return Errc::AlreadyInitialized;
    }
    if (!plausibleFormat(params.format) || params.bufferDuration <= 0) {
        return Errc::InvalidArgument;
    }
    if (const Errc e = queue_.failure(); e != Errc::Ok) {
        return e;
    }
    if (!shared_->loop->connected()) {
        return Errc::ServiceUnavailable;
    }
    params_ = params;
    channels_ = params.format.channels;
    rate_ = params.format.sampleRate;
    smoother_.emplace(rate_);
    applyLatency();
    if (const Errc e = connectNode(target); e != Errc::Ok) {
        disconnectNode();
        return e;
    }
    // Set only after the node has settled: until then onStateChanged leaves stream errors to
    // connectNode, which polls the state itself.
    initialized_ = true;
    // The queue holds at least 10 ms: a 5 ms buffer at 48,000 Hz would be 240 frames and is raised
    // to 480. The node is still inactive here, so no packet can come before the queue is open.
    queue_.open(std::max<uint64_t>(framesIn(params.bufferDuration, rate_), rate_ / 100));
    return Errc::Ok;
}

// Runs with the loop's lock held and may leave the stream, listeners and tokens half made on
// failure; the caller then runs disconnectNode().
Errc StreamEngine::connectNode(const std::optional<EndpointName>& target) {
    PipeWireLoop& loop = *shared_->loop;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
        PW_KEY_NODE_NAME, loopback_ ? "kestrelux-application-capture" : "kestrelux-capture",
        PW_KEY_NODE_DESCRIPTION, loopback_ ? "Kestrelux application capture" : "Kestrelux capture",
        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    periodUs_ = std::max(periodUs_, kDefaultPeriodUs);
    // Latency is written as frames/rate: 10 ms at 48,000 Hz is "480/48000".
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u",
                       static_cast<unsigned>(static_cast<int64_t>(rate_) * periodUs_ / 1'000'000), rate_);
    // RT_PROCESS runs onProcess on the graph's real-time thread instead of the loop thread,
    // MAP_BUFFERS gives it readable data pointers, and INACTIVE holds the node back until start().
    uint32_t flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE;
    if (target) {
        // The target must be there now: a stream whose target is missing would be linked to the
        // default device instead.
        const GlobalInfo* node = nullptr;
        bool captureSink = target->sink;
        std::string name = target->name;
        const auto find = [&](const std::string& n) -> const GlobalInfo* {
            for (const GlobalInfo* g : loop.globalsOfType(PW_TYPE_INTERFACE_Node)) {
                if (g->prop(PW_KEY_NODE_NAME) == n) {
                    return g;
                }
            }
            return nullptr;
        };
        node = find(name);
        // ".monitor" has 8 characters, and the length test keeps a name of only that suffix from
        // becoming empty. A real node with the full name wins, as it is looked up first.
        if (!node && !captureSink && name.size() > 8 && name.ends_with(".monitor")) {
            // A sink's monitor source as the PulseAudio layer lists it: the sink's own mix.
            name.resize(name.size() - 8);
            node = find(name);
            captureSink = node != nullptr;
        }
        if (!node) {
            // The properties are ours to free only until pw_stream_new takes ownership of them.
            pw_properties_free(props);
            return Errc::DeviceInvalidated;
        }
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, name.c_str());
        if (captureSink) {
            pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        }
        flags |= PW_STREAM_FLAG_AUTOCONNECT;
        targetName_ = name;
        // The lock has been held since the lookup, so the node cannot be removed unnoticed between
        // finding it and listening for its removal.
        watchTarget(node->id);
    } else {
        // Linked by us, never by the session manager. It runs in the graph's cycles whether a
        // stream feeds it or not: once its tree has been heard, a cycle with nothing linked is
        // silence, as PulseAudio's monitor gives, so a reader (and everything mixed with it
        // downstream) goes on after the tree's applications end (see treeHeard_). A node on the
        // default output's own mix is linked to it from the start and runs in its cycles anyway.
        pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "false");
        if (!TreeLinks::wholeMixWillDo(*loopback_)) {
            pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
        }
    }
    stream_ =
        pw_stream_new(loop.core(), loopback_ ? "Kestrelux application capture" : "Kestrelux capture", props);
    if (!stream_) {
        return Errc::Failed;
    }
    // Static because the hook keeps a pointer to this table for as long as the stream lives.
    static const pw_stream_events events = [] {
        pw_stream_events e = kStreamEvents;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
            static_cast<StreamEngine*>(data)->onStateChanged(state, error);
        };
        e.process = [](void* data) { static_cast<StreamEngine*>(data)->onProcess(); };
        return e;
    }();
    pw_stream_add_listener(stream_, &streamListener_, &events, this);
    lostToken_ = loop.addLostListener(
        [this] { breakStream(Errc::ServiceUnavailable, DisconnectReason::ServerShutdown); });

    spa_audio_info_raw info{};
    // Only interleaved 32-bit float at the reader's rate is offered, so PipeWire does the
    // resampling and channel mixing; takeCycle then converts the samples to the reader's sample
    // format.
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate_;
    info.channels = std::min<uint32_t>(channels_, SPA_AUDIO_MAX_CHANNELS);
    fillPositions(info, info.channels, params_.format.channelMask);
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* format = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, static_cast<pw_stream_flags>(flags),
                          &format, 1) < 0) {
        return Errc::Failed;
    }
    // Connected once the node is on the server (and, for a process tree, has its input ports).
    const bool settled = [&] {
        // At most 100 rounds of up to 50 ms each, 5 s in all. wait() gives up the lock meanwhile,
        // so the loop thread can handle the server's answers, and onStateChanged signals to end a
        // round early.
        for (int waited = 0; waited < kConnectTimeoutMs; waited += 50) {
            const pw_stream_state st = pw_stream_get_state(stream_, nullptr);
            if (st == PW_STREAM_STATE_ERROR || !loop.connected()) {
                return false;
            }
            if (st == PW_STREAM_STATE_PAUSED || st == PW_STREAM_STATE_STREAMING) {
                return true;
            }
            loop.wait(50);
        }
        return false;
    }();
    if (!settled) {
        SPDLOG_WARN("PipeWire: cannot record from '{}'", target ? target->name : std::string("applications"));
        return loop.connected() ? Errc::Failed : Errc::ServiceUnavailable;
    }
    return Errc::Ok;
}

// Additions and property changes, including the empty global from touch(), arrive with `added`
// true and are ignored. The callback runs inside the registry's notification, where listeners must
// not be removed, so it only marks the stream broken; disconnectNode removes the tokens later.
void StreamEngine::watchTarget(uint32_t node) {
    targetNode_ = node;
    registryToken_ = shared_->loop->addListener([this](const GlobalInfo& global, bool added) {
        if (!added && global.id == targetNode_) {
            SPDLOG_INFO("PipeWire: recording from '{}' ended (the device went away)", targetName_);
            breakStream(Errc::DeviceInvalidated, DisconnectReason::DeviceRemoval);
        }
    });
}

void StreamEngine::onStateChanged(int state, const char* error) {
    // Wakes connectNode's wait on every state change, also on those that need nothing else here.
    shared_->loop->signal();
    if (state == PW_STREAM_STATE_ERROR && initialized_) {
        SPDLOG_INFO("PipeWire: recording from '{}' failed ({})", targetName_, error ? error : "");
        breakStream(Errc::DeviceInvalidated, DisconnectReason::DeviceRemoval);
    }
}

Result<int64_t> StreamEngine::devicePeriod() {
    return kDefaultPeriodUs * 10;
}

Result<int64_t> StreamEngine::streamLatency() {
    PipeWireLoop::Lock lock(*shared_->loop);
    if (!initialized_) {
        return Errc::NotInitialized;
    }
    pw_time t{};
    // A missing stream, an unknown rate or a negative delay counts as no latency, not as an error.
    // Otherwise the delay is in ticks of t.rate: 480 ticks of 1/48,000 s give 100,000, or 10 ms.
    if (!stream_ || pw_stream_get_time_n(stream_, &t, sizeof t) < 0 || t.rate.denom == 0 || t.delay < 0) {
        return int64_t{0};
    }
    return t.delay * 10'000'000 * t.rate.num / t.rate.denom;
}

Result<EnginePeriod> StreamEngine::enginePeriod() {
    return Errc::NotSupported;
}

Errc StreamEngine::setPacketPeriod(int64_t period) {
    if (period <= 0) {
        return Errc::InvalidArgument;
    }
    PipeWireLoop::Lock lock(*shared_->loop);
    // From 100 ns units to microseconds, kept between 10 and 50 ms: 200,000 becomes 20,000 µs,
    // while a request for 5 ms becomes 10 ms. This may run before initialize(), which applies the
    // period once the rate is known.
    const int64_t us = std::clamp<int64_t>(period / 10, kDefaultPeriodUs, kMaxPeriodUs);
    if (us == periodUs_) {
        return Errc::Ok;
    }
    periodUs_ = us;
    applyLatency();
    return Errc::Ok;
}

void StreamEngine::applyLatency() {
    // takeCycle reads this on the real-time thread, so a new period also applies to the packet
    // being filled.
    batchFrames_ = static_cast<uint32_t>(static_cast<int64_t>(rate_) * periodUs_ / 1'000'000);
    if (!stream_) {
        return; // the node is made with it
    }
    // The graph runs at the shortest latency its nodes ask for (and its own least): packets come
    // in cycles of that, and nothing is lost when it changes.
    const std::string latency =
        std::to_string(static_cast<int64_t>(rate_) * periodUs_ / 1'000'000) + "/" + std::to_string(rate_);
    const spa_dict_item item = {PW_KEY_NODE_LATENCY, latency.c_str()};
    const spa_dict dict = {0, 1, &item};
    pw_stream_update_properties(stream_, &dict);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

Errc StreamEngine::start() {
    PipeWireLoop::Lock lock(*shared_->loop);
    if (!initialized_) {
        return Errc::NotInitialized;
    }
    if (const Errc e = queue_.failure(); e != Errc::Ok) {
        return e;
    }
    if (running_) {
        return Errc::Ok;
    }
    if (!shared_->loop->connected()) {
        return Errc::ServiceUnavailable;
    }
    queue_.markStarted(shared_->pulse->clock().now100ns());
    {
        // The real-time thread uses both under cycleMu_. Clearing lastTicks_ makes the next cycle
        // a first one, so the time spent stopped is not counted as missed cycles.
        std::lock_guard<std::mutex> cycle(cycleMu_);
        smoother_->reset();
        lastTicks_.reset();
    }
    // An endpoint delivers from its first cycle. A process tree starts unheard, and its cycles are
    // dropped until one holds a sample other than zero.
    treeHeard_ = !loopback_;
    // Set before the node is activated, or onProcess would throw away the first cycles.
    running_ = true;
    pw_stream_set_active(stream_, true);
    if (loopback_ && !links_) {
        // Made after activation, with the node id the stream has had since connectNode settled.
        links_ = std::make_unique<TreeLinks>(shared_, *loopback_, pw_stream_get_node_id(stream_));
    }
    setSessionState(SessionState::Active);
    return Errc::Ok;
}

Errc StreamEngine::stop() {
    PipeWireLoop::Lock lock(*shared_->loop);
    if (!initialized_) {
        return Errc::NotInitialized;
    }
    if (!running_) {
        return Errc::Ok;
    }
    // Cleared first, so cycles that still arrive are discarded. flushPending then waits on
    // cycleMu_ for a takeCycle under way before it delivers the partly filled packet, all before
    // the queue is marked stopped.
    running_ = false;
    pw_stream_set_active(stream_, false);
    flushPending(); // what the node captured stays readable
    links_.reset();
    logMissedCycles();
    queue_.markStopped();
    setSessionState(SessionState::Inactive);
    return Errc::Ok;
}

void StreamEngine::setSessionState(SessionState st) {
    session_->state = st;
    // The task holds its own reference to the session, as it may run after the engine is gone. It
    // loops over a copy of the handlers, so one that registers or unregisters during its callback
    // does not upset the loop.
    auto session = session_;
    shared_->dispatcher.post([session, st] {
        for (auto& h : std::vector(session->handlers)) {
            h->onStateChanged(st);
        }
    });
}

void StreamEngine::breakStream(Errc error, DisconnectReason reason) {
    // Only the first failure counts: when the queue already has one, its error stays and the
    // handlers are not told again. The node itself is left for disconnectNode, since this may run
    // inside a listener.
    if (!queue_.fail(error)) {
        return;
    }
    running_ = false;
    links_.reset();
    if (!session_->disconnected) {
        session_->disconnected = true;
        auto session = session_;
        shared_->dispatcher.post([session, reason] {
            for (auto& h : std::vector(session->handlers)) {
                h->onSessionDisconnected(reason);
            }
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Real-time thread

void StreamEngine::onProcess() {
    shared_->raiseDataThreadOnce();
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) {
        return;
    }
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk && running_) {
        // Offset and size are cut to the mapped memory. With maxsize 4096, offset 1024 and size
        // 4096, 3072 bytes remain, which is 384 stereo frames.
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const uint32_t frames = size / static_cast<uint32_t>(channels_ * sizeof(float));
        const auto* samples = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
        // Once the tree has been heard, heardIn is skipped and silent cycles pass too.
        if (frames > 0 && (treeHeard_.load(std::memory_order_relaxed) || heardIn(samples, frames))) {
            std::lock_guard<std::mutex> cycle(cycleMu_);
            takeCycle(samples, frames);
        }
    }
    // Every dequeued buffer goes back, also one whose audio was dropped; otherwise the stream
    // would run out of buffers.
    pw_stream_queue_buffer(stream_, b);
}

void StreamEngine::noteMissedCycles(const pw_time& t) {
    // The graph's clock moved on further than the audio this node was handed: the node was not run
    // for some of the graph's cycles. The graph hands a node each cycle's audio in that cycle only,
    // so what those cycles carried is gone, unless the streams that feed the node missed the same
    // cycles (the graph itself woke late: their audio goes on where it was). The node cannot tell
    // which; either way the stamps follow the graph's clock. Counted for the log.
    if (!lastTicks_ || t.rate.denom == 0 || t.rate.num != lastRate_.num || t.rate.denom != lastRate_.denom ||
        t.ticks <= *lastTicks_) {
        return;
    }
    // With a graph rate of 1/48,000, a last cycle of 480 frames and ticks 960 further on, 960
    // frames elapsed. The limit is 480 + max(60, 16) = 540, so one gap of 480 frames is counted.
    // The margin absorbs small changes in cycle length.
    const uint64_t elapsed = (t.ticks - *lastTicks_) * rate_ * t.rate.num / t.rate.denom;
    if (elapsed > lastFrames_ + std::max<uint64_t>(lastFrames_ / 8, 16)) {
        missedCycles_.fetch_add(1, std::memory_order_relaxed);
        missedFrames_.fetch_add(elapsed - lastFrames_, std::memory_order_relaxed);
    }
}

void StreamEngine::logMissedCycles() {
    // Reading and zeroing in one step gives each recording its own counts.
    const uint64_t times = missedCycles_.exchange(0);
    const uint64_t frames = missedFrames_.exchange(0);
    if (times == 0) {
        return;
    }
    SPDLOG_INFO("PipeWire: the graph ran {:.1f} ms of cycles without this node, {} time(s), while recording "
                "from '{}' (lost unless the streams feeding it were held up alike)",
                static_cast<double>(frames) * 1000.0 / rate_, times,
                loopback_ ? std::string("applications") : targetName_);
}

// One sample other than zero is enough, and the whole cycle is then kept, with any silence before
// that sample.
bool StreamEngine::heardIn(const float* samples, uint32_t frames) {
    const size_t count = size_t{frames} * channels_;
    for (size_t i = 0; i < count; ++i) {
        if (samples[i] != 0.0f) {
            treeHeard_ = true;
            return true;
        }
    }
    return false;
}

void StreamEngine::takeCycle(const float* samples, uint32_t frames) {
    pw_time t{};
    pw_stream_get_time_n(stream_, &t, sizeof t);
    const int64_t clockOffset = shared_->pulse->clock().nowNs() - monotonicNs();
    // Read before lastTicks_ is overwritten. noteMissedCycles likewise needs the previous cycle's
    // ticks, rate and frame count, so it runs before the three updates.
    const bool firstCycle = !lastTicks_;
    noteMissedCycles(t);
    lastTicks_ = t.ticks;
    lastRate_ = t.rate;
    lastFrames_ = frames;

    // The first frame of the cycle was captured (or, from a sink, played) the graph's delay before
    // the cycle began.
    const int64_t delay = t.rate.denom == 0 ? 0 : t.delay * 10'000'000 * t.rate.num / t.rate.denom;
    // The first cycle after a start reports the graph's time of the cycle before it joined.
    if (t.now != 0 && !firstCycle) {
        smoother_->observe(position_, (t.now + clockOffset) / 100 - delay);
    }
    // A packet starts with its first cycle (its position, stamp and flags) and takes the following
    // ones until it holds about the period the reader asked for.
    Packet& p = pending_;
    if (p.frames == 0) {
        p.position = position_;
        p.flags = pendingFlags_;
        pendingFlags_ = 0;
        // Without an observation to go by, the stamp is estimated as now less the cycle's length,
        // and the packet is flagged so the reader knows it is not exact.
        if (smoother_->anchored()) {
            p.stamp = smoother_->timeAt(position_);
        } else {
            p.stamp = shared_->pulse->clock().now100ns() - durationOf(frames, rate_);
            p.flags |= bufferflag::TimestampError;
        }
        // A packet just delivered leaves an empty one behind. Taking a used buffer from the queue
        // spares the real-time thread an allocation when one is large enough.
        if (p.bytes.capacity() == 0) {
            p.bytes = queue_.spareBytes();
        }
        p.bytes.clear();
    }
    const size_t at = p.bytes.size();
    p.bytes.resize(at + size_t{frames} * params_.format.blockAlign);
    pulse::writeSamples(samples, size_t{frames} * channels_, params_.format, p.bytes.data() + at);
    p.frames += frames;
    position_ += frames;
    // Closes the packet at the cycle end nearest the wanted size, by adding half a cycle. For 480
    // frames in cycles of 192, the first gives 192 + 96 = 288 and goes on; the second gives 384 +
    // 96 = 480 and is delivered with 384 frames.
    if (p.frames + frames / 2 >= batchFrames_.load()) {
        deliver(std::exchange(pending_, Packet{}));
    }
}

void StreamEngine::flushPending() {
    std::lock_guard<std::mutex> cycle(cycleMu_);
    if (pending_.frames > 0) {
        deliver(std::exchange(pending_, Packet{}));
    }
}

bool StreamEngine::setArrivalHandler(std::function<bool()> handler) {
    std::lock_guard<std::mutex> lock(handlerMu_);
    arrivalHandler_ = std::move(handler);
    return true;
}

void StreamEngine::deliver(Packet packet) {
    // The packet is queued before the handler runs, so the handler can already read it. A handler
    // that returns true has dealt with the arrival, and the queue's signal is skipped. It runs
    // with handlerMu_ held, so it must not call setArrivalHandler.
    queue_.push(std::move(packet), shared_->pulse->clock().now100ns());
    {
        std::lock_guard<std::mutex> lock(handlerMu_);
        if (arrivalHandler_ && arrivalHandler_()) {
            return;
        }
    }
    queue_.signal();
}

// ---------------------------------------------------------------------------------------------
// Reader side

WaitResult StreamEngine::waitForData(uint32_t timeoutMs) {
    return queue_.wait(timeoutMs);
}

void StreamEngine::wake() {
    queue_.signal();
}

// Tells whether a reader should keep waiting for late audio. Last activity 1.5 s ago (15,000,000
// units) is still owed, 2.5 s is not. A failed queue, one with no activity yet, or a tree not yet
// heard owes nothing.
bool StreamEngine::audioOwed() {
    if (!treeHeard_.load()) {
        return false;
    }
    const int64_t now = shared_->pulse->clock().now100ns();
    const int64_t since = queue_.lastActivity();
    return queue_.failure() == Errc::Ok && since != 0 && now - since < kOwedFor;
}

Result<uint32_t> StreamEngine::nextPacketSize() {
    return queue_.nextPacketSize();
}

Errc StreamEngine::getBuffer(CaptureBuffer& buffer) {
    return queue_.getBuffer(buffer);
}

Errc StreamEngine::releaseBuffer(uint32_t frames) {
    return queue_.releaseBuffer(frames);
}

// ---------------------------------------------------------------------------------------------
// Session and activation objects

namespace {

// Refers to the shared session state, not the engine, so it stays usable after the stream is gone
// and then reports Expired. The handler list is changed only under the dispatcher's runMutex.
class PipeWireSession final : public IAudioSession {
public:
    PipeWireSession(std::shared_ptr<SystemShared> shared, std::shared_ptr<SessionShared> session)
        : shared_(std::move(shared)), session_(std::move(session)) {}
    SessionState state() const override { return session_->state.load(); }
    Errc registerEvents(std::shared_ptr<ISessionEvents> events) override {
        if (!events) {
            return Errc::InvalidArgument;
        }
        std::lock_guard<std::recursive_mutex> lock(shared_->dispatcher.runMutex());
        session_->handlers.push_back(std::move(events));
        return Errc::Ok;
    }
    Errc unregisterEvents(const std::shared_ptr<ISessionEvents>& events) override {
        std::lock_guard<std::recursive_mutex> lock(shared_->dispatcher.runMutex());
        auto& v = session_->handlers;
        // Removes one entry per call, so a handler registered twice must be unregistered twice.
        const auto it = std::find(v.begin(), v.end(), events);
        if (it == v.end()) {
            return Errc::NotFound;
        }
        v.erase(it);
        return Errc::Ok;
    }

private:
    std::shared_ptr<SystemShared> shared_;
    std::shared_ptr<SessionShared> session_;
};

} // namespace

Result<std::shared_ptr<IAudioSession>> PipeWireCaptureStream::session() {
    return std::shared_ptr<IAudioSession>(
        std::make_shared<PipeWireSession>(engine_->shared(), engine_->session()));
}

Result<std::shared_ptr<ICaptureStream>> PipeWireActivation::result() {
    std::lock_guard<std::mutex> lock(mu_);
    if (abandoned_ || !stream_) {
        return Errc::NotInitialized;
    }
    return stream_;
}

void PipeWireActivation::abandon() {
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the stream is torn down with mu_ already released.
    std::shared_ptr<ICaptureStream> drop;
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    drop = std::move(stream_);
}

} // namespace kestrelux::audio::pipewire::detail
