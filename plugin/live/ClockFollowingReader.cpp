#include "plugin/live/ClockFollowingReader.h"

#include "core/ring/SharedAudioBuffer.h"

#include <algorithm>
#include <cmath>

namespace kestrelux::live {

namespace {

// The cushion: the most one block consumes, this margin, and the allowance for the jitter of ring
// and host.
constexpr double kMarginSeconds = ClockFollowingReader::marginSeconds();
// A block whose fill leaves less than this beyond its consumption is late.
constexpr double kGuardSeconds = 0.001;
// The allowance a reader starts with, and returns to after running dry: with the margin, 50 ms
// beyond the block, which covers the stalls of a busy machine.
constexpr double kSafeAllowanceSeconds = 0.047;
constexpr double kMinAllowanceSeconds = 0.001;
// The allowance shrinks only while the 0.25 s windows' spread (average fill minus lowest) stays
// well below it: this many times the largest spread seen fits in it, for this long. (The largest
// spread plus 1 ms ran a 48 kHz / 256-frame cushion dry within a minute on a quiet shared machine:
// its dips beyond what 5 s of windows show are deeper than that.)
constexpr double kQuietFactor = 1.5;
constexpr double kQuietSeconds = 5.0;
// A late block grows the allowance at once to this many times the dip it saw below the target.
constexpr double kLateFactor = 1.5;
// What a stall asked for stays the allowance's floor until this long has passed without another:
// a machine that stalls now and then keeps room for it between the stalls.
constexpr double kLateMemorySeconds = 60.0;
// A machine that runs a block late again within five times that memory of the last time stalls on
// a rhythm longer than the memory: the memory grows to twice that rhythm (and at least doubles),
// up to half an hour, so the reader stops gliding down into the next stall. A dropout costs a take;
// a few milliseconds more delay cost nothing that the reported latency does not give back. A stall
// that does not come back within that time is forgotten after the first memory's length.
constexpr double kLateRepeatFactor = 5.0;
constexpr double kMaxLateMemorySeconds = 1800.0;
// Late blocks and running dry this close together are one event.
constexpr double kLateEventSeconds = 1.0;
// The decisions (recentring, the dead band and gain of tracking) scale with the cushion, but are
// never made on less than this: a small cushion is not steered harder than a 20 ms one.
constexpr double kMinScaleSeconds = 0.02;
constexpr double kMaxCushionSeconds = 0.5;
// The writer's piece the reader assumes until it has seen one: a capture period of 10 ms.
constexpr double kDefaultPieceSeconds = 0.01;
constexpr double kPieceLimitSeconds = 0.1;
// Until the drift has been estimated once, the estimating phase decides on a scale of at least
// 50 ms: an uncorrected drift of 0.05 % moves the fill by 5 ms in the 10 s the first fit takes.
constexpr double kEstimateScaleSeconds = 0.05;
// The allowance shrinks, and the target follows the cushion down, at this relative rate (0.8 ms of
// audio per second): the correction consumes the difference (a pitch change of 1.4 cents at most,
// less when the writer's drift already takes part of the correction's range), so the fill follows
// without a recentre and no audio is dropped.
constexpr double kGlide = 0.0008;
constexpr double kMeasureSeconds = 0.5;
constexpr double kEstimateSeconds = 30.0;
constexpr double kWindowSeconds = 0.25;
constexpr double kRefitSeconds = 60.0;
constexpr double kMaxCorrection = 0.001;
constexpr double kMaxRefitStep = 0.00004;
constexpr double kTrackGain = 0.004;
constexpr float kSilenceThreshold = 0.0001f;
// Ring rates the daemon may write (the ring's own list); kernels for those above the host's rate
// are built at prepare.
constexpr uint32_t kCandidateRates[] = {8000,  11025, 16000, 22050,  24000,  32000,  44100,
                                        48000, 88200, 96000, 176400, 192000, 352800, 384000};

} // namespace

// ---- DriftEstimator ------------------------------------------------------------------------------

void DriftEstimator::reset() {
    *this = DriftEstimator{};
}

bool DriftEstimator::push(double v, double dt, double binWidth) {
    binBlocks += 1;
    binFillSum += v;
    binTimeSum += elapsed;
    elapsed += dt;
    if (elapsed >= (pointCount + 1) * binWidth && pointCount < kMaxPoints) {
        const double x = binTimeSum / binBlocks;
        const double y = binFillSum / binBlocks;
        pointTime[pointCount] = x;
        pointFill[pointCount] = y;
        ++pointCount;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
        binBlocks = 0;
        binFillSum = 0.0;
        binTimeSum = 0.0;
        return true;
    }
    return false;
}

void DriftEstimator::fit(double& slope, double& intercept, double& error) const {
    const double n = pointCount;
    slope = 0.0;
    intercept = 0.0;
    error = 1e9;
    if (pointCount == 0) {
        return;
    }
    const double sxxc = sxx - sx * sx / n;
    const double sxyc = sxy - sx * sy / n;
    slope = sxxc > 0 ? sxyc / sxxc : 0.0;
    intercept = (sy - slope * sx) / n;
    if (pointCount > 2 && sxxc > 0) {
        error = std::sqrt(std::max(syy - sy * sy / n - slope * sxyc, 0.0) / (n - 2) / sxxc);
    }
    double lagged = 0.0;
    double squares = 0.0;
    double previous = 0.0;
    for (uint32_t j = 0; j < pointCount; ++j) {
        const double r = pointFill[j] - (slope * pointTime[j] + intercept);
        squares += r * r;
        if (j >= 1) {
            lagged += r * previous;
        }
        previous = r;
    }
    double rho = squares > 0 ? lagged / squares : 0.0;
    if (!(rho > 0)) {
        rho = 0.0;
    }
    rho = std::min(rho, 0.9);
    if (error < 1e9) {
        error *= std::sqrt((1 + rho) / (1 - rho));
    }
}

// ---- ClockFollowingReader ------------------------------------------------------------------------

void ClockFollowingReader::prepare(int maxBlock, uint32_t hostRate) {
    // A host that prepares again with the same rate and block (as it does when told of a new
    // latency) keeps what the reader learnt of the jitter; anything else starts from a safe cushion.
    if (hostRate != preparedHostRate_ || std::max(maxBlock, 1) != maxBlock_) {
        resetAllowance();
    }
    maxBlock_ = std::max(maxBlock, 1);
    // A block reads ceil(N x J) + 4 frames with J at most 9 x (1 + 0.001).
    frameCapacity_ = std::max<std::size_t>(
        8 * static_cast<std::size_t>(maxBlock_) + 32,
        static_cast<std::size_t>(std::ceil(maxBlock_ * kMaxResampleRatio * 1.0011)) + 8);
    interleaved_.assign(frameCapacity_ * ring::kMaxRingChannels, 0.0f);
    for (auto& c : channelInput_) {
        c.assign(frameCapacity_, 0.0f);
    }
    for (auto& r : resamplers_) {
        r.init(static_cast<int>(frameCapacity_));
    }
    preparedHostRate_ = hostRate;
    if (hostRate > 0) {
        for (uint32_t rate : kCandidateRates) {
            // The ratio exactly as read() computes it from the same two integers.
            const double ratio = static_cast<double>(rate) / static_cast<double>(hostRate);
            if (rate > hostRate && ratio <= kMaxResampleRatio) {
                DownsampleKernel::forRatio(ratio);
            }
        }
    }
    lastRingRate_ = 0;
    lastHostRate_ = 0;
    baseCorrection_ = 0.0;
    lastCorrection_ = 0.0;
    recenterCount_ = 0;
    estimatedOnce_ = false;
    primed_ = false;
    forgetPieces();
}

void ClockFollowingReader::forgetPieces() {
    piece_ = 0.0;
    blockConsumption_ = 0.0;
    previousFill_ = -1.0;
    primeWatch_ = 0;
}

void ClockFollowingReader::resetAllowance() {
    allowance_ = kSafeAllowanceSeconds;
    shrunk_ = false;
    learntRingRate_ = 0;
    stallNeed_ = 0.0;
    sinceStall_ = 1e9;
    lateMemory_ = kLateMemorySeconds;
    sinceLate_ = 1e9;
    resetQuiet();
}

void ClockFollowingReader::noteLate() {
    if (sinceLate_ >= kLateEventSeconds && sinceLate_ < kLateRepeatFactor * lateMemory_) {
        lateMemory_ = std::min(std::max(2.0 * lateMemory_, 2.0 * sinceLate_), kMaxLateMemorySeconds);
    }
    sinceLate_ = 0.0;
}

void ClockFollowingReader::rememberStall(double seconds) {
    stallNeed_ = sinceStall_ < lateMemory_ ? std::max(stallNeed_, seconds) : seconds;
    sinceStall_ = 0.0;
}

void ClockFollowingReader::resetQuiet() {
    quietSeconds_ = 0.0;
    quietSpread_ = 0.0;
}

void ClockFollowingReader::growAllowance(double seconds) {
    if (seconds > allowance_) {
        allowance_ = std::min(seconds, kMaxCushionSeconds);
        shrunk_ = false;
    }
    resetQuiet();
    const double grown = updateCushion();
    if (grown > 0 && primed_ && phase_ != 0) {
        targetFill_ += grown; // tracking pulls the fill up to it
    }
}

void ClockFollowingReader::ranDry() {
    noteLate();
    primed_ = false;
    dry_ = true;
    dryRise_ = 0.0;
    growAllowance(kSafeAllowanceSeconds);
}

void ClockFollowingReader::windowDone(double average, double lowest, double seconds) {
    const double rate = lastRingRate_;
    lastWindowSpread_ = std::max(average - lowest, 0.0) / rate;
    // A dip like the remembered stall's (half its depth at least) keeps that stall in memory: stalls
    // that come back before the memory ends are covered, so they are no longer late.
    if (stallNeed_ > 0 && kLateFactor * (targetFill_ - lowest) / rate >= 0.5 * stallNeed_) {
        sinceStall_ = 0.0;
    }
    if (kQuietFactor * lastWindowSpread_ > allowance_) {
        // Not quiet: a dip the allowance covers, but not with room. The glide may not take the
        // allowance below what this window needs for a while, or the next such dip comes late.
        resetQuiet();
        rememberStall(kQuietFactor * lastWindowSpread_);
        return;
    }
    quietSeconds_ += seconds;
    quietSpread_ = std::max(quietSpread_, lastWindowSpread_);
}

double ClockFollowingReader::updateCushion() {
    const double rate = lastRingRate_;
    const double w = std::clamp(blockConsumption_ + (kMarginSeconds + allowance_) * rate, 1.0,
                                std::max(kMaxCushionSeconds * rate, 1.0));
    const double grown = w - cushion_;
    cushion_ = w;
    scale_ = std::max(w, kMinScaleSeconds * rate);
    return grown;
}

void ClockFollowingReader::lateBlock(double fill) {
    ++lateBlocks_;
    // The blocks of one stall are judged against the target from before it (the target they grew
    // is not what the writer fell short of).
    if (!lateEpisode_) {
        noteLate();
        lateEpisode_ = true;
        lateReference_ = phase_ == 0 ? cushion_ : targetFill_;
    }
    const double dip = lateReference_ - fill + kGuardSeconds * lastRingRate_;
    const double need = kLateFactor * dip / lastRingRate_;
    rememberStall(need);
    growAllowance(need);
}

double ClockFollowingReader::latencyHostFrames() const {
    if (lastRingRate_ == 0 || lastHostRate_ == 0) {
        return 0.0;
    }
    const double fill = primed_ && phase_ != 0 ? targetFill_ : cushion_;
    return (fill + resamplers_[0].halfLength()) * lastHostRate_ / lastRingRate_;
}

void ClockFollowingReader::restartWindow() {
    windowMinFill_ = 1e300;
    windowFillSum_ = 0.0;
    windowTime_ = 0.0;
    windowBlocks_ = 0;
}

void ClockFollowingReader::resetMeasurement() {
    phase_ = 0;
    phaseMinFill_ = 1e300;
    phaseTimer_ = kMeasureSeconds;
    estimator_.reset();
    integratedCorrection_ = 0.0;
    restartWindow();
    recenterPending_ = false;
}

void ClockFollowingReader::enterTracking() {
    phase_ = 2;
    phaseTimer_ = 0.0;
    estimator_.reset();
    integratedCorrection_ = 0.0;
    restartWindow();
    recenterPending_ = false;
    estimatedOnce_ = true;
}

void ClockFollowingReader::updateSmoothers(double fill, double dt) {
    const double a = 1.0 - std::exp(-0.5 * dt);
    smoothFast_ += (fill - smoothFast_) * a;
    smoothSlow_ += (smoothFast_ - smoothSlow_) * a;
}

double ClockFollowingReader::takeFill(ILiveRing& ring, uint32_t channels) const {
    return static_cast<double>(ring.available() / (4ull * channels));
}

void ClockFollowingReader::discardFrames(ILiveRing& ring, double fill, double keep, uint32_t channels) {
    auto drop = static_cast<int64_t>(fill - std::llround(keep));
    if (drop < 1) {
        return;
    }
    const std::size_t frameBytes = 4u * channels;
    const std::size_t chunkFrames = interleaved_.size() / channels;
    while (drop > 0) {
        const std::size_t want = std::min<std::size_t>(chunkFrames, static_cast<std::size_t>(drop));
        const std::size_t got = ring.read(interleaved_.data(), want * frameBytes) / frameBytes;
        if (got == 0) {
            break;
        }
        drop -= static_cast<int64_t>(got);
    }
}

double ClockFollowingReader::recenter(ILiveRing& ring, double fill, double measured, uint32_t channels) {
    if (measured > targetFill_) {
        discardFrames(ring, fill, fill - (measured - targetFill_), channels);
        ++recentersTotal_;
        resetQuiet(); // the writer delivered a burst: no evidence of a quiet feed
        const double now = takeFill(ring, channels);
        resetMeasurement();
        return now;
    }
    // Below the target: the cushion is pulled back up by tracking (in the estimating phase, tracking
    // starts now). A cushion that runs dry unprimes the reader on its own (an underrun).
    if (phase_ == 1) {
        enterTracking();
    }
    return fill;
}

struct ClockFollowingReader::Block {
    ILiveRing& ring;
    uint32_t ringRate;
    uint32_t ringChannels;
    uint32_t hostRate;
    float* const* out;
    int channelsOut; // output channels written
    int frames;
    bool gate;
    double dt = 0.0;         // the block's length in seconds
    double fill = 0.0;       // ring frames buffered
    double need = 0.0;       // what the block takes from the ring at the largest correction, and a frame
    double scale = 0.0;      // the scale of this block's decisions
    double correction = 0.0; // the correction this block is resampled with
};

LiveReadResult ClockFollowingReader::read(ILiveRing& ring, uint32_t ringRate, uint32_t ringChannels,
                                          uint32_t hostRate, float* const* out, int outChannels, int frames,
                                          bool gate) {
    LiveReadResult result;
    const int channelsOut = std::min({static_cast<int>(std::min<uint32_t>(ringChannels, 2)), outChannels, 2});
    result.refusal = refusalFor(ringRate, ringChannels, hostRate, channelsOut, frames);
    if (result.refusal != LiveRefusal::None || frames <= 0) {
        return result;
    }
    if (ringRate != lastRingRate_ || hostRate != lastHostRate_) {
        adoptRates(ringRate, hostRate);
    }
    if (!kernelsReady_) {
        result.refusal = LiveRefusal::NoFilter;
        return result;
    }

    Block b{ring, ringRate, ringChannels, hostRate, out, channelsOut, frames, gate};
    measureBlock(b);
    if (!primed_ && !primeWhenBuffered(b)) {
        return result;
    }
    judgeLateness(b);
    b.scale = decisionScale(ringRate);
    watchForJump(b);
    if (!addToWindow(b)) {
        return result;
    }
    b.correction = steer(b);
    lastCorrection_ = b.correction;
    deliver(b, result);
    return result;
}

// Formats this reader cannot serve deliver nothing and touch nothing: an unprepared reader, no
// rate, a channel count outside the ring's limits, a ratio beyond the filter's range, or a block
// larger than prepared.
LiveRefusal ClockFollowingReader::refusalFor(uint32_t ringRate, uint32_t ringChannels, uint32_t hostRate,
                                             int channelsOut, int frames) const {
    if (maxBlock_ == 0) {
        return LiveRefusal::NotPrepared;
    } else if (ringRate == 0 || hostRate == 0) {
        return LiveRefusal::NoRate;
    } else if (ringChannels < 1 || ringChannels > ring::kMaxRingChannels || channelsOut < 1) {
        return LiveRefusal::Channels;
    } else if (frames > maxBlock_) {
        return LiveRefusal::BlockTooLarge;
    } else if (static_cast<double>(ringRate) / hostRate > kMaxResampleRatio) {
        return LiveRefusal::RatioTooHigh;
    }
    return LiveRefusal::None;
}

void ClockFollowingReader::adoptRates(uint32_t ringRate, uint32_t hostRate) {
    kernelsReady_ = true;
    for (auto& r : resamplers_) {
        kernelsReady_ = r.setRatesNoBuild(ringRate, hostRate) && kernelsReady_;
        r.reset();
    }
    lastRingRate_ = ringRate;
    lastHostRate_ = hostRate;
    baseCorrection_ = 0.0;
    estimatedOnce_ = false;
    recenterCount_ = 0;
    primed_ = false;
    forgetPieces();
    // Another ring rate is another device: what was learnt of the old one's jitter is not
    // evidence for it.
    if (learntRingRate_ != 0 && learntRingRate_ != ringRate) {
        resetAllowance();
    }
    learntRingRate_ = ringRate;
    piece_ = kDefaultPieceSeconds * ringRate;
    updateCushion();
}

void ClockFollowingReader::measureBlock(Block& b) {
    b.dt = static_cast<double>(b.frames) / b.hostRate;
    sinceStall_ += b.dt;
    sinceLate_ += b.dt;
    b.fill = takeFill(b.ring, b.ringChannels);
    b.need =
        std::ceil(b.frames * static_cast<double>(b.ringRate) / b.hostRate * (1.0 + kMaxCorrection)) + 1.0;
    if (b.need > blockConsumption_) {
        blockConsumption_ = b.need;
        const double grown = updateCushion();
        if (primed_ && phase_ != 0) {
            targetFill_ += grown;
        }
    }
}

bool ClockFollowingReader::primeWhenBuffered(Block& b) {
    learnWritersPiece(b.fill, b.ringRate);
    coverDryStall(b.ringRate);
    // Enough that the fill's average lands at the cushion or above, wherever in the writer's
    // rhythm this block falls: a cushion whose allowance is smaller than the writer's piece
    // waits for the difference too.
    const double threshold = cushion_ + std::max(piece_ - allowance_ * b.ringRate, 0.0);
    if (threshold > b.fill) {
        return false;
    }
    discardFrames(b.ring, b.fill, threshold, b.ringChannels);
    b.fill = takeFill(b.ring, b.ringChannels);
    startPrimed();
    return true;
}

// Learns the writer's largest piece while waiting.
void ClockFollowingReader::learnWritersPiece(double fill, uint32_t ringRate) {
    if (previousFill_ >= 0.0) {
        // A rise of more than 100 ms is a backlog (another slot, a writer catching up), not
        // the rhythm of its pieces.
        const double rise = fill - previousFill_;
        dryRise_ = std::max(dryRise_, rise);
        if (rise > 0 && rise <= kPieceLimitSeconds * ringRate && (primeWatch_ == 0 || rise > piece_)) {
            piece_ = rise;
            primeWatch_ += 1;
        }
    }
    previousFill_ = fill;
}

// After running dry, the writer hands over what it held back at once: that stall's depth
// is what the allowance must cover (with room), from now on. A rise beyond 100 ms is not
// taken at its word: the host's own thread may have been late (the reader has no clock to
// tell the two apart), and a late host is not helped by a deeper cushion.
void ClockFollowingReader::coverDryStall(uint32_t ringRate) {
    if (dry_ && dryRise_ > 0) {
        const double stall = kLateFactor * std::min(dryRise_, kPieceLimitSeconds * ringRate) / ringRate;
        rememberStall(stall);
        growAllowance(stall);
    }
}

void ClockFollowingReader::startPrimed() {
    primed_ = true;
    dry_ = false;
    lateEpisode_ = false;
    previousFill_ = -1.0;
    resetMeasurement();
    for (auto& r : resamplers_) {
        r.reset();
    }
}

void ClockFollowingReader::judgeLateness(const Block& b) {
    if (b.fill - b.need < kGuardSeconds * b.ringRate) {
        lateBlock(b.fill);
    } else {
        lateEpisode_ = false;
    }
}

double ClockFollowingReader::decisionScale(uint32_t ringRate) const {
    return phase_ == 2 ? scale_ : std::max(scale_, kEstimateScaleSeconds * ringRate);
}

// A fill that jumps above the target by the scale is recentred when the window that starts now
// ends, if its average is still off the target.
void ClockFollowingReader::watchForJump(const Block& b) {
    if (phase_ == 2 && !recenterPending_ && b.fill > targetFill_ + b.scale) {
        recenterPending_ = true;
        restartWindow();
    }
}

bool ClockFollowingReader::addToWindow(Block& b) {
    if (phase_ != 1 && phase_ != 2) {
        return true;
    }
    windowBlocks_ += 1;
    windowTime_ += b.dt;
    windowFillSum_ += b.fill;
    windowMinFill_ = std::min(windowMinFill_, b.fill);
    if (windowTime_ >= kWindowSeconds) {
        return endWindow(b);
    }
    return true;
}

// A window ended: it is judged for quiet, a pending recentre is carried out when its average is
// still off the target, and an average far off asks for one at the next window.
bool ClockFollowingReader::endWindow(Block& b) {
    lastWindowFill_ = windowFillSum_ / windowBlocks_;
    windowDone(lastWindowFill_, windowMinFill_, windowTime_);
    restartWindow();
    const double d = std::abs(lastWindowFill_ - targetFill_);
    if (recenterPending_) {
        recenterPending_ = false;
        if (d > 0.1 * b.scale) {
            if (phase_ == 1) {
                ++recenterCount_;
            }
            b.fill = recenter(b.ring, b.fill, lastWindowFill_, b.ringChannels);
            if (!primed_) {
                return false;
            }
        }
    } else if (d > 0.2 * b.scale) {
        if (phase_ == 2 || recenterCount_ < 3) {
            recenterPending_ = true;
        }
    }
    return true;
}

double ClockFollowingReader::steer(Block& b) {
    double correction = baseCorrection_;
    if (phase_ == 0) {
        measureFill(b);
    } else if (phase_ == 1) {
        estimateDrift(b);
        correction = baseCorrection_;
    } else {
        correction = trackFill(b);
    }
    return correction;
}

// Phase 0: the fill's average over half a second becomes the target.
void ClockFollowingReader::measureFill(const Block& b) {
    phaseTimer_ -= b.dt;
    estimator_.sy += b.fill;
    estimator_.pointCount += 1;
    phaseMinFill_ = std::min(phaseMinFill_, b.fill);
    if (phaseTimer_ <= 0) {
        finishMeasurement(b.ringRate);
    }
}

void ClockFollowingReader::finishMeasurement(uint32_t ringRate) {
    double average = estimator_.sy / estimator_.pointCount;
    coverMeasuredSpread(average, ringRate);
    updateCushion();
    targetFill_ = average;
    lastWindowFill_ = average;
    smoothFast_ = average;
    smoothSlow_ = average;
    estimator_.reset();
    integratedCorrection_ = 0.0;
    restartWindow();
    recenterPending_ = false;
    if (estimatedOnce_) {
        phase_ = 2;
        phaseTimer_ = 0.0;
    } else {
        baseFill_ = average;
        phaseTimer_ = kEstimateSeconds;
        phase_ = 1;
    }
}

// The spread of the first half second: the allowance covers it at least. The target is the fill
// held (at least the cushion); it comes down to the cushion only on evidence.
void ClockFollowingReader::coverMeasuredSpread(double average, uint32_t ringRate) {
    lastWindowSpread_ = std::max(average - phaseMinFill_, 0.0) / ringRate;
    if (kQuietFactor * lastWindowSpread_ > allowance_) {
        allowance_ = std::min(kQuietFactor * lastWindowSpread_, kMaxCushionSeconds);
        shrunk_ = false;
        resetQuiet();
    }
}

// Phase 1: the drift of the fill is estimated by a straight-line fit; a fill that strays from the
// target is recentred (three times at most) or handed to tracking.
void ClockFollowingReader::estimateDrift(Block& b) {
    phaseTimer_ -= b.dt;
    const bool binDone = estimator_.push(b.fill - baseFill_, b.dt, 0.5);
    updateSmoothers(b.fill, b.dt);
    const double dev = std::abs(smoothSlow_ - targetFill_);
    if (dev > 0.1 * b.scale && recenterCount_ < 3) {
        ++recenterCount_;
        const double after = recenter(b.ring, b.fill, lastWindowFill_, b.ringChannels);
        if (after >= 0) {
            b.fill = after;
        }
    } else if (binDone && estimator_.pointCount >= 4 &&
               (estimator_.elapsed >= 10.0 || dev > 0.1 * b.scale || phaseTimer_ <= 0)) {
        fitDrift(dev, b);
    }
}

// A significant slope becomes the base correction (and the target the line's end); tracking
// starts once the fit is clear, the fill strays, or the estimating time is up.
void ClockFollowingReader::fitDrift(double deviation, const Block& b) {
    double s = 0, i = 0, e = 0;
    estimator_.fit(s, i, e);
    if (deviation > 0.1 * b.scale) {
        enterTracking();
    } else if (std::abs(s) > 8 * e) {
        baseCorrection_ = std::clamp(baseCorrection_ + s / b.ringRate, -kMaxCorrection, kMaxCorrection);
        targetFill_ = baseFill_ + i + s * estimator_.elapsed;
        smoothFast_ = targetFill_;
        smoothSlow_ = targetFill_;
        enterTracking();
    } else if (phaseTimer_ <= 0) {
        enterTracking();
    }
}

// Phase 2: a proportional correction on top of the base correction, which is refitted every
// 60 s.
double ClockFollowingReader::trackFill(const Block& b) {
    updateSmoothers(b.fill, b.dt);
    glideAllowance(b.dt);
    const double feedback = feedbackCorrection(b.scale);
    const double feedForward = followCushion(feedback, b);
    const double correction = std::clamp(feedback + feedForward, -kMaxCorrection, kMaxCorrection);
    // The refit judges the drift by the feedback alone (the glide is not the writer's drift).
    integratedCorrection_ += (feedback - baseCorrection_) * b.dt;
    estimator_.push(b.fill - targetFill_, b.dt, 1.0);
    if (estimator_.elapsed >= kRefitSeconds) {
        refitDrift(b.ringRate);
    }
    return correction;
}

// Quiet for long enough: the allowance glides down towards what the quiet windows showed.
void ClockFollowingReader::glideAllowance(double dt) {
    if (quietSeconds_ >= kQuietSeconds) {
        const double stall = sinceStall_ < lateMemory_ ? stallNeed_ : 0.0;
        const double floor = std::max({kQuietFactor * quietSpread_, stall, kMinAllowanceSeconds});
        if (allowance_ > floor) {
            allowance_ = std::max(allowance_ - kGlide * dt, floor);
            shrunk_ = true;
            updateCushion();
        }
    }
}

// The base correction plus the gain times the fill's distance from the target beyond a dead band.
double ClockFollowingReader::feedbackCorrection(double scale) const {
    double x = (smoothSlow_ - targetFill_) / scale;
    if (x > 0.1) {
        x -= 0.1;
    } else if (x < -0.1) {
        x += 0.1;
    } else {
        x = 0.0;
    }
    return std::clamp(baseCorrection_ + kTrackGain * x, -kMaxCorrection, kMaxCorrection);
}

// The target follows the cushion at the glide's pace, down only on the same evidence; going
// down, the correction consumes the glide (feed-forward) so that the fill follows without
// lagging towards a recentre. The target goes down only as fast as the correction has room
// left beside the feedback: a fill that could not follow would be recentred, dropping audio.
double ClockFollowingReader::followCushion(double feedback, const Block& b) {
    const double glide = kGlide * b.ringRate * b.dt;
    const double room = std::clamp(kMaxCorrection - feedback, 0.0, kGlide);
    const double previousTarget = targetFill_;
    const double down = shrunk_ ? room * b.ringRate * b.dt : 0.0;
    targetFill_ = std::clamp(cushion_, targetFill_ - down, targetFill_ + glide);
    return std::max(previousTarget - targetFill_, 0.0) / (b.ringRate * b.dt);
}

void ClockFollowingReader::refitDrift(uint32_t ringRate) {
    if (estimator_.pointCount >= 30) {
        double s = 0, i = 0, e = 0;
        estimator_.fit(s, i, e);
        const double step = std::clamp(0.5 * (integratedCorrection_ / estimator_.elapsed + s / ringRate),
                                       -kMaxRefitStep, kMaxRefitStep);
        baseCorrection_ = std::clamp(baseCorrection_ + step, -kMaxCorrection, kMaxCorrection);
    }
    estimator_.reset();
    integratedCorrection_ = 0.0;
    restartWindow();
    recenterPending_ = false;
}

void ClockFollowingReader::deliver(const Block& b, LiveReadResult& result) {
    const std::size_t frameBytes = 4u * b.ringChannels;
    const double J = static_cast<double>(b.ringRate) / b.hostRate * (1.0 + b.correction);
    const auto wanted = static_cast<std::size_t>(std::ceil(b.frames * J)) + 4;
    if (wanted > frameCapacity_) {
        return; // cannot happen with the checks above; never run past the buffers
    }
    const std::size_t bytes = b.ring.read(interleaved_.data(), wanted * frameBytes);
    const auto framesRead = static_cast<uint32_t>(bytes / frameBytes);
    result.framesRead = framesRead;

    // A silent block under the gate is consumed without output.
    if (b.gate && isSilent(static_cast<std::size_t>(framesRead) * b.ringChannels)) {
        const auto consumed = static_cast<uint32_t>(std::llround(b.frames * J));
        result.underrun = settleConsumption(b, framesRead, consumed);
        result.status = kLiveSilent;
        return;
    }
    const int consumed = resampleInto(b, J, wanted);
    result.underrun = settleConsumption(b, framesRead, static_cast<uint32_t>(consumed));
    result.status = kLiveAudio;
    result.channels = static_cast<uint32_t>(b.channelsOut);
}

bool ClockFollowingReader::isSilent(std::size_t samples) const {
    for (std::size_t i = 0; i < samples; ++i) {
        if (std::abs(interleaved_[i]) > kSilenceThreshold) {
            return false;
        }
    }
    return true;
}

// Resamples the first channels of the interleaved input into the output at step `step`; returns the
// input frames consumed.
int ClockFollowingReader::resampleInto(const Block& b, double step, std::size_t wanted) {
    int consumed = 0;
    for (int k = 0; k < b.channelsOut; ++k) {
        float* in = channelInput_[k].data();
        const float* src = interleaved_.data() + k;
        for (std::size_t i = 0; i < wanted; ++i) {
            in[i] = src[i * b.ringChannels];
        }
        consumed = resamplers_[k].process(step, in, b.out[k], b.frames, static_cast<int>(wanted));
    }
    return consumed;
}

bool ClockFollowingReader::settleConsumption(const Block& b, uint32_t framesRead, uint32_t consumed) {
    if (framesRead > consumed) {
        const std::size_t frameBytes = 4u * b.ringChannels;
        b.ring.rewind(static_cast<uint64_t>(framesRead - consumed) * frameBytes);
    }
    const bool underrun = framesRead < consumed;
    if (underrun) {
        ranDry();
    }
    return underrun;
}

} // namespace kestrelux::live
