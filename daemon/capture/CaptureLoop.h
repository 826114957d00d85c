#pragma once
// The capture-loop skeleton every capture source runs on its thread: wait for the stream's signal,
// drain every waiting packet through the timestamp latch (silence for holes, trimmed overlaps,
// conversion to the pushed layout), and with keepTimelineWhenIdle fill idle time with silence that
// trails real time by 100 ms (unless the stream says its audio is only late). A source supplies
// what differs through a CaptureFamily.

#include "core/dsp/MediaNode.h"
#include "core/dsp/SilencePusher.h"
#include "core/dsp/TimestampLatch.h"
#include "platform/audio/AudioSystem.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrelux::daemon {

enum class CaptureStep { NextPacketSize, GetBuffer, ReleaseBuffer };

// What a source family adds to the shared loop. All hooks run on the thread that drains.
class CaptureFamily {
public:
    virtual ~CaptureFamily() = default;
    // Converts `frames` captured frames at `in` into pushed frames at `out`.
    virtual void convert(const uint8_t* in, uint8_t* out, uint32_t frames) = 0;
    // The stamp pushed audio and silence carry for a latched stamp.
    virtual int64_t adjustTimestamp(int64_t stamp) { return stamp; }
    // Before a packet is validated; `firstSinceReset` while the latch has seen nothing yet.
    virtual void beforeValidate(const audio::CaptureBuffer& buffer, int64_t now, bool firstSinceReset) {
        (void)buffer;
        (void)now;
        (void)firstSinceReset;
    }
    // The latch did not use a position as reported; the family logs it within its limit.
    virtual void onAnomaly(const dsp::LatchResult& result, int64_t raw, int64_t now) = 0;
    // A hole is about to be filled with `result.gapFrames` of silence.
    virtual void onHole(const dsp::LatchResult& result, bool discontinuity) = 0;
    // Pushed audio, just before the push.
    virtual void onAudioData(const uint8_t* data, uint32_t frames) {
        (void)data;
        (void)frames;
    }
    // A stream call failed: log and throw the family's error. `sinkAttached` tells the two
    // release paths apart.
    [[noreturn]] virtual void fail(CaptureStep step, audio::Errc error, bool sinkAttached) = 0;
};

// Raises the calling capture thread to the audio system's real-time class for as long as the
// returned scope lives; logs the outcome under `who`. A refusal (or an exception: the thread must
// still run its loop, it owes the stream its endReading) leaves it at normal priority (nullptr).
std::unique_ptr<audio::IThreadPriorityScope> raiseCaptureThreadPriority(audio::IAudioSystem& audio,
                                                                        const char* who);

class CaptureLoop {
public:
    explicit CaptureLoop(CaptureFamily& family) : family_(family) {}

    // On the control thread, before the capture thread starts: the latch is reset and the buffers
    // are sized, so the thread allocates nothing for ordinary packets.
    void prepare(uint32_t sampleRate, uint32_t capturedBytesPerFrame, uint32_t outputBytesPerFrame,
                 bool fillUnflaggedGaps, int64_t maxGap);

    dsp::TimestampLatch& latch() { return latch_; }

    // Delivers every packet the stream holds. Throws through CaptureFamily::fail.
    void drain(audio::ICaptureStream& stream, dsp::IMediaSink* sink, const os::IClock& clock);

    // Silence for the idle time up to `now` (keepTimelineWhenIdle).
    void fillIdle(dsp::IMediaSink& sink, int64_t now);

    // The thread body: runs while `running` is set. The owner calls stream.beginReading() before
    // it starts the thread; run calls endReading when it returns or throws. When `sink` never waits
    // (IMediaSink::pushMayWait) and the stream offers it, packets are drained on the audio system's
    // thread as they arrive (ICaptureStream::setArrivalHandler), one drain at a time; the handler
    // is gone when run returns.
    void run(audio::ICaptureStream& stream, dsp::IMediaSink* sink, const os::IClock& clock,
             const std::atomic<bool>& running, bool keepTimelineWhenIdle);

    static constexpr uint32_t kIdleWaitMs = 20;
    static constexpr uint32_t kWaitMs = 200;
    // While the delivery thread drains and no idle time is filled, the loop's thread has nothing to
    // do until it is woken (stop, a broken stream, a packet the handler could not take): its wait
    // only bounds how long a lost wake-up could hold it.
    static constexpr uint32_t kHandledWaitMs = 5000;

private:
    CaptureFamily& family_;
    dsp::TimestampLatch latch_;
    dsp::SilencePusher silence_;
    uint32_t capturedBytesPerFrame_ = 0;
    uint32_t outputBytesPerFrame_ = 0;
    std::vector<uint8_t> out_;
    std::mutex drainMu_; // one drain (or idle fill) at a time: this thread's or the audio system's
    std::atomic<bool> inlineFailed_{false};
};

} // namespace kestrelux::daemon
