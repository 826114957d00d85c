/*
 * Measures how loud one process plays on one sink by recording a peak-detected signal from each of
 * its sink inputs. open() connects the taps under the core's lock and returns without waiting for
 * them; the stream callbacks then store each tap's latest value and signal the core, which wakes a
 * waiting peak(). The set of taps is fixed in open(), so a stream the process starts later is not
 * metered until a new meter is opened.
 */
#include "platform/audio/pulse/PulseSessionMeter.h"

#include "platform/audio/pulse/PulseAudioSystem.h"
#include "platform/audio/pulse/PulseCore.h"

#include <algorithm>
#include <cmath>
#include <pulse/pulseaudio.h>

namespace kestrelux::audio::pulse {

namespace detail {

namespace {

void drop(pa_stream*& s) {
    if (!s) {
        return;
    }
    // Callbacks go first, so that neither the disconnect nor a later event can reach a Tap about
    // to be freed.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) {
        pa_stream_disconnect(s);
    }
    pa_stream_unref(s);
    s = nullptr;
}

} // namespace

Result<std::shared_ptr<IPeakMeter>>
SessionMeter::open(std::shared_ptr<Core> core, const std::string& sinkEndpointId, uint32_t processId) {
    Core::Lock lock(*core);
    if (const Errc e = core->refresh(); e != Errc::Ok) {
        return e;
    }
    const SinkRecord* sink = core->sinkById(sinkEndpointId);
    if (!sink) {
        return Errc::NotFound;
    }
    auto meter = std::shared_ptr<SessionMeter>(new SessionMeter(core));
    // A meter without taps is valid: peak() has nothing to wait for and returns 0 while the server
    // is available.
    if (processId == 0) {
        return std::shared_ptr<IPeakMeter>(meter);
    }
    pa_sample_spec ss;
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = 50;
    ss.channels = 1;
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    for (const auto& [index, input] : core->sinkInputs()) {
        if (input.sink != sink->index || input.pid != processId) {
            continue;
        }
        auto tap = std::make_unique<Tap>();
        // The callbacks keep raw pointers to the tap and, through it, to the meter. Each tap is
        // allocated on its own, so its address survives growth of `taps_`.
        tap->owner = meter.get();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Kestrelux census");
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        tap->stream = pa_stream_new_with_proplist(core->context(), "Kestrelux census", &ss, &map, props);
        pa_proplist_free(props);
        if (!tap->stream) {
            continue;
        }
        // Narrows the sink's monitor to this one sink input; libpulse accepts this only before the
        // stream is connected.
        pa_stream_set_monitor_stream(tap->stream, index);
        pa_stream_set_state_callback(tap->stream, &SessionMeter::stateCb, tap.get());
        pa_stream_set_read_callback(tap->stream, &SessionMeter::readCb, tap.get());
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // One float per fragment, so each reading is sent by itself rather than batched.
        attr.fragsize = sizeof(float);
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(tap->stream, sink->monitorSource.c_str(), &attr, flags) < 0) {
            // A stream that cannot connect is left out and the others still count, so open()
            // succeeds even if no tap could be made.
            drop(tap->stream);
            continue;
        }
        meter->taps_.push_back(std::move(tap));
    }
    return std::shared_ptr<IPeakMeter>(meter);
}

SessionMeter::~SessionMeter() {
    // Held while the streams are dropped, so no callback is running on a tap; the taps themselves
    // are freed after this body.
    Core::Lock lock(*core_);
    for (auto& tap : taps_) {
        drop(tap->stream);
    }
}

void SessionMeter::stateCb(pa_stream* s, void* userdata) {
    auto* tap = static_cast<Tap*>(userdata);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // The stream is only marked here and stays allocated until the destructor drops it.
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        tap->failed = true;
    }
    tap->owner->core_->signal();
}

void SessionMeter::readCb(pa_stream* s, size_t, void* userdata) {
    auto* tap = static_cast<Tap*>(userdata);
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        // A hole in the recording has a size but null data: it leaves the reading as it was, yet
        // must still be dropped below for the next peek to advance.
        if (data && bytes >= sizeof(float)) {
            const auto* v = static_cast<const float*>(data);
            float peak = 0.0f;
            for (size_t i = 0; i < bytes / sizeof(float); ++i) {
                peak = std::max(peak, std::fabs(v[i]));
            }
            // Replaces the previous value instead of keeping a maximum: fragments peaking at 0.9
            // and then 0.1 leave 0.1.
            tap->peak.store(std::min(peak, 1.0f));
            tap->seen = true;
        }
        pa_stream_drop(s);
    }
    tap->owner->core_->signal();
}

Result<float> SessionMeter::peak() {
    Core::Lock lock(*core_);
    if (core_->available() != Errc::Ok) {
        return Errc::ServiceUnavailable;
    }
    // A timeout is not an error: a tap still silent after 200 ms counts with its initial 0. Once
    // every tap has reported or failed, later calls no longer wait.
    core_->wait(
        [&] {
            return std::all_of(taps_.begin(), taps_.end(),
                               [](const auto& t) { return t->seen || t->failed; });
        },
        200);
    float peak = 0.0f;
    for (const auto& tap : taps_) {
        // A failed tap keeps its last value, which would otherwise hold the meter up after the
        // stream is gone.
        if (!tap->failed) {
            peak = std::max(peak, tap->peak.load());
        }
    }
    return peak;
}

} // namespace detail

Result<std::shared_ptr<IPeakMeter>> PulseAudioSystem::openSessionMeter(const std::string& renderEndpointId,
                                                                       uint32_t processId) {
    // Sharing `core_` keeps the core alive for as long as the meter exists.
    return detail::SessionMeter::open(core_, renderEndpointId, processId);
}

} // namespace kestrelux::audio::pulse
