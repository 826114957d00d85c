#pragma once
// Turns rough observations of a capture stream's timing into smooth packet stamps.
//
// An observation says "the frame at position p was heard (or captured) at time t", estimated from the
// frames read so far and the latency the server reports; such estimates jitter by several
// milliseconds from one read to the next. The smoother keeps a line time(p) = anchor + (p - anchorPos)
// * slope. The slope is the regression of the observations of the last half minute (averaged per
// half second), so the real ratio between the device's clock and ours shows while jitter averages
// out; the offset follows each observation with a small gain, so the stamps move by fractions of a
// millisecond from one packet to the next. An observation far off the line (a stall, lost audio, a
// restarted stream) re-anchors it.

#include <cstdint>
#include <deque>

namespace kestrelux::audio::pulse {

class StampSmoother {
public:
    struct Tuning {
        double offsetGain = 0.01;          // share of an observation's error the offset takes
        double slopeWindowSeconds = 30.0;  // how much history the slope is fitted to
        double bucketSeconds = 0.5;        // observations are averaged over this much audio
        double minSlopeSpanSeconds = 2.0;  // the nominal slope holds until this much was seen
        int64_t resyncThreshold = 500'000; // 100 ns; an observation further off re-anchors (50 ms)
        double maxDrift = 0.002;           // largest clock ratio error the slope may show (2000 ppm)
    };

    explicit StampSmoother(uint32_t sampleRate);
    StampSmoother(uint32_t sampleRate, Tuning tuning);

    // Forgets the line; the next observation anchors it anew with the nominal slope.
    void reset();
    // Adds an observation. Returns false when it was too far off and re-anchored the line.
    bool observe(uint64_t position, int64_t time100ns);

    bool anchored() const { return anchored_; }
    // Time (100 ns) of the frame at `position` on the current line; only meaningful when anchored.
    int64_t timeAt(uint64_t position) const;
    // How far an observation lies from the line (positive: later than the line says).
    int64_t errorOf(uint64_t position, int64_t time100ns) const { return time100ns - timeAt(position); }
    // The learned clock ratio: 1.0 when the device runs exactly at its nominal rate on our clock.
    double ratio() const { return slope_ / nominal_; }

private:
    struct Point {
        double x = 0; // frames since the base
        double y = 0; // 100 ns since the base
        int n = 0;
    };
    void anchor(uint64_t position, double time);
    void fitSlope();

    uint32_t rate_;
    Tuning tuning_;
    double nominal_; // 100 ns per frame at the nominal rate
    bool anchored_ = false;
    int64_t count_ = 0;
    uint64_t anchorPos_ = 0;
    double anchorTime_ = 0.0;
    double slope_ = 0.0;
    // Slope statistics, relative to the base.
    uint64_t basePos_ = 0;
    double baseTime_ = 0.0;
    Point bucket_;
    double bucketStart_ = 0.0;
    std::deque<Point> points_;
};

} // namespace kestrelux::audio::pulse
