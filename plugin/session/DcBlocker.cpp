/*
 * Removes DC and very low frequencies in place with one biquad whose coefficients serve all
 * channels, while each channel keeps two history values that process() carries from block to block
 * so that consecutive blocks join smoothly.
 */
#include "plugin/session/DcBlocker.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kestrelux::plugin {

namespace {
// Sets flush-to-zero and denormals-are-zero for the scope, then puts the previous mode back.
class FlushDenormals {
public:
#if defined(__SSE__)
    FlushDenormals() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | 0x8040);
    }
    ~FlushDenormals() {
        _mm_setcsr(saved_);
    }

private:
    unsigned saved_;
#endif
};
} // namespace

void DcBlocker::prepare(double sampleRate, int channels) {
    if (sampleRate > 0) {
        // The tangent places the cutoff exactly despite the bilinear transform's frequency
        // warping: at 48000 Hz k is about 0.000327 and n about 0.99954. b0 + b1 + b2 is 0, so a
        // constant input settles to silence.
        const double k = std::tan(kCutoffHz * std::numbers::pi / sampleRate);
        const double n = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
        b0 = n;
        b1 = -2.0 * n;
        b2 = n;
        a1 = 2.0 * (k * k - 1.0) * n;
        a2 = (1.0 - std::numbers::sqrt2 * k + k * k) * n;
    }
    // This runs for a refused rate too, so old history is cleared while the coefficients stay as
    // they were. A negative channel count gives none.
    state_.assign(static_cast<std::size_t>(std::max(channels, 0)), State{});
}

void DcBlocker::process(float* const* channelData, int channels, int samples) {
    FlushDenormals ftz;
    const int n = std::min(channels, static_cast<int>(state_.size()));
    for (int c = 0; c < n; ++c) {
        float* data = channelData[c];
        if (data == nullptr) {
            continue;
        }
        double s1 = state_[c].s1;
        double s2 = state_[c].s2;
        for (int i = 0; i < samples; ++i) {
            const double x = data[i];
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            data[i] = static_cast<float>(y);
        }
        // The flush also covers the states themselves: a decayed tail never lingers as denormals.
        state_[c].s1 = std::abs(s1) < 1e-30 ? 0.0 : s1;
        state_[c].s2 = std::abs(s2) < 1e-30 ? 0.0 : s2;
    }
}

} // namespace kestrelux::plugin
