#include "platform/audio/pulse/StampSmoother.h"

#include <algorithm>
#include <cmath>

namespace kestrelux::audio::pulse {

namespace {
constexpr double k100nsPerSecond = 1e7;
constexpr double kPi = 3.14159265358979323846;
} // namespace

StampSmoother::StampSmoother(uint32_t sampleRate) : StampSmoother(sampleRate, Tuning{}) {}

StampSmoother::StampSmoother(uint32_t sampleRate, Tuning tuning)
    : rate_(sampleRate == 0 ? 48000 : sampleRate), tuning_(tuning), nominal_(k100nsPerSecond / rate_),
      slope_(nominal_) {}

void StampSmoother::reset() {
    anchored_ = false;
    count_ = 0;
    slope_ = nominal_;
}

int64_t StampSmoother::timeAt(uint64_t position) const {
    const double frames = static_cast<double>(static_cast<int64_t>(position - anchorPos_));
    return static_cast<int64_t>(std::llround(anchorTime_ + frames * slope_));
}

bool StampSmoother::observe(uint64_t position, int64_t time100ns) {
    const double t = static_cast<double>(time100ns);
    if (!anchored_) {
        anchored_ = true;
        count_ = 1;
        anchorPos_ = position;
        anchorTime_ = t;
        return true;
    }
    const double span = static_cast<double>(static_cast<int64_t>(position - anchorPos_));
    const double predicted = anchorTime_ + span * slope_;
    const double e = t - predicted;
    if (std::fabs(e) > static_cast<double>(tuning_.resyncThreshold)) {
        anchored_ = true;
        count_ = 1;
        anchorPos_ = position;
        anchorTime_ = t;
        return false;
    }
    ++count_;
    if (count_ <= tuning_.settleObservations) {
        // Settling: the offset is the plain mean of what was seen so far, the slope stays nominal.
        anchorTime_ = predicted + e / count_;
        anchorPos_ = position;
        return true;
    }
    // Delay-locked loop; the gains follow from the bandwidth and the time this step spans.
    const double stepSeconds = std::max(span, 1.0) / rate_;
    const double omega = 2.0 * kPi * tuning_.bandwidthHz * stepSeconds;
    const double b = std::min(std::sqrt(2.0) * omega, 0.5);
    const double c = std::min(omega * omega, 0.25);
    anchorTime_ = predicted + b * e;
    anchorPos_ = position;
    if (span > 0.0) {
        slope_ += c * e / span;
        slope_ = std::clamp(slope_, nominal_ * (1.0 - tuning_.maxDrift), nominal_ * (1.0 + tuning_.maxDrift));
    }
    return true;
}

} // namespace kestrelux::audio::pulse
