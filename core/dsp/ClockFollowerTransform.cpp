/*
 * Resamples interleaved float audio by a ratio close to one so that its output keeps time with a
 * reference clock. Each packet goes through push in a fixed order: its frames join the kept
 * history, the gap between the read position and the position its stamp calls for corrects the
 * step or re-anchors, and a table-driven filter then makes as many frames as the history allows.
 * Positions are absolute input frame indices counted from the last reset, so trimming the history
 * does not move them. Methods ending in Locked rely on the caller holding mutex_.
 */
#include "core/dsp/ClockFollowerTransform.h"

#include "base/log/Log.h"
#include "core/dsp/TimeBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrelux::dsp {

namespace {

constexpr double kCutoffPi = 2.9845130209103035; // 0.95 pi: the pass band ends at 0.95 of Nyquist
constexpr double kKaiserBeta = 8.0;
constexpr double kWindowHalfWidth = 16.0;
// Share of the new error taken in per packet, so the smoothing time grows with the packet length.
constexpr double kErrorSmoothing = 0.03;
constexpr double kReanchorMs = 20.0;
constexpr double kSettleSeconds = 3.0;  // of input: how long its stamps may step without a re-anchor...
constexpr double kSettleStepMs = 200.0; // ...by less than this
constexpr uint32_t kFadeInMs = 2;

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double y) {
    double sum = 1.0;
    // Holds (y/2)^(2k) / (k!)^2, built from the previous term. For y = 8 the 29th term is near
    // 1e-27, far below double precision.
    double term = 1.0;
    for (int k = 1; k <= 29; ++k) {
        const double q = y / (2.0 * k);
        term *= q * q;
        sum += term;
    }
    return sum;
}

// Fills the table in its constructor, so that one function-local static can both build and own it.
struct TableHolder {
    ClockFollowerTransform::SincTable table;
    TableHolder() {
        constexpr int phases = ClockFollowerTransform::kPhases;
        constexpr int taps = ClockFollowerTransform::kTaps;
        const double i0Beta = besselI0(kKaiserBeta);
        // Runs to phases inclusive: the last row is row 0 moved by one tap, which lets push read
        // row p + 1 for p = 511.
        for (int p = 0; p <= phases; ++p) {
            double row[taps];
            double sum = 0.0;
            for (int j = 0; j < taps; ++j) {
                // Distance in input frames from this tap to the output instant.
                const double x = j - ClockFollowerTransform::kCentreTap - static_cast<double>(p) / phases;
                // The ratio is 0/0 at the centre (tap 15 in row 0, tap 16 in the last row), where
                // its limit is 1.
                const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(kCutoffPi * x) / (kCutoffPi * x);
                const double u = x / kWindowHalfWidth;
                const double window =
                    std::abs(u) >= 1.0 ? 0.0 : besselI0(kKaiserBeta * std::sqrt(1.0 - u * u)) / i0Beta;
                row[j] = sinc * window;
                sum += row[j];
            }
            for (int j = 0; j < taps; ++j) {
                // Dividing by the row's sum gives each phase unit gain for a constant signal;
                // otherwise the level would ripple as the phase moves.
                table.taps[p][j] = static_cast<float>(row[j] / sum);
            }
        }
    }
};

} // namespace

const ClockFollowerTransform::SincTable& ClockFollowerTransform::sincTable() {
    static const TableHolder holder; // built once, thread-safely, on first use
    return holder.table;
}

ClockFollowerTransform::ClockFollowerTransform(std::shared_ptr<IMediaSink> sink,
                                               const AudioDescription& format)
    : sink_(std::move(sink)), format_(format) {
    // Builds the shared table here, so that the first push does not pay for it while holding the
    // mutex.
    sincTable();
}

// Clears the time line and the learnt drift. The clock, the offset and the two diagnostic counters
// survive.
void ClockFollowerTransform::resetLocked() {
    anchored_ = false;
    anchor_ = 0;
    stampStep_ = 0;
    outFrames_ = 0;
    inputBase_ = 0;
    totalIn_ = 0;
    readPos_ = 0.0;
    smoothedError_ = 0.0;
    lastError_ = 0.0;
    integral_ = 0.0;
    input_.clear();
    step_ = 1.0;
    fadeInRemaining_ = 0;
}

void ClockFollowerTransform::start() {
    std::lock_guard lock(mutex_);
    resetLocked();
}

bool ClockFollowerTransform::reconfigureInput(const MediaFormat& format) {
    if (format.kind != kMediaKindPcm) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        format_ = format.description;
        resetLocked();
    }
    // The mutex is already released here, so the downstream node is not called under it.
    SPDLOG_INFO("ClockFollower: input is now {}Hz {}ch; starting over", format.description.sampleRate,
                format.description.channels);
    return sink_ ? sink_->reconfigureInput(format) : false;
}

// The anchor is kept, so a clock reading 1 ms more than the old one appears at the next packet as
// an error of 48 frames at 48 kHz.
void ClockFollowerTransform::setClock(ReferenceClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// Shifts the stamps only: the offset takes no part in the error, so the controller does not react
// to it.
void ClockFollowerTransform::setOffset(int64_t offset) {
    std::lock_guard lock(mutex_);
    offset_ = offset;
}

ClockFollowerTransform::ControlState ClockFollowerTransform::controlState() const {
    std::lock_guard lock(mutex_);
    // The values must stay in the order in which ControlState declares its fields.
    return {anchored_, step_, lastError_, smoothedError_, integral_, reanchorCount_, heldStepCount_};
}

// Makes firstFrame the next frame to read and output frame 0 of a new time line. With these values
// the error for the same packet is exactly 0. Older input is dropped, including look-ahead frames
// not yet played.
void ClockFollowerTransform::reanchorLocked(int64_t stamp, int64_t reference, int64_t firstFrame) {
    anchor_ = stamp - stampStep_ + reference; // a held step of the stamps still holds
    outFrames_ = 0;
    readPos_ = static_cast<double>(firstFrame);
    smoothedError_ = 0.0;
    step_ = 1.0 - integral_; // the integral term survives: it has learnt the drift
    fadeInRemaining_ = format_.sampleRate * kFadeInMs / 1000;
    const int64_t drop = firstFrame - inputBase_;
    if (drop > 0) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(drop * format_.channels));
        inputBase_ = firstFrame;
    }
    anchored_ = true;
}

bool ClockFollowerTransform::holdsStampStepLocked(uint32_t streamIndex, double error, int64_t firstFrame) {
    const double rate = format_.sampleRate;
    // Time is counted in input frames since the reset: at 48 kHz the limits are 144000 frames and
    // 9600 frames of error.
    if (static_cast<double>(firstFrame) >= rate * kSettleSeconds ||
        std::abs(error) >= rate * kSettleStepMs / 1000.0) {
        return false;
    }
    // The input's first latency reports settling: its stamps stepped while its sound ran on. The
    // output runs on without a seam; the input's stamps are read as shifted by the step from now on.
    stampStep_ += std::llround(error * k100nsPerSecond / rate);
    ++heldStepCount_;
    SPDLOG_INFO("ClockFollower: stream {} stepped {:.1f}ms while its stamps settle; holding its time line",
                streamIndex, error * 1000.0 / rate);
    return true;
}

void ClockFollowerTransform::push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) {
    if (!packet || packet->size == 0) {
        return;
    }
    std::vector<float> out;
    int64_t stamp = 0;
    {
        std::lock_guard lock(mutex_);
        const uint32_t channels = format_.channels;
        const uint32_t rate = format_.sampleRate;
        // Checked before any state changes. The copy below needs blockAlign to be 4 * channels, or
        // the byte count would not match the floats reserved for it.
        if (channels < 1 || rate == 0 || format_.blockAlign != 4 * channels || packet->timestamp < 1) {
            return;
        }
        const uint64_t n = packet->size / format_.blockAlign;
        if (n == 0) {
            return;
        }
        const double R = rate;
        // Runs under the mutex, so the clock must not call back into this object.
        const int64_t reference = clock_ ? clock_() : 0;
        // Index of this packet's first frame; it must be read before totalIn_ grows.
        const int64_t t0 = totalIn_;
        const size_t old = input_.size();
        input_.resize(old + n * channels);
        std::memcpy(input_.data() + old, packet->data, n * format_.blockAlign);
        totalIn_ += static_cast<int64_t>(n);

        if (anchored_) {
            // The input frame that belongs to the next output instant on the reference time line.
            const double lead = static_cast<double>(anchor_ - reference - packet->timestamp + stampStep_) +
                                static_cast<double>(outFrames_) * k100nsPerSecond / R;
            // Example at 48 kHz with a steady reference: a packet stamped 100 ms after the anchor
            // has t0 = 4800, and 4784 frames are out. The lead is -3333.3 units, or -16 frames, so
            // 4784 is expected, which is where the read position stands.
            const double expected = static_cast<double>(t0) + lead * R / k100nsPerSecond;
            double error = readPos_ - expected;
            if (std::abs(error) > R * kReanchorMs / 1000.0 && holdsStampStepLocked(streamIndex, error, t0)) {
                error = 0.0;
            }
            lastError_ = error;
            if (std::abs(error) > R * kReanchorMs / 1000.0) {
                ++reanchorCount_;
                SPDLOG_WARN(
                    "ClockFollower: stream {} jumped {:.1f}ms against its own clock; re-anchoring (#{})",
                    streamIndex, error * 1000.0 / R, reanchorCount_);
                reanchorLocked(packet->timestamp, reference, t0);
            } else {
                // A positive error means reading too far ahead, so the step shrinks. At 48 kHz a
                // smoothed error of 4.8 frames gives p = 0.0002, and a 10 ms packet adds 0.000001
                // to the integral. Clamping the integral by itself keeps it from winding up during
                // a long error.
                smoothedError_ += (error - smoothedError_) * kErrorSmoothing;
                const double p = smoothedError_ / (0.5 * R);
                integral_ = std::clamp(integral_ + (static_cast<double>(n) / R) * p * 0.5, -kMaxStepDeviation,
                                       kMaxStepDeviation);
                step_ = 1.0 - std::clamp(integral_ + p, -kMaxStepDeviation, kMaxStepDeviation);
            }
        } else {
            reanchorLocked(packet->timestamp, reference, t0);
        }

        // Takes the spare buffer and leaves spare_ empty, so a concurrent push allocates its own
        // instead of sharing this one.
        out.swap(spare_);
        out.clear();
        // Read after any re-anchor, which sets the count back to 0; the packet's stamp is derived
        // from it.
        const uint64_t firstOut = outFrames_;
        const uint32_t fadeLength = std::max<uint32_t>(rate * kFadeInMs / 1000, 1);
        const auto& table = sincTable().taps;
        float coef[kTaps];
        // Tap 31 lies on frame k + 16, which must have arrived. A first packet of 480 frames
        // yields 464; the last 16 wait for the next one.
        while (static_cast<int64_t>(std::floor(readPos_)) + kLookAhead < totalIn_) {
            float gain = 1.0f;
            if (fadeInRemaining_ > 0) {
                // At 48 kHz this climbs from 0 to 95/96 over 96 output frames.
                gain = 1.0f - static_cast<float>(fadeInRemaining_) / static_cast<float>(fadeLength);
                --fadeInRemaining_;
            }
            const double whole = std::floor(readPos_);
            const auto k = static_cast<int64_t>(whole);
            // A read position of 100.3 gives phase 153.6: row 153 blended 0.6 of the way towards
            // row 154.
            const double phase = (readPos_ - whole) * kPhases;
            const auto p = static_cast<int>(phase);
            const auto f = static_cast<float>(phase - p);
            for (int j = 0; j < kTaps; ++j) {
                coef[j] = table[p][j] + (table[p + 1][j] - table[p][j]) * f;
            }
            const int64_t first = k - kCentreTap; // input frame under tap 0
            // Frames before the history count as silence. Right after an anchor the first 15 taps
            // are skipped, which also keeps the pointer below inside input_.
            const int firstTap = first >= inputBase_ ? 0 : static_cast<int>(inputBase_ - first);
            const float* base = input_.data() + (first + firstTap - inputBase_) * channels;
            for (uint32_t c = 0; c < channels; ++c) {
                float acc = 0.0f;
                const float* s = base + c;
                for (int j = firstTap; j < kTaps; ++j, s += channels) {
                    acc += coef[j] * *s;
                }
                out.push_back(acc * gain);
            }
            readPos_ += step_;
            ++outFrames_;
        }

        // Keep only the history the filter still needs.
        const int64_t keepFrom = static_cast<int64_t>(std::floor(readPos_)) - kLookAhead;
        if (keepFrom > inputBase_) {
            // With 480 frames in and the read position at 464, frames from 448 on are kept, 32 in
            // all.
            const int64_t drop = std::min(keepFrom, totalIn_) - inputBase_;
            input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(drop * channels));
            inputBase_ += drop;
        }

        // A packet too short to fill the look-ahead ends here; its frames stay in the history and
        // the buffer goes back while the mutex is still held.
        if (out.empty() || !sink_) {
            spare_.swap(out);
            return;
        }
        // Computed from the frame count since the anchor, so rounding does not add up from packet
        // to packet.
        stamp = offset_ + std::llround(static_cast<double>(firstOut) * k100nsPerSecond / R) + anchor_;
    }

    sink_->push(streamIndex,
                makePacket(stamp, reinterpret_cast<const uint8_t*>(out.data()), out.size() * sizeof(float)));

    // Hand the buffer back for the next push unless a concurrent one already left a larger one.
    std::lock_guard lock(mutex_);
    if (out.capacity() > spare_.capacity()) {
        spare_.swap(out);
    }
}

} // namespace kestrelux::dsp
