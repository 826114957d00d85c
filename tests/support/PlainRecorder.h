#pragma once
// A plain recording client of the audio server (libpulse's own stream, nothing of ours in between)
// on one of its sources, read in a thread of its own: what the server itself hands any recorder. A
// test that records the same source through our capture holds it to this view, so that the server's
// own holes (a starved server mixing silence for a player that ran dry) are told from ours.
//
//   kxtest::PlainRecorder monitor("kx_speakers.monitor", 2, [&](const float* s, uint64_t frames) { ... });
//   ... monitor.stop();   // after it, no more calls

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace kxtest {

class PlainRecorder {
public:
    // Called on the recorder's thread with interleaved float frames at `rate`.
    using Sink = std::function<void(const float* samples, uint64_t frames)>;

    // Connects to the server of PULSE_SERVER and starts recording `source`; the server keeps up to
    // `bufferSeconds` for it when its thread is held up.
    PlainRecorder(const std::string& source, uint32_t channels, Sink sink, uint32_t rate = 48000,
                  double bufferSeconds = 10.0);
    ~PlainRecorder();
    PlainRecorder(const PlainRecorder&) = delete;
    PlainRecorder& operator=(const PlainRecorder&) = delete;

    // Whether it records; the reason when not.
    bool ok() const { return stream_ != nullptr; }
    const std::string& error() const { return error_; }
    // Bytes the server reported lost to this recorder (a hole in what it handed over).
    uint64_t holeBytes() const { return holeBytes_; }
    // Ends the recording; the sink is not called afterwards.
    void stop();

private:
    static void onRead(pa_stream* s, size_t bytes, void* self);
    Sink sink_;
    uint32_t channels_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::string error_;
    std::atomic<uint64_t> holeBytes_{0};
};

} // namespace kxtest
