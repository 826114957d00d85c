#pragma once
// Turns rough observations of a capture stream's timing into smooth packet stamps.
//
// An observation says "the frame at position p was heard (or captured) at time t", estimated from the
// frames read so far and the latency the server reports; such estimates jitter by several
// milliseconds from one read to the next. The smoother keeps a line time(p) = anchor + (p - anchorPos)
// * slope and pulls it towards each observation with a second-order loop (a delay-locked loop): the
// offset follows slowly enough that jitter averages out, and the slope learns the real ratio between
// the device's clock and ours, so genuine drift shows in the stamps. An observation far off the line
// (a stall, lost audio, a restarted stream) re-anchors it.

#include <cstdint>

namespace kestrelux::audio::pulse {

class StampSmoother {
public:
    struct Tuning {
        double bandwidthHz = 0.1;          // loop bandwidth once settled
        int settleObservations = 32;       // observations averaged plainly before the loop takes over
        int64_t resyncThreshold = 500'000; // 100 ns; an observation further off re-anchors (50 ms)
        double maxDrift = 0.002;           // largest clock ratio error the slope may learn (2000 ppm)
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
    // How far the line is from the observation it would predict at `time100ns` for `position`.
    int64_t errorOf(uint64_t position, int64_t time100ns) const { return time100ns - timeAt(position); }
    // The learned clock ratio: 1.0 when the device runs exactly at its nominal rate on our clock.
    double ratio() const { return slope_ / nominal_; }

private:
    uint32_t rate_;
    Tuning tuning_;
    double nominal_; // 100 ns per frame at the nominal rate
    bool anchored_ = false;
    int count_ = 0;
    uint64_t anchorPos_ = 0;
    double anchorTime_ = 0.0;
    double slope_ = 0.0;
};

} // namespace kestrelux::audio::pulse
