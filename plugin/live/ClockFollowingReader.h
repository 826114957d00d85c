#pragma once
// Reads the newest captured audio from a live ring at the host's rate, following the writer's clock.
//
// The reader keeps a cushion of audio in the ring: what one block consumes, plus a margin of 3 ms,
// plus an allowance for the jitter of ring and host (how unevenly the writer's pieces and the
// host's blocks arrive). The allowance starts safe (47 ms: 50 ms with the margin) and shrinks
// only on evidence: once the spread of the fill in every 0.25 s window (average minus lowest) has
// stayed for 5 s so small that 1.5 times the largest one fits in the allowance, the allowance
// glides down at 0.8 ms per second towards that, for as long as the windows stay quiet; the target
// follows, the correction consuming the difference (as far as the correction's range allows beside
// the writer's drift), so no audio is dropped. A late block (one that
// finds less than 1 ms beyond what it consumes) grows the allowance at once to 1.5 times the dip it
// saw below the target; running dry grows it at least back to the safe allowance, and to 1.5 times
// what the writer then hands over at once (the depth of the stall, taken up to 100 ms). What a stall
// asked for, and what a window that was not quiet would have needed, is not glided away until a
// minute has passed without another such dip; stalls that keep coming back after that minute make
// it longer (twice their rhythm, up to half an hour). A quiet machine
// thus ends with a few milliseconds beyond the block, a busy one keeps what it needs. What was
// learnt survives a new prepare() with the same host rate and block size (hosts prepare again when
// told of a new latency); another host rate, block size or ring rate starts safe again.
//
// It measures the fill for 0.5 s (phase 0), whose average becomes the target,
// estimates once per ring rate how fast it drifts by a straight-line fit over up to 30 s (phase 1),
// then tracks it (phase 2): a proportional correction every block on top of the estimated base
// correction, refitted every 60 s. The step of the sinc resamplers is
// ring rate / host rate x (1 + correction). A cushion that jumps up is recentred; one that sinks
// below its target is pulled back by the correction; one that runs dry unprimes the reader, which
// then waits until the (grown) cushion is buffered again. The thresholds of these decisions scale
// with the cushion, but never below 20 ms of audio.
//
// Used by one thread (the audio callback) only. prepare() allocates everything; read() never
// allocates, locks or waits.

#include "plugin/live/LiveRing.h"
#include "plugin/live/SincResampler.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kestrelux::live {

// Why a block delivered nothing although the reader was asked (status 0).
enum class LiveRefusal : uint32_t {
    None = 0,          // not refused: the cushion is still being built
    NotPrepared = 1,   // prepare() was never called
    NoRate = 2,        // a ring or host rate of 0
    Channels = 3,      // a ring channel count outside 1 .. 32, or no output channel
    BlockTooLarge = 4, // more frames than prepare() was told
    RatioTooHigh = 5,  // the ring's rate more than 9 times the host's
    NoFilter = 6,      // no resampling filter was built for this pair of rates
};

struct LiveReadResult {
    uint32_t status = 0;     // 0 nothing delivered, 1 silent block, 2 audio delivered
    uint32_t channels = 0;   // output channels written when status is 2
    uint32_t framesRead = 0; // frames taken from the ring
    bool underrun = false;
    LiveRefusal refusal = LiveRefusal::None;
};

inline constexpr uint32_t kLiveNothing = 0;
inline constexpr uint32_t kLiveSilent = 1;
inline constexpr uint32_t kLiveAudio = 2;

// A least-squares line through the cushion over time, in bins of equal time.
class DriftEstimator {
public:
    static constexpr int kMaxPoints = 64;

    void reset();
    // Adds a block's value `v` lasting `dt` seconds; returns true when it completed a bin of
    // `binWidth` seconds (a new point).
    bool push(double v, double dt, double binWidth);
    // The fitted slope (per second), intercept and the slope's standard error, widened when the
    // residuals are correlated; error 1e9 when it cannot be told.
    void fit(double& slope, double& intercept, double& error) const;

    double elapsed = 0.0;
    double binFillSum = 0.0;
    double binTimeSum = 0.0;
    uint32_t binBlocks = 0;
    std::array<double, kMaxPoints> pointTime{};
    std::array<double, kMaxPoints> pointFill{};
    uint32_t pointCount = 0;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, syy = 0.0;
};

class ClockFollowingReader {
public:
    // Sizes every buffer for host blocks of up to `maxBlock` frames and ring rates up to 9 x the
    // host rate, and builds the resampling kernels for every ring rate above `hostRate` (so that a
    // ring rate change on the audio thread never builds one). Unprimes; forgets the drift estimate.
    // `hostRate` must be the very value later passed to read(): kernels are found by the exact
    // ratio of the two rates.
    void prepare(int maxBlock, uint32_t hostRate = 0);
    // Delivers `frames` frames into `out[0 .. outChannels)` (at most two channels are written).
    // `gate`: a block whose frames are all below 0.0001 is consumed without output (status 1).
    LiveReadResult read(ILiveRing& ring, uint32_t ringRate, uint32_t ringChannels, uint32_t hostRate,
                        float* const* out, int outChannels, int frames, bool gate);
    // The next read builds the cushion again (the host rendered offline meanwhile).
    void unprime() { primed_ = false; }

    // ---- State, for the processor's diagnostics and for tests -----------------------------------
    // The cushion the reader holds, in ring frames: consumption per block + margin + allowance.
    double cushion() const { return cushion_; }
    // The scale of the tracking decisions (recentring, dead band, gain), in ring frames.
    double scale() const { return scale_; }
    // The part of the cushion that covers the jitter of ring and host, in seconds.
    double allowanceSeconds() const { return allowance_; }
    // The margin the cushion keeps beyond a block and the allowance, in seconds.
    static constexpr double marginSeconds() { return 0.003; }
    // The spread of the fill in the last 0.25 s window (average minus lowest), in seconds.
    double lastSpreadSeconds() const { return lastWindowSpread_; }
    // How long the windows have been quiet (the allowance shrinks after 5 s of it), in seconds.
    double quietSeconds() const { return quietSeconds_; }
    // Blocks that found less in the ring than the cushion has room for (each stall grew it).
    uint32_t lateBlocks() const { return lateBlocks_; }
    // How long what a stall asked for stays the allowance's floor (grows while stalls keep coming).
    double lateMemorySeconds() const { return lateMemory_; }
    // What a sample waits between its arrival in the ring and its place in the host's output, in
    // host frames: the fill the reader holds plus the filter's delay (0 before a ring rate is known).
    double latencyHostFrames() const;
    bool primed() const { return primed_; }
    uint32_t preparedHostRate() const { return preparedHostRate_; }
    int phase() const { return phase_; }
    double targetFill() const { return targetFill_; }
    double baseCorrection() const { return baseCorrection_; }
    double lastCorrection() const { return lastCorrection_; }
    uint32_t recenterCount() const { return recenterCount_; }
    bool estimatedOnce() const { return estimatedOnce_; }
    bool recenterPending() const { return recenterPending_; }
    uint32_t recenters() const { return recentersTotal_; }
    int maxBlock() const { return maxBlock_; }
    const DriftEstimator& estimator() const { return estimator_; }

private:
    struct Block; // one read(): what the host asked for and what the reader found in the ring

    // The steps of read(), in the order it takes them.
    LiveRefusal refusalFor(uint32_t ringRate, uint32_t ringChannels, uint32_t hostRate, int channelsOut,
                           int frames) const;
    // Another ring or host rate: other kernels, no drift estimate, and the cushion is built again.
    void adoptRates(uint32_t ringRate, uint32_t hostRate);
    // Advances the clocks of stalls and late blocks, measures the fill and what the block may
    // consume, and grows the cushion to cover that.
    void measureBlock(Block& b);
    // Learns the writer's rhythm while unprimed; primes once the cushion is buffered. False while
    // it waits.
    bool primeWhenBuffered(Block& b);
    void learnWritersPiece(double fill, uint32_t ringRate);
    void coverDryStall(uint32_t ringRate);
    void startPrimed();
    void judgeLateness(const Block& b);
    double decisionScale(uint32_t ringRate) const;
    void watchForJump(const Block& b);
    // Adds the block to the current 0.25 s window of the fill. False when a recentre it caused
    // unprimed the reader.
    bool addToWindow(Block& b);
    bool endWindow(Block& b);
    // The correction of this block, by the phase the reader is in.
    double steer(Block& b);
    void measureFill(const Block& b);
    void finishMeasurement(uint32_t ringRate);
    void coverMeasuredSpread(double average, uint32_t ringRate);
    void estimateDrift(Block& b);
    void fitDrift(double deviation, const Block& b);
    double trackFill(const Block& b);
    void glideAllowance(double dt);
    double feedbackCorrection(double scale) const;
    // Moves the target towards the cushion; returns the correction that lets the fill follow it down.
    double followCushion(double feedback, const Block& b);
    void refitDrift(uint32_t ringRate);
    // Reads what the block consumes at its correction and resamples it into the output.
    void deliver(const Block& b, LiveReadResult& result);
    bool isSilent(std::size_t samples) const;
    int resampleInto(const Block& b, double step, std::size_t wanted);
    // Gives back what was read beyond `consumed`; true (and the reader runs dry) when less came.
    bool settleConsumption(const Block& b, uint32_t framesRead, uint32_t consumed);

    void resetMeasurement();
    void restartWindow();
    void enterTracking();
    void updateSmoothers(double fill, double dt);
    void discardFrames(ILiveRing& ring, double fill, double keep, uint32_t channels);
    // Returns the fill after a discard, or -1 when the reader unprimed instead.
    double recenter(ILiveRing& ring, double fill, double measured, uint32_t channels);
    double takeFill(ILiveRing& ring, uint32_t channels) const;
    // Sets the cushion from the consumption per block and the allowance; returns how much it grew.
    double updateCushion();
    // A block found `fill`, below what the cushion has room for: the allowance grows to cover it.
    void lateBlock(double fill);
    // The allowance becomes at least `seconds` (now), and the quiet time starts again.
    void growAllowance(double seconds);
    // The cushion ran dry: unprime, and hold at least the safe allowance from now on.
    void ranDry();
    // A 0.25 s window of the fill ended: is it evidence of a quiet feed?
    void windowDone(double average, double lowest, double seconds);
    void resetAllowance();
    void resetQuiet();
    // A stall asked for an allowance of `seconds`: the glide keeps it for a while.
    void rememberStall(double seconds);
    void noteLate();
    void forgetPieces();

    std::vector<float> interleaved_;
    std::array<std::vector<float>, 2> channelInput_;
    std::array<SincResampler, 2> resamplers_;
    int maxBlock_ = 0;
    uint32_t preparedHostRate_ = 0;
    std::size_t frameCapacity_ = 0; // input frames one block may read

    uint32_t lastRingRate_ = 0;
    uint32_t lastHostRate_ = 0;
    bool kernelsReady_ = false;
    bool primed_ = false;
    int phase_ = 0;
    double phaseTimer_ = 0.0;
    double targetFill_ = 0.0;
    double baseFill_ = 0.0;
    double smoothFast_ = 0.0;
    double smoothSlow_ = 0.0;
    double baseCorrection_ = 0.0;
    double integratedCorrection_ = 0.0;
    double lastCorrection_ = 0.0;
    bool estimatedOnce_ = false;
    uint32_t recenterCount_ = 0;
    uint32_t recentersTotal_ = 0;
    bool recenterPending_ = false;
    double windowFillSum_ = 0.0;
    double windowTime_ = 0.0;
    uint32_t windowBlocks_ = 0;
    double lastWindowFill_ = 0.0;
    double cushion_ = 1.0;          // W: the cushion held, in ring frames
    double scale_ = 1.0;            // the scale of the decisions: W, at least 20 ms
    double allowance_ = 0.047;      // the cushion's room for jitter, in seconds
    uint32_t learntRingRate_ = 0;   // the ring rate the allowance was learnt at (0: none yet)
    bool shrunk_ = false;           // the allowance came down on evidence since it last grew
    double quietSeconds_ = 0.0;     // how long the windows have been quiet
    double quietSpread_ = 0.0;      // the largest window spread of that quiet time, in seconds
    double lastWindowSpread_ = 0.0; // the last window's spread, in seconds
    double stallNeed_ = 0.0;        // the largest allowance the recent stalls asked for, in seconds
    double sinceStall_ = 1e9;       // seconds since the last stall
    double lateMemory_ = 60.0;      // how long a stall's need is kept, in seconds
    double sinceLate_ = 1e9;        // seconds since a block was last late or the ring ran dry
    bool lateEpisode_ = false;      // the last block was late
    bool dry_ = false;              // unprimed because the cushion ran dry
    double dryRise_ = 0.0;          // the largest rise of the fill since, in ring frames
    double lateReference_ = 0.0;    // the target before the current run of late blocks
    double piece_ = 0.0;            // the writer's largest piece seen while unprimed, ring frames
    double blockConsumption_ = 0.0; // the most ring frames one block consumed since the rate was set
    double previousFill_ = -1.0;    // the fill the last unprimed block saw (-1: none)
    int primeWatch_ = 0;            // the writer's pieces the unprimed reader has seen
    double phaseMinFill_ = 0.0;     // the lowest fill of phase 0
    double windowMinFill_ = 0.0;    // the lowest fill of the current 0.25 s window
    uint32_t lateBlocks_ = 0;
    uint32_t lastHostRateSeen_ = 0;
    DriftEstimator estimator_;
};

} // namespace kestrelux::live
