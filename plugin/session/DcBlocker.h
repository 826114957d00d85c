#pragma once
// A second-order Butterworth high-pass at 5 Hz per channel, in double precision. Unprepared it
// passes audio unchanged. prepare() allocates; process() does not.

#include <vector>

namespace kestrelux::plugin {

class DcBlocker {
public:
    static constexpr double kCutoffHz = 5.0;

    void prepare(double sampleRate, int channels);
    // Filters the first min(channels, prepared channels) channels in place; denormals are flushed
    // to zero while it runs.
    void process(float* const* channelData, int channels, int samples);

    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

private:
    struct State {
        double s1 = 0.0, s2 = 0.0;
    };
    std::vector<State> state_;
};

} // namespace kestrelux::plugin
