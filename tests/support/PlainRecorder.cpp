/*
 * Records a source through libpulse's threaded main loop. The constructor connects a context and
 * then a stream, sleeping until each is ready or has failed; from then on onRead() hands the data
 * to the sink on the loop's thread. Once that thread runs, the constructor and stop() touch the
 * context and stream only with the loop's lock held.
 */
#include "tests/support/PlainRecorder.h"

#include <pulse/pulseaudio.h>

namespace kxtest {

namespace {
// Wakes the constructor, which sleeps in pa_threaded_mainloop_wait and then reads the state again
// itself.
void signalLoop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void signalStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
} // namespace

PlainRecorder::PlainRecorder(const std::string& source, uint32_t channels, Sink sink, uint32_t rate,
                             double bufferSeconds)
    : sink_(std::move(sink)), channels_(channels) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kx-plain-recorder");
    pa_context_set_state_callback(context_, signalLoop, loop_);
    // Locked before the thread starts, so no state change can slip in between a check of the state
    // and the wait for the next one.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0 ||
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error_ = "cannot connect";
        pa_threaded_mainloop_unlock(loop_);
        return;
    }
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            error_ = std::string("connection failed: ") + pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(loop_);
            return;
        }
        // The wait gives up the lock while asleep, which lets the loop's thread run the callbacks,
        // and holds it again on return.
        pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, rate, static_cast<uint8_t>(channels)};
    pa_stream* s = pa_stream_new(context_, "kx-plain-recorder", &sampleSpec, nullptr);
    pa_stream_set_state_callback(s, signalStream, loop_);
    pa_stream_set_read_callback(s, onRead, this);
    pa_buffer_attr attr;
    // With the defaults and 2 channels a frame is 8 bytes, so 10 s at 48000 Hz make 3840000 bytes,
    // and the 10 ms fragment below 3840.
    attr.maxlength =
        static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(bufferSeconds * 1e6), &sampleSpec));
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &sampleSpec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    if (pa_stream_connect_record(s, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        error_ = std::string("cannot record: ") + pa_strerror(pa_context_errno(context_));
        pa_stream_unref(s);
        pa_threaded_mainloop_unlock(loop_);
        return;
    }
    while (pa_stream_get_state(s) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
            error_ = std::string("stream failed: ") + pa_strerror(pa_context_errno(context_));
            pa_stream_unref(s);
            pa_threaded_mainloop_unlock(loop_);
            return;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    // Set only once the stream is ready, so ok() stays false on each early return above.
    stream_ = s;
    pa_threaded_mainloop_unlock(loop_);
}

void PlainRecorder::onRead(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<PlainRecorder*>(self);
    const size_t frameBytes = r->channels_ * sizeof(float);
    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the buffer is empty, and then pa_stream_drop must not be called. A null
    // pointer with a length is a hole, which has to be dropped like data.
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
        if (data) {
            r->sink_(static_cast<const float*>(data), bytes / frameBytes);
        } else {
            r->holeBytes_ += bytes;
        }
        pa_stream_drop(s);
    }
}

void PlainRecorder::stop() {
    // A second call, such as the destructor's after an explicit stop(), finds no loop and does
    // nothing.
    if (!loop_) {
        return;
    }
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // Unlocked first, because stopping the loop joins its thread, which may need the lock to
    // finish.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

PlainRecorder::~PlainRecorder() {
    stop();
}

} // namespace kxtest
