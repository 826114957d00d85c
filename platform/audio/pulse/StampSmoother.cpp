/*
 * Fits a line from frame position to time through noisy observations. The first observation
 * anchors the line; each later one is compared with it and then either re-anchors it or nudges its
 * offset and feeds the slope. The slope changes only when a bucket of observations closes and
 * enough audio has been seen.
 */
#include "platform/audio/pulse/StampSmoother.h"

#include <algorithm>
#include <cmath>

namespace kestrelux::audio::pulse {

namespace {
constexpr double k100nsPerSecond = 1e7;
} // namespace

StampSmoother::StampSmoother(uint32_t sampleRate) : StampSmoother(sampleRate, Tuning{}) {}

StampSmoother::StampSmoother(uint32_t sampleRate, Tuning tuning)
    : rate_(sampleRate == 0 ? 48000 : sampleRate), tuning_(tuning), nominal_(k100nsPerSecond / rate_),
      slope_(nominal_) {}

void StampSmoother::reset() {
    anchored_ = false;
    slope_ = nominal_;
    points_.clear();
}

int64_t StampSmoother::timeAt(uint64_t position) const {
    // The unsigned difference wraps for a position before the anchor; the signed cast turns it
    // back into a negative frame count.
    const double frames = static_cast<double>(static_cast<int64_t>(position - anchorPos_));
    return static_cast<int64_t>(std::llround(anchorTime_ + frames * slope_));
}

void StampSmoother::anchor(uint64_t position, double time) {
    anchored_ = true;
    count_ = 1;
    anchorPos_ = position;
    anchorTime_ = time;
    slope_ = nominal_;
    basePos_ = position;
    baseTime_ = time;
    points_.clear();
    // The anchoring observation is itself the bucket's first member, at (0, 0), hence the count of
    // 1.
    bucket_ = Point{0.0, 0.0, 1};
    bucketStart_ = 0.0;
}

bool StampSmoother::observe(uint64_t position, int64_t time100ns) {
    const double t = static_cast<double>(time100ns);
    if (!anchored_) {
        anchor(position, t);
        return true;
    }
    const double predicted =
        anchorTime_ + static_cast<double>(static_cast<int64_t>(position - anchorPos_)) * slope_;
    const double e = t - predicted;
    if (std::fabs(e) > static_cast<double>(tuning_.resyncThreshold)) {
        anchor(position, t);
        return false;
    }
    // Offset: the plain mean while few were seen, then a small step towards each observation.
    ++count_;
    // The second observation moves the line by half its error, the third by a third, and from the
    // hundredth on the default gain of 0.01 holds.
    const double gain = std::max(1.0 / static_cast<double>(count_), tuning_.offsetGain);
    anchorTime_ = predicted + gain * e;
    anchorPos_ = position;

    // Slope: observations averaged per bucket, the buckets of the window fitted with a line.
    const double x = static_cast<double>(static_cast<int64_t>(position - basePos_));
    const double y = t - baseTime_;
    // An empty bucket begins at its first observation, not where the last one ended.
    if (bucket_.n == 0) {
        bucketStart_ = x;
    }
    bucket_.x += x;
    bucket_.y += y;
    ++bucket_.n;
    if (x - bucketStart_ >= tuning_.bucketSeconds * rate_) {
        points_.push_back({bucket_.x / bucket_.n, bucket_.y / bucket_.n, 1});
        bucket_ = Point{};
        const double window = tuning_.slopeWindowSeconds * rate_;
        while (!points_.empty() && points_.back().x - points_.front().x > window) {
            points_.pop_front();
        }
        fitSlope();
    }
    return true;
}

void StampSmoother::fitSlope() {
    // At 48 000 Hz the default span is 96 000 frames; until then the slope stays as it was.
    if (points_.size() < 3 || points_.back().x - points_.front().x < tuning_.minSlopeSpanSeconds * rate_) {
        return;
    }
    // Least squares around the means keeps the sums small.
    double mx = 0, my = 0;
    for (const Point& p : points_) {
        mx += p.x;
        my += p.y;
    }
    mx /= static_cast<double>(points_.size());
    my /= static_cast<double>(points_.size());
    double sxx = 0, sxy = 0;
    for (const Point& p : points_) {
        sxx += (p.x - mx) * (p.x - mx);
        sxy += (p.x - mx) * (p.y - my);
    }
    if (sxx <= 0) {
        return;
    }
    // At 48 000 Hz the nominal 208.33 may move between about 207.92 and 208.75.
    slope_ = std::clamp(sxy / sxx, nominal_ * (1.0 - tuning_.maxDrift), nominal_ * (1.0 + tuning_.maxDrift));
}

} // namespace kestrelux::audio::pulse
