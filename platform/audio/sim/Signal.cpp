/*
 * Builds signals as functions of frame, channel and rate; the ready-made ones all go through
 * custom(), which puts the function behind a shared pointer, so copies of a signal share it.
 */
#include "platform/audio/sim/Signal.h"

#include <cmath>

namespace kestrelux::audio::sim {

Signal Signal::sine(double frequencyHz, double amplitude) {
    return custom([frequencyHz, amplitude](int64_t frame, uint32_t, uint32_t rate) {
        // Reduce the phase in whole periods first so that long runs keep their precision.
        const double cycles = static_cast<double>(frame) * frequencyHz / rate;
        const double phase = cycles - std::floor(cycles);
        return static_cast<float>(amplitude * std::sin(2.0 * M_PI * phase));
    });
}

Signal Signal::constant(float value) {
    return custom([value](int64_t, uint32_t, uint32_t) { return value; });
}

Signal Signal::counter() {
    return custom([](int64_t frame, uint32_t channel, uint32_t) {
        // Past 2^24 a float can no longer hold every whole number, so the count starts again at 0
        // there.
        const float v = counterValue(frame);
        return (channel % 2 == 1) ? -v : v;
    });
}

Signal Signal::custom(Fn fn) {
    return Signal(std::make_shared<const Fn>(std::move(fn)));
}

} // namespace kestrelux::audio::sim
