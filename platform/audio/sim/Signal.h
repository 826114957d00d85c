#pragma once
// What a simulated process plays or a simulated microphone hears: a function of the absolute frame
// index at the rate the stream runs at (frame n is at n / rate seconds of the engine's clock) and of
// the channel. Cheap to copy.

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrelux::audio::sim {

class Signal {
public:
    using Fn = std::function<float(int64_t frame, uint32_t channel, uint32_t rate)>;

    Signal() = default; // silence

    static Signal silence() { return Signal(); }
    // amplitude * sin(2 pi f t) on every channel.
    static Signal sine(double frequencyHz, double amplitude);
    // The same value on every channel.
    static Signal constant(float value);
    // Counts frames, for checking that every frame arrives once and in order: channel 0 carries the
    // absolute frame index modulo 2^24 (exact in a float), odd channels its negative, other even
    // channels the index again.
    static Signal counter();
    static Signal custom(Fn fn);

    float sample(int64_t frame, uint32_t channel, uint32_t rate) const {
        return fn_ ? (*fn_)(frame, channel, rate) : 0.0f;
    }
    bool isSilence() const { return !fn_; }

    // The frame index counter() would carry for `frame`.
    static float counterValue(int64_t frame) { return static_cast<float>(frame % (int64_t{1} << 24)); }

private:
    explicit Signal(std::shared_ptr<const Fn> fn) : fn_(std::move(fn)) {}
    std::shared_ptr<const Fn> fn_;
};

} // namespace kestrelux::audio::sim
