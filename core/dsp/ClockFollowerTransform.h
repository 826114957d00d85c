#pragma once
// Re-times a 32-bit float stream so that it follows a reference clock.
//
// A microphone runs on its own sample clock while the capture it is mixed into runs on another; the
// time-aligned mixer measures the capture's clock as its master offset. The follower reads its input
// at a fractional position that advances by a step close to one input frame per output frame, steers
// the step with a clamped proportional-integral controller so that the output stays in time with the
// reference, interpolates with a 32-tap Kaiser-windowed sinc, and stamps its output on the reference
// time line. A jump of more than 20 ms re-anchors the time line with a 2 ms fade-in, but in the
// input's first 3 s a step under 200 ms is the server's first latency reports settling: it is held,
// the output running on without a seam and the input's later stamps (a later re-anchor's too) read
// as shifted by it.
//
// push runs on the input's capture thread; start, setOffset and setClock on the control thread. One
// mutex serialises them; the reference clock is called with it held, and the downstream push happens
// after it is released, from a buffer that no other call can touch meanwhile.

#include "core/dsp/MediaNode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrelux::dsp {

class ClockFollowerTransform : public IMediaSink {
public:
    static constexpr int kPhases = 512; // table rows 0..512: one more for the interpolation's upper side
    static constexpr int kTaps = 32;
    static constexpr int kCentreTap = 15; // tap of the frame at the read position
    static constexpr int kLookAhead = 16; // input frames needed beyond the read position
    static constexpr double kMaxStepDeviation = 0.001;

    // The shared interpolation table: (kPhases + 1) rows of kTaps, each row summing to 1.
    struct SincTable {
        float taps[kPhases + 1][kTaps];
    };
    static const SincTable& sincTable();

    // What the controller is doing; for diagnostics and tests.
    struct ControlState {
        bool anchored = false;
        double step = 1.0;
        double lastError = 0.0; // frames, read position minus expected position
        double smoothedError = 0.0;
        double integral = 0.0;
        uint32_t reanchorCount = 0;
        uint32_t heldStepCount = 0; // steps of the input's stamps held while they settle
    };

    // Returns the reference offset in 100 ns units; called on the push thread.
    using ReferenceClock = std::function<int64_t()>;

    ClockFollowerTransform(std::shared_ptr<IMediaSink> sink, const AudioDescription& format);

    void start() override;
    void stop() override {}
    void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) override;
    // Adopts the new input format and starts over, then forwards the format downstream.
    bool reconfigureInput(const MediaFormat& format) override;

    // Installs the reference clock (empty: the reference is 0). A clock that reads another node must
    // not keep a plain pointer to it; see masterOffsetClock.
    void setClock(ReferenceClock clock);
    // Added to every output stamp from the next packet on (100 ns).
    void setOffset(int64_t offset);

    ControlState controlState() const;

private:
    void resetLocked();
    void reanchorLocked(int64_t stamp, int64_t reference, int64_t firstFrame);
    // Whether a jump of `error` frames, seen at input frame `firstFrame`, is a step of the input's
    // stamps while they settle; if so it is held (added to stampStep_) instead of re-anchoring.
    bool holdsStampStepLocked(uint32_t streamIndex, double error, int64_t firstFrame);

    std::shared_ptr<IMediaSink> sink_;
    AudioDescription format_;
    mutable std::mutex mutex_;
    bool anchored_ = false;
    int64_t anchor_ = 0;
    int64_t stampStep_ = 0;  // 100 ns the input's stamps stepped since start, held
    uint64_t outFrames_ = 0; // output frames since the anchor
    int64_t offset_ = 0;
    ReferenceClock clock_;
    std::vector<float> input_; // kept input frames, interleaved
    int64_t inputBase_ = 0;    // absolute index of input_'s first frame
    int64_t totalIn_ = 0;
    double readPos_ = 0.0;
    double smoothedError_ = 0.0;
    double lastError_ = 0.0;
    double integral_ = 0.0;
    double step_ = 1.0;
    uint32_t fadeInRemaining_ = 0;
    uint32_t reanchorCount_ = 0;
    uint32_t heldStepCount_ = 0;
    std::vector<float> spare_; // output buffer handed to one push at a time
};

} // namespace kestrelux::dsp
