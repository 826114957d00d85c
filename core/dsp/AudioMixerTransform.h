#pragma once
// The application mixer: mixes several input streams of one format into one, on a thread of its
// own. Each input (a stream id given at construction, pushed by its own capture thread) has a
// 500 ms buffer; as soon as every live input holds 10 ms, the mixer mixes what they have in common
// and pushes it downstream on stream 0. A packet of size 0 ends an input; once one input has ended
// the others are mixed without waiting for 10 ms, and an ended input leaves the mix when its buffer
// is empty. When every input has ended and drained, the mixer finishes and its thread leaves.
//
// An input that delivers nothing (an application that plays nothing) would hold every other input
// back once their buffers are full, and their capture threads with them. An input that has
// delivered nothing for longer than the buffer holds (500 ms on the mixer's clock, or as set)
// while another input's buffer is full goes idle: it is mixed as silence, and the others go on without
// waiting for it, until it delivers again; what it delivers then joins the mix from that point on.
//
// Lifecycle: construct; setErrorCallback; start; push...; a size-0 packet per input; stop;
// destroy. A pusher whose buffer is full waits for room (never while the mixer is finished). If
// the mixing thread fails, it reports MediaFilterError::CaptureException, releases every waiting
// pusher and refuses further pushes; stop then returns at once.

#include "base/os/Clock.h"
#include "core/dsp/MediaNode.h"
#include "core/dsp/PcmMixer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrelux::dsp {

// One input's bounded byte buffer: data owned by the buffer and zero-filled at construction,
// a capacity and a fill (both in bytes). Not synchronised: the mixer guards it.
class AudioBuffer {
public:
    explicit AudioBuffer(uint32_t capacity) : data_(capacity, 0) {}

    uint32_t capacity() const { return static_cast<uint32_t>(data_.size()); }
    uint32_t fill() const { return fill_; }
    uint32_t space() const { return capacity() - fill_; }
    const uint8_t* data() const { return data_.data(); }

    // Appends `size` bytes; the caller made sure they fit.
    void append(const uint8_t* bytes, uint32_t size);
    // Appends `size` bytes of silence (zero samples); the caller made sure they fit.
    void appendSilence(uint32_t size);
    // Removes the first `size` bytes (at most the fill); the rest moves to the front.
    void consume(uint32_t size);

private:
    std::vector<uint8_t> data_;
    uint32_t fill_ = 0;
};

class AudioMixerTransform : public IMediaSink {
public:
    // What an input holds, for diagnostics and tests.
    struct InputState {
        uint32_t fill = 0;
        uint32_t capacity = 0;
        bool ended = false;
        float gain = 1.0f;
    };

    // `gains` are matched to `streamIds` in order: a missing gain is 1.0, every gain is clamped to
    // 0..1, extra gains are ignored. Throws std::runtime_error for a format PcmMixer refuses or a
    // sample rate below 100 Hz, and std::invalid_argument "AudioMixerTransform: At least one input
    // stream is required." for no stream ids (or for a stream id given twice).
    // `clock` times how long an input has delivered nothing; it must outlive the mixer.
    AudioMixerTransform(std::shared_ptr<IMediaSink> sink, std::vector<uint32_t> streamIds,
                        const AudioDescription& format, std::vector<float> gains,
                        const os::IClock& clock = os::SteadyClock::instance());
    // Ends the mixing thread whatever state the inputs are in (also after a stop that threw).
    ~AudioMixerTransform() override;
    AudioMixerTransform(const AudioMixerTransform&) = delete;
    AudioMixerTransform& operator=(const AudioMixerTransform&) = delete;

    // Starts the mixing thread. Does nothing while it runs, or when every input has already ended
    // and drained.
    void start() override;
    // Waits for the mixing thread to drain the inputs and leave. Unless the mixer has finished,
    // every input must have ended first: otherwise throws std::runtime_error "Cannot stop
    // AudioMixerTransform: Not all streams have reached EOS." and leaves the mixer running.
    void stop() override;
    void setErrorCallback(MediaErrorCallback callback) override;

    // Appends the packet to the input `streamIndex`, waiting while its buffer is full; a packet of
    // size 0 ends that input. Throws std::runtime_error when the mixer has finished ("push received
    // in AudioMixerTransform while it's stopped"), for a packet larger than 500 ms ("Too big buffer
    // received in audio mixer"), for a stream id not given at construction, for data after the
    // input's end, and for a packet that is not a whole number of frames.
    void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) override;

    // One mixing step on the caller's thread, as the mixing thread runs it; true when it moved data
    // (mixed, or dropped an ended input). For a mixer that is not started (tests drive it this way).
    bool runMixingStep();

    // How long an input may deliver nothing while another's buffer is full before it goes idle
    // (the buffer's length unless set). For inputs whose audio may come late in a burst longer than
    // the buffer: the others then wait for it that long. Call before start.
    void setIdleAfter(int64_t ns);

    // Diagnostics.
    std::optional<InputState> inputState(uint32_t streamId) const;
    // Whether the input is currently mixed as silence because it delivered nothing.
    bool inputIdle(uint32_t streamId) const;
    bool finished() const { return finished_.load(); }
    // Mixing steps run so far (each wake of the thread runs at least one).
    uint64_t stepCount() const { return steps_.load(); }
    // Bytes in 10 ms of audio of this format.
    uint32_t bytesPer10ms() const { return b10_; }

private:
    struct Input {
        uint32_t id;
        AudioBuffer buffer;
        bool ended = false;
        bool idle = false;          // mixed as silence until it delivers again
        uint32_t waitingFor = 0;    // bytes a pusher waits to append (0: none waits)
        int64_t lastDeliveryNs = 0; // the mixer's clock at its last packet (or at start)
    };

    void mixingThreadRoutine();
    // Marks idle the inputs that hold everyone up: another input's buffer is full and they have
    // delivered nothing for the buffer's length. Sets idleDeadlineNs_ to when the next one would
    // qualify (0: none waits to).
    void idleStarvedInputs();
    bool mixingStep();
    void mixBytes(uint32_t size);
    Input* findInput(uint32_t streamId);
    const Input* findInput(uint32_t streamId) const;

    std::shared_ptr<IMediaSink> sink_;
    AudioDescription format_;
    uint32_t frameBytes_ = 0; // channels * bytes per sample
    uint32_t b10_ = 0;
    std::vector<uint32_t> knownIds_;

    mutable std::mutex mutex_;
    std::condition_variable data_;  // wakes the mixing thread
    std::condition_variable space_; // wakes pushers waiting for room
    PcmMixer mixer_;
    std::vector<Input> inputs_; // in the order of the stream ids; gain i of mixer_ belongs to input i
    std::vector<uint8_t> mixBuffer_;
    std::vector<const uint8_t*> areas_;

    const os::IClock& clock_;
    int64_t bufferNs_ = 0;
    int64_t idleAfterNs_ = 0;
    int64_t idleDeadlineNs_ = 0;

    uint64_t framesSent_ = 0;
    int64_t anchor_ = 0;
    bool anchorSet_ = false;

    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> steps_{0};
    MediaErrorCallback errorCallback_;
    std::thread thread_;
};

} // namespace kestrelux::dsp
