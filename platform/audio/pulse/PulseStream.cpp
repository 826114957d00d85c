#include "platform/audio/pulse/PulseStream.h"

#include "base/log/Log.h"
#include "platform/audio/pulse/ProcessTree.h"
#include "platform/audio/pulse/PulseFormat.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace kestrelux::audio::pulse::detail {

namespace {

constexpr int64_t kFragmentUs = 10'000; // packets arrive about every 10 ms unless a reader asks for more
// PipeWire's PulseAudio server runs its graph in quanta of 1024 frames or so (21.3 ms at 48 kHz on a
// virtual machine): a record stream that asks for less loses a few hundred frames now and then,
// silently (tried: 4 of 4 one-second captures of a monitor at 10 ms, none of 7 at 25 ms).
constexpr int64_t kPipeWireFragmentUs = 25'000;
constexpr int64_t kMaxFragmentUs = 50'000; // the longest packet period a reader may ask for: a tap may lead
                                           // the pacer by a period, and kTapLeadMs must hold two
constexpr int64_t kTreeDelayMs = 30;       // how long a process-tree stream waits at most for a tap...
constexpr int64_t kTreeDelayBeyondMs = 10; // ...and at least this much longer than a packet period
constexpr int64_t kTapLeadMs = 100;        // a tap further ahead of the pacer is cut back
// A server may hand a tap its audio in bursts, well after the sink's mix (PipeWire sends a stream's
// monitor up to one and a half seconds late, in one burst, on a busy machine): the output waits this long
// for the tap of a stream that plays, rather than put silence where its audio is still to come.
constexpr int64_t kMaxTapWaitMs = 2000;
constexpr int64_t kMaxHoldMs = 250;        // how long a new stream's details may keep the mix waiting
constexpr int64_t kMixStaleMs = 50;        // how long the sink's mix may still hold a stream that ended
constexpr int64_t kHoleThreshold = 50'000; // 100 ns; a resumed pacer this late left a hole (5 ms)
constexpr int kMaxTapFailures = 3;
// A running stream of a source that is not suspended delivers all the time: a pause this short means
// the server is held up and its audio comes late; a longer one is no longer waited for.
constexpr int64_t kOwedFor = 20'000'000; // 100 ns (2 s)

uint64_t framesIn(int64_t duration100ns, uint32_t rate) {
    return duration100ns <= 0 ? 0 : static_cast<uint64_t>(duration100ns) * rate / 10'000'000;
}
int64_t durationOf(uint64_t frames, uint32_t rate) {
    return rate == 0 ? 0 : static_cast<int64_t>(frames * 10'000'000 / rate);
}

void signalCore(pa_stream*, int, void* userdata) {
    static_cast<Core*>(userdata)->signal();
}

// With PA_STREAM_ADJUST_LATENCY the fragment is also the latency the stream asks of its source (for
// a monitor: of the sink), so a longer one lets the server run its device in longer periods too.
pa_buffer_attr recordAttr(const pa_sample_spec& ss, int64_t fragmentUs) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragmentUs), &ss));
    return attr;
}

void dropOperation(pa_operation* op) {
    if (op) {
        pa_operation_unref(op);
    }
}

pa_stream* newStream(pa_context* c, const char* name, const pa_sample_spec& ss, const pa_channel_map& map) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name);
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    pa_stream* s = pa_stream_new_with_proplist(c, name, &ss, &map, props);
    pa_proplist_free(props);
    return s;
}

// Ends a libpulse stream whose callbacks point at us; no callback runs afterwards.
void dropStream(pa_stream*& s) {
    if (!s) {
        return;
    }
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_overflow_callback(s, nullptr, nullptr);
    pa_stream_set_suspended_callback(s, nullptr, nullptr);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) {
        pa_stream_disconnect(s);
    }
    pa_stream_unref(s);
    s = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction

StreamEngine::StreamEngine(std::shared_ptr<Core> core, std::string endpointId,
                           std::optional<ProcessLoopbackParams> loopback)
    : core_(std::move(core)), endpointId_(std::move(endpointId)), loopback_(loopback) {
    Core::Lock lock(*core_);
    core_->addStream(this);
}

StreamEngine::~StreamEngine() {
    Core::Lock lock(*core_);
    core_->removeStream(this);
    closeTaps();
    closePacer();
    session_->state = SessionState::Expired;
}

pa_sample_spec StreamEngine::sampleSpec() const {
    pa_sample_spec ss;
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = rate_;
    ss.channels = static_cast<uint8_t>(channels_);
    return ss;
}

// ---------------------------------------------------------------------------------------------
// Set-up

Result<MixFormat> StreamEngine::mixFormat() {
    Core::Lock lock(*core_);
    if (const Errc e = core_->refresh(); e != Errc::Ok) {
        return e;
    }
    if (loopback_) {
        return Errc::NotSupported;
    }
    if (queue_.failure() != Errc::Ok) {
        return Errc::DeviceInvalidated;
    }
    const auto info = core_->endpointInfo(endpointId_);
    if (!info) {
        return Errc::DeviceInvalidated;
    }
    if (!info->mixFormat) {
        return Errc::Failed;
    }
    return *info->mixFormat;
}

Errc StreamEngine::initialize(const StreamParams& params) {
    Core::Lock lock(*core_);
    if (const Errc e = core_->refresh(); e != Errc::Ok) {
        return e;
    }
    if (initialized_) {
        return Errc::AlreadyInitialized;
    }
    if (!plausibleFormat(params.format) || params.bufferDuration <= 0) {
        return Errc::InvalidArgument;
    }
    if (const Errc e = queue_.failure(); e != Errc::Ok) {
        return e;
    }
    std::string source;
    if (!loopback_) {
        const auto info = core_->endpointInfo(endpointId_);
        if (!info || info->state != state::Active) {
            return Errc::DeviceInvalidated;
        }
        const bool loopbackFlag = (params.flags & streamflag::Loopback) != 0;
        if (loopbackFlag != (info->flow == DataFlow::Render)) {
            return Errc::InvalidArgument;
        }
        if (!(params.flags & streamflag::AutoConvertPcm) &&
            (!info->mixFormat || !sameShape(params.format, *info->mixFormat))) {
            return Errc::FormatRefused;
        }
        if (info->flow == DataFlow::Render) {
            source = core_->sinkById(endpointId_)->monitorSource;
        } else {
            source = core_->sourceById(endpointId_)->name;
        }
    } else {
        const SinkRecord* sink = core_->defaultSink();
        if (!sink) {
            return Errc::NotFound;
        }
        source = sink->monitorSource;
        pacerSink_ = sink->index;
    }
    params_ = params;
    fragmentUs_ = std::max(fragmentUs_, leastFragmentUs());
    channels_ = params.format.channels;
    rate_ = params.format.sampleRate;
    pacerFifo_ = SampleFifo(channels_);
    smoother_.emplace(rate_);
    delayFrames_ = treeDelayFrames();
    monitorOutput_ = !loopback_ || loopback_->mode == ProcessLoopbackMode::ExcludeTargetProcessTree;

    if (const Errc e = openPacer(source, true); e != Errc::Ok) {
        pacerSink_ = PA_INVALID_INDEX;
        return e;
    }
    const bool settled = core_->wait(
        [&] {
            const pa_stream_state_t st = pacer_ ? pa_stream_get_state(pacer_) : PA_STREAM_FAILED;
            return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        },
        core_->options().requestTimeoutMs);
    if (!pacer_ || pa_stream_get_state(pacer_) != PA_STREAM_READY) {
        const Errc e = !settled ? Errc::Failed : core_->errorOf(pa_context_errno(core_->context()));
        SPDLOG_WARN(
            "PulseAudio: cannot record from '{}' ({})", source,
            pa_strerror(core_->context() ? pa_context_errno(core_->context()) : PA_ERR_CONNECTIONTERMINATED));
        closePacer();
        pacerSink_ = PA_INVALID_INDEX;
        return e;
    }
    deviceSource_ = source;
    generation_ = core_->generation();
    initialized_ = true;
    uint64_t capacity = std::max<uint64_t>(framesIn(params.bufferDuration, rate_), rate_ / 100);
    if (loopback_) {
        // What the output held back for a late tap comes at once, beside what the reader still has.
        capacity += static_cast<uint64_t>(rate_) * kMaxTapWaitMs / 1000;
    }
    queue_.open(capacity);
    return Errc::Ok;
}

Errc StreamEngine::openPacer(const std::string& sourceName, bool corked) {
    const pa_sample_spec ss = sampleSpec();
    const pa_channel_map map = channelMapFor(channels_, params_.format.channelMask);
    if (!pa_sample_spec_valid(&ss) || !pa_channel_map_compatible(&map, &ss)) {
        return Errc::FormatRefused;
    }
    if (!core_->context()) {
        return Errc::ServiceUnavailable;
    }
    pacer_ = newStream(core_->context(), loopback_ ? "Kestrelux application capture" : "Kestrelux capture",
                       ss, map);
    if (!pacer_) {
        return core_->errorOf(pa_context_errno(core_->context()));
    }
    pacerFailed_ = false;
    pa_stream_set_state_callback(pacer_, &StreamEngine::pacerStateCb, this);
    pa_stream_set_read_callback(pacer_, &StreamEngine::pacerReadCb, this);
    pa_stream_set_overflow_callback(pacer_, &StreamEngine::pacerOverflowCb, this);
    pa_stream_set_suspended_callback(pacer_, &StreamEngine::pacerSuspendedCb, this);
    const pa_buffer_attr attr = recordAttr(ss, fragmentUs_);
    pacerAskedUs_ = fragmentUs_;
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    if (corked) {
        flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    }
    if (pa_stream_connect_record(pacer_, sourceName.c_str(), &attr, flags) < 0) {
        const Errc e = core_->errorOf(pa_context_errno(core_->context()));
        closePacer();
        return e;
    }
    return Errc::Ok;
}

void StreamEngine::closePacer() {
    dropStream(pacer_);
}

void StreamEngine::closeTap(Tap& tap) {
    dropStream(tap.stream);
}

void StreamEngine::closeTaps() {
    for (auto& [index, tap] : taps_) {
        closeTap(*tap);
    }
    taps_.clear();
}

Result<int64_t> StreamEngine::devicePeriod() {
    return kFragmentUs * 10;
}

Result<int64_t> StreamEngine::streamLatency() {
    Core::Lock lock(*core_);
    if (!initialized_) {
        return Errc::NotInitialized;
    }
    pa_usec_t usec = 0;
    int negative = 0;
    if (!pacer_ || !started_ || pa_stream_get_latency(pacer_, &usec, &negative) != 0 || negative) {
        return int64_t{0};
    }
    return static_cast<int64_t>(usec) * 10;
}

Result<EnginePeriod> StreamEngine::enginePeriod() {
    return Errc::NotSupported;
}

int64_t StreamEngine::leastFragmentUs() const {
    return core_->onPipeWire() ? kPipeWireFragmentUs : kFragmentUs;
}

size_t StreamEngine::treeDelayFrames() const {
    if (!loopback_) {
        return 0;
    }
    // Taps and the pacer hear the same renders, but in packets of a period: a tap's part may come up
    // to a period after the pacer's.
    const int64_t ms = std::max(kTreeDelayMs, fragmentUs_ / 1000 + kTreeDelayBeyondMs);
    return static_cast<size_t>(rate_ * ms / 1000);
}

void StreamEngine::askFragment(pa_stream* s, int64_t& askedUs) {
    if (!s || pa_stream_get_state(s) != PA_STREAM_READY || askedUs == fragmentUs_) {
        return; // a stream still connecting is asked once it is ready
    }
    askedUs = fragmentUs_;
    const pa_buffer_attr attr = recordAttr(sampleSpec(), fragmentUs_);
    // The server keeps what the stream holds and goes on sending it in the new blocks.
    dropOperation(pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr));
}

Errc StreamEngine::setPacketPeriod(int64_t period) {
    if (period <= 0) {
        return Errc::InvalidArgument;
    }
    Core::Lock lock(*core_);
    const int64_t us = std::clamp<int64_t>(period / 10, leastFragmentUs(), kMaxFragmentUs);
    if (us == fragmentUs_) {
        return Errc::Ok;
    }
    SPDLOG_DEBUG("PulseAudio: '{}' asks for packets every {} ms (was {} ms)", deviceSource_, us / 1000.0,
                 fragmentUs_ / 1000.0);
    fragmentUs_ = us;
    if (!initialized_) {
        return Errc::Ok; // the streams connect with it
    }
    delayFrames_ = treeDelayFrames();
    askFragment(pacer_, pacerAskedUs_);
    for (auto& [index, tap] : taps_) {
        askFragment(tap->stream, tap->askedUs);
    }
    return Errc::Ok;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

Errc StreamEngine::start() {
    Core::Lock lock(*core_);
    if (!initialized_) {
        return Errc::NotInitialized;
    }
    if (const Errc e = queue_.failure(); e != Errc::Ok) {
        return e;
    }
    if (started_) {
        return Errc::Ok;
    }
    if (core_->available() != Errc::Ok) {
        return Errc::ServiceUnavailable;
    }
    started_ = true;
    queue_.markStarted(core_->clock().now100ns());
    holding_ = false;
    pacerFifo_.clear();
    smoother_->reset();
    resyncPending_ = false;
    if (loopback_) {
        rehomePacer();
    }
    if (pacer_) {
        core_->waitOperation(pa_stream_cork(pacer_, 0, &signalCore, core_.get()));
    }
    if (loopback_) {
        reconcile();
    }
    setSessionState(SessionState::Active);
    return Errc::Ok;
}

Errc StreamEngine::stop() {
    Core::Lock lock(*core_);
    if (!initialized_) {
        return Errc::NotInitialized;
    }
    if (!started_) {
        return Errc::Ok;
    }
    emit(true); // what is still held back belongs to the stream's audio
    started_ = false;
    queue_.markStopped();
    if (pacer_ && pa_stream_get_state(pacer_) == PA_STREAM_READY) {
        core_->waitOperation(pa_stream_cork(pacer_, 1, &signalCore, core_.get()));
    }
    closeTaps();
    setSessionState(SessionState::Inactive);
    return Errc::Ok;
}

void StreamEngine::setSessionState(SessionState st) {
    session_->state = st;
    core_->notifySession(session_, [st](ISessionEvents& h) { h.onStateChanged(st); });
}

// ---------------------------------------------------------------------------------------------
// Audio thread: pacer, taps, mixing

void StreamEngine::pacerStateCb(pa_stream* s, void* userdata) {
    auto* self = static_cast<StreamEngine*>(userdata);
    if (pa_stream_get_state(s) == PA_STREAM_READY) {
        pacerSuspendedCb(s, userdata);
    }
    self->onPacerState();
}
void StreamEngine::pacerSuspendedCb(pa_stream* s, void* userdata) {
    auto* self = static_cast<StreamEngine*>(userdata);
    self->pacerSuspended_ = pa_stream_is_suspended(s) == 1;
}
void StreamEngine::pacerReadCb(pa_stream*, size_t bytes, void* userdata) {
    static_cast<StreamEngine*>(userdata)->onPacerData(bytes);
}
void StreamEngine::pacerOverflowCb(pa_stream*, void* userdata) {
    auto* self = static_cast<StreamEngine*>(userdata);
    // The server dropped audio we did not read in time: the next packet says so and the stamps
    // show how much.
    self->pendingFlags_ |= bufferflag::DataDiscontinuity;
    self->resyncPending_ = true;
}
void StreamEngine::tapStateCb(pa_stream*, void* userdata) {
    auto* tap = static_cast<Tap*>(userdata);
    tap->owner->onTapState(*tap);
}
void StreamEngine::tapReadCb(pa_stream*, size_t bytes, void* userdata) {
    auto* tap = static_cast<Tap*>(userdata);
    tap->owner->onTapData(*tap, bytes);
}

void StreamEngine::onPacerState() {
    core_->signal();
    if (!initialized_ || !pacer_) {
        return;
    }
    const pa_stream_state_t st = pa_stream_get_state(pacer_);
    if (st == PA_STREAM_READY) {
        askFragment(pacer_, pacerAskedUs_); // a period asked for while it connected
    }
    if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) {
        return;
    }
    if (!loopback_) {
        SPDLOG_INFO("PulseAudio: recording from '{}' ended ({})", deviceSource_,
                    pa_strerror(pa_context_errno(core_->context())));
        breakStream(Errc::DeviceInvalidated, DisconnectReason::DeviceRemoval);
        return;
    }
    // A process-tree stream only paces on the default sink; it goes on with the next default.
    emit(true);
    closePacer();
    pacerSink_ = PA_INVALID_INDEX;
    for (auto& [index, tap] : taps_) {
        tap->fifo.clear();
        tap->aligned = false;
        tap->owed = 0;
    }
    resyncPending_ = true;
    rehomePacer();
}

void StreamEngine::onPacerData(size_t readable) {
    if (!pacer_) {
        return;
    }
    const size_t frameBytes = channels_ * sizeof(float);
    while (readable > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(pacer_, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        readable -= std::min(readable, bytes);
        if (started_) {
            if (data) {
                pacerFifo_.push(static_cast<const float*>(data), bytes / sizeof(float));
            } else {
                pacerFifo_.pushSilence(bytes / frameBytes);
                pendingFlags_ |= bufferflag::DataDiscontinuity;
            }
        }
        pa_stream_drop(pacer_);
    }
    if (!started_) {
        return;
    }
    alignTaps();
    observeTiming();
    emit(false);
}

void StreamEngine::observeTiming() {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(pacer_, &usec, &negative) != 0) {
        return; // no timing from the server yet
    }
    int64_t latency = static_cast<int64_t>(usec) * 10;
    if (negative) {
        latency = -latency;
    }
    // The next frame to read (the end of what was read) is heard or captured `latency` before now.
    const int64_t t = core_->clock().now100ns() - latency;
    uint64_t position = outTotal_ + pacerFifo_.frames();
    if (resyncPending_) {
        resyncPending_ = false;
        if (smoother_->anchored()) {
            const int64_t late = smoother_->errorOf(position, t);
            if (late > kHoleThreshold) {
                // Audio was lost: the device position counts the frames that never came.
                const uint64_t hole = framesIn(late, rate_);
                outTotal_ += hole;
                position += hole;
                pendingFlags_ |= bufferflag::DataDiscontinuity;
            }
        }
        smoother_->reset();
    }
    smoother_->observe(position, t);
}

void StreamEngine::emit(bool everything) {
    if (monitorPending_ && outTotal_ >= monitorFrom_) {
        monitorPending_ = false;
        monitorOutput_ = true;
    }
    const size_t available = pacerFifo_.frames();
    size_t frames = available;
    if (holding_ && (!core_->inputsPending() ||
                     outTotal_ + available > holdAt_ + static_cast<uint64_t>(rate_ * kMaxHoldMs / 1000))) {
        holding_ = false;
    }
    if (!everything && holding_ && monitorOutput_) {
        frames = holdAt_ > outTotal_ ? std::min<size_t>(available, holdAt_ - outTotal_) : 0;
    } else if (!everything && !monitorOutput_) {
        // Tap audio is mixed: wait for a tap that has not yet delivered what the pacer has, but
        // never longer than its wait. PulseAudio sends a render to the taps before the monitor, so
        // there nothing is held back at all.
        // A stream that plays and whose tap has not delivered yet is waited for too, from the tap's
        // opening: the server may hand its first audio over late, with what played meanwhile.
        const int64_t now = core_->clock().now100ns();
        for (const auto& [index, tap] : taps_) {
            if (tap->aligned) {
                const size_t wait = tapWaitFrames(*tap);
                frames =
                    std::min(frames, std::max(tap->fifo.frames(), available > wait ? available - wait : 0));
            } else if (!tap->delivered && tap->playing && now - tap->openedAt < kMaxTapWaitMs * 10'000) {
                frames = 0;
            }
        }
    }
    // A tap that caught up after a long wait lets out much at once: it goes in packets of at most a
    // tenth of a second, as any reader takes them.
    const size_t most = std::max<size_t>(rate_ / 10, 1);
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(frames - done, most);
        emitPacket(n, available - done, everything);
        done += n;
    }
}

void StreamEngine::emitPacket(size_t frames, size_t available, bool everything) {
    const size_t samples = frames * channels_;
    // The sink's mix as the output goes from its queue into the packet at once; taps are mixed first.
    const float* out = nullptr;
    if (monitorOutput_) {
        out = pacerFifo_.front();
    } else {
        mix_.assign(samples, 0.0f);
        out = mix_.data();
    }
    for (auto& [index, tap] : taps_) {
        if (!tap->aligned) {
            continue; // lined up at the pacer's next arrival
        }
        const size_t got =
            monitorOutput_ ? tap->fifo.drop(frames) : tap->fifo.popAdding(mix_.data(), frames, tap->gain);
        if (got < frames) {
            // Late beyond its wait (or gone quiet): its place is silent, and what it still owes is
            // dropped when it comes, so it stays lined up. A tap that stays away longer is lined up
            // anew when it delivers again.
            // Logged where sound is missing: a stream that plays, while its taps are the output.
            if (!tap->starving && !everything && tap->playing && !monitorOutput_) {
                tap->starving = true;
                SPDLOG_WARN("PulseAudio: application stream {} delivered nothing for {:.0f} ms of the mix; "
                            "putting silence in its place",
                            index, static_cast<double>(tapWaitFrames(*tap)) * 1000.0 / rate_);
            }
            tap->silenceFrames += frames - got;
            tap->owed += frames - got;
            if (tap->owed > static_cast<size_t>(rate_ * kTapLeadMs / 1000)) {
                tap->aligned = false;
                tap->owed = 0;
                ++starvedTaps_;
            }
        }
    }
    Packet p;
    p.frames = static_cast<uint32_t>(frames);
    p.position = outTotal_;
    p.flags = pendingFlags_;
    pendingFlags_ = 0;
    if (smoother_->anchored()) {
        p.stamp = smoother_->timeAt(outTotal_);
    } else {
        p.stamp = core_->clock().now100ns() - durationOf(available, rate_);
        p.flags |= bufferflag::TimestampError;
    }
    p.bytes = queue_.spareBytes();
    p.bytes.resize(frames * params_.format.blockAlign);
    writeSamples(out, samples, params_.format, p.bytes.data());
    pacerFifo_.drop(frames);
    outTotal_ += frames;
    deliver(std::move(p));
}

bool StreamEngine::setArrivalHandler(std::function<bool()> handler) {
    // Every delivery runs under the main loop's lock, so once this holds it no call of the old
    // handler is running.
    Core::Lock lock(*core_);
    arrivalHandler_ = std::move(handler);
    return true;
}

void StreamEngine::deliver(Packet packet) {
    queue_.push(std::move(packet), core_->clock().now100ns());
    // The reader's handler takes the packet here, on the loop thread, with the read lock free.
    if (arrivalHandler_ && arrivalHandler_()) {
        return;
    }
    queue_.signal();
}

void StreamEngine::onTapState(Tap& tap) {
    const pa_stream_state_t st = pa_stream_get_state(tap.stream);
    if (st == PA_STREAM_READY) {
        askFragment(tap.stream, tap.askedUs);
    }
    if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) {
        return;
    }
    // Its application stream ended or moved: a change event follows and reconcile() decides.
    const uint32_t input = tap.input;
    ++tapFailures_[input];
    closeTap(tap);
    taps_.erase(input); // destroys `tap`
}

size_t StreamEngine::tapWaitFrames(const Tap& tap) const {
    // A stream that plays delivers: its audio is only late. One that is paused has nothing to come.
    return tap.playing ? std::max(delayFrames_, static_cast<size_t>(rate_ * kMaxTapWaitMs / 1000))
                       : delayFrames_;
}

size_t StreamEngine::tapLeadFrames(const Tap& tap) const {
    // A tap lined up while its audio came late runs ahead of the pacer once it catches up: by as
    // much as the output may wait for it.
    return static_cast<size_t>(rate_ * kTapLeadMs / 1000) + tapWaitFrames(tap);
}

void StreamEngine::noteTapArrival(Tap& tap) {
    if (tap.starving) {
        tap.starving = false;
        SPDLOG_WARN("PulseAudio: application stream {} is back; {:.1f} ms of silence was put in its place",
                    tap.input, static_cast<double>(tap.silenceFrames) * 1000.0 / rate_);
        tap.silenceFrames = 0;
    }
}

void StreamEngine::onTapData(Tap& tap, size_t readable) {
    const size_t frameBytes = channels_ * sizeof(float);
    while (readable > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(tap.stream, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        readable -= std::min(readable, bytes);
        if (started_ && pacer_) {
            if (data) {
                tap.fifo.push(static_cast<const float*>(data), bytes / sizeof(float));
            } else {
                tap.fifo.pushSilence(bytes / frameBytes);
            }
        }
        pa_stream_drop(tap.stream);
    }
    noteTapArrival(tap);
    tap.delivered = tap.delivered || !tap.fifo.empty();
    if (tap.owed > 0) {
        tap.owed -= tap.fifo.drop(tap.owed);
    }
    const size_t lead = tapLeadFrames(tap);
    if (!tap.aligned) {
        // Waits for the pacer's next arrival to be lined up; keeps no more than the lead meanwhile.
        if (tap.fifo.frames() > lead) {
            tap.fifo.drop(tap.fifo.frames() - lead);
        }
    } else if (tap.fifo.frames() > pacerFifo_.frames() + lead) {
        tap.fifo.drop(tap.fifo.frames() - pacerFifo_.frames());
    }
}

void StreamEngine::alignTaps() {
    // The server hands a render's audio to the streams fixed on one application before it posts the
    // same render to the sink's monitor, and sends it in that order: a tap that has just delivered is
    // as far as the pacer will be after its next arrival. Lining the tap up with the pacer's newest
    // frame when the tap itself arrives would put it one delivery early, and the switch between
    // the mix and the taps would skip (and later repeat) that much.
    for (auto& [index, tap] : taps_) {
        if (tap->aligned || tap->fifo.empty()) {
            continue;
        }
        const size_t level = pacerFifo_.frames();
        const size_t got = tap->fifo.frames();
        if (level > got) {
            tap->fifo.padFront(level - got);
        } else {
            tap->fifo.drop(got - level);
        }
        tap->aligned = true;
        tap->owed = 0;
        tapFailures_.erase(tap->input);
    }
}

bool StreamEngine::treeMayPlay() const {
    // Left out is this very process: this backend opens no playback streams, so only a child
    // process could play for it. Any other tree may start a stream at any moment, and its taps must
    // already run then for the switch to lose nothing (a tap opened after the announcement starts
    // a render or more after the tree's first sound may already be in the sink's mix).
    return pulse::treeMayPlay(loopback_->targetProcessId);
}

bool StreamEngine::inTree(const SinkInputRecord& input) {
    if (input.pid == 0 || !loopback_) {
        return false;
    }
    auto it = treeCache_.find(input.index);
    if (it != treeCache_.end() && it->second.first == input.pid) {
        return it->second.second;
    }
    const bool member = inProcessTree(input.pid, loopback_->targetProcessId);
    treeCache_[input.index] = {input.pid, member};
    return member;
}

void StreamEngine::rehomePacer() {
    if (!loopback_ || !started_) {
        return;
    }
    const SinkRecord* sink = core_->defaultSink();
    if (!sink || (pacer_ && pacerSink_ == sink->index)) {
        return;
    }
    if (pacer_) {
        emit(true);
        closePacer();
        for (auto& [index, tap] : taps_) {
            tap->fifo.clear();
            tap->aligned = false;
            tap->owed = 0;
        }
        resyncPending_ = true;
    }
    pacerFifo_.clear();
    pacerSink_ = sink->index;
    if (openPacer(sink->monitorSource, false) != Errc::Ok) {
        SPDLOG_WARN("PulseAudio: cannot pace an application capture on '{}'", sink->name);
        pacerSink_ = PA_INVALID_INDEX;
    }
}

void StreamEngine::reconcile() {
    if (!loopback_ || !started_ || !core_->context()) {
        return;
    }
    const bool include = loopback_->mode == ProcessLoopbackMode::IncludeTargetProcessTree;
    const auto& inputs = core_->sinkInputs();
    std::erase_if(treeCache_, [&](const auto& e) { return inputs.find(e.first) == inputs.end(); });
    std::erase_if(tapFailures_, [&](const auto& e) { return inputs.find(e.first) == inputs.end(); });

    // A chosen tree is heard wherever it plays. Everything but a tree is what the default output
    // plays: a stream on another sink is not in its mix, and is often on its way somewhere else (a
    // virtual sink whose monitor is an input), so taking it here would hear it twice.
    bool treePlays = false;
    std::vector<uint32_t> wanted;
    for (const auto& [index, input] : inputs) {
        if (!include && input.sink != pacerSink_) {
            continue;
        }
        const bool member = inTree(input);
        treePlays = treePlays || member;
        if (member == include) {
            wanted.push_back(index);
        }
    }
    if (!include && !treePlays && !treeMayPlay()) {
        // The sink's mix is the output and stays it: taps would only be thrown away.
        wanted.clear();
    }
    for (auto it = taps_.begin(); it != taps_.end();) {
        const auto in = inputs.find(it->first);
        const bool keep = std::find(wanted.begin(), wanted.end(), it->first) != wanted.end() &&
                          in != inputs.end() && in->second.sink == it->second->sink && it->second->stream;
        if (keep) {
            it->second->gain = in->second.gain;
            it->second->playing = !in->second.corked;
            ++it;
        } else {
            closeTap(*it->second);
            it = taps_.erase(it);
        }
    }
    const pa_sample_spec ss = sampleSpec();
    const pa_channel_map map = channelMapFor(channels_, params_.format.channelMask);
    const pa_buffer_attr attr = recordAttr(ss, fragmentUs_);
    for (uint32_t index : wanted) {
        if (taps_.count(index) || tapFailures_[index] >= kMaxTapFailures) {
            continue;
        }
        const SinkInputRecord& input = inputs.at(index);
        const SinkRecord* sink = core_->sinkByIndex(input.sink);
        if (!sink) {
            continue;
        }
        auto tap = std::make_unique<Tap>();
        tap->owner = this;
        tap->input = index;
        tap->sink = input.sink;
        tap->fifo = SampleFifo(channels_);
        tap->gain = input.gain;
        tap->playing = !input.corked;
        tap->openedAt = core_->clock().now100ns();
        tap->stream = newStream(core_->context(), "Kestrelux application tap", ss, map);
        if (!tap->stream) {
            ++tapFailures_[index];
            continue;
        }
        tap->askedUs = fragmentUs_;
        pa_stream_set_monitor_stream(tap->stream, index);
        pa_stream_set_state_callback(tap->stream, &StreamEngine::tapStateCb, tap.get());
        pa_stream_set_read_callback(tap->stream, &StreamEngine::tapReadCb, tap.get());
        if (pa_stream_connect_record(tap->stream, sink->monitorSource.c_str(), &attr,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
            ++tapFailures_[index];
            closeTap(*tap);
            continue;
        }
        taps_[index] = std::move(tap);
    }
    const bool monitor = !include && !treePlays;
    if (!monitor) {
        monitorOutput_ = false;
        monitorPending_ = false;
    } else if (!monitorOutput_ && !monitorPending_) {
        // The excluded tree stopped playing, but the sink's mix of the last moments (held back here,
        // or on its way) still has its sound: take the mix again only after that has passed.
        monitorPending_ = true;
        monitorFrom_ = outTotal_ + pacerFifo_.frames() + static_cast<uint64_t>(rate_ * kMixStaleMs / 1000);
    }
}

void StreamEngine::breakStream(Errc error, DisconnectReason reason) {
    if (!queue_.fail(error)) {
        return;
    }
    closeTaps();
    closePacer();
    started_ = false;
    if (!session_->disconnected) {
        session_->disconnected = true;
        core_->notifySession(session_, [reason](ISessionEvents& h) { h.onSessionDisconnected(reason); });
    }
}

void StreamEngine::onServerLost() {
    if (initialized_) {
        breakStream(Errc::ServiceUnavailable, DisconnectReason::ServerShutdown);
    }
}

void StreamEngine::onDevicesChanged() {
    if (!initialized_) {
        return;
    }
    if (!loopback_) {
        const auto info = core_->endpointInfo(endpointId_);
        if (!info || info->state != state::Active) {
            breakStream(Errc::DeviceInvalidated, DisconnectReason::DeviceRemoval);
        }
        return;
    }
    rehomePacer();
    reconcile();
}

void StreamEngine::onInputAnnounced() {
    if (initialized_ && started_ && loopback_ &&
        loopback_->mode == ProcessLoopbackMode::ExcludeTargetProcessTree && !holding_) {
        holding_ = true;
        holdAt_ = outTotal_ + pacerFifo_.frames();
    }
}

void StreamEngine::onInputsChanged() {
    if (initialized_ && loopback_) {
        reconcile();
    }
}

// ---------------------------------------------------------------------------------------------
// Reader side

WaitResult StreamEngine::waitForData(uint32_t timeoutMs) {
    return queue_.wait(timeoutMs);
}

void StreamEngine::wake() {
    queue_.signal();
}

bool StreamEngine::audioOwed() {
    const int64_t now = core_->clock().now100ns();
    // Before its first packet a started stream owes that one: a sink that runs in long periods (an
    // idle null sink, players that ask for large buffers) renders for a new stream only at its next
    // period, up to 2 s after the start.
    const int64_t since = queue_.lastActivity();
    return queue_.failure() == Errc::Ok && !pacerSuspended_ && since != 0 && now - since < kOwedFor;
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

class PulseSession final : public IAudioSession {
public:
    PulseSession(std::shared_ptr<Core> core, std::shared_ptr<SessionShared> shared)
        : core_(std::move(core)), shared_(std::move(shared)) {}
    SessionState state() const override { return shared_->state.load(); }
    Errc registerEvents(std::shared_ptr<ISessionEvents> events) override {
        if (!events) {
            return Errc::InvalidArgument;
        }
        std::lock_guard<std::recursive_mutex> lock(core_->dispatcher().runMutex());
        shared_->handlers.push_back(std::move(events));
        return Errc::Ok;
    }
    Errc unregisterEvents(const std::shared_ptr<ISessionEvents>& events) override {
        std::lock_guard<std::recursive_mutex> lock(core_->dispatcher().runMutex());
        auto& v = shared_->handlers;
        const auto it = std::find(v.begin(), v.end(), events);
        if (it == v.end()) {
            return Errc::NotFound;
        }
        v.erase(it);
        return Errc::Ok;
    }

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<SessionShared> shared_;
};

} // namespace

Result<std::shared_ptr<IAudioSession>> PulseCaptureStream::session() {
    return std::shared_ptr<IAudioSession>(
        std::make_shared<PulseSession>(engine_->core(), engine_->sessionShared()));
}

Result<std::shared_ptr<ICaptureStream>> PulseActivation::result() {
    std::lock_guard<std::mutex> lock(mu_);
    if (abandoned_ || !stream_) {
        return Errc::NotInitialized;
    }
    return stream_;
}

void PulseActivation::abandon() {
    std::shared_ptr<ICaptureStream> drop;
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    drop = std::move(stream_);
}

// ---------------------------------------------------------------------------------------------
// Meters

MeterEngine::MeterEngine(std::shared_ptr<Core> core, std::string sourceName)
    : core_(std::move(core)), sourceName_(std::move(sourceName)) {}

MeterEngine::~MeterEngine() {
    Core::Lock lock(*core_);
    core_->removeMeter(this);
    release();
}

void MeterEngine::release() {
    dropStream(stream_);
}

Errc MeterEngine::open() {
    Core::Lock lock(*core_);
    if (!core_->context()) {
        return Errc::ServiceUnavailable;
    }
    pa_sample_spec ss;
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = 50;
    ss.channels = 1;
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    stream_ = newStream(core_->context(), "Kestrelux level", ss, map);
    if (!stream_) {
        return core_->errorOf(pa_context_errno(core_->context()));
    }
    pa_stream_set_state_callback(stream_, &MeterEngine::stateCb, this);
    pa_stream_set_read_callback(stream_, &MeterEngine::readCb, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = sizeof(float);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attr, flags) < 0) {
        const Errc e = core_->errorOf(pa_context_errno(core_->context()));
        release();
        return e;
    }
    core_->addMeter(this);
    return Errc::Ok;
}

void MeterEngine::stateCb(pa_stream* s, void* userdata) {
    auto* self = static_cast<MeterEngine*>(userdata);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        self->broken_ = true;
        self->release();
    }
    self->core_->signal();
}

void MeterEngine::readCb(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<MeterEngine*>(userdata);
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        if (data && bytes >= sizeof(float)) {
            const auto* v = static_cast<const float*>(data);
            float peak = 0.0f;
            for (size_t i = 0; i < bytes / sizeof(float); ++i) {
                peak = std::max(peak, std::fabs(v[i]));
            }
            self->peak_.store(std::min(peak, 1.0f));
        }
        pa_stream_drop(s);
    }
}

void MeterEngine::onServerLost() {
    broken_ = true;
    release();
}

Result<float> MeterEngine::peak() {
    Core::Lock lock(*core_);
    if (broken_ || !stream_) {
        return core_->available() == Errc::Ok ? Errc::DeviceInvalidated : Errc::ServiceUnavailable;
    }
    return peak_.load();
}

} // namespace kestrelux::audio::pulse::detail
