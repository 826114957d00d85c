#pragma once
// The thread "Kestrelux capture-record" of every prepared plug-in instance: it reads the plug-in
// ring outside the audio callback. In route mode it claims a reader slot of its own (the meter
// slot) only to measure levels; in record mode it drains the instance's reader slot under
// `readerLock`, applies gain and mono, converts to the running take's rate and hands the audio to
// the recorder. In both modes it raises the four meters to each pass's levels (the editor takes
// them on its tick) and keeps the lease stamps of both slots fresh. No JUCE: it shares the session
// state with the audio callback and the session thread, and its suite runs under ThreadSanitizer.

#include "plugin/live/SincResampler.h"
#include "plugin/session/CaptureSessionState.h"
#include "plugin/session/RecorderInput.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrelux::plugin {

class CaptureRecordThread {
public:
    static constexpr int kMaxFrames = 1024;
    static constexpr int kIdleWaitMs = 20;
    static constexpr int kActiveWaitMs = 4;

    // `gain` (dB) and `mono` (on at 0.5 and above) are the processor's raw parameter values; null
    // reads as 0.
    CaptureRecordThread(CaptureSessionState& state, RecorderInput& recorder,
                        const std::atomic<float>* gain = nullptr, const std::atomic<float>* mono = nullptr);
    ~CaptureRecordThread();
    CaptureRecordThread(const CaptureRecordThread&) = delete;
    CaptureRecordThread& operator=(const CaptureRecordThread&) = delete;

    void setParameterValues(const std::atomic<float>* gain, const std::atomic<float>* mono);
    // Starts the thread when it is not running.
    void start();
    // Tells it to end, wakes it and waits up to `timeoutMs`; true when it ended (joined). A thread
    // still running then stays joinable; the destructor joins it without a limit.
    bool stop(int timeoutMs = 2000);
    bool running() const { return thread_.joinable(); }

    // One pass on the caller's thread (tests); returns the frames read.
    int runPassForTesting() { return pass(); }

    // Copies up to two channels of `n` frames of `c`-channel audio into `input`, with gain and mono.
    int deinterleave(const float* frames, int n, int c);

private:
    void run();
    // Returns the frames read (0: idle or nothing), or -1 when idle.
    int pass();
    void releaseMeterSlot(void* view);
    std::array<float, 4> levelsOf(int n, int channels) const;
    bool waitMs(int ms);

    CaptureSessionState& state_;
    RecorderInput& recorder_;
    const std::atomic<float>* gain_;
    const std::atomic<float>* mono_;
    std::vector<float> interleaved_;
    std::array<std::vector<float>, 2> input_;
    std::array<std::vector<float>, 2> output_;
    int inputChannels_ = 0;
    std::array<live::SincResampler, 2> resamplers_;
    uint32_t lastRingRate_ = 0;
    uint32_t lastTakeRate_ = 0;
    bool wasRecording_ = false;
    bool haveMeterSlot_ = false;

    std::atomic<bool> exit_{false};
    bool finished_ = false; // under lock_
    std::mutex lock_;
    std::condition_variable cv_;
    std::thread thread_;
};

} // namespace kestrelux::plugin
